/*
 * Answers a request by trying up to four candidate names in turn against the bundle. request_path
 * yields the base name, asset_key normalises each candidate just before its lookup, and the first
 * body found goes into the response. When not even index.html is found, a plain-text answer with
 * status 500 names the requested path.
 */
#include "content/serve.h"

#include <array>
#include <optional>
#include <string>

#include "content/media_type.h"
#include "content/request_path.h"
#include "log.h"

namespace studora::content {
namespace {

void note_fallback(std::string_view path, std::string_view candidate) {
  if (!log::enabled()) return;
  std::string text = "Asset `";
  text.append(path).append("` not found; fallback to ").append(candidate);
  log::debug(text);
}

}  // namespace

Response serve(const Bundle& bundle, std::string_view url) {
  const std::string path = request_path(url);

  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html",
                                              std::string("index.html")};
  std::optional<std::string> body;
  for (std::size_t i = 0; i < candidates.size() && !body; ++i) {
    if (i > 0) note_fallback(path, candidates[i]);
    body = lookup(bundle, asset_key(candidates[i]));
  }

  Response response;
  if (!body) {
    response.status = 500;
    response.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", std::string(app_origin)}};
    response.body = "asset not found: " + path;
    return response;
  }
  response.status = 200;
  // media_type reads the body, so this must come before the move below. It gets the requested
  // path, not the candidate that matched.
  response.headers = {{"Access-Control-Allow-Origin", std::string(app_origin)},
                      {"Content-Type", std::string(media_type(path, *body))}};
  response.body = std::move(*body);
  return response;
}

}  // namespace studora::content
