// The process entry in-process, with the fake shell standing in for the browser.
#include "startup.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "launch_request.h"
#include "launch_script.h"
#include "setup.h"
#include "stand_in.h"
#include "update/pending_update.h"

namespace studora {
namespace {

using shell::Event;

// Both letter cases are present, so a token whose case was changed on the way would not match.
const std::string kHex32 = "0123456789abcdef0123456789ABCDEF";

// One run of the launcher with recording parts.
struct LauncherRun {
  shell::FakeShell fake;
  config::Config config = config::launcher_config();
  std::vector<std::string> steps;  // the order in which the parts were reached
  int installs = 0;
  std::ostringstream errors;
  std::vector<std::string> shown;  // what the user was shown besides the error stream
  bool self_update = true;
  std::optional<std::pair<int, int>> first_window_size;  // as the backend was given it
  std::optional<std::uint32_t> first_window_background;

  LauncherParts parts() {
    LauncherParts p;
    p.register_link_scheme = [this] { steps.push_back("register"); };
    p.find_launch_request = [this](const std::vector<std::string>& args) {
      steps.push_back("scan");
      return find_launch_request(args);
    };
    p.init_updater = [this](const shell::Context& context) {
      steps.push_back("updater");
      return stand_in::init_updater(context);
    };
    p.spawn_update_check = [this](shell::App& app) {
      steps.push_back(fake.windows.empty() ? "update task" : "update task after a window");
      app.spawn([] {});
    };
    p.install_pending_update = [this](shell::App& app) {
      steps.push_back("install");
      ++installs;
      (void)app.state<update::PendingUpdate>().take();
    };
    p.config = &config;
    p.protocol = stand_in::serve;
    shell::Backend backend = fake.backend();
    p.backend = [this, backend](shell::ShellSpec shell_spec, shell::Context context) {
      steps.push_back("build");
      first_window_size = shell_spec.first_window_size;
      first_window_background = shell_spec.first_window_background;
      return backend(std::move(shell_spec), std::move(context));
    };
    p.self_update = self_update;
    p.errors = &errors;
    p.show_start_failure = [this](const std::string& line) { shown.push_back(line); };
    return p;
  }

  // Puts a program path in front, as in argv, so that a case lists just the real arguments.
  int operator()(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/studora/studora-launcher");
    return run_launcher(args, parts());
  }
};

struct WindowCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<LaunchRequest> game;  // the game window's request, or none for home
};

// Links and the window each must open. The game's name ends at ?, / or %, among others, and the
// token is the hex text after token= wherever that stands: mytoken=00ff gives 00ff, and
// play/token=00ff gives the game "token" with the token 00ff. The first link with a name decides,
// even when it has no token, but a link with an empty name is passed over. Without a request the
// home window opens.
std::vector<WindowCase> window_cases() {
  const std::string link = "plinthwave://play/";
  return {
      {"no_argument", {}, std::nullopt},
      {"full_link", {link + "brick-park?token=" + kHex32}, LaunchRequest{"brick-park", kHex32}},
      {"game_without_token", {link + "demo"}, std::nullopt},
      {"slash_ends_game", {link + "demo/?token=00ff"}, LaunchRequest{"demo", "00ff"}},
      {"ampersand_ends_token", {link + "demo?token=00ff&lang=en"}, LaunchRequest{"demo", "00ff"}},
      {"non_hex_token", {link + "demo?token=G00ff"}, std::nullopt},
      {"mixed_case_token", {link + "demo?token=aBcDeF09"}, LaunchRequest{"demo", "aBcDeF09"}},
      {"empty_game_only", {link + "?token=00ff"}, std::nullopt},
      {"empty_game_then_link",
       {link + "?token=00ff", link + "brick-park?token=ab"},
       LaunchRequest{"brick-park", "ab"}},
      {"percent_not_decoded", {link + "caf%C3%A9?token=00ff"}, LaunchRequest{"caf", "00ff"}},
      {"game_named_token", {link + "token=00ff"}, LaunchRequest{"token", "00ff"}},
      {"mytoken", {link + "demo?mytoken=00ff"}, LaunchRequest{"demo", "00ff"}},
      {"first_link_wins", {link + "demo?lang=en", link + "brick-park?token=00ff"}, std::nullopt},
      {"upper_case_scheme", {"PLINTHWAVE://play/demo?token=00ff"}, std::nullopt},
      {"no_final_slash", {"plinthwave://play"}, std::nullopt},
      {"after_unrelated", {"--x", link + "demo?token=00ff"}, LaunchRequest{"demo", "00ff"}},
      {"dash_underscore_slug", {link + "-_?token=0a"}, LaunchRequest{"-_", "0a"}},
  };
}

void expect_run(const WindowCase& c) {
  LauncherRun run;
  EXPECT_EQ(run(c.args), 0);
  EXPECT_EQ(run.steps,
            (std::vector<std::string>{"register", "scan", "updater", "build", "update task", "install"}));
  ASSERT_EQ(run.fake.windows.size(), 1u);
  const shell::WindowSpec& w = run.fake.windows[0];
  EXPECT_EQ(w.title, "Studora");
  if (const auto& request = c.game) {
    EXPECT_EQ(w.label, "game");
    EXPECT_EQ(w.page, "games/play/index.html");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 720);
    EXPECT_TRUE(w.resizable);
    EXPECT_EQ(w.background, 0x8fd3ffU);  // the game page's sky
    EXPECT_EQ(w.init_scripts, std::vector<std::string>{"window.__LAUNCH_TOKEN = '" + request->token +
                                                       "'; window.__GAME = '" + request->game + "';"});
  } else {
    EXPECT_EQ(w.label, "home");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.width, 460);
    EXPECT_EQ(w.height, 200);
    EXPECT_FALSE(w.resizable);
    EXPECT_EQ(w.background, 0xe9f6ffU);  // the home page's own
    EXPECT_TRUE(w.init_scripts.empty());
  }
  // The backend knew the window's size before it started the browser.
  EXPECT_EQ(run.first_window_size, (std::pair{w.width, w.height}));
  EXPECT_EQ(run.first_window_background, w.background);
  EXPECT_EQ(run.installs, 1);
  EXPECT_EQ(run.fake.events, (std::vector<Event>{Event::ready, Event::window_closed, Event::exit}));
  EXPECT_EQ(run.errors.str(), "");
  EXPECT_TRUE(run.shown.empty());
}

TEST(StartUp, OpensTheRightWindowThenInstallsOnceAtExit) {
  for (const WindowCase& c : window_cases()) {
    SCOPED_TRACE(c.name);
    expect_run(c);
  }
}

TEST(StartUpFailure, ABuildErrorIsPrintedAndFailsTheProcess) {
  LauncherRun run;
  // Makes the build fail, after which no window, background task or install may follow.
  run.fake.build_error = "no browser was found";
  EXPECT_EQ(run({"plinthwave://play/demo?token=00ff"}), 1);
  EXPECT_EQ(run.errors.str(), "the launcher could not start: no browser was found\n");
  // The user is shown the same line as the error stream gets, but without the line break.
  EXPECT_EQ(run.shown, std::vector<std::string>{"the launcher could not start: no browser was found"});
  EXPECT_TRUE(run.fake.windows.empty());
  EXPECT_EQ(run.installs, 0);
  EXPECT_EQ(run.fake.spawned, 0u);
}

TEST(StartUpFailure, AnInsecureUpdateEndpointRefusesToStart) {
  LauncherRun run;
  // The parts are made after this change and carry the address of this config, so the updater sees
  // the new endpoint.
  run.config.updates.endpoints = {"http://studora.example/updates/launcher.json"};
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(
      run.errors.str(),
      "the launcher could not start: The configured updater endpoint must use a secure protocol like `https`.\n");
  // The updater's failure stops the build before the backend makes anything.
  EXPECT_EQ(run.steps, (std::vector<std::string>{"register", "scan", "updater"}));
  EXPECT_FALSE(run.fake.built);
  EXPECT_EQ(run.installs, 0);
}

TEST(StartUpFailure, ThisBuildWithoutABrowserSaysSo) {
  LauncherRun run;
  // The parts are taken by hand because the call operator makes its own and leaves no chance to
  // replace the backend.
  LauncherParts parts = run.parts();
  parts.backend = stand_in::no_browser_backend();
  parts.errors = nullptr;  // the process's own standard error
  testing::internal::CaptureStderr();
  const int status = run_launcher({"launcher"}, std::move(parts));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "the launcher could not start: no browser backend in this build\n");
  EXPECT_EQ(status, 1);
}

TEST(StartUpFailure, AWindowThatCannotBeCreatedEndsTheRun) {
  LauncherRun run;
  run.fake.window_error = "window creation failed";
  EXPECT_NE(run({"plinthwave://play/demo?token=00ff"}), 0);
  EXPECT_EQ(run.installs, 0);
  // No events means the application never got as far as ready or exit, and the install belongs to
  // the exit.
  EXPECT_TRUE(run.fake.events.empty());
  // Said like a build failure, so that a player who clicked Play is told.
  EXPECT_EQ(run.errors.str(), "the launcher could not start: window creation failed\n");
  EXPECT_EQ(run.shown, std::vector<std::string>{"the launcher could not start: window creation failed"});
}

TEST(SelfUpdate, WhenOffNoTaskStartsAndNothingIsInstalled) {
  LauncherRun run;
  run.self_update = false;
  EXPECT_EQ(run({"plinthwave://play/demo?token=00ff"}), 0);
  // The updater is still prepared when self-update is off; the check and the install are what drop
  // out.
  EXPECT_EQ(run.steps, (std::vector<std::string>{"register", "scan", "updater", "build"}));
  EXPECT_EQ(run.fake.spawned, 0u);
  EXPECT_EQ(run.installs, 0);
  ASSERT_EQ(run.fake.windows.size(), 1u);
}

// The slot is registered empty; a download stored by the task while the window is
// open reaches the exit handler, which takes it exactly once.
TEST(SelfUpdate, ADownloadStoredDuringPlayIsTakenAtExit) {
  LauncherRun run;
  LauncherParts parts = run.parts();
  parts.spawn_update_check = [](shell::App& app) {
    EXPECT_FALSE(app.state<update::PendingUpdate>().take().has_value()) << "the slot starts empty";
    // The task keeps a reference to the application, so it has to finish while the application is
    // alive. The wait in while_open sees to that.
    app.spawn([&app] {
      update::Download download;
      download.release.version = "0.1.3";
      download.package = {'M', 'Z'};
      app.state<update::PendingUpdate>().store(std::move(download));
    });
  };
  std::vector<std::string> taken;
  parts.install_pending_update = [&](shell::App& app) {
    auto& slot = app.state<update::PendingUpdate>();
    if (auto pending = slot.take()) taken.push_back(pending->release.version);
    // The first take() has emptied the slot, so a second one must find nothing.
    EXPECT_FALSE(slot.take().has_value());
  };
  // Keeps the window open until the task has stored its download; otherwise the exit handler could
  // come first and find the slot empty.
  run.fake.while_open = [&](shell::App&) { ASSERT_TRUE(run.fake.wait_for_tasks()); };
  EXPECT_EQ(run_launcher({"launcher"}, std::move(parts)), 0);
  EXPECT_EQ(taken, std::vector<std::string>{"0.1.3"});
}

TEST(StandIn, TheProtocolAnswersWithoutABundle) {
  const Response r = stand_in::serve("http://studora.localhost/games/play/index.html?x=1#top");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "asset not found: /games/play/index.html");
}

TEST(Context, ReachesTheApplication) {
  LauncherRun run;
  LauncherParts parts = run.parts();
  parts.spawn_update_check = [&](shell::App& app) {
    // Compared by address: the context must point to the run's own config and not to a copy.
    EXPECT_EQ(app.context().config, &run.config);
    EXPECT_EQ(app.context().protocol("http://studora.localhost/x").body, "asset not found: /x");
  };
  EXPECT_EQ(run_launcher({"launcher"}, std::move(parts)), 0);
}

}  // namespace
}  // namespace studora
