// The WinHTTP client against a small HTTP server on a local socket: status, reason,
// headers and body chunks, a redirect, a head that declines the body, failures, a
// proxy that asks for credentials, and the protocol and revocation settings.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <thread>

#include "update/transport.h"
#include "update/transport_winhttp.h"

namespace studora::update {
namespace {

// Answers each connection with the next canned answer and keeps the requests.
class LocalServer {
 public:
  // Binds to port 0 on the loopback address, so the system picks a free port, which getsockname
  // then reads back for url(). The thread starts last, when the socket already listens; a client
  // that connects before accept runs waits in the backlog.
  explicit LocalServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // Closing the listener makes a blocked accept fail, which ends serve() even when fewer requests
  // came than there are answers. The join must follow before the members that the thread uses go
  // away.
  ~LocalServer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // serve() stores a request before it sends the answer, so a caller that has received the answer
  // finds its request here.
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  void serve() {
    // One connection uses up one answer, in order, so a test must make its requests in the order
    // of its list.
    for (const std::string& answer : answers_) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::string request;
      char buffer[2048];
      // A request may arrive in pieces; the blank line ends its head, and the GET requests made
      // here have no body to read after it.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      requests_.push_back(request);
      std::string text = answer;
      // The port is unknown when a test writes its answers, so the first "{port}" is filled in
      // here; 6 is the length of that marker.
      const auto port_at = text.find("{port}");
      if (port_at != std::string::npos) text.replace(port_at, 6, std::to_string(port_));
      // Each answer ends its connection and says so: a client that kept it for the
      // next request (a redirect's) would send that request into a closing socket.
      text.insert(text.find("\r\n") + 2, "Connection: close\r\n");
      send(client, text.data(), static_cast<int>(text.size()), 0);
      // Ends the sending side first and then reads until the client closes. Closing at once with
      // unread data could reset the connection and lose the tail of the answer.
      shutdown(client, SD_SEND);
      while (recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      closesocket(client);
    }
  }

  std::vector<std::string> answers_;
  std::vector<std::string> requests_;
  SOCKET listener_;
  unsigned short port_ = 0;
  std::thread thread_;
};

struct Got {
  // Starts as a failure, so a result that was never assigned cannot pass for an answer.
  Result<HttpHead> head = fail("not run");
  std::string body;
  int heads = 0;
};

// Runs one request and gathers what the callbacks deliver: the number of heads, and the chunks
// joined in order. want_body is what the head callback returns, so false declines the body.
Got get(const std::string& url, bool want_body = true,
        std::vector<std::pair<std::string, std::string>> headers = {}) {
  Got got;
  HttpRequest request{url, std::move(headers), {}};
  got.head = http_get(
      request,
      [&](const HttpHead&) {
        ++got.heads;
        return want_body;
      },
      [&](std::span<const std::uint8_t> chunk) {
        got.body.append(chunk.begin(), chunk.end());
        return true;
      });
  return got;
}

TEST(WindowsTransport, ReadsStatusReasonHeadersAndBody) {
  // Far larger than the server's 2048-byte buffer or a single network packet, so the comparison
  // below also checks that the pieces are joined without loss.
  const std::string body(100000, 'x');
  LocalServer server({
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nContent-Type: application/json\r\nX-Extra:  spaced  \r\n\r\n" + body,
      "HTTP/1.1 404 Gone Fishing\r\nContent-Length: 4\r\n\r\nnope",
      "HTTP/1.1 599 Odd Status\r\nContent-Length: 0\r\n\r\n",
  });
  Got ok = get(server.url("/updates/launcher.json?target=windows"), true,
               {{"Accept", "application/json"}, {"User-Agent", "studora/0.1.2"}});
  ASSERT_TRUE(ok.head) << ok.head.error().message;
  EXPECT_EQ(ok.head->status, 200);
  EXPECT_EQ(ok.head->reason, "OK");
  EXPECT_EQ(ok.head->header("content-type"), "application/json");
  // Covers two rules at once: names match without regard to case, and the blanks around "  spaced
  // " are not part of the value.
  EXPECT_EQ(ok.head->header("X-EXTRA"), "spaced");
  EXPECT_EQ(ok.head->header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(ok.body, body);
  EXPECT_EQ(ok.heads, 1);
  ASSERT_GE(server.requests().size(), 1u);
  // This reference is used up before the next get(), whose request may make the vector reallocate.
  const std::string& sent = server.requests()[0];
  EXPECT_EQ(sent.rfind("GET /updates/launcher.json?target=windows HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("Accept: application/json\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("User-Agent: studora/0.1.2\r\n"), std::string::npos) << sent;

  // The standard phrase wins over the server's; an unknown code keeps the server's.
  Got missing = get(server.url("/missing"));
  ASSERT_TRUE(missing.head);
  EXPECT_EQ(missing.head->status, 404);
  EXPECT_EQ(missing.head->reason, "Not Found");
  EXPECT_EQ(missing.body, "nope");
  Got odd = get(server.url("/odd"));
  ASSERT_TRUE(odd.head);
  EXPECT_EQ(odd.head->status, 599);
  EXPECT_EQ(odd.head->reason, "Odd Status");
}

TEST(WindowsTransport, FollowsRedirectsAndReportsTheFinalAnswer) {
  // The redirect leads back to this same server, and as each answer ends its connection, the
  // second request arrives on a new one and gets the second answer. X-Final stands only in that
  // one, so finding it shows whose head was reported.
  LocalServer server({
      "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{port}/final\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Final: yes\r\n\r\nfinal",
  });
  Got got = get(server.url("/first"));
  ASSERT_TRUE(got.head) << got.head.error().message;
  EXPECT_EQ(got.head->status, 200);
  EXPECT_EQ(got.head->header("X-Final"), "yes");
  EXPECT_EQ(got.body, "final");
}

TEST(WindowsTransport, AHeadThatDeclinesTheBodyEndsTheRequest) {
  LocalServer server({"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nbad"});
  // Declining the body is no failure, and neither is a status of 500: the head comes back as a
  // success, and the "bad" that the server sends never reaches the body.
  Got got = get(server.url("/"), false);
  ASSERT_TRUE(got.head);
  EXPECT_EQ(got.head->status, 500);
  EXPECT_EQ(got.head->reason, "Internal Server Error");
  EXPECT_EQ(got.body, "");
}

// The release list's address, asked of `proxy`.
Got get_through(const LocalServer& proxy) {
  Got got;
  HttpRequest request{"http://studora.example/updates/launcher.json", {}, {}};
  request.options.proxy = proxy.url("").substr(7);  // host:port
  got.head = http_get(request, nullptr, [&](std::span<const std::uint8_t> chunk) {
    got.body.append(chunk.begin(), chunk.end());
    return true;
  });
  return got;
}

TEST(WindowsTransport, AProxyThatAsksForCredentialsIsAnsweredOnceWithTheUsersOwn) {
  const std::string ask =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
      "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
  {
    // Asked once: the request goes again through the proxy and gets its answer.
    LocalServer proxy({ask, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nthrough"});
    Got got = get_through(proxy);
    ASSERT_TRUE(got.head) << got.head.error().message;
    EXPECT_EQ(got.head->status, 200);
    EXPECT_EQ(got.body, "through");
    ASSERT_EQ(proxy.requests().size(), 2u);
    // Asked of the proxy (Wine names the port, Windows leaves it out).
    EXPECT_EQ(proxy.requests()[0].rfind("GET http://studora.example", 0), 0u) << proxy.requests()[0];
    EXPECT_NE(proxy.requests()[0].find("/updates/launcher.json HTTP/1.1\r\n"), std::string::npos)
        << proxy.requests()[0];
  }
  {
    // Asked again: the second refusal is the answer, not a loop.
    LocalServer proxy({ask, ask, ask});
    Got got = get_through(proxy);
    ASSERT_TRUE(got.head) << got.head.error().message;
    EXPECT_EQ(got.head->status, 407);
    EXPECT_EQ(proxy.requests().size(), 2u);
  }
  {
    // Only a password would do: the system has none to give, the refusal is the answer.
    LocalServer proxy(
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
         "Content-Length: 0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    Got got = get_through(proxy);
    ASSERT_TRUE(got.head) << got.head.error().message;
    EXPECT_EQ(got.head->status, 407);
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
}

TEST(WindowsTransport, OnlyTls12OrLaterIsAllowedAndRevocationIsChecked) {
  HINTERNET session =
      WinHttpOpen(L"studora-test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  ASSERT_NE(session, nullptr);
  // The option cannot be read back (Wine answers nothing for it): what was set is
  // seen through the setter.
  auto chosen = choose_secure_protocols(session);
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(*chosen & ~secure_protocols_preferred, 0u) << "nothing older than TLS 1.2";

  // A system without TLS 1.3 refuses its flag: TLS 1.2 alone, not the system's defaults.
  std::vector<DWORD> tried;
  const OptionSetter without_tls1_3 = [&](HINTERNET handle, DWORD option, DWORD value) {
    tried.push_back(value);
    if ((value & secure_protocols_tls1_3) != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    return set_winhttp_option(handle, option, value);
  };
  auto older = choose_secure_protocols(session, without_tls1_3);
  ASSERT_TRUE(older) << older.error().message;
  EXPECT_EQ(*older, secure_protocols_fallback);
  EXPECT_EQ(tried, (std::vector<DWORD>{secure_protocols_preferred, secure_protocols_fallback}));

  // Refused altogether: the request fails instead of going out on the defaults.
  const OptionSetter refusing = [](HINTERNET, DWORD, DWORD) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  };
  auto none = choose_secure_protocols(session, refusing);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("TLS 1.2"), std::string::npos) << none.error().message;

  // The revocation check is a request's option, and its refusal a failure too.
  HINTERNET connection = WinHttpConnect(session, L"studora.example", INTERNET_DEFAULT_HTTPS_PORT, 0);
  HINTERNET request = WinHttpOpenRequest(connection, L"GET", L"/", nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(require_revocation_check(request));
  EXPECT_FALSE(require_revocation_check(request, refusing));
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
}

TEST(WindowsTransport, FailuresCarryTheClientsText) {
  // A port nobody listens on: take one from the system and close it again.
  unsigned short port = 0;
  {
    // With no answers serve() returns at once, and the end of the scope closes the listener, which
    // frees the port.
    LocalServer server({});
    port = static_cast<unsigned short>(std::stoi(server.url("").substr(17)));
  }
  Got refused = get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused.head);
  EXPECT_FALSE(refused.head.error().message.empty());

  // One case each for no scheme, a scheme other than HTTP, and a missing host; check_url and the
  // request itself must both reject them.
  for (const char* bad : {"not a url", "ftp://studora.example/x", "https://"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(check_url(bad));
    EXPECT_FALSE(get(bad).head);
  }
  EXPECT_TRUE(check_url("https://studora.example/updates/launcher.json"));

  HttpRequest mapped{"https://studora.example/", {}, {}};
  mapped.options.resolve = {"studora.example:443:127.0.0.1"};
  // Null callbacks will do only because the mapping is refused before there is a head or a chunk
  // to deliver.
  const auto unsupported = http_get(mapped, nullptr, nullptr);
  ASSERT_FALSE(unsupported);
  EXPECT_NE(unsupported.error().message.find("does not support host mapping"), std::string::npos);
}

}  // namespace
}  // namespace studora::update
