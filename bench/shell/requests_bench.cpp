// Benchmarks of what the launcher does for each message a page's browser sends it, over
// a channel that takes the answers and drops them (the browser's side costs nothing):
//   host_call/<op>        a page's host call from the game window's own document,
//                         checked against the build's permission rule and answered
//   request/other_origin  a paused request of another origin, let go untouched
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "shell/chromium/app_requests.h"
#include "shell/chromium/bridge_script.h"
#include "shell/chromium/chromium_host_calls.h"

namespace {

using namespace studora;
using shell::Json;

// Takes every command and answers none.
class DroppingChannel final : public shell::DevtoolsChannel {
 public:
  void send(std::string_view, Json params, const std::string&, Reply) override { benchmark::DoNotOptimize(params); }
  void stop() override {}
  void close() override {}
};

void host_call(benchmark::State& state, std::string op) {
  const auto channel = std::make_shared<DroppingChannel>();
  const config::Config& config = config::launcher_config();
  const std::string origin(config::app_origin);
  shell::Session session;
  session.id = "S1";
  session.target_id = "T1";
  session.type = "page";
  session.main_frame_id = "T1";
  session.contexts = {{1, {origin, "T1", true}}};
  shell::Window window;
  window.settings.label = "game";
  window.settings.title = "Studora";
  window.target_id = "T1";
  window.session = "S1";
  window.window_id = 7;
  const Json payload = {{"seq", 9}, {"op", op}, {"args", Json::array()}};
  const Json params = {{"name", shell::bridge_binding}, {"executionContextId", 1}, {"payload", payload.dump()}};
  for (auto _ : state) shell::handle_host_call(channel, &config, params, "S1", &session, &window);
}

void other_origin(benchmark::State& state) {
  const auto channel = std::make_shared<DroppingChannel>();
  shell::WorkerPool workers(1);
  shell::AppRequests requests(channel, {}, workers);
  Json headers = Json::object();
  for (const char* name : {"Accept", "Accept-Language", "Referer", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                           "Sec-Fetch-Site", "User-Agent", "sec-ch-ua", "sec-ch-ua-mobile", "sec-ch-ua-platform"}) {
    headers[name] = std::string(name) + ": a value of the length a browser sends, give or take";
  }
  const Json params = {{"requestId", "interception-job-12.0"},
                       {"request",
                        {{"url", "https://fonts.example/css2?family=Some+Family:wght@400;700&display=swap"},
                         {"method", "GET"},
                         {"headers", headers},
                         {"initialPriority", "VeryHigh"},
                         {"referrerPolicy", "strict-origin-when-cross-origin"}}},
                       {"frameId", "T1"},
                       {"resourceType", "Stylesheet"}};
  for (auto _ : state) requests.paused(params, "S1");
}

}  // namespace

BENCHMARK_CAPTURE(host_call, window.label, std::string("window.label"));
BENCHMARK_CAPTURE(host_call, app.name, std::string("app.name"));
BENCHMARK(other_origin)->Name("request/other_origin");

BENCHMARK_MAIN();
