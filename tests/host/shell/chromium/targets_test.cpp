// The targets against a scripted browser: what each kind of new target is sent
// before it may run, that it runs only once every step is answered, that a page no
// window asked for is closed, and which documents and endings the windows hear of.
#include "shell/chromium/targets.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "scripted_devtools.h"
#include "shell/chromium/bridge_script.h"
#include "shell/chromium/shortcut_guard.h"

namespace studora::shell {
namespace {

using testing::context_created;
using testing::framed_setup;
using testing::ScriptedDevtools;
using testing::Sent;
using testing::settle;
using Methods = std::vector<std::string>;

const std::string app_origin(config::app_origin);

Json attached(const std::string& session, const std::string& target, const std::string& type, bool waiting) {
  return {{"sessionId", session},
          {"targetInfo", {{"targetId", target}, {"type", type}}},
          {"waitingForDebugger", waiting}};
}

class TargetsTest : public ::testing::Test {
 protected:
  TargetsTest() {
    channel_ =
        browser_->opener()([this](std::function<void()> task) { loop_.post(std::move(task)); },
                           [this](const std::string& method, const Json& params, const std::string& session) {
                             if (method == "Target.attachedToTarget") targets_.attached(params);
                             if (method == "Target.detachedFromTarget")
                               targets_.detached(params.value("sessionId", std::string()));
                             if (method.starts_with("Runtime.executionContext"))
                               targets_.context_event(method, params, session);
                           },
                           [] {});
  }

  bool released(const std::string& session) const {
    return std::ranges::any_of(browser_->sent("Runtime.runIfWaitingForDebugger"),
                               [&](const Sent& command) { return command.session == session; });
  }

  EventLoop loop_;
  WorkerPool workers_{1};
  std::shared_ptr<ScriptedDevtools> browser_ = std::make_shared<ScriptedDevtools>();
  std::shared_ptr<DevtoolsChannel> channel_;
  AppRequests requests_{browser_, {}, workers_};
  std::vector<std::string> gone_;
  std::vector<std::pair<std::string, long long>> documents_;
  Targets targets_{browser_, requests_, false,
                   TargetHooks{.page_gone = [this](const std::string& target) { gone_.push_back(target); },
                               .page_document = [this](const std::string& target,
                                                       long long id) { documents_.emplace_back(target, id); }}};
};

TEST_F(TargetsTest, TheBrowsersFirstPageIsSetUpInPlaceAndBecomesTheSpareWindow) {
  browser_->emit("Target.attachedToTarget", attached("S1", "T1", "page", false));
  ASSERT_TRUE(settle(loop_, [&] { return released("S1"); }));
  EXPECT_EQ(browser_->methods_to("S1"), framed_setup(true));
  EXPECT_EQ(browser_->sent("Runtime.addBinding").at(0).params["name"], bridge_binding);
  const auto scripts = browser_->sent("Page.addScriptToEvaluateOnNewDocument");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0].params["source"], shortcut_guard_script(false));
  EXPECT_EQ(scripts[1].params["source"], bridge_script());
  // Its document exists already: the guard is put into it as well.
  EXPECT_EQ(browser_->sent("Runtime.evaluate").at(0).params["expression"], shortcut_guard_script(false));
  const Json pattern = browser_->sent("Fetch.enable").at(0).params["patterns"][0];
  EXPECT_EQ(pattern["urlPattern"], app_origin + "/*");
  EXPECT_EQ(pattern["requestStage"], "Request");
  EXPECT_TRUE(targets_.running("T1"));
  EXPECT_EQ(targets_.page_session("T1"), "S1");
  EXPECT_EQ(targets_.take_spare(), "T1");
  EXPECT_FALSE(targets_.has_spare());
}

TEST_F(TargetsTest, ATargetRunsOnlyOnceEverySetUpStepIsAnswered) {
  browser_->hold("Page.enable");
  browser_->emit("Target.attachedToTarget", attached("S1", "T1", "page", false));
  ASSERT_TRUE(settle(loop_, [&] { return !browser_->sent("Fetch.enable").empty(); }));
  settle(loop_);
  EXPECT_FALSE(released("S1"));
  EXPECT_FALSE(targets_.running("T1"));
  browser_->release();
  ASSERT_TRUE(settle(loop_, [&] { return released("S1"); }));
  settle(loop_);
  EXPECT_EQ(browser_->sent("Runtime.runIfWaitingForDebugger").size(), 1u);
  EXPECT_TRUE(targets_.running("T1"));
}

struct AttachCase {
  const char* name;
  const char* type;
  bool waiting;
  bool expected;       // the launcher is opening a page
  Methods to_session;  // what the new target's session is sent
  bool closed;         // it is closed instead
};

void PrintTo(const AttachCase& c, std::ostream* out) { *out << c.name; }

class TargetsAttach : public TargetsTest, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(TargetsAttach, SetsUpEachKindOfTargetItsOwnWay) {
  const AttachCase& c = GetParam();
  targets_.window_made();
  targets_.expect_page(c.expected);
  browser_->emit("Target.attachedToTarget", attached("S2", "T2", c.type, c.waiting));
  ASSERT_TRUE(settle(loop_, [&] { return released("S2") || !browser_->sent("Target.closeTarget").empty(); }));
  settle(loop_);
  EXPECT_EQ(browser_->methods_to("S2"), c.to_session);
  const auto closes = browser_->sent("Target.closeTarget");
  EXPECT_EQ(closes.size(), c.closed ? 1u : 0u);
  if (c.closed) {
    EXPECT_EQ(closes[0].params["targetId"], "T2");
    EXPECT_EQ(targets_.find("S2"), nullptr);
  }
  // Once a window has been made, no page is the browser's spare one.
  EXPECT_FALSE(targets_.has_spare());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TargetsAttach,
    ::testing::Values(
        // A frame of another process, waiting: no document yet, so nothing to evaluate.
        AttachCase{"frame", "iframe", true, false, framed_setup(false), false},
        AttachCase{
            "worker", "service_worker", true, false, {"Fetch.enable", "Runtime.runIfWaitingForDebugger"}, false},
        AttachCase{"other", "other", true, false, {"Runtime.runIfWaitingForDebugger"}, false},
        // A page the launcher opens for a window.
        AttachCase{"window_page", "page", true, true, framed_setup(false), false},
        // A page the launcher did not open (a popup, a new window from the keyboard).
        AttachCase{"stray_page", "page", true, false, {}, true}),
    [](const ::testing::TestParamInfo<AttachCase>& param) { return std::string(param.param.name); });

TEST_F(TargetsTest, OnlyAPagesOwnDocumentOfTheApplicationOriginIsReportedAndEveryContextIsKept) {
  browser_->emit("Target.attachedToTarget", attached("S1", "T1", "page", false));
  browser_->emit("Runtime.executionContextCreated", context_created(1, app_origin, "T1", true), "S1");
  browser_->emit("Runtime.executionContextCreated", context_created(2, app_origin, "F2", true), "S1");
  browser_->emit("Runtime.executionContextCreated", context_created(3, "https://other.example", "T1", true), "S1");
  browser_->emit("Runtime.executionContextCreated", context_created(4, app_origin, "T1", false), "S1");
  browser_->emit("Runtime.executionContextDestroyed", {{"executionContextId", 2}}, "S1");
  // A session the launcher never attached to is ignored.
  browser_->emit("Runtime.executionContextCreated", context_created(5, app_origin, "T9", true), "S9");
  settle(loop_);
  EXPECT_EQ(documents_, (std::vector<std::pair<std::string, long long>>{{"T1", 1}}));
  const Session* session = targets_.find("S1");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->main_frame_id, "T1");
  EXPECT_EQ(session->contexts.size(), 3u);
  EXPECT_FALSE(session->contexts.contains(2));
  EXPECT_EQ(session->contexts.at(3).origin, "https://other.example");
  EXPECT_FALSE(session->contexts.at(4).is_default);

  browser_->emit("Runtime.executionContextsCleared", Json::object(), "S1");
  settle(loop_);
  EXPECT_TRUE(targets_.find("S1")->contexts.empty());
}

TEST_F(TargetsTest, APageDetachedIsReportedGoneAndAFrameIsNot) {
  browser_->emit("Target.attachedToTarget", attached("S1", "T1", "page", false));
  browser_->emit("Target.attachedToTarget", attached("S2", "F2", "iframe", true));
  settle(loop_, [&] { return released("S1") && released("S2"); });
  browser_->emit("Target.detachedFromTarget", {{"sessionId", "S2"}});
  browser_->emit("Target.detachedFromTarget", {{"sessionId", "S1"}});
  browser_->emit("Target.detachedFromTarget", {{"sessionId", "S1"}});
  settle(loop_);
  EXPECT_EQ(gone_, std::vector<std::string>{"T1"});
  EXPECT_EQ(targets_.find("S1"), nullptr);
  EXPECT_EQ(targets_.page_session("T1"), "");
}

}  // namespace
}  // namespace studora::shell
