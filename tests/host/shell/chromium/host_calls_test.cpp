// A page's host calls, checked against the run's records of the calling session and
// window: only an open window's own document, of an origin granted the operation, is
// answered; every other caller is refused with its reason, and a call that is no call
// is dropped unanswered. Each answer is settled in the calling context.
#include "shell/chromium/chromium_host_calls.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "config/config.h"
#include "scripted_devtools.h"
#include "shell/chromium/bridge_script.h"

namespace studora::shell {
namespace {

using testing::ScriptedDevtools;
using testing::Sent;
using testing::settle;

const std::string app_origin(config::app_origin);

class HostCallTest : public ::testing::Test {
 protected:
  HostCallTest() {
    browser_->opener()([this](std::function<void()> task) { loop_.post(std::move(task)); },
                       [](const std::string&, const Json&, const std::string&) {}, [] {});
    browser_->answer("Browser.getWindowBounds", [](const Sent&) {
      return Json{
          {"bounds", {{"left", 5}, {"top", 6}, {"width", 810}, {"height", 630}, {"windowState", "normal"}}}};
    });
    config_.identity.product_name = "Studora";
    config_.permissions = {{"game",
                            app_origin,
                            {"app.name", "window.close", "window.outer_size", "window.inner_size",
                             "window.set_fullscreen", "window.inner_position", "made.up"}}};
    // The window's page (its own document, a frame inside it, another origin's
    // document in its main frame, a script world) and a frame in a process of its own.
    page_.id = "S1";
    page_.target_id = "T1";
    page_.type = "page";
    page_.main_frame_id = "T1";
    page_.contexts = {{1, {app_origin, "T1", true}},
                      {2, {app_origin, "F2", true}},
                      {3, {"https://other.example", "T1", true}},
                      {4, {app_origin, "T1", false}}};
    frame_.id = "S2";
    frame_.target_id = "F3";
    frame_.type = "iframe";
    frame_.contexts = {{5, {app_origin, "F3", true}}};
    window_.settings.label = "game";
    window_.target_id = "T1";
    window_.session = "S1";
    window_.window_id = 7;
    window_.sizer = WindowSizer(800, 600, WindowFrame{10, 30});
  }

  // The page's call `op` with `args` from context `context` of `session`.
  void call_from(const Session* session, long long context, const std::string& op, Json args = Json::array()) {
    const Json payload = {{"seq", 9}, {"op", op}, {"args", std::move(args)}};
    handle_host_call(browser_, &config_,
                     {{"name", bridge_binding}, {"executionContextId", context}, {"payload", payload.dump()}},
                     session ? session->id : "S9", session, &window_);
  }

  // The answer settled in the page, as [seq, ok, value].
  Json answer() {
    settle(loop_, [&] { return !browser_->sent("Runtime.callFunctionOn").empty(); });
    const auto answers = browser_->sent("Runtime.callFunctionOn");
    if (answers.size() != 1) return Json(answers.size());
    return answers[0].params["arguments"];
  }

  static Json settled(bool ok, const Json& value) {
    return Json::array({{{"value", 9}}, {{"value", ok}}, {{"value", value}}});
  }

  EventLoop loop_;
  std::shared_ptr<ScriptedDevtools> browser_ = std::make_shared<ScriptedDevtools>();
  config::Config config_;
  Session page_;
  Session frame_;
  Window window_;
};

struct CallerCase {
  const char* name;
  long long context;
  bool frame_session;  // from the frame of a process of its own
  const char* op;
  bool ok;
  Json value;
};

void PrintTo(const CallerCase& c, std::ostream* out) { *out << c.name; }

class HostCallers : public HostCallTest, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(HostCallers, OnlyTheWindowsOwnPageSpeaksForIt) {
  const CallerCase& c = GetParam();
  const Session& session = c.frame_session ? frame_ : page_;
  call_from(&session, c.context, c.op);
  const auto answers = browser_->sent("Runtime.callFunctionOn");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].session, session.id);
  EXPECT_EQ(answers[0].params["executionContextId"], c.context);
  EXPECT_EQ(answers[0].params["arguments"], settled(c.ok, c.value));
}

INSTANTIATE_TEST_SUITE_P(
    Callers, HostCallers,
    ::testing::Values(
        CallerCase{"window_page", 1, false, "app.name", true, "Studora"},
        CallerCase{"frame_in_page", 2, false, "app.name", false, "not allowed: app.name (not the window's page)"},
        CallerCase{"other_origin", 3, false, "app.name", false,
                   "not allowed: app.name (window game, origin https://other.example)"},
        CallerCase{"script_world", 4, false, "app.name", false, "not allowed: app.name (not the window's page)"},
        CallerCase{"frame_process", 5, true, "app.name", false, "not allowed: app.name (not a launcher window)"},
        CallerCase{"unknown_context", 6, false, "app.name", false, "not allowed: app.name (unknown page)"},
        CallerCase{"not_granted", 1, false, "app.version", false,
                   "not allowed: app.version (window game, origin " + std::string(config::app_origin) + ")"},
        CallerCase{"unknown_operation", 1, false, "made.up", false, "unknown operation: made.up"},
        CallerCase{"not_supported", 1, false, "window.inner_position", false,
                   "not supported: window.inner_position"}),
    [](const ::testing::TestParamInfo<CallerCase>& param) { return std::string(param.param.name); });

TEST_F(HostCallTest, AWindowThatHasClosedOrNoneAtAllIsNoLauncherWindow) {
  const Json refused = settled(false, "not allowed: app.name (not a launcher window)");
  window_.open = false;
  call_from(&page_, 1, "app.name");
  EXPECT_EQ(answer(), refused);
  // A session the run has no record of.
  browser_ = std::make_shared<ScriptedDevtools>();
  browser_->opener()([this](std::function<void()> task) { loop_.post(std::move(task)); },
                     [](const std::string&, const Json&, const std::string&) {}, [] {});
  call_from(nullptr, 1, "app.name");
  EXPECT_EQ(answer(), refused);
}

TEST_F(HostCallTest, SizesAreTheWindowsBoundsLessTheFrameAroundItsPage) {
  call_from(&page_, 1, "window.inner_size");
  EXPECT_EQ(answer(), settled(true, {{"width", 800}, {"height", 600}}));
}

TEST_F(HostCallTest, ClosingAnswersThePageAndThenClosesItsTarget) {
  call_from(&page_, 1, "window.close");
  EXPECT_EQ(answer(), settled(true, nullptr));
  const auto closes = browser_->sent("Target.closeTarget");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].params["targetId"], "T1");
}

TEST_F(HostCallTest, FullScreenTakesTrueOrFalse) {
  call_from(&page_, 1, "window.set_fullscreen", Json::array({"yes"}));
  EXPECT_EQ(answer(), settled(false, "setFullscreen takes true or false"));
  EXPECT_TRUE(browser_->sent("Browser.setWindowBounds").empty());
}

TEST_F(HostCallTest, WhatIsNoHostCallIsDroppedUnanswered) {
  std::string deep = R"({"seq": 1, "op": "app.name", "args": [)";
  for (int i = 0; i < 40; ++i) deep += "[";
  for (int i = 0; i < 40; ++i) deep += "]";
  deep += "]}";
  for (const std::string& payload : {std::string("not json"), std::string(R"(["seq", 1])"),
                                     std::string(R"({"op": "app.name"})"), std::string(R"({"seq": "1"})"), deep}) {
    SCOPED_TRACE(payload.substr(0, 40));
    handle_host_call(browser_, &config_,
                     {{"name", bridge_binding}, {"executionContextId", 1}, {"payload", payload}}, "S1", &page_,
                     &window_);
  }
  // Another binding's call is not ours to answer.
  handle_host_call(browser_, &config_,
                   {{"name", "other"}, {"executionContextId", 1}, {"payload", R"({"seq": 1, "op": "app.name"})"}},
                   "S1", &page_, &window_);
  settle(loop_);
  EXPECT_TRUE(browser_->sent().empty());
}

}  // namespace
}  // namespace studora::shell
