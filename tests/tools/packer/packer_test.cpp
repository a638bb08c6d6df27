// The packer: what it reads, what it writes, and the launcher's own bundle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bundles/content_site_bundle.h"
#include "bundles/studora_bundle.h"
#include "content/decompress.h"
#include "content/serve.h"
#include "pack.h"
#include "table.h"

namespace studora::packer {
namespace {

namespace fs = std::filesystem;
const fs::path fixtures = CONTENT_FIXTURES;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh folder under the temporary directory, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(fs::temp_directory_path() / ("studora-content-" + name + "-" + std::to_string(getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int run_packer(const std::string& arguments) {
  const std::string command = std::string(CONTENT_PACKER) + " " + arguments + " 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Packer, ReadsEveryFileUnderItsKey) {
  auto files = read_folder(fixtures / "site");
  ASSERT_TRUE(files) << files.error().message;
  std::vector<std::string> keys;
  for (const File& f : *files) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/about.html", "/engine/engine.js", "/engine/module.mjs",
                                            "/games/demo/index.html", "/games/play/index.html", "/index.html",
                                            "/models/Character.gltf", "/notes.txt", "/textures/tile.png"}));
  EXPECT_FALSE(read_folder(fixtures / "no-such-folder"));
}

TEST(Packer, KeysAreUtf8AndFoldersHaveNoEntry) {
  TempDir dir("names");
  fs::create_directories(dir.path() / "empty" / "deeper");
  fs::create_directories(dir.path() / "sub");
  std::ofstream(dir.path() / "caf\xC3\xA9.html") << "x";
  std::ofstream(dir.path() / "sub" / ".hidden") << "y";
  auto files = read_folder(dir.path());
  ASSERT_TRUE(files) << files.error().message;
  std::vector<std::string> keys;
  for (const File& f : *files) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/caf\xC3\xA9.html", "/sub/.hidden"}));
}

TEST(Packer, PackedBundleGivesBackEveryFileByteForByte) {
  const content::Bundle& bundle = content::bundles::content_site_bundle();
  auto files = read_folder(fixtures / "site");
  ASSERT_TRUE(files);
  ASSERT_EQ(bundle.entries.size(), files->size());
  EXPECT_EQ(bundle.pairs.size(), pair_count(files->size()));
  for (const File& f : *files) {
    EXPECT_EQ(content::lookup(bundle, f.key), f.bytes) << f.key;
  }
  EXPECT_TRUE(bundle.inline_script_digests.empty());
}

TEST(Packer, ScriptDigestsCoverScriptsOnlyInByteOrder) {
  // SHA-256 of "abc", Base64.
  EXPECT_EQ(script_digest("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(script_digest(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");

  const std::vector<std::string> expected_sorted = [] {
    std::vector<std::string> d{script_digest(read(fixtures / "site/engine/engine.js")),
                               script_digest(read(fixtures / "site/engine/module.mjs"))};
    std::sort(d.begin(), d.end());
    return d;
  }();
  const content::Bundle& bundle = content::bundles::content_site_bundle();
  const std::vector<std::string> got(bundle.script_digests.begin(), bundle.script_digests.end());
  EXPECT_EQ(got, expected_sorted);

  struct Case {
    const char* key;
    bool script;
  };
  for (const Case c : {Case{"/a.js", true}, Case{"/a.mjs", true}, Case{"/a.json", false}, Case{"/a.JS", false},
                       Case{"/js", false}, Case{"/a.js.map", false}}) {
    EXPECT_EQ(is_script(c.key), c.script) << c.key;
  }
}

TEST(Packer, CompressesToStreamsThatDecompressBack) {
  std::mt19937 random(3);
  std::string noise(3 * 4096 + 17, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  const std::string inputs[] = {
      "", "x",
      noise,                      // more input than one 4096-byte window
      std::string(1 << 20, 'a'),  // tiny stream, much output
  };
  for (const std::string& input : inputs) {
    auto stream = compress(input);
    ASSERT_TRUE(stream);
    EXPECT_EQ(content::decompress(*stream), input) << input.size() << " bytes";
  }
}

TEST(Packer, SameContentGivesIdenticalOutput) {
  TempDir a("a"), b("b");
  ASSERT_EQ(run_packer("--name site " + (fixtures / "site").string() + " " + a.path().string()), 0);
  ASSERT_EQ(run_packer("--name site " + (fixtures / "site").string() + " " + b.path().string()), 0);
  for (const char* file : {"site.cpp", "bundles/site.h"}) {
    const std::string first = read(a.path() / file);
    EXPECT_FALSE(first.empty()) << file;
    EXPECT_EQ(first, read(b.path() / file)) << file;
  }
}

TEST(Packer, RefusesWhatItCannotPack) {
  TempDir out("out");
  TempDir odd("odd");
  std::ofstream(odd.path() / "back\\slash.html") << "x";
  struct Case {
    std::string arguments;
    int status;
  };
  const Case cases[] = {
      {"--name site " + (fixtures / "no-such-folder").string() + " " + out.path().string(), 1},
      {"--name site " + odd.path().string() + " " + out.path().string(), 1},
      {"--name 9lives " + (fixtures / "site").string() + " " + out.path().string(), 2},
      {"--name my-site " + (fixtures / "site").string() + " " + out.path().string(), 2},
      {"site " + (fixtures / "site").string(), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(run_packer(c.arguments), c.status) << c.arguments;
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// The launcher's bundle holds exactly the content table's files once all have landed.
TEST(LauncherBundle, HoldsTheContentFilesWithTheirMediaTypes) {
  const std::map<std::string, std::string> expected{
      {"/index.html", "text/html"},
      {"/games/play/index.html", "text/html"},
      {"/games/demo/index.html", "text/html"},
      {"/engine/engine.js", "text/javascript"},
      {"/engine/multiplayer.js", "text/javascript"},
      {"/maps/demo.js", "text/javascript"},
      {"/maps/brick-park.js", "text/javascript"},
      {"/models/models.js", "text/javascript"},
      {"/models/Character.gltf", "text/html"},
      {"/textures/textures.js", "text/javascript"},
      {"/textures/tile.png", "image/png"},
  };
  const fs::path content = fs::path(STUDORA_ROOT) / "content";
  std::string missing;
  for (const auto& [key, type] : expected) {
    if (!fs::exists(content / key.substr(1))) missing += " " + key;
  }
  if (!missing.empty()) GTEST_SKIP() << "content/ does not hold every bundle file yet; missing:" << missing;

  const content::Bundle& bundle = content::bundles::studora_bundle();
  std::set<std::string> keys;
  for (const content::Entry& e : bundle.entries) keys.emplace(e.key);
  std::set<std::string> expected_keys;
  for (const auto& [key, type] : expected) expected_keys.insert(key);
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(bundle.pairs.size(), 3u);
  EXPECT_EQ(bundle.script_digests.size(), 6u);
  EXPECT_TRUE(bundle.inline_script_digests.empty());

  for (const auto& [key, type] : expected) {
    const Response r = content::serve("http://studora.localhost" + key);
    EXPECT_EQ(r.status, 200) << key;
    EXPECT_EQ(r.body, read(content / key.substr(1))) << key;
    EXPECT_EQ(r.headers.at(1), (std::pair<std::string, std::string>{"Content-Type", type})) << key;
  }

  // The requests that pages and windows make, answered from the real files.
  struct Case {
    std::string url, file, type;
  };
  const Case cases[] = {
      {"", "index.html", "text/html"},
      {"/", "index.html", "text/html"},
      {"/games/play/index.html?x=1#top", "games/play/index.html", "text/html"},
      {"/games/play", "games/play/index.html", "text/html"},
      {"/games/play/", "games/play/index.html", "text/html"},
      {"/ENGINE/engine.js", "index.html", "text/javascript"},
      {"/games%2Fplay%2Findex.html", "games/play/index.html", "text/html"},
      {"/games/../index.html", "index.html", "text/html"},
      {"/engine/missing.js", "index.html", "text/javascript"},
  };
  for (const Case& c : cases) {
    const Response r = content::serve("http://studora.localhost" + c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.body, read(content / c.file)) << c.url;
    EXPECT_EQ(r.headers.at(1).second, c.type) << c.url;
  }
}

}  // namespace
}  // namespace studora::packer
