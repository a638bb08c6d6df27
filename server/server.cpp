#include "server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <memory>

#include "hub.h"

namespace studora::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto kTick = std::chrono::milliseconds(50);  // 20 player lists a second
constexpr auto kHttpTimeout = std::chrono::seconds(30);

// What every connection shares: it all lives on the one I/O thread.
struct Shared {
  Hub& hub;
  const ServerOptions& options;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  double now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
};

// One WebSocket connection: a read loop that hands text frames to the hub, and a write queue
// so that a slow client delays nobody but itself.
template <class Stream>
class WsSession : public Peer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, Shared& shared) : ws_(std::move(stream)), shared_(shared) {}

  ~WsSession() override { gone(); }

  void accept(http::request<http::string_body> request) {
    beast::get_lowest_layer(ws_).expires_never();
    // A small kernel send buffer: when a client reads slowly, the backlog stays in our queue,
    // where a newer players list replaces an older one, instead of piling up stale lists in the
    // kernel that would reach the client seconds late. Linux doubles the figure: 32 KiB hold
    // four lists of a 200-player game, and still pass 20 of them a second at 200 ms round trip.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::send_buffer_size(16 * 1024), ignored);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(shared_.options.max_frame);
    ws_.auto_fragment(false);  // a players list goes out as one frame, in one write
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "studora-server"); }));
    allowance_ = shared_.options.message_burst;
    allowance_at_ = shared_.now();
    ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->accepted_ = true;
      self->registered_ = true;
      self->read();
    });
  }

  void send(Outgoing message) override {
    if (closed_ || closing_) return;
    // A newer player list makes a queued one obsolete: replace it instead of queueing both.
    const std::size_t in_flight = writing_ ? 1 : 0;
    if (message.players && queue_.size() > in_flight && queue_.back().players) {
      queued_bytes_ -= queue_.back().size();
      queued_bytes_ += message.size();
      queue_.back() = std::move(message);
      return;
    }
    queued_bytes_ += message.size();
    queue_.push_back(std::move(message));
    if (queued_bytes_ > shared_.options.max_queued) {
      drop();
      return;
    }
    if (!writing_ && accepted_) write_next();
  }

  void finish() override {
    finishing_ = true;
    if (!writing_) close(websocket::close_code::normal);
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      gone();
      return;
    }
    const double now = shared_.now();
    allowance_ = std::min(shared_.options.message_burst,
                          allowance_ + (now - allowance_at_) * shared_.options.messages_per_second);
    allowance_at_ = now;
    if (allowance_ < 1) {
      // A flood: end this connection, and nobody else notices. A frame being written keeps its
      // place: the write still reads from it.
      queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
      queued_bytes_ = queue_.empty() ? 0 : queue_.front().size();
      close(websocket::close_code::policy_error);
    } else {
      allowance_ -= 1;
      if (ws_.got_text() && !closing_) {
        const auto data = buffer_.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        if (!shared_.hub.receive(*this, text, now)) finish();
      }
    }
    buffer_.consume(buffer_.size());
    read();
  }

  void write_next() {
    writing_ = true;
    const Outgoing& message = queue_.front();
    const char* data = message.text->data();
    const std::array<asio::const_buffer, 2> buffers{
        asio::const_buffer(data, message.cut_begin),
        asio::const_buffer(data + message.cut_end, message.text->size() - message.cut_end)};
    ws_.text(true);
    ws_.async_write(buffers, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_write(ec);
    });
  }

  void on_write(beast::error_code ec) {
    writing_ = false;
    if (!queue_.empty()) {
      queued_bytes_ -= queue_.front().size();
      queue_.pop_front();
    }
    if (ec) return;  // the read loop sees the failure too and removes the player
    if (!queue_.empty() && !closing_) {
      write_next();
    } else if (finishing_) {
      close(websocket::close_code::normal);
    }
  }

  void close(websocket::close_code code) {
    if (closing_ || closed_) return;
    closing_ = true;
    ws_.async_close(code, [self = this->shared_from_this()](beast::error_code) {});
  }

  // Ends a connection that cannot keep up, without waiting for it any longer.
  void drop() {
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void gone() {
    closed_ = true;
    if (registered_) {
      registered_ = false;
      shared_.hub.remove(*this);
    }
  }

  websocket::stream<Stream> ws_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  double allowance_ = 0;
  double allowance_at_ = 0;
  bool accepted_ = false;
  bool registered_ = false;
  bool writing_ = false;
  bool finishing_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

template <class Body>
void set_headers(http::response<Body>& response, const HttpResponse& routed, bool keep_alive) {
  response.set(http::field::server, "studora-server");
  response.set("X-Content-Type-Options", "nosniff");
  bool has_cache = false;
  for (const auto& [name, value] : routed.headers) {
    response.insert(name, value);
    if (beast::iequals(name, "Cache-Control")) has_cache = true;
  }
  if (!has_cache) response.set(http::field::cache_control, "no-cache");
  response.keep_alive(keep_alive);
}

// One HTTP connection: reads requests, answers them with `route`, and hands the stream to a
// WebSocket session when a request asks for the upgrade.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Shared& shared, bool tls) : stream_(std::move(stream)), shared_(shared), tls_(tls) {}

  void start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->read();
      });
    } else {
      read();
    }
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(16 * 1024);
    beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      shutdown();
      return;
    }
    auto request = parser_->release();
    if (websocket::is_upgrade(request)) {
      std::make_shared<WsSession<Stream>>(std::move(stream_), shared_)->accept(std::move(request));
      return;
    }
    HttpRequest in{std::string(request.method_string()), std::string(request.target()),
                   std::string(request[http::field::origin]), tls_};
    const HttpResponse routed = route(shared_.options.site, in);
    const bool keep_alive = request.keep_alive();
    if (request.method() == http::verb::head) {
      auto response = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(routed.status), request.version());
      set_headers(*response, routed, keep_alive);
      response->content_length(routed.body.size());
      write(response);
    } else {
      auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(routed.status), request.version());
      set_headers(*response, routed, keep_alive);
      response->body() = routed.body;
      response->prepare_payload();
      if (routed.status == 204 || routed.status == 304) response->erase(http::field::content_length);
      write(response);
    }
  }

  template <class Response>
  void write(std::shared_ptr<Response> response) {
    http::async_write(stream_, *response, [self = this->shared_from_this(), response](beast::error_code ec, std::size_t) {
      if (ec || !response->keep_alive()) {
        self->shutdown();
      } else {
        self->read();
      }
    });
  }

  void shutdown() {
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code e;
        beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, e);
      });
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Stream stream_;
  Shared& shared_;
  bool tls_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Accepts connections on one port for as long as the I/O context runs.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, Shared& shared, ssl::context* tls) : io_(io), acceptor_(io), shared_(shared), tls_(tls) {}

  Status bind(const std::string& host, int port) {
    beast::error_code ec;
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return fail("cannot resolve " + host + ": " + ec.message());
    const tcp::endpoint endpoint = *results.begin();
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
    return {};
  }

  int port() const { return acceptor_.local_endpoint().port(); }

  void accept() {
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) self->start(std::move(socket));
      self->accept();
    });
  }

  void stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  void start(tcp::socket socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls_ != nullptr) {
      std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *tls_), shared_, true)->start();
    } else {
      std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), shared_, false)->start();
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  Shared& shared_;
  ssl::context* tls_;
};

void schedule_tick(asio::steady_timer& timer, Hub& hub) {
  timer.expires_at(timer.expiry() + kTick);
  timer.async_wait([&timer, &hub](beast::error_code ec) {
    if (ec) return;
    hub.tick();
    // After a stall, carry on from now rather than sending a burst of lists to catch up.
    if (timer.expiry() + kTick < std::chrono::steady_clock::now()) timer.expires_at(std::chrono::steady_clock::now());
    schedule_tick(timer, hub);
  });
}

}  // namespace

Status run_server(ServerOptions options, const Catalog& catalog, const std::function<void(int, int)>& ready) {
  Hub hub(catalog);
  std::optional<ssl::context> tls_context;
  {
    // Declared before the I/O context: connections torn down with it still reach both.
    Shared shared{hub, options};
    asio::io_context io(1);

    auto http = std::make_shared<Listener>(io, shared, nullptr);
    if (auto s = http->bind(options.host, options.http_port); !s) return s;
    std::shared_ptr<Listener> https;
    if (options.https_port >= 0 && options.tls) {
      tls_context.emplace(ssl::context::tls_server);
      tls_context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                               ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      beast::error_code ec;
      tls_context->use_certificate_chain(asio::buffer(options.tls->chain_pem), ec);
      if (!ec) tls_context->use_private_key(asio::buffer(options.tls->key_pem), ssl::context::pem, ec);
      if (ec) return fail("the certificate cannot be used: " + ec.message());
      https = std::make_shared<Listener>(io, shared, &*tls_context);
      if (auto s = https->bind(options.host, options.https_port); !s) return s;
    }
    if (options.site.public_url.empty()) options.site.public_url = "ws://localhost:" + std::to_string(http->port());

    http->accept();
    if (https) https->accept();

    asio::steady_timer ticker(io);
    ticker.expires_at(std::chrono::steady_clock::now());
    schedule_tick(ticker, hub);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code, int) {
      http->stop();
      if (https) https->stop();
      ticker.cancel();
      hub.clear();
      io.stop();
    });

    ready(http->port(), https ? https->port() : -1);
    io.run();
    hub.clear();
  }
  return {};
}

}  // namespace studora::server
