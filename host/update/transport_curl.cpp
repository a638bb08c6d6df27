#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "update/transport.h"

namespace studora::update {
namespace {

// Both public functions call this before any other libcurl call. A second thread waits in
// call_once until the first has finished the setup.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Header lines arrive with their line ending, so the back loses CR and LF as well as blanks.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Lives on http_get's stack and borrows the caller's sinks, so nothing may keep a pointer to it
// after the transfer.
struct Exchange {
  const HeadSink* on_head = nullptr;
  const ChunkSink* on_chunk = nullptr;
  HttpHead head;
  std::string server_reason;
  // Holds the head sink to one call although on_body runs for each piece.
  bool head_delivered = false;
  bool stopped = false;  // a sink declined the (rest of the) body
};

// Headers of every answer on the way (redirects, 100 Continue) arrive here; a
// status line starts a new answer, so what is left at the end is the final one's.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // libcurl does not end the line with a NUL; only the length bounds it.
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // After a 302 and then a 200, this drops the 302's headers, such as its Location.
    ex->head.headers.clear();
    ex->server_reason.clear();
    // "HTTP/1.1 404 Not Found": the phrase is everything after the code.
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == line.npos ? line.npos : line.find(' ', sp1 + 1);
    if (sp2 != line.npos) ex->server_reason = std::string(trim(line.substr(sp2 + 1)));
  } else if (const std::size_t colon = line.find(':'); colon != line.npos) {
    ex->head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
  }
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

void deliver_head(Exchange& ex, CURL* curl) {
  if (ex.head_delivered) return;
  ex.head_delivered = true;
  // libcurl writes a long through this pointer, so `status` must stay a long.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ex.head.status);
  const std::string_view standard = reason_phrase(ex.head.status);
  ex.head.reason = standard.empty() ? ex.server_reason : std::string(standard);
  // An empty sink is allowed and means the body is wanted.
  if (*ex.on_head && !(*ex.on_head)(ex.head)) ex.stopped = true;
}

struct WriteContext {
  Exchange* ex;
  CURL* curl;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ctx = static_cast<WriteContext*>(user);
  deliver_head(*ctx->ex, ctx->curl);
  // The head sink may have declined just now, so this piece must not reach the chunk sink.
  if (ctx->ex->stopped) return CURL_WRITEFUNC_ERROR;
  // The span covers libcurl's own buffer, valid only during the call; a sink that keeps the bytes
  // must copy them.
  if (*ctx->ex->on_chunk &&
      !(*ctx->ex->on_chunk)(std::span(reinterpret_cast<const std::uint8_t*>(data), size * count))) {
    ctx->ex->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Takes the list over and hands it back. Appending to a non-empty list returns the same head
// pointer, so the old owner must release it before a new one is made, or the list would be freed
// twice.
List append(List list, const std::string& item) {
  curl_slist* raw = curl_slist_append(list.get(), item.c_str());
  if (raw == nullptr) return list;
  (void)list.release();
  return List(raw, curl_slist_free_all);
}

}  // namespace

Status check_url(std::string_view url) {
  init_curl();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return fail("out of memory");
  // Flags of 0 require a scheme, so "example.com/x" fails. The copy gives the view the closing NUL
  // that libcurl needs.
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return {};
}

Result<HttpHead> http_get(const HttpRequest& request, const HeadSink& on_head, const ChunkSink& on_chunk) {
  init_curl();
  if (auto ok = check_url(request.url); !ok) return std::unexpected(ok.error());
  Easy curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("failed to create the HTTP client");
  CURL* c = curl.get();

  Exchange ex;
  ex.on_head = &on_head;
  ex.on_chunk = &on_chunk;
  WriteContext write{&ex, c};
  char error[CURL_ERROR_SIZE] = {};

  List headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : request.headers) headers = append(std::move(headers), name + ": " + value);
  List resolve(nullptr, curl_slist_free_all);
  for (const std::string& entry : request.options.resolve) resolve = append(std::move(resolve), entry);
  List connect_to(nullptr, curl_slist_free_all);
  for (const std::string& entry : request.options.connect_to) connect_to = append(std::move(connect_to), entry);

  // Redirects stay on https when the request started there: a redirect must not
  // take the update off TLS.
  const char* protocols = url_scheme(request.url) == "https" ? "https" : "http,https";

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, request.options.accept_invalid_certs ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, request.options.accept_invalid_hostnames ? 0L : 2L);
  if (!request.options.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, request.options.proxy.c_str());
  if (!request.options.extra_ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, request.options.extra_ca_file.c_str());
  }
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &write);

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && ex.stopped) return ex.head;
  if (rc != CURLE_OK) return fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc)));
  deliver_head(ex, c);  // an answer without a body
  return ex.head;
}

}  // namespace studora::update
