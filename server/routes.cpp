#include "routes.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace studora::server {
namespace {

constexpr std::string_view three_prefix = "/npm/three@0.128.0/";
// The CDN paths that the pages load, and where the npm package keeps the same bytes.
const std::map<std::string, std::string, std::less<>> three_files = {
    {"build/three.min.js", "build/three.min.js"},
    {"examples/js/loaders/GLTFLoader.js", "examples/js/loaders/GLTFLoader.js"},
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes both kinds of quote as well, so the result fits in text and in a quoted attribute.
// Working byte by byte leaves UTF-8 intact, since its multi-byte characters contain no ASCII
// bytes.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

HttpResponse text_response(int status, std::string text) {
  HttpResponse response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text), {}};
  return response;
}

HttpResponse not_found() { return text_response(404, "Not found\n"); }

// Serves `relative` (already checked by safe_path) from `root`, refusing anything whose real
// location lies outside it, as a symbolic link could.
HttpResponse serve_file(const std::filesystem::path& root, std::string relative, std::string_view query) {
  std::error_code ec;
  // The root itself may be reached through a link, so it is resolved too; otherwise the comparison
  // below would fail for files that are inside it. A root that does not exist gives 404.
  const auto base = std::filesystem::canonical(root, ec);
  if (ec) return not_found();
  const bool wants_dir = relative.empty() || relative.back() == '/';
  // The weak form accepts a path whose last parts do not exist; such a file is turned into a 404
  // further down.
  auto file = std::filesystem::weakly_canonical(base / relative, ec);
  if (ec) return not_found();
  // Compares whole path components, not characters: with the root /srv/content, the file
  // /srv/content2/x differs at "content2" and is refused, although the text begins the same.
  auto [end, unused] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (end != base.end()) return not_found();
  if (std::filesystem::is_directory(file, ec)) {
    if (!wants_dir) {
      // A folder without its slash: the pages' relative addresses need the slash.
      HttpResponse redirect = text_response(301, "Moved\n");
      // The query is carried over, so "games/play" with "?game=x" leads to "/games/play/?game=x"
      // and the page still learns which game to show.
      redirect.headers.emplace_back("Location", "/" + relative + "/" + std::string(query));
      return redirect;
    }
    file /= "index.html";
  } else if (wants_dir) {
    // A slash after the name of a plain file, such as "a.js/", is not the file's address.
    return not_found();
  }
  if (!std::filesystem::is_regular_file(file, ec)) return not_found();
  return HttpResponse{200, {{"Content-Type", media_type(file)}}, {}, file};
}

HttpResponse home_page(const Site& site, bool tls) {
  const Catalog& catalog = *site.catalog;
  const bool logins = site.offer_dev_login && !catalog.offered.empty();
  std::string html =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Studora</title>\n<style>\n"
      "body{margin:0;font-family:sans-serif;background:#e9f6ff;color:#1b1b1b}\n"
      "main{max-width:640px;margin:40px auto;padding:0 16px}\n"
      "h1{font-size:28px}\n"
      "ul{list-style:none;padding:0}\n"
      "li{display:flex;align-items:center;gap:12px;background:#fff;border-radius:8px;padding:12px 16px;margin:0 0 10px}\n"
      ".title{flex:1;font-weight:bold}\n"
      "a.play{background:#0057a8;color:#fff;text-decoration:none;padding:8px 18px;border-radius:6px;font-weight:bold}\n"
      "a.browser{color:#4a5566;font-size:14px}\n"
      "select{font-size:16px;padding:4px 8px}\n"
      "</style>\n</head>\n<body>\n<main>\n<h1>Studora</h1>\n<p>Pick a game and press Play to start it in the launcher.</p>\n";
  if (logins) {
    // Development logins: each player on this machine picks another one. The links carry
    // the first; the script puts the chosen one into them.
    html += "<p><label>Play as <select id=\"login\">";
    for (const auto& login : catalog.offered) {
      html += "<option value=\"" + html_escape(login.token) + "\">" + html_escape(login.name) + "</option>";
    }
    html += "</select></label></p>\n";
  }
  html += "<ul>\n";
  for (const auto& game : catalog.games) {
    std::string link = "plinthwave://play/" + game.slug;
    if (logins) link += "?token=" + catalog.offered.front().token;
    html += "<li><span class=\"title\">" + html_escape(game.title) + "</span>";
    if (!tls) {
      // In a browser the play page reads its login from the origin's local storage: the
      // join page stores it there first.
      const std::string browser = logins ? "/join/" + game.slug + "?login=" + catalog.offered.front().token
                                         : "/games/play/?game=" + game.slug;
      html += "<a class=\"browser\" data-game=\"" + html_escape(game.slug) + "\" href=\"" + html_escape(browser) +
              "\">in the browser</a>";
    }
    html += "<a class=\"play\" data-game=\"" + html_escape(game.slug) + "\" href=\"" + html_escape(link) +
            "\">Play</a></li>\n";
  }
  html += "</ul>\n";
  if (!site.offer_dev_login) html += "<p>Logins are handed out only on the computer that runs this server.</p>\n";
  html += "</main>\n";
  if (logins) {
    html +=
        "<script>\nvar choice = document.getElementById('login');\nfunction relink() {\n"
        "  var token = encodeURIComponent(choice.value);\n"
        "  document.querySelectorAll('a.play').forEach(function (a) {\n"
        "    a.href = 'plinthwave://play/' + a.dataset.game + '?token=' + token;\n  });\n"
        "  document.querySelectorAll('a.browser').forEach(function (a) {\n"
        "    a.href = '/join/' + a.dataset.game + '?login=' + token;\n  });\n}\n"
        "choice.addEventListener('change', relink);\n"
        "// The browser may keep the choice of an earlier visit (back, forward, reload).\n"
        "addEventListener('pageshow', relink);\nrelink();\n</script>\n";
  }
  html += "</body>\n</html>\n";
  return HttpResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(html), {}};
}

// The value of `name` in a query ("?a=1&b=2"), as it stands (not decoded).
std::string_view query_value(std::string_view query, std::string_view name) {
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// /join/<game>?login=<token>: for a player in a browser on this machine, stores one of
// the development logins in the origin's local storage and goes on to the game page.
// Only a known login of a known game is answered, and only by a server on loopback.
HttpResponse join_page(const Site& site, std::string_view slug, std::string_view query) {
  const Catalog& catalog = *site.catalog;
  const std::string_view token = query_value(query, "login");
  if (!site.offer_dev_login || token.size() != 32 || find_game(catalog, slug) == nullptr) return not_found();
  const Login* login = find_login(catalog, token);
  if (login == nullptr) return not_found();
  const std::string play = "/games/play/?game=" + std::string(slug);
  std::string html =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Studora</title>\n"
      "<style>body{margin:0;background:#8fd3ff}</style>\n</head>\n<body>\n<script>\n"
      "localStorage.setItem('studora-token', " +
      json_string(token) + ");\nlocation.replace(" + json_string(play) + ");\n</script>\n" +
      "<noscript>Playing as " + html_escape(login->name) + " needs JavaScript.</noscript>\n</body>\n</html>\n";
  HttpResponse response{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(html), {}};
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

HttpResponse server_json(const Site& site, const HttpRequest& request) {
  HttpResponse response{
      200, {{"Content-Type", "application/json"}}, "{\"server\":" + json_string(site.public_url) + "}\n", {}};
  for (const auto& origin : site.allowed_origins) {
    // The origin must match exactly, and just the matching one is sent back, as the header can
    // name only one. Without a match the JSON is still sent, but a browser keeps it from scripts
    // of other origins.
    if (request.origin == origin) {
      response.headers.emplace_back("Access-Control-Allow-Origin", origin);
      break;
    }
  }
  // Added whether or not an origin matched, so that a cache does not hand the answer made for one
  // origin to another.
  response.headers.emplace_back("Vary", "Origin");
  return response;
}

}  // namespace

std::string media_type(const std::filesystem::path& file) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".gltf", "model/gltf+json"},
      {".glb", "model/gltf-binary"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".zip", "application/zip"},
      {".exe", "application/vnd.microsoft.portable-executable"},
      {".msi", "application/x-msi"},
      {".sig", "text/plain; charset=utf-8"},
  };
  // Only the last extension counts: "setup.exe.sig" is looked up as ".sig" and served as plain
  // text.
  std::string extension = file.extension().string();
  // Lowers ASCII letters by hand, independent of the locale, so "A.PNG" finds ".png". An extension
  // not in the table gets the general binary type.
  for (auto& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  auto it = types.find(extension);
  return it != types.end() ? it->second : "application/octet-stream";
}

// Returns the decoded path without its leading slash and without query or fragment, or nullopt
// when it is refused. "/" gives an empty string, which route takes as the home page; a trailing
// slash is kept for serve_file.
std::optional<std::string> safe_path(std::string_view target) {
  const auto query = target.find_first_of("?#");
  const std::string_view path = target.substr(0, query);
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      // Both hex digits must be there: in "/%4" the "%" is at 1 and 1 + 2 reaches the size of 3,
      // so it is refused. "/%41" passes and gives 4 * 16 + 1 = 65, an "A".
      if (i + 2 >= path.size()) return std::nullopt;
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  // Tested on the decoded text, so that "%00" and "%5c" are caught like the plain characters. The
  // same holds for the segments below: "%2e%2e" is refused as "..".
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
  // Every segment between slashes: no "." or "..", no hidden names, no empty segments.
  std::string_view rest = std::string_view(decoded).substr(1);
  std::string_view scan = rest;
  // Refuses "a//b" for its empty middle segment. In "a/" the scan is empty once the slash is
  // removed and the loop ends, so a single trailing slash passes.
  while (!scan.empty()) {
    const auto slash = scan.find('/');
    const std::string_view segment = scan.substr(0, slash);
    if (segment.empty() || segment.front() == '.') return std::nullopt;
    if (slash == std::string_view::npos) break;
    scan.remove_prefix(slash + 1);
  }
  return std::string(rest);
}

HttpResponse route(const Site& site, const HttpRequest& request) {
  const std::string_view target = request.target;
  const auto query_at = target.find('?');
  const std::string_view query = query_at == std::string_view::npos ? std::string_view() : target.substr(query_at);
  const auto path = safe_path(target);
  if (!path) return text_response(400, "Bad path\n");
  const std::string& p = *path;

  if (request.method == "OPTIONS" && p == "server.json") {
    HttpResponse response = server_json(site, request);
    response.status = 204;
    response.body.clear();
    response.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    response.headers.emplace_back("Access-Control-Max-Age", "600");
    return response;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse response = text_response(405, "Method not allowed\n");
    response.headers.emplace_back("Allow", "GET, HEAD");
    return response;
  }

  if (p.empty()) return home_page(site, request.tls);
  if (p.starts_with("join/") && !request.tls) return join_page(site, std::string_view(p).substr(5), query);
  if (p == "server.json") return server_json(site, request);

  if (p.starts_with("updates/")) {
    if (!site.releases) {
      return p == "updates/launcher.json" ? HttpResponse{204, {}, {}, {}} : not_found();
    }
    HttpResponse response = serve_file(*site.releases, p.substr(8), {});
    if (response.status == 404 && p == "updates/launcher.json") return HttpResponse{204, {}, {}, {}};
    return response;
  }

  if (("/" + p).starts_with(three_prefix)) {
    auto it = three_files.find(("/" + p).substr(three_prefix.size()));
    if (it == three_files.end()) return not_found();
    const auto file = site.three / it->second;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return not_found();
    return HttpResponse{200,
                        {{"Content-Type", "application/javascript; charset=utf-8"},
                         {"Access-Control-Allow-Origin", "*"},
                         {"Cache-Control", "public, max-age=31536000, immutable"}},
                        {},
                        file};
  }

  if (request.tls) return not_found();
  return serve_file(site.content, p, query);
}

}  // namespace studora::server
