// The self-update flow inside the launcher's real start-up, with the fake shell:
// the update task found by the setup step, the install at the exit event.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "fake_shell.h"
#include "launch_request.h"
#include "startup.h"
#include "support.h"
#include "update/flow.h"
#include "update/pending_update.h"

namespace studora::update {
namespace {

using namespace test;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* play_link = "plinthwave://play/brick-park?token=00ff";

class Flow : public ::testing::Test {
 public:
  Flow() {
    config_ = config::launcher_config();
    config_.updates.endpoints = {server_.url("/updates/launcher.json")};
    config_.updates.pubkey = test_key("publisher").pubkey;
    env_ = std::make_shared<UpdateEnvironment>();
    env_->launcher_args = {play_link};
    env_->transport = server_.transport();
    env_->hooks.temp_dir = temp_.path();
    env_->hooks.exit_process = [this] { ++exits_; };
  }

  // Publishes release 0.1.3 for this host (its generic platform key) as a fake
  // installer that records its arguments, signed for `signed_version`.
  void publish(const std::string& signed_version = "0.1.3", json package_route = json::object()) {
    write_text(server_.root() / "setup.exe", "MZ=0\nprintf '%s\\n' \"$@\" > " + quote(record().string() + ".tmp") +
                                                 " && mv " + quote(record().string() + ".tmp") + " " +
                                                 quote(record().string()) + "\n");
    const std::string sig = sign(test_key("publisher"), server_.root() / "setup.exe", "version:" + signed_version);
    const json manifest = {{"version", "0.1.3"},
                           {"platforms",
                            {{"linux-x86_64", {{"url", server_.url("/setup.exe")}, {"signature", sig}}},
                             {"windows-x86_64", {{"url", server_.url("/setup.exe")}, {"signature", sig}}}}}};
    package_route["file"] = "setup.exe";
    server_.set_routes({{"/updates/launcher.json", {{"body", manifest.dump()}}}, {"/setup.exe", package_route}});
  }

  fs::path record() const { return work_ / "installer-received"; }

  // Runs the launcher with a play link; `wait` lets the update task finish while
  // the window is open. Returns run_launcher's status.
  int run(bool wait = true, bool self_update = true) {
    LauncherParts parts;
    parts.find_launch_request = find_launch_request;
    parts.init_updater = updater_plugin();
    parts.spawn_update_check = [env = env_](shell::App& app) { spawn_update_check(app, env); };
    parts.install_pending_update = [this](shell::App& app) {
      install_pending_update(app, *env_);
      // A task still downloading must not outlive the fake application it uses.
      fake_.wait_for_tasks(std::chrono::seconds(20));
      stored_after_exit_ = app.managed().find<PendingUpdate>()->take().has_value();
    };
    parts.config = &config_;
    parts.backend = fake_.backend();
    parts.self_update = self_update;
    parts.errors = &errors_;
    if (wait) fake_.while_open = [this](shell::App&) { fake_.wait_for_tasks(std::chrono::seconds(20)); };
    return run_launcher({"/opt/studora/studora-launcher", play_link}, std::move(parts));
  }

  bool installer_started() const {
    for (int i = 0; i < 500 && !fs::exists(record()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(record());
  }

  HttpsServer server_;
  TempDir work_;
  TempDir temp_;
  config::Config config_;
  std::shared_ptr<UpdateEnvironment> env_;
  shell::FakeShell fake_;
  std::ostringstream errors_;
  std::atomic<int> exits_{0};
  bool stored_after_exit_ = false;
};

TEST_F(Flow, DownloadedReleaseIsInstalledWhenTheWindowCloses) {
  publish();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(fake_.exit_cleanups, 1);
  ASSERT_TRUE(installer_started());
  EXPECT_EQ(read_text(record()), "/P\n/UPDATE\n/R\n/ARGS\n" + std::string(play_link) + "\n");
  EXPECT_EQ(fake_.spawned, 1u);
  EXPECT_FALSE(stored_after_exit_);  // taken exactly once
}

TEST_F(Flow, NothingHappensAtExitWithoutAVerifiedDownload) {
  struct Case {
    std::string name;
    std::function<void(Flow&)> serve;
  };
  const Case cases[] = {
      {"no newer release",
       [](Flow& f) {
         f.server_.set_routes({{"/updates/launcher.json", {{"status", 204}}}});
       }},
      {"endpoint error",
       [](Flow& f) {
         f.server_.set_routes({{"/updates/launcher.json", {{"status", 500}}}});
       }},
      {"endpoint unreachable",
       [](Flow& f) { f.config_.updates.endpoints = {"https://unreachable.example:1/updates/launcher.json"}; }},
      {"package signed for another version", [](Flow& f) { f.publish("0.1.4"); }},
      {"package missing",
       [](Flow& f) {
         f.publish();
         f.server_.set_routes({{"/updates/launcher.json", {{"file", "none.json"}}}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.updates.endpoints = {server_.url("/updates/launcher.json")};
    c.serve(*this);
    fake_ = shell::FakeShell{};
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(exits_, 0);
    EXPECT_EQ(fake_.exit_cleanups, 0);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(fs::is_empty(temp_.path()));
  }
}

TEST_F(Flow, WindowClosedDuringTheDownloadInstallsNothing) {
  // About two seconds of download: the window closes long before it ends.
  publish("0.1.3", {{"chunkBytes", 1}, {"chunkDelayMs", 20}});
  EXPECT_EQ(run(/*wait=*/false), 0);
  EXPECT_EQ(exits_, 0);
  EXPECT_FALSE(fs::exists(record()));
  // The task finished after the exit handler had looked: its pair is lost with the process.
  EXPECT_TRUE(stored_after_exit_);
}

// The application, its worker pool with it, ends while the update task still
// downloads: the task is abandoned, runs on without the application and stores its
// download in the slot it shares.
TEST_F(Flow, AnUpdateTaskThatOutlivesTheApplicationUsesOnlyWhatItShares) {
  publish("0.1.3", {{"chunkBytes", 1}, {"chunkDelayMs", 20}});
  std::shared_ptr<PendingUpdate> slot;
  LauncherParts parts;
  parts.find_launch_request = find_launch_request;
  parts.init_updater = updater_plugin();
  parts.spawn_update_check = [env = env_](shell::App& app) { spawn_update_check(app, env); };
  parts.install_pending_update = [&slot](shell::App& app) { slot = app.managed().share<PendingUpdate>(); };
  parts.config = &config_;
  parts.backend = fake_.backend();
  parts.errors = &errors_;
  // The window closes once the package's download has begun.
  bool downloading = false;
  fake_.while_open = [&](shell::App&) {
    for (int i = 0; i < 2000 && !downloading; ++i) {
      for (const json& request : server_.requests())
        downloading = downloading || request.value("path", "") == "/setup.exe";
      if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  EXPECT_EQ(run_launcher({"/opt/studora/studora-launcher", play_link}, std::move(parts)), 0);
  ASSERT_TRUE(downloading);
  ASSERT_NE(slot, nullptr);
  // The application is gone; the download ends about two seconds after it started.
  std::optional<Download> stored;
  for (int i = 0; i < 2000 && !stored; ++i) {
    stored = slot->take();
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->release.version, "0.1.3");
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(Flow, InstallerThatCannotStartEndsTheRunNormally) {
  publish();
  env_->hooks.start = [](const InstallerCommand&) -> Status { return fail("the installer is gone"); };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(exits_, 0);
  EXPECT_EQ(fake_.exit_cleanups, 1);
}

TEST_F(Flow, SwitchedOffMakesNoRequest) {
  publish();
  EXPECT_EQ(run(true, /*self_update=*/false), 0);
  EXPECT_EQ(fake_.spawned, 0u);
  EXPECT_FALSE(fs::exists(server_.root() / "requests.log"));
  EXPECT_EQ(exits_, 0);
}

TEST_F(Flow, UpdateSettingsAreCheckedAtStart) {
  config_.updates.endpoints = {"http://studora.example/updates/launcher.json"};
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(
      errors_.str(),
      "the launcher could not start: The configured updater endpoint must use a secure protocol like `https`.\n");

  // Without endpoints the start goes on, but the updater cannot be obtained.
  config_.updates.endpoints.clear();
  errors_.str("");
  fake_ = shell::FakeShell{};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(errors_.str(), "");
  EXPECT_FALSE(fs::exists(server_.root() / "requests.log"));
  auto updater = make_updater(config_, {}, {});
  ASSERT_FALSE(updater);
  EXPECT_EQ(updater.error().message, "Updater does not have any endpoints set.");
}

}  // namespace
}  // namespace studora::update
