// The windows against a scripted browser: opening one on its page with its scripts in
// place first, fitting the page to its size and remembering the frame, what a start
// handed on asks (raise, load afresh at another size, close), and a window gone.
#include "shell/chromium/browser_windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "scripted_devtools.h"

namespace studora::shell {
namespace {

namespace fs = std::filesystem;
using testing::game_window;
using testing::ScriptedDevtools;
using testing::Sent;
using testing::settle;

const std::string app_origin(config::app_origin);

class BrowserWindowsTest : public ::testing::Test {
 protected:
  BrowserWindowsTest() {
    // One folder per process: a parameterised test's name has a slash in it.
    folder_ = fs::temp_directory_path() / ("studora-windows-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    browser_->answer("Browser.getWindowForTarget", [](const Sent&) { return Json{{"windowId", 7}}; });
    // The page reports the size it was asked for.
    browser_->answer("Runtime.evaluate", [](const Sent&) { return Json{{"result", {{"value", {800, 600}}}}}; });
    browser_->answer("Page.addScriptToEvaluateOnNewDocument", [this](const Sent&) {
      return Json{{"identifier", "script-" + std::to_string(++scripts_)}};
    });
    browser_->opener()([this](std::function<void()> task) { loop_.post(std::move(task)); },
                       [this](const std::string& method, const Json& params, const std::string& session) {
                         if (method == "Target.attachedToTarget") targets_.attached(params);
                         if (method == "Page.loadEventFired") windows_->page_loaded(session);
                         if (method == "Target.targetDestroyed")
                           windows_->gone(params.value("targetId", std::string()));
                       },
                       [] {});
    // The browser's first page, open and running.
    browser_->emit("Target.attachedToTarget", {{"sessionId", "S1"},
                                               {"targetInfo", {{"targetId", "T1"}, {"type", "page"}}},
                                               {"waitingForDebugger", false}});
    settle(loop_, [&] { return targets_.running("T1"); });
  }
  ~BrowserWindowsTest() override {
    windows_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The windows, with the frame around a page known from an earlier start or not.
  BrowserWindows& windows(std::optional<WindowFrame> known = std::nullopt) {
    windows_ = std::make_unique<BrowserWindows>(
        loop_, browser_, targets_, nullptr, nullptr, FrameMemory{folder_, "windowed", known},
        WindowHooks{.notify = [this](const WindowEvent& event) { events_.push_back(event); },
                    .closed = [this] { ++closed_; },
                    .last_closed = [this] { ++last_closed_; },
                    .before_raise = [] {}});
    return *windows_;
  }

  // The commands sent since the `from`th, as "method" or "method url" for navigations.
  std::vector<std::string> sent_since(std::size_t from) const {
    std::vector<std::string> methods;
    const auto sent = browser_->sent();
    for (std::size_t i = from; i < sent.size(); ++i) {
      std::string method = sent[i].method;
      if (method == "Page.navigate") method += " " + sent[i].params["url"].get<std::string>();
      methods.push_back(method);
    }
    return methods;
  }

  fs::path folder_;
  int scripts_ = 0;
  EventLoop loop_;
  WorkerPool workers_{1};
  std::shared_ptr<ScriptedDevtools> browser_ = std::make_shared<ScriptedDevtools>();
  AppRequests requests_{browser_, {}, workers_};
  Targets targets_{browser_, requests_, false,
                   TargetHooks{[](const std::string&) {}, [](const std::string&, long long) {}}};
  std::unique_ptr<BrowserWindows> windows_;
  std::vector<WindowEvent> events_;
  int closed_ = 0;
  int last_closed_ = 0;
};

TEST_F(BrowserWindowsTest, TheFirstWindowIsMeasuredOnABlankDocumentThenGetsItsScriptsBeforeItsPage) {
  const std::size_t before = browser_->sent().size();
  const Status created = windows().create(game_window());
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(sent_since(before),
            (std::vector<std::string>{"Browser.getWindowForTarget", "Browser.setWindowBounds",
                                      "Browser.setWindowBounds", "Page.navigate data:text/html,",
                                      "Runtime.evaluate", "Page.addScriptToEvaluateOnNewDocument",
                                      "Page.navigate " + app_origin + "/games/play/index.html"}));
  const auto bounds = browser_->sent("Browser.setWindowBounds");
  EXPECT_EQ(bounds.back().params, Json({{"windowId", 7}, {"bounds", {{"width", 800}, {"height", 600}}}}));
  EXPECT_EQ(browser_->sent("Page.addScriptToEvaluateOnNewDocument").back().session, "S1");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, WindowEvent::Kind::window);
  EXPECT_EQ(events_[0].url, app_origin + "/games/play/index.html");
  EXPECT_EQ(windows_->find("game")->window_id, 7);
  EXPECT_EQ(windows_->find("")->session, "S1");
  EXPECT_FALSE(windows_->find("home"));
}

TEST_F(BrowserWindowsTest, WithTheFrameKnownTheWindowIsSizedBeforeItsPageWithoutMeasuring) {
  const std::size_t before = browser_->sent().size();
  ASSERT_TRUE(windows(WindowFrame{10, 30}).create(game_window()));
  EXPECT_EQ(sent_since(before),
            (std::vector<std::string>{"Browser.getWindowForTarget", "Browser.setWindowBounds",
                                      "Browser.setWindowBounds", "Page.addScriptToEvaluateOnNewDocument",
                                      "Page.navigate " + app_origin + "/games/play/index.html"}));
  EXPECT_EQ(browser_->sent("Browser.setWindowBounds").back().params["bounds"],
            Json({{"width", 810}, {"height", 630}}));
}

TEST_F(BrowserWindowsTest, AWindowWhosePageCameOutSmallerIsCorrectedByItsFrameWhichIsRemembered) {
  // The desktop's frame takes 10 by 30 pixels of the outer size, until corrected.
  auto readings = std::make_shared<int>(0);
  browser_->answer("Runtime.evaluate", [readings](const Sent&) -> Result<Json> {
    const bool corrected = ++*readings > 2;
    return Json{{"result", {{"value", corrected ? Json{800, 600} : Json{790, 570}}}}};
  });
  ASSERT_TRUE(windows().create(game_window()));
  EXPECT_EQ(browser_->sent("Browser.setWindowBounds").back().params["bounds"],
            Json({{"width", 810}, {"height", 630}}));
  // A later start sizes its first window by it at once.
  EXPECT_EQ(load_window_frame(folder_, "windowed"), (WindowFrame{10, 30}));
}

TEST_F(BrowserWindowsTest, AWindowWhosePageDoesNotLoadOrWhoseScriptIsRefusedIsAnError) {
  browser_->answer("Page.navigate", [](const Sent& command) -> Result<Json> {
    if (command.params["url"] == "data:text/html,") return Json::object();
    return fail("net::ERR_ABORTED");
  });
  const Status created = windows().create(game_window());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "cannot load " + app_origin + "/games/play/index.html: net::ERR_ABORTED");

  browser_->answer("Page.addScriptToEvaluateOnNewDocument", [](const Sent&) -> Result<Json> { return fail("no"); });
  browser_->answer("Page.navigate", [](const Sent&) { return Json::object(); });
  const Status reloaded = windows_->reload("game", game_window());
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().message, "cannot add the window's init script: no");
}

TEST_F(BrowserWindowsTest, ItsHistoryStartsAtItsPageAndEachLoadIsReported) {
  BrowserWindows& windows = this->windows();
  // A load before the page is asked for is the set-up's own.
  browser_->emit("Page.loadEventFired", Json::object(), "S1");
  settle(loop_);
  ASSERT_TRUE(windows.create(game_window()));
  browser_->emit("Page.loadEventFired", Json::object(), "S1");
  browser_->emit("Page.loadEventFired", Json::object(), "S1");
  settle(loop_);
  EXPECT_EQ(browser_->sent("Page.resetNavigationHistory").size(), 1u);
  EXPECT_EQ(std::ranges::count_if(events_, [](const WindowEvent& e) { return e.kind == WindowEvent::Kind::load; }),
            2);
}

TEST_F(BrowserWindowsTest, ReloadingAtAnotherSizeSwapsTheScriptsAndRefitsTheWindow) {
  ASSERT_TRUE(windows(WindowFrame{10, 30}).create(game_window()));
  WindowSpec home = game_window();
  home.label = "home";
  home.page = "home/index.html";
  home.init_scripts = {"window.__HOME = 1;", "window.__MORE = 2;"};
  home.width = 400;
  home.height = 300;
  const std::size_t before = browser_->sent().size();
  // The page's set-up added scripts 1 and 2 (the guard and the bridge); its window's
  // own was script 3.
  ASSERT_TRUE(windows_->reload("game", home));
  EXPECT_EQ(sent_since(before),
            (std::vector<std::string>{"Page.removeScriptToEvaluateOnNewDocument", "Browser.setWindowBounds",
                                      "Browser.setWindowBounds", "Page.addScriptToEvaluateOnNewDocument",
                                      "Page.addScriptToEvaluateOnNewDocument",
                                      "Page.navigate " + app_origin + "/home/index.html"}));
  EXPECT_EQ(browser_->sent("Page.removeScriptToEvaluateOnNewDocument").at(0).params["identifier"], "script-3");
  EXPECT_EQ(browser_->sent("Browser.setWindowBounds").back().params["bounds"],
            Json({{"width", 410}, {"height", 330}}));
  EXPECT_TRUE(windows_->find("home"));
  EXPECT_FALSE(windows_->find("game"));
  // The scripts it has now are the ones taken away at the next reload.
  ASSERT_TRUE(windows_->reload("home", home));
  const auto removed = browser_->sent("Page.removeScriptToEvaluateOnNewDocument");
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_EQ(removed[1].params["identifier"], "script-4");
  EXPECT_EQ(removed[2].params["identifier"], "script-5");
}

TEST_F(BrowserWindowsTest, RaisingAMinimisedWindowRestoresItAndBringsItsPageToTheFront) {
  browser_->answer("Browser.getWindowBounds", [](const Sent&) {
    return Json{{"bounds", {{"windowState", "minimized"}}}};
  });
  ASSERT_TRUE(windows(WindowFrame{10, 30}).create(game_window()));
  const std::size_t before = browser_->sent().size();
  ASSERT_TRUE(windows_->raise("game"));
  settle(loop_, [&] { return !browser_->sent("Page.bringToFront").empty(); });
  EXPECT_EQ(sent_since(before),
            (std::vector<std::string>{"Browser.getWindowBounds", "Browser.setWindowBounds", "Page.bringToFront"}));
  EXPECT_EQ(browser_->sent("Browser.setWindowBounds").back().params["bounds"], Json({{"windowState", "normal"}}));
}

TEST_F(BrowserWindowsTest, AWindowThatIsNotOpenCannotBeAskedAnything) {
  BrowserWindows& windows = this->windows();
  for (const auto& [name, status] :
       {std::pair{"raise", windows.raise("game")}, std::pair{"reload", windows.reload("game", game_window())},
        std::pair{"close", windows.close("game")}}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "no window game is open");
  }
}

TEST_F(BrowserWindowsTest, AWindowClosedIsReportedOnceAndTheLastOneEndsTheRun) {
  ASSERT_TRUE(windows(WindowFrame{10, 30}).create(game_window()));
  ASSERT_TRUE(windows_->close("game"));
  EXPECT_EQ(browser_->sent("Target.closeTarget").at(0).params["targetId"], "T1");
  // The browser reports the target's end; a second report, or the browser going, adds nothing.
  browser_->emit("Target.targetDestroyed", {{"targetId", "T1"}});
  browser_->emit("Target.targetDestroyed", {{"targetId", "T1"}});
  settle(loop_);
  windows_->all_gone();
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(last_closed_, 1);
  EXPECT_EQ(events_.back().kind, WindowEvent::Kind::closed);
  EXPECT_EQ(events_.back().label, "game");
  EXPECT_FALSE(windows_->find("game"));
  EXPECT_FALSE(windows_->find_target("T1")->open);
}

TEST_F(BrowserWindowsTest, AFixedSizeWindowChangedAnywayIsPutBackButAMaximisedOneIsLeft) {
  auto state = std::make_shared<std::string>("normal");
  browser_->answer("Browser.getWindowBounds", [state](const Sent&) {
    return Json{{"bounds", {{"windowState", *state}, {"width", 1000}, {"height", 700}}}};
  });
  WindowSpec fixed = game_window();
  fixed.resizable = false;
  ASSERT_TRUE(windows(WindowFrame{10, 30}).create(fixed));
  const auto put_back = [&] {
    return std::ranges::count_if(browser_->sent("Browser.setWindowBounds"), [](const Sent& command) {
      return command.params["bounds"] == Json({{"width", 810}, {"height", 630}});
    });
  };
  const auto sized = put_back();
  ASSERT_TRUE(settle(loop_, [&] { return put_back() > sized; }));
  const auto looks = [&] { return browser_->sent("Browser.getWindowBounds").size(); };
  *state = "maximized";
  // A look already asked for may still see it normal; the ones after do not.
  const auto at_change = looks();
  ASSERT_TRUE(settle(loop_, [&] { return looks() > at_change; }));
  const auto held = put_back();
  ASSERT_TRUE(settle(loop_, [&] { return looks() > at_change + 2; }));
  EXPECT_EQ(put_back(), held);
}

}  // namespace
}  // namespace studora::shell
