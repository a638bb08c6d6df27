#include "shell/chromium/app_requests.h"

#include <utility>

#include "base64.h"
#include "config/config.h"

namespace studora::shell {

AppRequests::AppRequests(std::shared_ptr<DevtoolsChannel> channel, ProtocolHandler protocol, WorkerPool& workers)
    : channel_(std::move(channel)), protocol_(std::move(protocol)), workers_(workers) {}

Json AppRequests::fetch_patterns() {
  return {{"patterns",
           Json::array({{{"urlPattern", std::string(config::app_origin) + "/*"}, {"requestStage", "Request"}}})}};
}

void AppRequests::setup_sent(const std::string& session) { ++gates_[session].unanswered; }

void AppRequests::setup_answered(const std::string& session) {
  auto it = gates_.find(session);
  if (it == gates_.end() || --it->second.unanswered != 0) return;
  for (const Json& request : std::exchange(it->second.held, {})) paused(request, session);
}

void AppRequests::forget(const std::string& session) { gates_.erase(session); }

void AppRequests::paused(const Json& params, const std::string& session) {
  const std::string request_id = params.value("requestId", std::string());
  // Read in place: value() would copy the request, its headers included, every time.
  static const Json no_request = Json::object();
  const auto found = params.find("request");
  const Json& request = found != params.end() ? *found : no_request;
  std::string url = request.value("url", std::string());
  static const std::string prefix = std::string(config::app_origin) + "/";
  if (!url.starts_with(prefix)) {
    // Only the application origin is ours; anything else goes on untouched.
    channel_->send("Fetch.continueRequest", {{"requestId", request_id}}, session);
    return;
  }
  if (auto gate = gates_.find(session); gate != gates_.end() && gate->second.unanswered > 0) {
    gate->second.held.push_back(params);
    return;
  }
  // The browser reports the fragment apart from the URL; the protocol ignores it.
  workers_.post([protocol = protocol_, channel = channel_, session, request_id, url = std::move(url)] {
    Response response = protocol ? protocol(url) : Response{500, {{"Content-Type", "text/plain"}}, "no content"};
    Json headers = Json::array();
    for (const auto& [name, value] : response.headers) headers.push_back({{"name", name}, {"value", value}});
    channel->send("Fetch.fulfillRequest",
                  {{"requestId", request_id},
                   {"responseCode", response.status},
                   {"responseHeaders", std::move(headers)},
                   {"body", encode_base64(response.body)}},
                  session);
  });
}

}  // namespace studora::shell
