// HTTPS on Windows through WinHTTP: the system's certificate store and proxy
// configuration apply as they do for every other program; certificates are checked
// for revocation, and only TLS 1.2 and later is spoken.
#include <windows.h>
#include <winhttp.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32.h"
#include "update/transport.h"
#include "update/transport_winhttp.h"

namespace studora::update {
namespace {

using platform::win32::error_text;
using platform::win32::utf8;
using platform::win32::wide;

// Reads the thread's last-error value, so it belongs right after the call that failed; another
// Win32 call in between may replace the code.
Error last_error(std::string_view what) { return Error{std::string(what) + ": " + error_text(GetLastError())}; }

// Lets unique_ptr own WinHTTP handles. In http_get the locals are destroyed in reverse order, so
// the request closes before its connection and the connection before the session, on every return
// path.
struct InternetDeleter {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

// Holds copies of its own, because the pointers WinHTTP hands back in `crack` point into a local
// string.
struct UrlParts {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};

Result<UrlParts> crack(std::string_view url) {
  const std::wstring text = wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A null pointer with a length of -1 asks for a pointer into `text` plus a length instead of a
  // copy. The components are therefore not null-terminated, and `text` must outlive the reads
  // below.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &parts)) {
    return std::unexpected(Error{"invalid URL " + std::string(url) + ": " + error_text(GetLastError())});
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return fail("unsupported URL scheme in " + std::string(url));
  }
  if (parts.dwHostNameLength == 0) return fail("invalid URL " + std::string(url) + ": no host");
  UrlParts out;
  out.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out.port = parts.nPort;
  // WinHTTP splits the query and fragment off the path: "/a" with the extra part "?x=1#top" is
  // joined to "/a?x=1#top" and then cut to "/a?x=1".
  out.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  out.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // The fragment stays with the client.
  if (const auto hash = out.path.find(L'#'); hash != std::wstring::npos) out.path.resize(hash);
  if (out.path.empty()) out.path = L"/";
  return out;
}

// Asks twice: the first call has no buffer, so it fails and reports the bytes needed, and the
// second fetches the text. A header that is not there fails with another error and gives nullopt.
std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // Sizes are in bytes, and only the first one includes the terminating null. For "OK" the first
  // call reports 6 bytes, so 3 units are allocated; the second reports 4, and the text shrinks to
  // 2.
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The result is a view into the argument, so callers copy it while the underlying text still
// exists.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The final answer's head: status, reason and the headers after the status line.
HttpHead read_head(HINTERNET request) {
  HttpHead head;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    head.status = static_cast<long>(status);
  }
  const std::string_view standard = reason_phrase(head.status);
  if (!standard.empty()) {
    head.reason = std::string(standard);
  } else if (auto text = query_text(request, WINHTTP_QUERY_STATUS_TEXT)) {
    head.reason = std::string(trim(utf8(*text)));
  }
  if (auto raw = query_text(request, WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
    const std::string all = utf8(*raw);
    std::size_t at = all.find("\r\n");  // skip the status line
    while (at != std::string::npos && at + 2 < all.size()) {
      const std::size_t start = at + 2;
      at = all.find("\r\n", start);
      const std::string_view line(all.data() + start, (at == std::string::npos ? all.size() : at) - start);
      if (const std::size_t colon = line.find(':'); colon != line.npos && colon > 0) {
        head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
      }
    }
  }
  return head;
}

// The scheme to answer a proxy's 407 with the user's own logon: Negotiate, else NTLM
// (the schemes for which the system holds default credentials); none for the others.
std::optional<DWORD> default_credentials_scheme(HINTERNET request) {
  DWORD supported = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) return std::nullopt;
  if ((supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) != 0) return WINHTTP_AUTH_SCHEME_NEGOTIATE;
  if ((supported & WINHTTP_AUTH_SCHEME_NTLM) != 0) return WINHTTP_AUTH_SCHEME_NTLM;
  return std::nullopt;
}

}  // namespace

bool set_winhttp_option(HINTERNET handle, DWORD option, DWORD value) {
  return WinHttpSetOption(handle, option, &value, sizeof value) != FALSE;
}

Result<DWORD> choose_secure_protocols(HINTERNET session, const OptionSetter& set) {
  // TLS 1.3 where the system has it; else TLS 1.2 alone, never the system's defaults,
  // which may still hold TLS 1.0 and 1.1.
  for (const DWORD protocols : {secure_protocols_preferred, secure_protocols_fallback}) {
    if (set(session, WINHTTP_OPTION_SECURE_PROTOCOLS, protocols)) return protocols;
  }
  return std::unexpected(last_error("cannot limit the HTTP client to TLS 1.2 or later"));
}

Status require_revocation_check(HINTERNET request, const OptionSetter& set) {
  if (!set(request, WINHTTP_OPTION_ENABLE_FEATURE, WINHTTP_ENABLE_SSL_REVOCATION)) {
    return std::unexpected(last_error("cannot switch on certificate revocation checks"));
  }
  return {};
}

// Parses exactly as http_get does but touches no network, so a URL accepted here is not refused as
// malformed there.
Status check_url(std::string_view url) {
  auto parts = crack(url);
  if (!parts) return std::unexpected(parts.error());
  return {};
}

namespace {

// The client session: the system's proxy settings (older systems without automatic proxy
// use the configured default), or the proxy the options name; TLS 1.2 or later.
Result<Internet> open_session(const HttpRequest& request) {
  std::wstring agent = L"studora";
  for (const auto& [name, value] : request.headers) {
    if (name.size() == 10 && _strnicmp(name.c_str(), "user-agent", 10) == 0) agent = wide(value);
  }
  const std::wstring proxy = wide(request.options.proxy);
  Internet session(proxy.empty() ? WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                                 : WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session && proxy.empty()) {
    session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!session) return std::unexpected(last_error("failed to create the HTTP client"));
  // No time limit on a transfer, as on the other client: only connecting and
  // name resolution keep WinHTTP's defaults.
  WinHttpSetTimeouts(session.get(), 0, 60000, 0, 0);
  if (auto protocols = choose_secure_protocols(session.get()); !protocols) {
    return std::unexpected(protocols.error());
  }
  return session;
}

// The request's security: at most 10 redirects and never from https to http (WinHTTP's
// policy), so a request that starts on https stays there; the certificate checks the
// options leave on; revocation checked, so a revoked certificate is refused too.
Status secure_request(HINTERNET req, const HttpRequest& request, const UrlParts& url) {
  set_winhttp_option(req, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP);
  set_winhttp_option(req, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, 10);
  DWORD security = 0;
  if (request.options.accept_invalid_certs) {
    security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  }
  if (request.options.accept_invalid_hostnames) security |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  if (security != 0) set_winhttp_option(req, WINHTTP_OPTION_SECURITY_FLAGS, security);
  if (url.secure) return require_revocation_check(req);
  return {};
}

// The request's own headers as one block; a name or value holding a line end is refused.
Result<std::wstring> header_block(const HttpRequest& request) {
  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return fail("invalid header " + name);
    }
    headers += wide(name + ": " + value + "\r\n");
  }
  return headers;
}

// Sends the request and reads the answer's head. A proxy that asks who the user is gets
// the user's own logon, once; a second 407, or a scheme without default credentials, is
// the answer.
Result<HttpHead> send_request(HINTERNET req, const HttpRequest& request, const std::wstring& headers) {
  const auto send = [&]() -> Status {
    if (!WinHttpSendRequest(req, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return std::unexpected(last_error("failed to send the request to " + request.url));
    }
    if (!WinHttpReceiveResponse(req, nullptr)) return std::unexpected(last_error("no answer from " + request.url));
    return {};
  };
  if (auto sent = send(); !sent) return std::unexpected(sent.error());
  HttpHead head = read_head(req);
  if (head.status == 407) {
    if (const auto scheme = default_credentials_scheme(req)) {
      set_winhttp_option(req, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW);
      if (WinHttpSetCredentials(req, WINHTTP_AUTH_TARGET_PROXY, *scheme, nullptr, nullptr, nullptr)) {
        if (auto sent = send(); !sent) return std::unexpected(sent.error());
        head = read_head(req);
      }
    }
  }
  return head;
}

// Hands the body to `on_chunk` as it arrives. WinHTTP ends a body whose connection closed
// early as it ends a whole one; the announced length tells them apart. A sink that declines
// the rest ends the request there, whatever was announced.
Status read_body(HINTERNET req, const HttpRequest& request, const HttpHead& head, const ChunkSink& on_chunk) {
  std::optional<std::uint64_t> announced;
  if (const auto length = head.header("Content-Length")) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (error == std::errc() && end == length->data() + length->size()) announced = value;
  }
  std::uint64_t received = 0;
  std::vector<std::uint8_t> buffer;
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(req, &available)) {
      return std::unexpected(last_error("failed to read the answer from " + request.url));
    }
    if (available == 0) break;
    buffer.resize(available);
    DWORD read = 0;
    if (!WinHttpReadData(req, buffer.data(), available, &read)) {
      return std::unexpected(last_error("failed to read the answer from " + request.url));
    }
    if (read == 0) break;
    received += read;
    if (on_chunk && !on_chunk(std::span<const std::uint8_t>(buffer.data(), read))) return {};
  }
  if (announced && received < *announced) {
    return fail("the answer from " + request.url + " ended after " + std::to_string(received) + " of " +
                std::to_string(*announced) + " bytes");
  }
  return {};
}

}  // namespace

Result<HttpHead> http_get(const HttpRequest& request, const HeadSink& on_head, const ChunkSink& on_chunk) {
  // Name overrides and extra trust anchors are development aids of the libcurl
  // client; WinHTTP trusts the system's store only. Refuse rather than quietly
  // connecting somewhere else than asked.
  if (!request.options.resolve.empty() || !request.options.connect_to.empty() ||
      !request.options.extra_ca_file.empty()) {
    return fail("the Windows HTTPS client does not support host mapping or extra certificate files");
  }
  auto url = crack(request.url);
  if (!url) return std::unexpected(url.error());
  auto headers = header_block(request);
  if (!headers) return std::unexpected(headers.error());
  auto session = open_session(request);
  if (!session) return std::unexpected(session.error());

  Internet connection(WinHttpConnect(session->get(), url->host.c_str(), url->port, 0));
  if (!connection) return std::unexpected(last_error("failed to connect to " + request.url));
  Internet handle(WinHttpOpenRequest(connection.get(), L"GET", url->path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, url->secure ? WINHTTP_FLAG_SECURE : 0));
  if (!handle) return std::unexpected(last_error("failed to open the request for " + request.url));
  if (auto secured = secure_request(handle.get(), request, *url); !secured) return std::unexpected(secured.error());

  auto head = send_request(handle.get(), request, *headers);
  if (!head) return head;
  if (on_head && !on_head(*head)) return head;
  if (auto read = read_body(handle.get(), request, *head, on_chunk); !read) return std::unexpected(read.error());
  return head;
}

}  // namespace studora::update
