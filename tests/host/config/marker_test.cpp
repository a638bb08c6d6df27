// The marker tool on built executables: the probe reports the kind it was given,
// and the launcher itself carries exactly one marker.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/installer_kind.h"
#include "platform/platform.h"

namespace studora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for the comparisons below. A file that can't be opened reads
// as an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Marker : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::temp_dir() / ("studora-marker-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  int mark(const fs::path& exe, const std::string& code) {
    // Silent: what the tool says is not what is tested.
    auto result = platform::run_process(
        {"sh", "-c", "\"$0\" \"$@\" < /dev/null > /dev/null 2>&1", STUDORA_MARKER_TOOL, exe.string(), code}, 30s);
    return result ? result->code : -1;
  }
  std::string probe_output(const fs::path& exe) {
    const fs::path out = dir_ / "out";
    auto result = platform::run_process({"sh", "-c", "\"$0\" > \"$1\"", exe.string(), out.string()}, 30s);
    return result && result->code == 0 ? read(out) : "<failed>";
  }
  fs::path copy(const char* from, const char* name) {
    const fs::path to = dir_ / name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
  }

  fs::path dir_;
};

// One copy is patched five times in a row, so the tool must also recognise a marker it has already
// rewritten, and the final step brings the copy back to its first kind.
TEST_F(Marker, TheBuiltProbeReportsThePatchedKind) {
  const fs::path probe = copy(STUDORA_MARKER_PROBE, "probe");
  EXPECT_EQ(probe_output(probe), "NSS nsis\n");
  for (const auto& [code, name] :
       {std::pair{"DEB", "deb"}, {"RPM", "rpm"}, {"APP", "appimage"}, {"MSI", "msi"}, {"NSS", "nsis"}}) {
    ASSERT_EQ(mark(probe, code), 0) << code;
    EXPECT_EQ(probe_output(probe), std::string(code) + " " + name + "\n");
  }
}

TEST_F(Marker, RefusesUnknownCodesAndFilesWithoutOneMarker) {
  const fs::path probe = copy(STUDORA_MARKER_PROBE, "probe");
  const std::string before = read(probe);
  EXPECT_NE(mark(probe, "XYZ"), 0);
  EXPECT_NE(mark(probe, "nss"), 0);
  EXPECT_NE(mark(probe, "NSSS"), 0);
  // A refusal must leave the file byte for byte as it was, not merely return an error.
  EXPECT_EQ(read(probe), before);

  const fs::path plain = dir_ / "plain";
  std::ofstream(plain, std::ios::binary) << "no marker here";
  EXPECT_NE(mark(plain, "DEB"), 0);
  EXPECT_EQ(read(plain), "no marker here");

  const fs::path twice = dir_ / "twice";
  // Two complete markers, each a prefix, a code and a null byte. With different codes in them, the
  // tool can't tell which one counts and has to refuse.
  std::ofstream(twice, std::ios::binary) << std::string(config::installer_kind_prefix) << "NSS" << '\0'
                                         << std::string(config::installer_kind_prefix) << "DEB" << '\0';
  EXPECT_NE(mark(twice, "MSI"), 0);
  EXPECT_NE(mark(dir_ / "missing", "MSI"), 0);
}

TEST_F(Marker, TheLauncherCarriesExactlyOneMarker) {
  const fs::path launcher = copy(STUDORA_LAUNCHER_BINARY, "launcher");
  const std::string marker = std::string(config::installer_kind_prefix) + "NSS";
  const std::string data = read(launcher);
  // The search includes the closing null byte, so a longer code or a bare prefix elsewhere in the
  // executable doesn't match.
  const auto at = data.find(marker + '\0');
  ASSERT_NE(at, std::string::npos) << "the marker was dropped from the executable";
  // Success here is what shows there is just one marker, since the tool refuses a file with two.
  ASSERT_EQ(mark(launcher, "MSI"), 0);
  const std::string patched = read(launcher);
  // The new code must stand at the same offset and the size must not change, because the patch
  // overwrites three bytes in place.
  EXPECT_EQ(patched.substr(at, marker.size()), std::string(config::installer_kind_prefix) + "MSI");
  EXPECT_EQ(patched.size(), data.size());
}

}  // namespace
}  // namespace studora
