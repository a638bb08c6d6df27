// Hostile answers of an update site, each taken through the real check, download
// and install in a child process, as the launcher would: every one must end in its
// error value, with the child alive, its memory bounded and nothing left in the
// temporary folder. No installer may start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <fstream>

#include "support.h"
#include "update/updater.h"

namespace studora::update {
namespace {

using namespace test;
using nlohmann::json;

constexpr std::uint64_t MiB = 1 << 20;
// Far below the configured package limit, so that every run stays short.
constexpr std::uint64_t package_limit = 16 * MiB;
// Far above what checking, downloading and installing a small release takes.
constexpr long memory_bound_kib = static_cast<long>((64 * MiB + package_limit) / 1024);
const std::string too_large = "download: the update package is larger than the limit of 16777216 bytes";
const std::string no_json = "check: Could not fetch a valid release JSON from the remote";

class HostileUpdateSite : public ::testing::Test {
 protected:
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {server_.url("/updates/launcher.json")};
    s.pubkey = test_key("publisher").pubkey;
    s.current_version = "0.1.2";
    s.target = {"windows", "x86_64", "nsis"};
    s.install = {"Studora", "passive", {}, true, {}};
    s.transport = server_.transport();
    s.max_package_bytes = package_limit;
    return s;
  }

  // The manifest of release 0.1.3 whose package is answered at /pkg.
  json manifest(const std::string& signature) const {
    return {{"version", "0.1.3"}, {"url", server_.url("/pkg")}, {"signature", signature}};
  }

  // Signs the server's file `name` for release 0.1.3.
  std::string sign_file(const std::string& name) const {
    return sign(test_key("publisher"), server_.root() / name, "timestamp:1\tversion:0.1.3");
  }

  // Publishes `bytes` as the signed package and answers the manifest for it.
  std::string publish(const std::vector<std::uint8_t>& bytes, const std::string& name = "package") {
    write_bytes(server_.root() / name, bytes);
    return sign_file(name);
  }

  void answer(const json& manifest_route, const json& package_route) {
    server_.set_routes({{"/updates/launcher.json", manifest_route}, {"/pkg", package_route}});
  }
  void answer_manifest(const std::string& signature, const json& package_route) {
    answer({{"body", manifest(signature).dump()}}, package_route);
  }

  // Checks, downloads and installs as the launcher does, in a child process that
  // may write files of at most `file_size_limit` bytes (0: no limit). Gives the
  // stage and error of the first failure, or what happened instead.
  ChildRun attempt(std::uint64_t file_size_limit = 0) const {
    return run_in_child([&]() -> std::string {
      if (file_size_limit != 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{file_size_limit, file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      const UpdaterSettings s = settings();
      auto release = check(s);
      if (!release) return "check: " + release.error().message;
      if (!*release) return "check: no update";
      auto package = download(s, **release, nullptr, nullptr);
      if (!package) return "download: " + package.error().message;
      InstallHooks hooks;
      hooks.temp_dir = temp_.path();
      hooks.exit_cleanup = [] {};
      hooks.start = [](const InstallerCommand&) { return Status{}; };
      hooks.exit_process = [] {};
      const Status installed = install(s, **release, *package, hooks);
      if (!installed) return "install: " + installed.error().message;
      return "installer started";
    });
  }

  // The run ended in `expected`, within the memory bound, and left nothing behind.
  void expect_refused(const ChildRun& run, const std::string& expected, const std::string& name) const {
    EXPECT_EQ(run.signal, 0) << name << ": the child died of signal " << run.signal;
    EXPECT_EQ(run.report.substr(0, expected.size()), expected) << name << ": " << run.report;
    EXPECT_LT(run.peak_rss_kib, memory_bound_kib) << name;
    EXPECT_TRUE(std::filesystem::is_empty(temp_.path())) << name << ": files left in the temporary folder";
    std::filesystem::remove_all(temp_.path());
    std::filesystem::create_directory(temp_.path());
  }

  // Writes the server's file `name`: `head`, then `size` bytes of `fill` in pieces.
  void write_large(const std::string& name, const std::string& head, std::uint64_t size, char fill,
                   const std::string& tail = {}) const {
    std::ofstream out(server_.root() / name, std::ios::binary | std::ios::trunc);
    out << head;
    const std::string piece(1 << 20, fill);
    for (std::uint64_t left = size; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, piece.size());
      out.write(piece.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    out << tail;
  }

  HttpsServer server_;
  TempDir temp_;
};

TEST_F(HostileUpdateSite, ManifestAnswers) {
  // A release that would install, so a manifest that gets through shows as a start.
  const std::string signature = publish(bytes_of("MZ=0\n"));
  const std::string good = manifest(signature).dump();
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const std::string deep_member = good.substr(0, good.size() - 1) + R"(,"extra":)" + std::string(100'000, '[') +
                                  std::string(100'000, ']') + "}";
  // A valid manifest of 48 MiB: release notes nobody would write.
  write_large("huge.json", good.substr(0, good.size() - 1) + R"(,"notes":")", 48 * MiB, 'x', "\"}");

  struct Case {
    std::string name;
    json route;
    std::string expected;
  };
  const Case cases[] = {
      {"nested 200,000 deep", {{"body", deep}}, no_json},
      {"a member nested 100,000 deep", {{"body", deep_member}}, no_json},
      {"larger than its limit", {{"file", "huge.json"}}, no_json},
      {"larger than its limit, without a length", {{"file", "huge.json"}, {"noLength", true}}, no_json},
      {"endless", {{"body", " "}, {"endless", 256 * MiB}}, no_json},
      {"claims a length far above its limit",
       {{"body", good}, {"length", 10'000 * MiB}, {"cutAfter", good.size()}},
       no_json},
      {"cut short",
       {{"body", good}, {"length", good.size() + 900}, {"cutAfter", good.size()}},
       "check: transfer closed with 900 bytes remaining to read"},
  };
  for (const Case& c : cases) {
    answer(c.route, {{"file", "package"}});
    expect_refused(attempt(), c.expected, c.name);
  }
}

TEST_F(HostileUpdateSite, PackageAnswers) {
  // A package above the test's limit, signed, so only the limit can refuse it.
  write_large("large", "MZ", package_limit, ' ');
  const std::string large = sign_file("large");
  const std::string small = publish(bytes_of("MZ=0\n" + std::string(100'000, ' ')));
  struct Case {
    std::string name;
    std::string signature;
    json route;
    std::string expected;
  };
  const Case cases[] = {
      {"larger than the limit", large, {{"file", "large"}}, too_large},
      {"larger than the limit, without a length", large, {{"file", "large"}, {"noLength", true}}, too_large},
      {"endless", small, {{"file", "package"}, {"endless", 512 * MiB}}, too_large},
      {"claims a length far above the limit",
       small,
       {{"file", "package"}, {"length", 10'000 * MiB}, {"cutAfter", 1000}},
       too_large},
      {"claims a length just within the limit",
       small,
       {{"file", "package"}, {"length", package_limit}, {"cutAfter", 1000}},
       "download: transfer closed with 16776216 bytes remaining to read"},
      {"cut short",
       small,
       {{"file", "package"}, {"length", 100'005}, {"cutAfter", 50'000}},
       "download: transfer closed with 50005 bytes remaining to read"},
      {"cut short without a length",
       small,
       {{"file", "package"}, {"noLength", true}, {"cutAfter", 50'000}},
       "download: transfer closed with outstanding read data remaining"},
  };
  for (const Case& c : cases) {
    answer_manifest(c.signature, c.route);
    expect_refused(attempt(), c.expected, c.name);
  }
}

TEST_F(HostileUpdateSite, ArchivePackages) {
  const RawEntry installer = stored_entry("setup.exe", "MZ=0\n");
  RawEntry lying = zeros_entry("setup.exe", 64 * MiB);
  lying.size = 1000;
  // Thirteen entries that all point at one compressed block, each claiming 4 GB.
  std::vector<RawEntry> overlapping = {zeros_entry("setup.exe", 4 * MiB)};
  overlapping[0].size = 4'000'000'000;
  for (int i = 1; i <= 12; ++i) {
    RawEntry e = overlapping[0];
    e.name = "part" + std::to_string(i) + ".bin";
    e.shares = 0;
    overlapping.push_back(std::move(e));
  }
  std::vector<RawEntry> crowded = {installer};
  for (int i = 0; i < 5000; ++i) crowded.push_back(stored_entry("f" + std::to_string(i), ""));
  // Damaged at its end, so that an extraction that reads on past a failed write
  // reports the damage instead of the write.
  RawEntry damaged = zeros_entry("setup.exe", 4 * MiB);
  damaged.crc ^= 1;

  struct Case {
    std::string name;
    std::vector<RawEntry> entries;
    std::string expected;
    std::uint64_t file_size_limit = 0;
  };
  const Case cases[] = {
      {"a bomb",
       {zeros_entry("setup.exe", 64 * MiB)},
       "install: the archive unpacks to more than the limit of 16777216 bytes"},
      {"a bomb that states a small size",
       {lying},
       "install: failed to extract \"setup.exe\": it unpacks to more than its stated size"},
      {"overlapping entries claiming 52 GB", overlapping,
       "install: the archive unpacks to more than the limit of 16777216 bytes"},
      {"5001 entries", crowded, "install: the archive has more than 256 entries"},
      {"a device name",
       {installer, stored_entry("nul.exe", "x")},
       "install: the archive entry \"nul.exe\" names a Windows device"},
      {"a component ending in a blank",
       {installer, stored_entry(".. /x.exe", "x")},
       "install: the archive entry \".. /x.exe\" has a component ending in a dot or a blank"},
      {"the disk full while writing",
       {damaged},
       "install: failed to extract \"setup.exe\": cannot write the file",
       1 * MiB},
  };
  for (const Case& c : cases) {
    answer_manifest(publish(raw_zip(c.entries)), {{"file", "package"}});
    expect_refused(attempt(c.file_size_limit), c.expected, c.name);
  }
}

}  // namespace
}  // namespace studora::update
