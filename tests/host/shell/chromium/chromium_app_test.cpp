// The Chromium application against a scripted browser, as its parts work together:
// attaching at start, each event reaching the part it is for (a target's set-up, a
// window's loads, a paused request, a host call with the contexts the targets
// recorded), and the run ending when its window closes or the browser goes. Each part
// has tests of its own beside this one.
#include "shell/chromium/chromium_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "scripted_devtools.h"
#include "shell/chromium/bridge_script.h"
#include "shell/chromium/shortcut_guard.h"

namespace studora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::context_created;
using testing::framed_setup;
using testing::game_window;
using testing::ScriptedDevtools;
using testing::Sent;
using Methods = std::vector<std::string>;

const std::string app_origin(config::app_origin);

// One stage of a run: wait until `until` holds, then do `then`.
struct Stage {
  std::function<bool()> until;
  std::function<void()> then = [] {};
};

// A browser whose first page (session S1, target T1) is open and running when the
// launcher attaches, the way the browser starts.
std::shared_ptr<ScriptedDevtools> started_browser() {
  auto browser = std::make_shared<ScriptedDevtools>();
  browser->after("Target.setAutoAttach", [](ScriptedDevtools& self, const Sent& command) {
    if (!command.session.empty()) return;
    self.emit("Target.attachedToTarget", {{"sessionId", "S1"},
                                          {"targetInfo", {{"targetId", "T1"}, {"type", "page"}}},
                                          {"waitingForDebugger", false}});
  });
  browser->answer("Browser.getWindowForTarget", [](const Sent&) { return Json{{"windowId", 7}}; });
  // The page reports the size it was asked for; other expressions have no value.
  browser->answer("Runtime.evaluate", [](const Sent& command) -> Result<Json> {
    if (command.params.value("expression", std::string()) == "[innerWidth, innerHeight]")
      return Json{{"result", {{"value", {800, 600}}}}};
    return Json{{"result", Json::object()}};
  });
  return browser;
}

class ChromiumAppTest : public ::testing::Test {
 protected:
  ChromiumAppTest() {
    // One folder per process: a parameterised test's name has a slash in it.
    folder_ = fs::temp_directory_path() / ("studora-app-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    config_.identity.product_name = "Studora";
    config_.permissions = {{"game", app_origin, {"app.name", "window.close"}}};
  }
  ~ChromiumAppTest() override {
    app_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The application, attached to `browser` as at start.
  ChromiumApp& connect(const std::shared_ptr<ScriptedDevtools>& browser) {
    Context context{&config_, [this](std::string_view url) {
                      ++served_;
                      last_served_ = std::string(url);
                      return Response{200, {{"Content-Type", "text/html"}}, "<p>"};
                    }};
    app_ = std::make_unique<ChromiumApp>(ShellSpec{}, std::move(context), Profile{profile(), nullptr});
    const Status connected = app_->connect(browser->opener(), "test-browser");
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().message);
    return *app_;
  }

  // Runs the application's loop through `stages`, then ends the run. A stage whose
  // condition does not come true fails the test.
  void run(std::vector<Stage> stages) {
    auto next = std::make_shared<std::size_t>(0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [this, stages = std::move(stages), next, deadline, poll] {
      while (*next < stages.size() && stages[*next].until()) stages[(*next)++].then();
      if (*next == stages.size()) return app_->control().end_run();
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "stage " << *next << " never came";
        return app_->control().end_run();
      }
      std::this_thread::sleep_for(1ms);
      app_->post(*poll);
    };
    app_->post(*poll);
    app_->run([this](App&, Event event) { events_.push_back(event); });
    *poll = nullptr;
  }

  // A stage that lets what is under way settle.
  static Stage pause() {
    auto until = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return {[until] {
      if (!*until) *until = std::chrono::steady_clock::now() + 30ms;
      return std::chrono::steady_clock::now() >= **until;
    }};
  }

  // The profile folder; the frame it remembers is kept beside it, inside `folder_`.
  fs::path profile() const { return folder_ / "profile"; }

  fs::path folder_;
  config::Config config_;
  std::atomic<int> served_{0};
  std::string last_served_;
  std::vector<Event> events_;
  std::unique_ptr<ChromiumApp> app_;
};

TEST_F(ChromiumAppTest, AttachesToEveryTargetAndSetsUpTheFirstPageBeforeItRuns) {
  auto browser = started_browser();
  connect(browser);
  const std::vector<Sent> start = browser->sent();
  ASSERT_GE(start.size(), 2u);
  EXPECT_EQ(start[0].method, "Target.setDiscoverTargets");
  EXPECT_EQ(start[1].method, "Target.setAutoAttach");
  EXPECT_TRUE(start[1].params["waitForDebuggerOnStart"].get<bool>());
  EXPECT_TRUE(start[1].params["flatten"].get<bool>());

  run({{[&] { return !browser->sent("Runtime.runIfWaitingForDebugger").empty(); }}, pause()});
  EXPECT_EQ(browser->methods_to("S1"), framed_setup(true));
}

TEST_F(ChromiumAppTest, OpensAWindowWithItsScriptsInPlaceBeforeItsPage) {
  auto browser = started_browser();
  ChromiumApp& app = connect(browser);
  const Status created = app.create_window(game_window());
  ASSERT_TRUE(created) << created.error().message;

  // The first page is measured on a blank document, then its scripts go in before it
  // is sent to its page, all on its own session.
  Methods after_setup;
  bool past = false;
  for (const std::string& method : browser->methods_to("S1")) {
    if (past) after_setup.push_back(method);
    past = past || method == "Runtime.runIfWaitingForDebugger";
  }
  const auto navigations = browser->sent("Page.navigate");
  ASSERT_EQ(navigations.size(), 2u);
  EXPECT_EQ(navigations[0].params["url"], "data:text/html,");
  EXPECT_EQ(navigations[1].params["url"], app_origin + "/games/play/index.html");
  const auto script = std::ranges::find(after_setup, "Page.addScriptToEvaluateOnNewDocument");
  const auto page = std::ranges::find(script, after_setup.end(), "Page.navigate");
  EXPECT_NE(page, after_setup.end()) << "no navigation after the window's script";
  const auto bounds = browser->sent("Browser.setWindowBounds");
  ASSERT_FALSE(bounds.empty());
  EXPECT_EQ(bounds.back().params["windowId"], 7);
  EXPECT_EQ(bounds.back().params["bounds"]["width"], 800);
  EXPECT_EQ(bounds.back().params["bounds"]["height"], 600);

  // Its history starts at its page: the set-up's documents are taken out once.
  run({{[] { return true; },
        [&] {
          browser->emit("Page.loadEventFired", Json::object(), "S1");
          browser->emit("Page.loadEventFired", Json::object(), "S1");
        }},
       pause()});
  EXPECT_EQ(browser->sent("Page.resetNavigationHistory").size(), 1u);
}

// How a request is answered is the requests' own test; here, that the targets' set-up
// holds it and the protocol of the run answers it.
TEST_F(ChromiumAppTest, ARequestOfTheApplicationOriginWaitsForItsTargetsSetUp) {
  auto browser = started_browser();
  browser->hold("Fetch.enable");
  connect(browser);
  const Json ours = {{"requestId", "R1"}, {"request", {{"url", app_origin + "/games/play/index.html"}}}};
  const Json theirs = {{"requestId", "R2"}, {"request", {{"url", "https://cdn.example/three.min.js"}}}};
  run({{[&] { return !browser->sent("Fetch.enable").empty(); },
        [&] {
          browser->emit("Fetch.requestPaused", ours, "S1");
          browser->emit("Fetch.requestPaused", theirs, "S1");
        }},
       pause(),
       // Held while the target's set-up is unanswered; another origin's goes on.
       {[&] { return browser->sent("Fetch.fulfillRequest").empty() && served_ == 0; }, [&] { browser->release(); }},
       {[&] { return !browser->sent("Fetch.fulfillRequest").empty(); }},
       pause()});
  EXPECT_EQ(browser->sent("Fetch.fulfillRequest").size(), 1u);
  EXPECT_EQ(served_, 1);
  EXPECT_EQ(last_served_, app_origin + "/games/play/index.html");
  EXPECT_EQ(browser->sent("Fetch.continueRequest").size(), 1u);
}

struct CallCase {
  const char* name;
  long long context;
  const char* session;
  const char* op;
  bool ok;
  Json value;
};

void PrintTo(const CallCase& c, std::ostream* out) { *out << c.name; }

class ChromiumHostCalls : public ChromiumAppTest, public ::testing::WithParamInterface<CallCase> {};

// The contexts and sessions a host call is checked against are the ones the browser
// reported; the permission rule itself is the host calls' own test.
TEST_P(ChromiumHostCalls, ACallIsCheckedAgainstTheContextsTheBrowserReported) {
  const CallCase& c = GetParam();
  auto browser = started_browser();
  ChromiumApp& app = connect(browser);
  ASSERT_TRUE(app.create_window(game_window()));
  const Json payload = {{"seq", 9}, {"op", c.op}, {"args", Json::array()}};
  run({{[] { return true; },
        [&] {
          browser->emit("Runtime.executionContextCreated", context_created(1, app_origin, "T1", true), "S1");
          browser->emit("Runtime.executionContextCreated", context_created(2, app_origin, "F2", true), "S1");
          browser->emit("Runtime.executionContextCreated", context_created(3, "https://other.example", "T1", true),
                        "S1");
          browser->emit("Runtime.executionContextCreated", context_created(4, app_origin, "T1", false), "S1");
          // A frame of its own process, attached as its own target.
          browser->emit("Target.attachedToTarget", {{"sessionId", "S2"},
                                                    {"targetInfo", {{"targetId", "F3"}, {"type", "iframe"}}},
                                                    {"waitingForDebugger", true}});
          browser->emit("Runtime.executionContextCreated", context_created(5, app_origin, "F3", true), "S2");
          browser->emit("Runtime.bindingCalled",
                        {{"name", bridge_binding}, {"executionContextId", c.context}, {"payload", payload.dump()}},
                        c.session);
        }},
       {[&] { return !browser->sent("Runtime.callFunctionOn").empty(); }},
       pause()});
  const auto answers = browser->sent("Runtime.callFunctionOn");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].session, c.session);
  EXPECT_EQ(answers[0].params["executionContextId"], c.context);
  EXPECT_EQ(answers[0].params["arguments"], Json::array({{{"value", 9}}, {{"value", c.ok}}, {{"value", c.value}}}));
}

INSTANTIATE_TEST_SUITE_P(
    Callers, ChromiumHostCalls,
    ::testing::Values(
        CallCase{"window_page", 1, "S1", "app.name", true, "Studora"},
        CallCase{"frame_in_page", 2, "S1", "app.name", false, "not allowed: app.name (not the window's page)"},
        CallCase{"script_world", 4, "S1", "app.name", false, "not allowed: app.name (not the window's page)"},
        CallCase{"frame_process", 5, "S2", "app.name", false, "not allowed: app.name (not a launcher window)"},
        CallCase{"unknown_context", 6, "S1", "app.name", false, "not allowed: app.name (unknown page)"}),
    [](const ::testing::TestParamInfo<CallCase>& param) { return std::string(param.param.name); });

TEST_F(ChromiumAppTest, AWindowItsPageClosesIsReportedClosedOnceAndEndsTheRun) {
  auto browser = started_browser();
  ChromiumApp& app = connect(browser);
  ASSERT_TRUE(app.create_window(game_window()));
  const Json close = {{"seq", 1}, {"op", "window.close"}, {"args", Json::array()}};
  // The page asks to close; the browser then reports the target destroyed, and the
  // run ends on its own, with the closed window reported once.
  browser->after("Target.closeTarget", [](ScriptedDevtools& self, const Sent& command) {
    self.emit("Target.targetDestroyed", {{"targetId", command.params["targetId"]}});
    self.emit("Target.detachedFromTarget", {{"sessionId", "S1"}});
  });
  app.post([&] {
    browser->emit("Runtime.executionContextCreated", context_created(1, app_origin, "T1", true), "S1");
    browser->emit("Runtime.bindingCalled",
                  {{"name", bridge_binding}, {"executionContextId", 1}, {"payload", close.dump()}}, "S1");
  });
  app.run([this](App&, Event event) { events_.push_back(event); });
  EXPECT_EQ(browser->sent("Target.closeTarget").at(0).params["targetId"], "T1");
  EXPECT_EQ(events_, (std::vector<Event>{Event::ready, Event::window_closed, Event::exit}));
}

TEST_F(ChromiumAppTest, TheBrowserGoingAwayClosesItsWindowsAndEndsTheRun) {
  auto browser = started_browser();
  ChromiumApp& app = connect(browser);
  ASSERT_TRUE(app.create_window(game_window()));
  app.post([&] { browser->vanish(); });
  app.run([this](App&, Event event) { events_.push_back(event); });
  EXPECT_EQ(events_, (std::vector<Event>{Event::ready, Event::window_closed, Event::exit}));
}

}  // namespace
}  // namespace studora::shell
