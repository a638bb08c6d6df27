// Install: the package verified again, written or unpacked into a private folder,
// the installer started with its command line, and the process ended after it.
#include <gtest/gtest.h>

#include <zip.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "log.h"
#include "support.h"
#include "update/updater.h"

namespace studora::update {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Waits for a file that a detached process writes, at most ten seconds.
bool wait_for_file(const fs::path& path) {
  // One thousand polls of 10 ms make up the ten seconds. The size is tested too, so a file that
  // was created but is still empty counts as not there yet.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path) && fs::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Splits at '\n' and keeps empty lines, because an empty argument is recorded as an empty line.
// Text after the last newline is dropped: "a\n\nb" gives "a" and "".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// A shell script that begins with "MZ" (a harmless assignment) and records its
// arguments, one a line, and its own path.
std::string fake_installer(const fs::path& record) {
  // The order of the script's steps matters. The arguments go to a ".tmp" file and the script's
  // own path to ".path"; the rename to `record` comes last. A test that sees `record` can
  // therefore read both files whole. The quoted "$@" keeps an argument such as "two words" on one
  // line.
  return "MZ=0\nprintf '%s\\n' \"$@\" > " + quote(record.string() + ".tmp") + "\necho \"$0\" > " +
         quote(record.string() + ".path") + "\nmv " + quote(record.string() + ".tmp") + " " +
         quote(record.string()) + "\n";
}

// Builds the archive in a folder of its own and returns its bytes, so nothing is left on disk once
// `dir` goes out of scope.
std::vector<std::uint8_t> zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  const std::string path = (dir / "p.zip").string();
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    if (name.ends_with('/')) {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip does not copy this buffer and reads it during zip_close, so the strings in
      // `entries` have to live until then. That is why the loop binds them by reference.
      zip_file_add(z, name.c_str(), zip_source_buffer(z, content.data(), content.size(), 0), ZIP_FL_ENC_UTF_8);
    }
  }
  zip_close(z);
  return read_bytes(path);
}

class Install : public ::testing::Test {
 protected:
  // A release 0.1.3 of `package`, signed for it.
  Release release_of(const std::vector<std::uint8_t>& package, std::vector<std::string> launcher_args = {},
                     std::string mode = "passive") {
    write_bytes(work_ / "package", package);
    Release r;
    r.current_version = "0.1.2";
    r.version = "0.1.3";
    r.signature = sign(test_key("publisher"), work_ / "package", "timestamp:1\tversion:0.1.3");
    r.install = {"Studora", std::move(mode), {}, true, std::move(launcher_args)};
    return r;
  }

  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {"https://studora.example/updates/launcher.json"};
    s.pubkey = test_key("publisher").pubkey;
    s.current_version = "0.1.2";
    s.target = {"windows", "x86_64", "nsis"};
    return s;
  }

  // Replaces the two exit steps with entries in `steps_`, so the test process survives an install
  // and the order of the steps can be checked. The lambdas hold `this` and must not outlive the
  // fixture.
  InstallHooks hooks() {
    InstallHooks h;
    h.temp_dir = temp_.path();
    h.exit_cleanup = [this] { steps_.push_back("cleanup"); };
    h.exit_process = [this] { steps_.push_back("exit"); };
    return h;
  }

  // The update folders made under the temporary directory.
  std::vector<fs::path> folders() const {
    std::vector<fs::path> out;
    // The iterator promises no order, so callers use the first element only after a single install
    // and otherwise just compare counts.
    for (const auto& e : fs::directory_iterator(temp_.path())) out.push_back(e.path());
    return out;
  }

  TempDir work_;
  TempDir temp_;
  std::vector<std::string> steps_;
};

TEST_F(Install, StartsAnInstallerExecutableWithTheLauncherArguments) {
  const fs::path record = work_ / "received";
  // Three shapes that quoting could spoil: a link with a token, an argument with a blank and an
  // empty one.
  const std::vector<std::string> args = {"plinthwave://play/brick-park?token=00ff11", "two words", ""};
  const Release release = release_of(bytes_of(fake_installer(record)), args);

  std::vector<std::string> said;
  std::mutex mutex;
  // The sink refers to two locals of this test. It is taken out again right after install, ahead
  // of the ASSERT that may return early, because a later log call would otherwise use destroyed
  // objects. The mutex covers messages from other threads.
  log::set_sink([&](log::Level, std::string_view text) {
    std::lock_guard lock(mutex);
    said.emplace_back(text);
  });
  const Status r = install(settings(), release, read_bytes(work_ / "package"), hooks());
  log::set_sink(nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(steps_, (std::vector<std::string>{"cleanup", "exit"}));

  // The installer runs detached, so its record may appear only after install has returned.
  ASSERT_TRUE(wait_for_file(record));
  // "/P" stands for the passive mode and "/R" for the restart flag; what follows "/ARGS" is for
  // the launcher. The arguments must arrive unquoted and with the full token.
  std::vector<std::string> expected = {"/P", "/UPDATE", "/R", "/ARGS"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(lines(read_text(record)), expected);

  const auto made = folders();
  ASSERT_EQ(made.size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the name differs from run to run.
  EXPECT_EQ(made[0].filename().string().rfind("Studora-0.1.3-updater-", 0), 0u);
  const fs::path installer = made[0] / "Studora-0.1.3-installer.exe";
  EXPECT_EQ(lines(read_text(record.string() + ".path")), std::vector<std::string>{installer.string()});

  // The diagnostic names the command, but the login token never reaches the log.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "Executing updater " + installer.string() +
                         " with parameters: /P /UPDATE /R /ARGS \"plinthwave://play/brick-park?token=***\" "
                         "\"two words\" \"\"");
}

TEST_F(Install, WithoutLauncherArgumentsPassesTheFourFlags) {
  const fs::path record = work_ / "received";
  const Release release = release_of(bytes_of(fake_installer(record)));
  ASSERT_TRUE(install(settings(), release, read_bytes(work_ / "package"), hooks()));
  ASSERT_TRUE(wait_for_file(record));
  EXPECT_EQ(lines(read_text(record)), (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS"}));
}

TEST_F(Install, WritesAnInstallerDatabaseAndRunsMsiexec) {
  // The first eight bytes are what identify_package takes for an installer database. The 1, 2, 3
  // after them are filler that shows the package is written out unchanged.
  std::vector<std::uint8_t> msi = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 1, 2, 3};
  const Release release = release_of(msi, {"plinthwave://play/x?token=1"}, "quiet");
  InstallHooks h = hooks();
  std::optional<InstallerCommand> started;
  // Stands in for the process start and keeps the command for the checks below. Returning success
  // lets install go on to the exit step.
  h.start = [&](const InstallerCommand& c) {
    started = c;
    return Status{};
  };
  ASSERT_TRUE(install(settings(), release, msi, h));
  ASSERT_TRUE(started);
  const fs::path package = folders().at(0) / "Studora-0.1.3-installer.msi";
  EXPECT_EQ(read_bytes(package), msi);
  // Only the end is compared, because the program may have the Windows folder in front of it.
  EXPECT_TRUE(started->program.ends_with("msiexec.exe")) << started->program;
  // Unlike the NSIS form, the launcher arguments are packed into one property here, so the link is
  // part of the last element instead of an element of its own.
  EXPECT_EQ(started->argv,
            (std::vector<std::string>{"/i", package.string(), "/quiet", "/promptrestart", "AUTOLAUNCHAPP=True",
                                      "LAUNCHAPPARGS=\"plinthwave://play/x?token=1\""}));
  EXPECT_EQ(steps_, (std::vector<std::string>{"cleanup", "exit"}));
}

TEST_F(Install, StartsTheInstallerFoundInAnArchive) {
  const fs::path record = work_ / "received";
  // The text file comes first to show that the installer is picked by its extension, not by its
  // place in the archive. It is started under its own name inside the update folder, without being
  // renamed.
  const auto zip = zip_of({{"notes.txt", "read me"}, {"setup.exe", fake_installer(record)}});
  const Release release = release_of(zip, {"--flag"});
  ASSERT_TRUE(install(settings(), release, zip, hooks()));
  ASSERT_TRUE(wait_for_file(record));
  EXPECT_EQ(lines(read_text(record)), (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--flag"}));
  EXPECT_EQ(lines(read_text(record.string() + ".path")),
            std::vector<std::string>{(folders().at(0) / "setup.exe").string()});
}

// An NSIS installer reads 1,022 characters of its command line: a longer one would
// start the launcher with a cut link, so the installer is not started at all.
TEST_F(Install, RefusesAnNsisCommandLineTheInstallerWouldCut) {
  const Release release =
      release_of(bytes_of("MZ=0\n"), {"plinthwave://play/brick-park?token=" + std::string(1000, 'a')});
  bool started = false;
  InstallHooks h = hooks();
  h.start = [&started](const InstallerCommand&) -> Status {
    started = true;
    return {};
  };
  const Status r = install(settings(), release, read_bytes(work_ / "package"), h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the installer's command line would be longer than the 1022 characters it can read");
  EXPECT_FALSE(started);
  EXPECT_EQ(steps_, std::vector<std::string>{"cleanup"});
  EXPECT_TRUE(folders().empty()) << "the update folder was left";
}

TEST_F(Install, FailuresLeaveTheProcessRunning) {
  const std::vector<std::uint8_t> genuine = bytes_of("MZ=0\n");
  struct Case {
    std::string name;
    std::vector<std::uint8_t> package;
    std::string expected;
    bool cleaned_up;  // the shell's clean-up ran before the failure
  };
  // Each case stops at a different point: no installer among the unpacked files, an unknown kind,
  // a refused entry, and a start that fails. Only the last gets as far as the clean-up, and even
  // then "exit" must not follow.
  const Case cases[] = {
      {"text only", zip_of({{"readme.txt", "hello"}}), "binary for the current target not found in the archive",
       false},
      {"unknown kind", bytes_of("#!/bin/sh\n"), "invalid updater binary format", false},
      {"escaping entry", zip_of({{"setup.exe", "MZ"}, {"../evil.exe", "MZ"}}),
       "the archive entry \"../evil.exe\" has a \"..\" component and would land outside the folder", false},
      // A folder named like an installer cannot be started.
      {"not startable", zip_of({{"setup.exe/", ""}, {"setup.exe/inner.txt", "x"}}), "failed to start the installer",
       true},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so the steps of the case before have to be forgotten.
    steps_.clear();
    const Release release = release_of(c.package);
    const Status r = install(settings(), release, c.package, hooks());
    ASSERT_FALSE(r) << c.name;
    // Only the beginning is compared, which leaves room for a message that goes on after the
    // expected text.
    EXPECT_EQ(r.error().message.substr(0, c.expected.size()), c.expected) << c.name << ": " << r.error().message;
    EXPECT_EQ(steps_, c.cleaned_up ? std::vector<std::string>{"cleanup"} : std::vector<std::string>{}) << c.name;
  }
  // Nothing of the refused archive was written beside the update folders.
  for (const auto& e : fs::recursive_directory_iterator(temp_.path())) {
    EXPECT_NE(e.path().filename(), "evil.exe") << e.path();
  }
  // From an update folder, "../evil.exe" leads into temp_ itself, which the walk above covers.
  // This looks one level higher.
  EXPECT_FALSE(fs::exists(temp_.path().parent_path() / "evil.exe"));

  // A package that does not match its signature is refused before any folder is made.
  Release release = release_of(genuine);
  std::vector<std::uint8_t> tampered = genuine;
  tampered.push_back('\n');
  // Earlier cases may have left folders behind, so the count is compared with this value and not
  // with zero.
  const std::size_t before = folders().size();
  EXPECT_EQ(install(settings(), release, tampered, hooks()).error().message, "The signature verification failed");
  EXPECT_EQ(folders().size(), before);

  InstallHooks nowhere = hooks();
  // The package is genuine, so verification passes and the missing base folder is what fails. It
  // is not created on demand.
  nowhere.temp_dir = temp_ / "missing";
  EXPECT_EQ(install(settings(), release, genuine, nowhere).error().message, "failed to create temporary directory");
}

}  // namespace
}  // namespace studora::update
