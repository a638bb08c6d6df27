// The application origin's requests against a scripted browser: each answered once by
// the protocol, held while its target's set-up is unanswered, another origin's let
// through, and a target that starts afresh losing what was held for it.
#include "shell/chromium/app_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "config/config.h"
#include "scripted_devtools.h"

namespace studora::shell {
namespace {

using testing::ScriptedDevtools;
using testing::settle;

const std::string app_origin(config::app_origin);

Json paused_request(const std::string& id, const std::string& url) {
  return {{"requestId", id}, {"request", {{"url", url}}}};
}

class AppRequestsTest : public ::testing::Test {
 protected:
  AppRequestsTest() {
    browser_->opener()([this](std::function<void()> task) { loop_.post(std::move(task)); },
                       [](const std::string&, const Json&, const std::string&) {}, [] {});
  }

  EventLoop loop_;
  WorkerPool workers_{2};
  std::shared_ptr<ScriptedDevtools> browser_ = std::make_shared<ScriptedDevtools>();
  std::atomic<int> served_{0};
  AppRequests requests_{browser_,
                        [this](std::string_view url) {
                          ++served_;
                          EXPECT_EQ(url, app_origin + "/games/play/index.html");
                          return Response{200, {{"Content-Type", "text/html"}}, "<p>"};
                        },
                        workers_};
};

TEST_F(AppRequestsTest, AnswersEachRequestOfTheApplicationOriginOnceAndAfterTheSetUp) {
  requests_.setup_sent("S1");
  requests_.setup_sent("S1");
  requests_.paused(paused_request("R1", app_origin + "/games/play/index.html"), "S1");
  requests_.paused(paused_request("R2", "https://cdn.example/three.min.js"), "S1");
  // Held while the target's set-up is unanswered; another origin's goes on.
  requests_.setup_answered("S1");
  settle(loop_);
  EXPECT_TRUE(browser_->sent("Fetch.fulfillRequest").empty());
  EXPECT_EQ(served_, 0);
  const auto continued = browser_->sent("Fetch.continueRequest");
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_EQ(continued[0].params, Json({{"requestId", "R2"}}));

  requests_.setup_answered("S1");
  ASSERT_TRUE(settle(loop_, [&] { return !browser_->sent("Fetch.fulfillRequest").empty(); }));
  settle(loop_);
  const auto fulfilled = browser_->sent("Fetch.fulfillRequest");
  ASSERT_EQ(fulfilled.size(), 1u);
  EXPECT_EQ(fulfilled[0].session, "S1");
  EXPECT_EQ(fulfilled[0].params["requestId"], "R1");
  EXPECT_EQ(fulfilled[0].params["responseCode"], 200);
  EXPECT_EQ(fulfilled[0].params["body"], "PHA+");  // "<p>"
  EXPECT_EQ(fulfilled[0].params["responseHeaders"],
            Json::parse(R"([{"name": "Content-Type", "value": "text/html"}])"));
  EXPECT_EQ(served_, 1);
}

TEST_F(AppRequestsTest, ARequestOfASessionWithNothingUnansweredIsAnsweredAtOnce) {
  requests_.setup_sent("S1");
  requests_.paused(paused_request("R1", app_origin + "/games/play/index.html"), "S2");
  ASSERT_TRUE(settle(loop_, [&] { return !browser_->sent("Fetch.fulfillRequest").empty(); }));
  EXPECT_EQ(browser_->sent("Fetch.fulfillRequest").at(0).session, "S2");
}

TEST_F(AppRequestsTest, ASessionThatStartsAfreshDropsWhatWasHeldForIt) {
  requests_.setup_sent("S1");
  requests_.paused(paused_request("R1", app_origin + "/games/play/index.html"), "S1");
  requests_.forget("S1");
  requests_.setup_answered("S1");
  settle(loop_);
  EXPECT_TRUE(browser_->sent("Fetch.fulfillRequest").empty());
  EXPECT_EQ(served_, 0);
}

}  // namespace
}  // namespace studora::shell
