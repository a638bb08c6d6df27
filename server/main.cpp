// studora-server: the development game server and website. Prints one JSON line when it is
// listening, serves until SIGINT or SIGTERM.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "catalog.h"
#include "certs.h"
#include "server.h"

namespace {

namespace fs = std::filesystem;
using namespace studora;
using namespace studora::server;

constexpr const char* kUsage = R"(usage: studora-server [options]
  --host ADDRESS       address to listen on (default 127.0.0.1; 0.0.0.0 for every interface)
  --port N             HTTP and WebSocket port (default 3000; 0 picks a free port)
  --https-port N       HTTPS port (default 3443; 0 picks a free port; -1 turns HTTPS off)
  --no-https           the same as --https-port -1
  --content DIR        the content tree served over HTTP (default: the repository's content/)
  --three DIR          the three.js npm package (default: the repository's node_modules/three)
  --games DIR          game files *.json (default: server/games)
  --logins FILE        development logins, token -> name (default: server/dev-logins.json)
  --releases DIR       update manifest launcher.json and release packages (default: none, 204)
  --state DIR          where the development certificate is kept
  --cert FILE --key FILE [--ca FILE]   use this certificate chain instead
  --public-url URL     game server address written into /server.json (default ws://localhost:<port>)
  --allow-origin O     another origin that may read /server.json (repeatable)
  --ready-file FILE    also write the ready line to FILE
)";

fs::path default_state() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') return fs::path(xdg) / "studora-server";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return fs::path(home) / ".local/state/studora-server";
  return fs::path(STUDORA_BINARY_DIR) / "dev-certs";
}

int die(const std::string& message) {
  std::cerr << "studora-server: " << message << "\n";
  return 1;
}

std::optional<int> port_number(const std::string& text, int lowest) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used != text.size() || value < lowest || value > 65535) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path source = STUDORA_SOURCE_DIR;
  ServerOptions options;
  options.site.content = source / "content";
  options.site.three = source / "node_modules/three";
  fs::path games = source / "server/games";
  fs::path logins = source / "server/dev-logins.json";
  fs::path state = default_state();
  fs::path cert, key, ca, ready_file;

  std::map<std::string, std::string*> text_flags;
  std::string host = options.host, port = "3000", https_port = "3443", content, three, games_flag, logins_flag,
              releases, state_flag, cert_flag, key_flag, ca_flag, public_url, ready_flag;
  text_flags = {{"--host", &host},         {"--port", &port},          {"--https-port", &https_port},
                {"--content", &content},   {"--three", &three},        {"--games", &games_flag},
                {"--logins", &logins_flag}, {"--releases", &releases}, {"--state", &state_flag},
                {"--cert", &cert_flag},    {"--key", &key_flag},       {"--ca", &ca_flag},
                {"--public-url", &public_url}, {"--ready-file", &ready_flag}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--no-https") {
      https_port = "-1";
      continue;
    }
    if (arg == "--allow-origin" || text_flags.contains(arg)) {
      if (!has_value) {
        if (i + 1 >= argc) return die(arg + " needs a value\n" + kUsage);
        value = argv[++i];
      }
      if (arg == "--allow-origin") {
        options.site.allowed_origins.push_back(value);
      } else {
        *text_flags[arg] = value;
      }
      continue;
    }
    return die("unknown option " + arg + "\n" + kUsage);
  }

  auto http_port = port_number(port, 0);
  auto tls_port = port_number(https_port, -1);
  if (!http_port) return die("--port must be a port number");
  if (!tls_port) return die("--https-port must be a port number or -1");
  options.host = host;
  options.http_port = *http_port;
  options.https_port = *tls_port;
  if (!content.empty()) options.site.content = content;
  if (!three.empty()) options.site.three = three;
  if (!games_flag.empty()) games = games_flag;
  if (!logins_flag.empty()) logins = logins_flag;
  if (!releases.empty()) options.site.releases = fs::path(releases);
  if (!state_flag.empty()) state = state_flag;
  options.site.public_url = public_url;
  ready_file = ready_flag;

  Catalog catalog;
  auto loaded_games = load_games(games);
  if (!loaded_games) return die(loaded_games.error().message);
  catalog.games = std::move(*loaded_games);
  auto loaded_logins = load_logins(logins, &catalog.first_token);
  if (!loaded_logins) return die(loaded_logins.error().message);
  catalog.logins = std::move(*loaded_logins);
  options.site.catalog = &catalog;

  if (options.https_port >= 0) {
    Result<TlsMaterial> tls = fail("");
    if (!cert_flag.empty() || !key_flag.empty()) {
      if (cert_flag.empty() || key_flag.empty()) return die("--cert and --key go together");
      tls = given_certificate(cert_flag, key_flag, ca_flag);
    } else {
      tls = dev_certificate(state);
    }
    if (!tls) return die(tls.error().message);
    options.tls = std::move(*tls);
  }

  const std::optional<TlsMaterial> tls = options.tls;
  auto status = run_server(std::move(options), catalog, [&](int http, int https) {
    nlohmann::ordered_json line = {{"ready", true}, {"http", http}};
    if (https >= 0 && tls) {
      line["https"] = https;
      line["ca"] = tls->ca_file.string();
      line["spki"] = tls->ca_spki;
      line["spkiList"] = tls->ca_spki + "," + tls->leaf_spki;
    } else {
      line["https"] = nullptr;
    }
    const std::string text = line.dump();
    std::cout << text << std::endl;
    if (!ready_file.empty()) {
      std::ofstream out(ready_file);
      out << text << "\n";
    }
    std::cerr << "studora-server: http://" << host << ":" << http << "/";
    if (https >= 0) std::cerr << "  https://" << host << ":" << https << "/";
    std::cerr << "  " << catalog.games.size() << " games, " << catalog.logins.size() << " logins\n";
  });
  if (!status) return die(status.error().message);
  return 0;
}
