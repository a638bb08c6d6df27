// studora-server: the development game server and website. Prints one JSON line when it is
// listening, serves until SIGINT or SIGTERM.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "catalog.h"
#include "certs.h"
#include "server.h"

namespace {

namespace fs = std::filesystem;
using namespace studora;
using namespace studora::server;

// Everything the command line can set, as it was given.
struct Flags {
  std::string host = "127.0.0.1";
  std::string port = "3000";
  std::string https_port = "3443";
  fs::path content, three, games, logins, releases, state, cert, key, ca, ready_file, nats_password_file,
      nats_creds;
  std::string public_url, nats, nats_user, nats_name, max_connections = "0", max_per_address = "64",
                                                      login_timeout = "10";
  std::string threads = "0";
  std::vector<std::string> allowed_origins;
};

using Setter = std::function<void(Flags&, const std::string&)>;

// One row serves both parse_flags and usage, so a new option needs only a row and a field. `value`
// also steers the parser: with nullptr, the argument after the flag is left alone.
struct FlagRow {
  const char* name;
  const char* value;  // the value's name in the usage text; nullptr for a flag without one
  const char* help;
  Setter set;
};

// Builds the setter for a field that is simply overwritten, so the last use of a repeated flag
// wins. It captures a pointer to member, not an object, and works for strings and paths alike, as
// both can be assigned from a string.
template <class Field>
Setter into(Field Flags::*field) {
  return [field](Flags& flags, const std::string& value) { flags.*field = value; };
}

const std::vector<FlagRow>& flag_table() {
  static const std::vector<FlagRow> rows = {
      {"--host", "ADDRESS", "address to listen on (default 127.0.0.1; 0.0.0.0 for every interface)",
       into(&Flags::host)},
      {"--port", "N", "HTTP and WebSocket port (default 3000; 0 picks a free port)", into(&Flags::port)},
      {"--https-port", "N", "HTTPS port (default 3443; 0 picks a free port; -1 turns HTTPS off)",
       into(&Flags::https_port)},
      {"--no-https", nullptr, "the same as --https-port -1",
       [](Flags& f, const std::string&) { f.https_port = "-1"; }},
      {"--threads", "N", "I/O threads for the connections (default 0: one per core), beside the game thread",
       into(&Flags::threads)},
      {"--content", "DIR", "the content tree served over HTTP (default: the repository's content/)",
       into(&Flags::content)},
      {"--three", "DIR", "the three.js npm package (default: the repository's node_modules/three)",
       into(&Flags::three)},
      {"--games", "DIR", "game files *.json (default: server/games)", into(&Flags::games)},
      {"--logins", "FILE", "development logins, token -> name (default: server/dev-logins.json)",
       into(&Flags::logins)},
      {"--releases", "DIR", "update manifest launcher.json and release packages (default: none, 204)",
       into(&Flags::releases)},
      {"--state", "DIR", "where the development certificate is kept", into(&Flags::state)},
      {"--cert", "FILE", "use this certificate chain instead (with --key, and --ca when needed)",
       into(&Flags::cert)},
      {"--key", "FILE", "the private key of --cert", into(&Flags::key)},
      {"--ca", "FILE", "the CA certificate of --cert", into(&Flags::ca)},
      {"--public-url", "URL", "game server address written into /server.json (default ws://localhost:<port>)",
       into(&Flags::public_url)},
      {"--allow-origin", "O", "another origin that may read /server.json (repeatable)",
       [](Flags& f, const std::string& v) { f.allowed_origins.push_back(v); }},
      {"--ready-file", "FILE", "also write the ready line to FILE", into(&Flags::ready_file)},
      {"--nats", "URL", "share the games with every server on this NATS server (nats://host:4222)",
       into(&Flags::nats)},
      {"--nats-user", "NAME",
       "this node's user on NATS (its password: --nats-password-file or the "
       "environment's STUDORA_NATS_PASSWORD)",
       into(&Flags::nats_user)},
      {"--nats-password-file", "FILE", "the file whose first line is the password of --nats-user",
       into(&Flags::nats_password_file)},
      {"--nats-creds", "FILE", "this node's NATS credentials file instead of a user and password",
       into(&Flags::nats_creds)},
      {"--nats-name", "NAME", "this node's name in its NATS subjects (default: --nats-user, else \"node\")",
       into(&Flags::nats_name)},
      {"--max-connections", "N", "open connections at most (default 0: what the descriptor limit allows)",
       into(&Flags::max_connections)},
      {"--max-per-address", "N", "open connections from one address at most (default 64; 0 for no limit)",
       into(&Flags::max_per_address)},
      {"--login-timeout", "S", "seconds a game connection may take to join a game (default 10)",
       into(&Flags::login_timeout)},
  };
  return rows;
}

std::string usage() {
  std::string text = "usage: studora-server [options]\n";
  for (const auto& row : flag_table()) {
    std::string left = std::string("  ") + row.name + (row.value != nullptr ? std::string(" ") + row.value : "");
    // Pads the left column to 24 characters but keeps at least one blank before the help. "
    // --max-connections N" has 21 characters and gets three blanks; one of 30 would get a single
    // blank.
    left.resize(std::max<std::size_t>(left.size() + 1, 24), ' ');
    text += left + row.help + "\n";
  }
  return text;
}

// Tries XDG_STATE_HOME, then HOME, then the build directory. A variable that is unset, empty or
// not absolute is passed over, so the place never depends on the working directory.
fs::path default_state() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/')
    return fs::path(xdg) / "studora-server";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return fs::path(home) / ".local/state/studora-server";
  return fs::path(STUDORA_BINARY_DIR) / "dev-certs";
}

// Returns the exit status, so that callers can write `return die(...)`, in main as well as in
// parse_flags, where the 1 becomes the optional's value.
int die(const std::string& message) {
  std::cerr << "studora-server: " << message << "\n";
  return 1;
}

// Reads the command line into `flags`. Returns an exit status when the program should end now.
std::optional<int> parse_flags(int argc, char** argv, Flags& flags) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // Acts as soon as it is reached: options after it are not looked at, but an unknown option
    // before it has already ended the run with status 1.
    if (arg == "--help" || arg == "-h") {
      std::cout << usage();
      return 0;
    }
    const auto& rows = flag_table();
    auto row = std::find_if(rows.begin(), rows.end(), [&](const FlagRow& s) { return arg == s.name; });
    if (row == rows.end()) return die("unknown option " + arg + "\n" + usage());
    if (row->value != nullptr && !has_value) {
      if (i + 1 >= argc) return die(arg + " needs a value\n" + usage());
      // Takes the next argument whatever it looks like, which is what lets "--https-port -1" work
      // although the value starts with a dash.
      value = argv[++i];
    }
    row->set(flags, value);
  }
  return std::nullopt;
}

// Accepts a whole decimal number from `lowest` to 65535. stoi stops at the first odd character, so
// the count of used characters must match: "80a" uses 2 of 3 and is refused. Empty or overflowing
// text makes stoi throw, which ends in nullopt too.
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

std::optional<double> number(const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    // stod also reads "nan" and "inf". Written as !(value >= 0), the test refuses NaN, which fails
    // every comparison, and the upper bound refuses infinity and keeps main's casts to size_t in
    // range.
    if (used != text.size() || !(value >= 0) || value > 1e9) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

// Whether only this machine can reach an address: the loopback addresses and "localhost".
bool loopback(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1" || host == "[::1]";
}

}  // namespace

namespace {

// The listening addresses and the limits the flags give; fails with a text naming the flag.
Result<ServerOptions> server_options(const Flags& flags) {
  ServerOptions options;
  auto http_port = port_number(flags.port, 0);
  auto tls_port = port_number(flags.https_port, -1);
  if (!http_port) return fail("--port must be a port number");
  if (!tls_port) return fail("--https-port must be a port number or -1");
  const auto max_connections = number(flags.max_connections);
  const auto max_per_address = number(flags.max_per_address);
  const auto login_timeout = number(flags.login_timeout);
  if (!max_connections || !max_per_address)
    return fail("--max-connections and --max-per-address must be whole numbers");
  if (!login_timeout || *login_timeout <= 0) return fail("--login-timeout must be a number of seconds above 0");
  const auto threads = number(flags.threads);
  if (!threads || *threads != static_cast<double>(static_cast<std::size_t>(*threads)) || *threads > 1024)
    return fail("--threads must be a whole number from 0 to 1024");
  options.host = flags.host;
  options.http_port = *http_port;
  options.https_port = *tls_port;
  options.max_connections = static_cast<std::size_t>(*max_connections);
  options.max_per_address = static_cast<std::size_t>(*max_per_address);
  options.login_timeout = *login_timeout;
  options.threads = static_cast<std::size_t>(*threads);
  options.site.content = flags.content;
  options.site.three = flags.three;
  if (!flags.releases.empty()) options.site.releases = flags.releases;
  options.site.public_url = flags.public_url;
  options.site.offer_dev_login = loopback(flags.host);
  for (const auto& origin : flags.allowed_origins) options.site.allowed_origins.push_back(origin);
  return options;
}

// How this node logs in to NATS: a user with a password from a file or the environment
// (never the command line, which other users can read), or a credentials file.
Result<NatsLogin> nats_login(const Flags& flags) {
  if (!flags.nats_user.empty() || !flags.nats_password_file.empty() || !flags.nats_creds.empty()) {
    if (flags.nats.empty()) return fail("--nats-user, --nats-password-file and --nats-creds need --nats");
    if (!flags.nats_creds.empty() && (!flags.nats_user.empty() || !flags.nats_password_file.empty()))
      return fail("--nats-creds goes without --nats-user and --nats-password-file");
    if (flags.nats_user.empty() && !flags.nats_password_file.empty())
      return fail("--nats-password-file needs --nats-user");
  }
  NatsLogin login;
  login.user = flags.nats_user;
  login.credentials = flags.nats_creds;
  login.name = !flags.nats_name.empty() ? flags.nats_name : !flags.nats_user.empty() ? flags.nats_user : "node";
  if (!valid_sender(login.name))
    return fail("the node's name on NATS (--nats-name, else --nats-user) must be 1 to 64 letters, digits, - or _");
  if (flags.nats_user.empty()) return login;
  if (!flags.nats_password_file.empty()) {
    auto secret = read_secret_file(flags.nats_password_file);
    if (!secret) return fail("--nats-password-file " + secret.error().message);
    login.password = std::move(*secret);
  } else if (const char* secret = std::getenv("STUDORA_NATS_PASSWORD"); secret != nullptr && *secret != '\0') {
    login.password = secret;
  } else {
    return fail("--nats-user needs a password: --nats-password-file FILE or STUDORA_NATS_PASSWORD");
  }
  return login;
}

Result<Catalog> load_catalog(const Flags& flags) {
  Catalog catalog;
  auto games = load_games(flags.games);
  if (!games) return std::unexpected(games.error());
  catalog.games = std::move(*games);
  auto logins = load_logins(flags.logins, &catalog.first_token, &catalog.offered);
  if (!logins) return std::unexpected(logins.error());
  catalog.logins = std::move(*logins);
  return catalog;
}

// The HTTPS port's certificate: the one given, else the development one of the state folder.
Result<TlsMaterial> tls_material(const Flags& flags) {
  if (flags.cert.empty() && flags.key.empty()) return dev_certificate(flags.state);
  if (flags.cert.empty() || flags.key.empty()) return fail("--cert and --key go together");
  return given_certificate(flags.cert, flags.key, flags.ca);
}

// The line that says the server listens: on standard output, in the ready file if asked,
// and for a person on standard error.
void report_ready(const Flags& flags, const std::optional<TlsMaterial>& tls, const Catalog& catalog, int http,
                  int https) {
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
  if (!flags.ready_file.empty()) {
    std::ofstream out(flags.ready_file);
    out << text << "\n";
  }
  std::cerr << "studora-server: http://" << flags.host << ":" << http << "/";
  if (https >= 0) std::cerr << "  https://" << flags.host << ":" << https << "/";
  std::cerr << "  " << catalog.games.size() << " games, " << catalog.logins.size() << " logins\n";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path source = STUDORA_SOURCE_DIR;
  Flags flags;
  flags.content = source / "content";
  flags.three = source / "node_modules/three";
  flags.games = source / "server/games";
  flags.logins = source / "server/dev-logins.json";
  flags.state = default_state();
  if (auto done = parse_flags(argc, argv, flags)) return *done;

  auto options = server_options(flags);
  if (!options) return die(options.error().message);
  options->nats_url = flags.nats;
  auto login = nats_login(flags);
  if (!login) return die(login.error().message);
  options->nats_login = std::move(*login);
  auto catalog = load_catalog(flags);
  if (!catalog) return die(catalog.error().message);
  options->site.catalog = &*catalog;
  if (options->https_port >= 0) {
    auto tls = tls_material(flags);
    if (!tls) return die(tls.error().message);
    options->tls = std::move(*tls);
  }

  const std::optional<TlsMaterial> tls = options->tls;
  auto status = run_server(std::move(*options), *catalog,
                           [&](int http, int https) { report_ready(flags, tls, *catalog, http, https); });
  if (!status) return die(status.error().message);
  return 0;
}
