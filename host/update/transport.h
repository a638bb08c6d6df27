// The updater's HTTPS client behind a narrow interface: one GET with headers, the
// answer's status line and headers first, then the body chunk by chunk. libcurl
// on Linux (transport_curl.cpp), WinHTTP on Windows (transport_winhttp.cpp). A new
// client is made for every request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace studora::update {

// How TLS and name resolution may differ from the system's defaults. A release
// build leaves all of it at the defaults; see transport_options_from_environment.
struct TransportOptions {
  std::string extra_ca_file;            // a PEM file of certificates trusted besides the system's
  std::vector<std::string> resolve;     // "host:port:address" entries that bypass name resolution
  std::vector<std::string> connect_to;  // "host:port:other-host:other-port": connect there instead
  std::string proxy;                    // "host:port" of an HTTP proxy used instead of the system's
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
};

// A development build (STUDORA_DEV) reads STUDORA_DEV_CA (an extra CA file),
// STUDORA_DEV_RESOLVE ("host:port:address" entries) and STUDORA_DEV_CONNECT_TO
// ("host:port:other-host:other-port" entries, so the website's https port 443 can
// reach a local server on another port), entries separated by commas or blanks, and
// STUDORA_DEV_PROXY (a proxy's "host:port"); a release build reads nothing and
// returns the defaults.
TransportOptions transport_options_from_environment();

// A development build reads STUDORA_DEV_UPDATE_PUBKEY, the Base64 public key that
// tests sign their releases for; a release build always uses the compiled-in key.
std::optional<std::string> update_pubkey_from_environment();

// A development build reads STUDORA_DEV_UPDATE_MAX_PACKAGE_BYTES, a package limit
// (a decimal number of bytes) below the configured one, so that tests need not send
// a gigabyte to reach it; a release build always uses the configured limit.
std::optional<std::uint64_t> update_package_limit_from_environment();

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  TransportOptions options;
};

struct HttpHead {
  long status = 0;
  std::string reason;  // the standard reason phrase of the status, else the server's
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// Called once with the final answer's head; returning false ends the request
// there without reading the body (not an error).
using HeadSink = std::function<bool(const HttpHead&)>;
// Called with each piece of the body as it arrives; returning false ends the
// request there without reading the rest (not an error either), so a caller can
// hold a body to a limit.
using ChunkSink = std::function<bool(std::span<const std::uint8_t>)>;

// GETs `request.url`, following redirects (at most 10, never from https to
// another scheme), with TLS chain and host-name verification and no time limit.
// Fails only when no answer arrived, with the client's error text.
Result<HttpHead> http_get(const HttpRequest& request, const HeadSink& on_head, const ChunkSink& on_chunk);

// Checks that `url` parses as an absolute URL; fails with the parser's text.
Status check_url(std::string_view url);

// The scheme of `url` in lower case ("https"), or empty when it has none.
std::string url_scheme(std::string_view url);

// "Not Found" for 404 and so on; empty for a code without a standard phrase.
std::string_view reason_phrase(long status);

}  // namespace studora::update
