// The check and the download against the tests' own HTTPS server.
#include <gtest/gtest.h>

#include <mutex>

#include "log.h"
#include "support.h"
#include "update/updater.h"

namespace studora::update {
namespace {

using namespace test;
using nlohmann::json;

// Collects what the updater says while a test runs.
class LogCapture {
 public:
  // The sink keeps a pointer to this object, so the destructor has to remove it before the lines
  // and the mutex are gone.
  LogCapture() {
    log::set_sink([this](log::Level, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }
  // Finds the text anywhere in a line, so a test can leave out the part that varies, such as the
  // wording of a transport error.
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Mutable so that the const contains() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class UpdaterOverHttps : public ::testing::Test {
 protected:
  // Settings of the Windows NSIS build at version 0.1.2, asking this test's server.
  UpdaterSettings settings(std::vector<std::string> paths = {"/updates/launcher.json"}) const {
    UpdaterSettings s;
    for (const std::string& p : paths) s.endpoints.push_back(server_.url(p));
    s.pubkey = test_key("publisher").pubkey;
    s.current_version = "0.1.2";
    s.target = {"windows", "x86_64", "nsis"};
    s.install = {"Studora", "passive", {}, true, {"plinthwave://play/brick-park?token=00ff"}};
    s.transport = server_.transport();
    return s;
  }

  // Makes this manifest the server's answer at the path, so a table of cases can call it again for
  // each row.
  void serve_manifest(const json& manifest, const std::string& path = "/updates/launcher.json") {
    server_.set_routes(
        {{path,
          {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", manifest.dump()}}}});
  }

  // A package file in the server's folder and its signature string.
  std::string publish(const std::string& name, const std::string& content, const std::string& comment,
                      const KeyPair* key = nullptr) {
    write_text(server_.root() / name, content);
    return sign(key ? *key : test_key("publisher"), server_.root() / name, comment);
  }

  // Gives "ok" for success whatever the value, so for check it also covers the answer that there
  // is no update.
  static std::string error_of(const auto& result) { return result ? "ok" : result.error().message; }

  HttpsServer server_;
};

TEST_F(UpdaterOverHttps, FindsANewerReleaseWithEveryField) {
  // The v must be dropped, so v0.1.3 is reported as 0.1.3. Both platform keys fit this build, and
  // the more specific one, ending in -nsis, has to win.
  const json manifest = {
      {"version", "v0.1.3"},
      {"notes", "Faster bricks"},
      {"pub_date", "2025-01-01T00:00:00Z"},
      {"platforms",
       {{"windows-x86_64", {{"url", "https://studora.example/g.exe"}, {"signature", "G"}}},
        {"windows-x86_64-nsis", {{"url", "https://studora.example/n.exe"}, {"signature", "N"}}}}}};
  serve_manifest(manifest);
  LogCapture log;
  auto result = check(settings());
  ASSERT_TRUE(result) << result.error().message;
  // There are two levels: the result holds an error or an optional, and the optional is empty when
  // nothing newer exists. Both are checked before the release is read.
  ASSERT_TRUE(*result);
  const Release& r = **result;
  EXPECT_EQ(r.current_version, "0.1.2");
  EXPECT_EQ(r.version, "0.1.3");
  EXPECT_EQ(r.date, "2025-01-01T00:00:00Z");
  EXPECT_EQ(r.notes, "Faster bricks");
  // Compared as parsed JSON, so spacing and key order in the raw text do not matter.
  EXPECT_EQ(json::parse(r.raw_manifest), manifest);
  EXPECT_EQ(r.download_url, "https://studora.example/n.exe");
  EXPECT_EQ(r.signature, "N");
  EXPECT_EQ(r.install.product_name, "Studora");
  EXPECT_EQ(r.install.install_mode, "passive");
  EXPECT_TRUE(r.install.restart);
  EXPECT_EQ(r.install.launcher_args, std::vector<std::string>{"plinthwave://play/brick-park?token=00ff"});

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "studora-updater/0.1.2");
  EXPECT_TRUE(log.contains("checking for updates " + server_.url("/updates/launcher.json")));
  EXPECT_TRUE(log.contains("Searching for updater target 'windows-x86_64-nsis' in release data"));
}

TEST_F(UpdaterOverHttps, ClassifiesManifests) {
  // The two entries differ in their url, so the outcome shows which one was picked.
  const json nsis = {{"url", "https://studora.example/n.exe"}, {"signature", "N"}};
  const json generic = {{"url", "https://studora.example/g.exe"}, {"signature", "G"}};
  struct Case {
    std::string name;
    json manifest;
    std::string current;
    std::string expected;  // the download url, "none", or the error text
  };
  // A version that is not newer ends the check before the platforms are looked at: v0.1.2 against
  // 0.1.2 gives "none" although no entry exists. Build metadata takes part in the order, which
  // plain semantic versioning leaves out: 0.1.2+b2 is above 0.1.2+b1, and 0.1.2+b1 is above 0.1.2.
  // A pre-release is below its release, so 0.1.3-rc.1 is no update for 0.1.3. A url and signature
  // at the top level serve in place of a platforms object.
  const Case cases[] = {
      {"equal version without a platform entry",
       {{"version", "v0.1.2"}, {"platforms", json::object()}},
       "0.1.2",
       "none"},
      {"older version", {{"version", "0.1.1"}, {"url", "https://x"}, {"signature", "S"}}, "0.1.2", "none"},
      {"nsis entry preferred",
       {{"version", "0.1.3"}, {"platforms", {{"windows-x86_64", generic}, {"windows-x86_64-nsis", nsis}}}},
       "0.1.2",
       "https://studora.example/n.exe"},
      {"generic entry alone",
       {{"version", "0.1.3"}, {"platforms", {{"windows-x86_64", generic}}}},
       "0.1.2",
       "https://studora.example/g.exe"},
      {"\"name\" for \"version\"",
       {{"name", "0.1.3"}, {"url", "https://studora.example/f.exe"}, {"signature", "F"}},
       "0.1.2",
       "https://studora.example/f.exe"},
      {"flat form",
       {{"version", "0.1.3"}, {"url", "https://studora.example/f.exe"}, {"signature", "F"}},
       "0.1.2",
       "https://studora.example/f.exe"},
      {"flat form without signature",
       {{"version", "0.1.3"}, {"url", "https://studora.example/f.exe"}},
       "0.1.2",
       "the `signature` field was not set on the updater response"},
      {"good pub_date",
       {{"version", "0.1.3"}, {"pub_date", "2025-01-01T00:00:00Z"}, {"url", "https://f"}, {"signature", "F"}},
       "0.1.2",
       "https://f"},
      {"bad pub_date",
       {{"version", "0.1.3"}, {"pub_date", "2025-01-01"}, {"url", "https://f"}, {"signature", "F"}},
       "0.1.2",
       "invalid value for `pub_date`: premature end of input"},
      {"build metadata newer",
       {{"version", "0.1.2+b2"}, {"url", "https://f"}, {"signature", "F"}},
       "0.1.2+b1",
       "https://f"},
      {"build metadata older",
       {{"version", "0.1.2+b1"}, {"url", "https://f"}, {"signature", "F"}},
       "0.1.2+b2",
       "none"},
      {"metadata added to the running version",
       {{"version", "0.1.2+b1"}, {"url", "https://f"}, {"signature", "F"}},
       "0.1.2",
       "https://f"},
      {"pre-release below the release",
       {{"version", "0.1.3-rc.1"}, {"url", "https://f"}, {"signature", "F"}},
       "0.1.3",
       "none"},
      {"no entry for this platform",
       {{"version", "0.1.3"}, {"platforms", {{"linux-x86_64", generic}}}},
       "0.1.2",
       "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the response "
       "`platforms` object"},
      {"unparsable version",
       {{"version", "0.1"}, {"url", "https://f"}, {"signature", "F"}},
       "0.1.2",
       "unexpected end of input while parsing patch version number in \"0.1\""},
      {"entry url not a URL", {{"version", "0.1.3"}, {"url", "not a url"}, {"signature", "F"}}, "0.1.2", "*"},
  };
  for (const Case& c : cases) {
    serve_manifest(c.manifest);
    // Made anew for each case, so the version set by one row does not reach the next.
    UpdaterSettings s = settings();
    s.current_version = c.current;
    auto result = check(s);
    // Folds the three outcomes into one string: the error text, "none" for no update, or the
    // download url.
    std::string got = !result ? result.error().message : !*result ? "none" : (*result)->download_url;
    // The star accepts any error, whatever its text.
    if (c.expected == "*") {
      EXPECT_FALSE(result) << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST_F(UpdaterOverHttps, AnswersDecideWhetherTheNextEndpointIsAsked) {
  server_.set_routes({{"/none", {{"status", 204}}},
                      {"/missing", {{"status", 404}, {"body", "gone"}}},
                      {"/broken", {{"status", 500}}},
                      {"/text",
                       {{"status", 200},
                        {"headers", {{"Content-Type", "text/plain"}}},
                        {"body", R"({"version":"0.1.3","url":"https://f","signature":"S"})"}}},
                      {"/html", {{"status", 200}, {"body", "<html>"}}},
                      {"/moved", {{"status", 302}, {"headers", {{"Location", "/text"}}}}}});
  // Returns the paths asked since the last call and then deletes the log. Without the deletion,
  // each list would begin with the requests of the checks before it.
  const auto paths = [&] {
    std::vector<std::string> out;
    for (const json& r : server_.requests()) out.push_back(r["path"]);
    std::filesystem::remove(server_.root() / "requests.log");
    return out;
  };

  // A 204 means there is no update and ends the check, so /text is not asked although it offers
  // 0.1.3.
  auto r = check(settings({"/none", "/text"}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(paths(), std::vector<std::string>{"/none"});

  // An error status sends the check on to the next endpoint. When none is left, the general
  // message is the result.
  r = check(settings({"/missing"}));
  EXPECT_EQ(error_of(r), "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(paths(), std::vector<std::string>{"/missing"});

  // Both error statuses are passed over and the first release ends the search, so /none is not
  // reached. The answer of /text also shows that its text/plain type is no obstacle.
  r = check(settings({"/missing", "/broken", "/text", "/none"}));
  ASSERT_TRUE(r && *r) << error_of(r);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/missing", "/broken", "/text"}));

  // The redirect is followed within one endpoint, which is why one setting leaves two paths in the
  // log.
  r = check(settings({"/moved"}));
  ASSERT_TRUE(r && *r) << error_of(r);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/moved", "/text"}));

  // A 200 with a body that is not JSON ends the check with the parse error. Unlike an error
  // status, it does not lead on to /text.
  r = check(settings({"/html", "/text"}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("parse error"), std::string::npos) << r.error().message;
  EXPECT_EQ(paths(), std::vector<std::string>{"/html"});
}

TEST_F(UpdaterOverHttps, TransportErrorsAreRememberedUntilAJsonAnswer) {
  server_.set_routes(
      {{"/missing", {{"status", 404}}},
       {"/text", {{"status", 200}, {"body", R"({"version":"0.1.3","url":"https://f","signature":"S"})"}}}});
  UpdaterSettings s = settings({"/missing"});
  // Nothing listens on port 1 of the loopback address.
  s.endpoints.insert(s.endpoints.begin(), "https://unreachable.example:1/updates/launcher.json");
  // Fixes the name to the loopback address for this port, so the connection is what fails and not
  // a name lookup that depends on the network.
  s.transport.resolve.push_back("unreachable.example:1:127.0.0.1");
  LogCapture log;
  auto r = check(s);
  ASSERT_FALSE(r);
  // The 404 comes after the failed connection, yet the connection's error must be the one reported
  // and not the general message.
  EXPECT_NE(r.error().message, "Could not fetch a valid release JSON from the remote");
  EXPECT_TRUE(log.contains("failed to check for updates: "));
  EXPECT_TRUE(log.contains("update endpoint did not respond with a successful status code"));

  // A release from a third endpoint outweighs the remembered error, and the check succeeds.
  s.endpoints.push_back(server_.url("/text"));
  r = check(s);
  ASSERT_TRUE(r && *r) << error_of(r);
}

TEST_F(UpdaterOverHttps, RedirectsNeverLeaveHttps) {
  server_.set_routes(
      {{"/plain",
        {{"status", 302},
         {"headers", {{"Location", "http://studora.example:" + std::to_string(server_.port()) + "/x"}}}}}});
  auto r = check(settings({"/plain"}));
  ASSERT_FALSE(r);
  // Refused by the client, not merely failing at a TLS port.
  EXPECT_NE(r.error().message.find("Protocol \"http\""), std::string::npos) << r.error().message;
  // The one request is for the redirect itself; its target was never asked.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(UpdaterOverHttps, RefusesServersItCannotTrust) {
  serve_manifest({{"version", "0.1.3"}, {"url", "https://f"}, {"signature", "S"}});
  UpdaterSettings s = settings();
  // Shows that the unchanged settings work, so the refusal that follows comes from the missing CA
  // alone.
  ASSERT_TRUE(check(s));

  s.transport.extra_ca_file.clear();  // the test CA is not trusted
  auto r = check(s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;

  // A trusted certificate, but for another host name.
  s = settings();
  // The URL and the transport both use the other name, so the client does reach the server and
  // then finds that the certificate does not cover other.example.
  s.endpoints = {server_.url("/updates/launcher.json", "other.example")};
  s.transport = server_.transport("other.example");
  r = check(s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("other.example"), std::string::npos) << r.error().message;
}

TEST_F(UpdaterOverHttps, DevelopmentMappingReachesALocalPortForTheWebsite) {
  serve_manifest({{"version", "0.1.3"}, {"url", "https://f"}, {"signature", "S"}});
  UpdaterSettings s = settings();
  s.endpoints = {"https://studora.example/updates/launcher.json"};
  // With the usual mapping gone, connect_to alone leads port 443 of the website to the local
  // server. The URL keeps the website's name, and the certificate is checked against that name.
  s.transport.resolve.clear();
  s.transport.connect_to = {"studora.example:443:127.0.0.1:" + std::to_string(server_.port())};
  auto r = check(s);
  ASSERT_TRUE(r && *r) << error_of(r);
}

TEST_F(UpdaterOverHttps, FillsTheEndpointPlaceholders) {
  UpdaterSettings s = settings();
  s.endpoints = {server_.url("/u/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}")};
  // The plus sign must be escaped when it is filled in, so 0.1.2+b1 is sent as 0.1.2%2Bb1.
  s.current_version = "0.1.2+b1";
  auto r = check(s);
  // No route is set for this path, so the check fails; what counts is the URL the server has
  // logged.
  EXPECT_EQ(error_of(r), "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(server_.requests().at(0)["url"], "/u/windows/x86_64/nsis/0.1.2%2Bb1");

  // An empty list has its own message, distinct from the one for endpoints that gave no release.
  s.endpoints.clear();
  EXPECT_EQ(error_of(check(s)), "Updater does not have any endpoints set.");
}

TEST_F(UpdaterOverHttps, DownloadsAndVerifiesThePackage) {
  // With the two bytes of MZ in front, the package has 100,002 bytes. Pieces of 7,000 make that 14
  // full ones and a last one of 2,002, so progress has to be reported more than once.
  const std::string content(100'000, 'x');
  const std::string sig = publish("pkg.exe", "MZ" + content, "timestamp:1\tversion:0.1.3");
  server_.set_routes({{"/slow.exe", {{"file", "pkg.exe"}, {"chunkBytes", 7000}, {"chunkDelayMs", 2}}},
                      {"/nolength.exe", {{"file", "pkg.exe"}, {"chunkBytes", 7000}, {"noLength", true}}}});
  for (const std::string path : {"/slow.exe", "/nolength.exe"}) {
    // By position: current_version, version, two optional fields left empty, raw_manifest,
    // download_url, signature and install.
    Release release{"0.1.2", "0.1.3", {}, {}, "{}", server_.url(path), sig, {}};
    std::size_t received = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    auto package = download(
        settings(), release,
        [&](std::size_t chunk, std::optional<std::uint64_t> total) {
          // No chunk may arrive after the finish callback.
          EXPECT_EQ(finished, 0);
          received += chunk;
          totals.push_back(total);
        },
        [&] { ++finished; });
    ASSERT_TRUE(package) << package.error().message;
    EXPECT_EQ(package->size(), content.size() + 2);
    EXPECT_EQ(received, package->size());
    EXPECT_GT(totals.size(), 1u) << path;
    for (const auto& total : totals) {
      // When the server sends a length, every call carries the full 100,002 bytes as the total;
      // for /nolength.exe the total stays empty.
      EXPECT_EQ(total, path == "/slow.exe" ? std::optional<std::uint64_t>(content.size() + 2) : std::nullopt)
          << path;
    }
    EXPECT_EQ(finished, 1);
  }
  const json request = server_.requests().at(0);
  EXPECT_EQ(request["headers"]["accept"], "application/octet-stream");
  EXPECT_EQ(request["headers"]["user-agent"], "studora-updater/0.1.2");
}

TEST_F(UpdaterOverHttps, DownloadFailures) {
  const std::string good = publish("pkg.exe", "MZ genuine", "version:0.1.3");
  write_text(server_.root() / "tampered.exe", "MZ genuinf");
  const std::string foreign = publish("foreign.exe", "MZ genuine", "version:0.1.3", &test_key("stranger"));
  const std::string future = publish("future.exe", "MZ genuine", "version:0.1.4");
  const std::string unversioned = publish("unversioned.exe", "MZ genuine", "timestamp:1\tfile:unversioned.exe");
  server_.set_routes({{"/error.exe", {{"status", 500}}}, {"/gone.exe", {{"status", 404}}}});
  struct Case {
    std::string path, signature, expected;
  };
  const Case cases[] = {
      {"/pkg.exe", good, "ok"},
      {"/unversioned.exe", unversioned, "ok"},
      {"/error.exe", good, "Download request failed with status: 500 Internal Server Error"},
      {"/gone.exe", good, "Download request failed with status: 404 Not Found"},
      {"/tampered.exe", good, "The signature verification failed"},
      {"/pkg.exe", foreign, "The signature was made with a different key than the configured public key"},
      {"/pkg.exe", future,
       "The update was signed for version 0.1.4 but the update endpoint announced version 0.1.3. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"/pkg.exe", "%%%", "invalid Base64: unexpected character at offset 0"},
  };
  for (const Case& c : cases) {
    Release release{"0.1.2", "0.1.3", {}, {}, "{}", server_.url(c.path), c.signature, {}};
    int finished = 0;
    auto r = download(settings(), release, nullptr, [&] { ++finished; });
    EXPECT_EQ(error_of(r), c.expected) << c.path;
    // The finish callback means the body was read whole, whatever its signature.
    EXPECT_EQ(finished, c.path == "/error.exe" || c.path == "/gone.exe" ? 0 : 1) << c.path;
  }
}

TEST_F(UpdaterOverHttps, WarnsAboutPlainHttpDownloads) {
  LogCapture log;
  // The address leads to a closed port, so the download fails too and the test needs neither a
  // package nor a real signature.
  Release release{"0.1.2", "0.1.3", {}, {}, "{}", "http://127.0.0.1:1/pkg.exe", "S", {}};
  EXPECT_FALSE(download(settings(), release, nullptr, nullptr));
  EXPECT_TRUE(log.contains("the update download URL http://127.0.0.1:1/pkg.exe does not use the `https` protocol"));
}

TEST_F(UpdaterOverHttps, ReleaseToolOutputIsWhatTheUpdaterReads) {
  write_text(server_.root() / "Studora-0.1.3-setup.exe", "MZ release");
  const std::string manifest = (server_.root() / "launcher.json").string();
  for (const char* platform : {"windows-x86_64-nsis", "linux-x86_64"}) {
    sh("cd " + quote(server_.root().string()) + " && node " +
       quote((source_dir() / "tools/release/release.mjs").string()) +
       " --package Studora-0.1.3-setup.exe --version v0.1.3 --notes 'Faster bricks' --key " +
       quote(test_key("publisher").secret_file.string()) + " --url " +
       quote(server_.url("/Studora-0.1.3-setup.exe")) + " --platform " + platform +
       " --manifest launcher.json >/dev/null");
  }
  server_.set_routes({{"/updates/launcher.json", {{"file", "launcher.json"}}}});
  auto release = check(settings());
  ASSERT_TRUE(release && *release) << error_of(release);
  EXPECT_EQ((*release)->notes, "Faster bricks");
  EXPECT_TRUE(json::parse((*release)->raw_manifest)["platforms"].contains("linux-x86_64"));
  auto package = download(settings(), **release, nullptr, nullptr);
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_EQ(std::string(package->begin(), package->end()), "MZ release");

  // Signed for 0.1.3: the same package announced as 0.1.4 is refused.
  Release relabelled = **release;
  relabelled.version = "0.1.4";
  EXPECT_NE(error_of(download(settings(), relabelled, nullptr, nullptr)).find("signed for version 0.1.3"),
            std::string::npos);
}

}  // namespace
}  // namespace studora::update
