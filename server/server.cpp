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

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "allowance.h"
#include "hub.h"
#include "nats_bus.h"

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

constexpr auto http_timeout = std::chrono::seconds(30);
constexpr auto announce_every = std::chrono::seconds(1);  // a node tells the others its players
constexpr auto io_pace = std::chrono::milliseconds(2);    // an I/O thread's sleep between rounds
constexpr double idle_limit = 300;                        // seconds a game connection may stay silent
constexpr auto idle_check = std::chrono::seconds(30);     // how often that is looked at
constexpr std::size_t send_buffer_lists = 4;              // players lists the kernel may hold
constexpr std::size_t min_send_buffer = 16 * 1024;        // asked of the kernel, which doubles it
constexpr std::size_t max_send_buffer = 4 * 1024 * 1024;
constexpr auto accept_pause = std::chrono::milliseconds(200);  // after the descriptors ran out
constexpr std::size_t reserved_files = 32;                     // descriptors kept for listeners, NATS, logs
constexpr std::size_t bus_backlog = 32 << 20;  // bytes from NATS waiting for the I/O thread; more are dropped

// The TCP socket under a plain WebSocket stream. The stream asks for more right after every
// message, and a read at once would cost a second read that only answers "try again" for every
// state a player sends. So when a read has just emptied the kernel's queue (it returned less
// than it could take) and the stream asks again from within that read's completion, this socket
// waits for the kernel to say that something has come, then reads. Nothing can have come unseen
// in between: the thread has not looked at its sockets since the read. Every other read is tried
// at once, as the socket itself would.
class WaitingSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit WaitingSocket(tcp::socket socket) : socket_(std::move(socket)) {
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);  // the read after the wait must never block the thread
  }

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    const std::size_t room = beast::buffer_bytes(buffers);
    if (completing_ && drained_) {
      drained_ = false;
      wait_then_read(buffers, room, std::forward<Handler>(handler));
      return;
    }
    socket_.async_read_some(buffers, [this, room, handler = std::forward<Handler>(handler)](beast::error_code ec,
                                                                                            std::size_t n) mutable {
      complete(ec, n, room, handler);
    });
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class Buffers, class Handler>
  void wait_then_read(const Buffers& buffers, std::size_t room, Handler&& handler) {
    socket_.async_wait(tcp::socket::wait_read, [this, buffers, room, handler = std::forward<Handler>(handler)](
                                                   beast::error_code ec) mutable {
      if (ec) return complete(ec, 0, room, handler);
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // Woken for nothing; the queue was empty just now, so waiting again misses nothing.
        wait_then_read(buffers, room, std::move(handler));
        return;
      }
      complete(ec, n, room, handler);
    });
  }

  template <class Handler>
  void complete(beast::error_code ec, std::size_t n, std::size_t room, Handler& handler) {
    completing_ = true;
    drained_ = !ec && n < room;
    handler(ec, n);
    completing_ = false;
    drained_ = false;
  }

  tcp::socket socket_;
  bool completing_ = false;  // inside a read's completion
  bool drained_ = false;     // and that read emptied the kernel's queue
};

// The closing handshake's end, and closing on a timeout, on a WaitingSocket are its socket's.
void beast_close_socket(WaitingSocket& socket) {
  beast::error_code ignored;
  socket.socket().close(ignored);
}

template <class Handler>
void async_teardown(beast::role_type role, WaitingSocket& socket, Handler&& handler) {
  websocket::async_teardown(role, socket.socket(), std::forward<Handler>(handler));
}

class Connection;

// What the game thread hands a connection on its I/O thread.
struct Delivery {
  enum class Do { send, finish, expel };
  std::shared_ptr<Connection> to;
  Outgoing message;
  Do what = Do::send;
};

// One I/O thread and the connections it serves. The game thread collects what it has for them
// in `outbox` and hands it over in one go, so a tick costs each I/O thread one wake-up, not one
// per frame.
//
// An I/O thread does not sleep in the kernel's wait for its sockets: every player's state (20 a
// second) would wake it on its own. It sleeps `io_pace` at a time, or until the game thread has
// something for it, and then handles everything that has come in meanwhile at once. Without
// connections it sleeps until it is given one.
struct Worker {
  asio::io_context io{1};
  std::vector<Delivery> outbox;  // the game thread's alone
  std::thread thread;
  std::atomic<std::size_t> connections{0};  // open on this thread, or being handed to it

  std::mutex wake_lock;  // guards the two flags
  std::condition_variable wake;
  bool kicked = false;
  bool stopping = false;

  void kick() {
    {
      const std::lock_guard hold(wake_lock);
      kicked = true;
    }
    wake.notify_one();
  }

  void stop() {
    {
      const std::lock_guard hold(wake_lock);
      stopping = true;
    }
    wake.notify_one();
  }
};

// What every connection shares. The game thread runs the hub, the listeners and the timers; the
// connections run on the workers.
struct Shared {
  Shared(Hub& h, const ServerOptions& o) : hub(h), options(o) {}

  Hub& hub;
  const ServerOptions& options;
  asio::io_context* game = nullptr;  // the game thread's
  std::size_t max_connections = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::size_t next_worker = 0;
  bool flush_due = false;

  std::mutex open_lock;  // guards the two counts below, changed on every thread
  std::size_t open = 0;
  std::map<asio::ip::address, std::size_t> open_by_address;

  // Last, so that the connections still left in them go before the counts they give back to.
  std::vector<std::unique_ptr<Worker>> workers;

  double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); }

  // The worker for a new connection, in turn.
  Worker& pick_worker() { return *workers[next_worker++ % workers.size()]; }

  // On the game thread: queues `delivery` for its worker; everything queued while the game thread
  // handles one event goes out right after it.
  void hand_over(Worker& worker, Delivery delivery) {
    worker.outbox.push_back(std::move(delivery));
    if (flush_due) return;
    flush_due = true;
    asio::post(*game, [this] { flush(); });
  }

  void flush();
};

// One connection's place under the limits, held by its session (HTTP, then WebSocket) and given
// back when the session ends, on whichever thread that is.
class Slot {
 public:
  Slot(Shared& shared, asio::ip::address address, Worker& worker)
      : shared_(shared), address_(address), worker_(worker) {
    worker_.connections += 1;
    const std::lock_guard hold(shared_.open_lock);
    shared_.open += 1;
    shared_.open_by_address[address_] += 1;
  }
  ~Slot() {
    worker_.connections -= 1;
    const std::lock_guard hold(shared_.open_lock);
    shared_.open -= 1;
    auto it = shared_.open_by_address.find(address_);
    if (--it->second == 0) shared_.open_by_address.erase(it);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  Shared& shared_;
  asio::ip::address address_;
  Worker& worker_;
};

// A game connection as the game thread sees it: the hub's peer, whose frames go to its I/O thread.
class Connection : public Peer, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Shared& shared, Worker& worker) : shared_(shared), worker_(worker) {}

  // On the game thread.
  void send(Outgoing message) override { hand_over(Delivery::Do::send, std::move(message)); }
  void finish() override { hand_over(Delivery::Do::finish, {}); }
  void expel() { hand_over(Delivery::Do::expel, {}); }

  // On the connection's own thread.
  void deliver(Delivery& delivery) {
    switch (delivery.what) {
      case Delivery::Do::send: send_here(std::move(delivery.message)); break;
      case Delivery::Do::finish: finish_here(); break;
      case Delivery::Do::expel: expel_here(); break;
    }
  }

 protected:
  virtual void send_here(Outgoing message) = 0;
  virtual void finish_here() = 0;
  virtual void expel_here() = 0;

  // Runs `work` on the game thread.
  template <class Work>
  void to_game(Work&& work) {
    asio::post(*shared_.game, std::forward<Work>(work));
  }

  Shared& shared_;
  Worker& worker_;

 private:
  void hand_over(Delivery::Do what, Outgoing message) {
    shared_.hand_over(worker_, Delivery{shared_from_this(), std::move(message), what});
  }
};

void Shared::flush() {
  flush_due = false;
  for (auto& worker : workers) {
    if (worker->outbox.empty()) continue;
    asio::post(worker->io, [batch = std::move(worker->outbox)]() mutable {
      for (Delivery& delivery : batch) delivery.to->deliver(delivery);
    });
    worker->outbox = {};
    worker->kick();
  }
}

// One WebSocket connection: a read loop that hands text frames to the hub, and a write queue
// so that a slow client delays nobody but itself.
template <class Stream>
class WsSession : public Connection {
 public:
  WsSession(Stream&& stream, Shared& shared, Worker& worker, std::shared_ptr<Slot> slot)
      : Connection(shared, worker),
        ws_(std::move(stream)),
        slot_(std::move(slot)),
        join_deadline_(ws_.get_executor()),
        idle_watch_(ws_.get_executor()) {}

  // A session ends while the hub still knows it only at shutdown, when the hub has been cleared.
  ~WsSession() override = default;

  void accept(http::request<http::string_body> request) {
    if constexpr (!std::is_same_v<Stream, WaitingSocket>) beast::get_lowest_layer(ws_).expires_never();
    size_send_buffer(0);
    // The opening and closing handshakes are timed by the stream; silence is looked at now and
    // then (`watch_idle`) instead of re-arming a timer for every message.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    ws_.set_option(timeouts);
    ws_.read_message_max(shared_.options.max_frame);
    ws_.auto_fragment(false);  // a players list goes out as one frame, in one write
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "studora-server"); }));
    allowance_ = Allowance::full(shared_.options.message_burst, shared_.now());
    ws_.async_accept(request, [self = self()](beast::error_code ec) {
      if (ec) return;
      self->accepted_ = true;
      self->registered_ = true;
      self->last_read_ = self->shared_.now();
      self->await_join();
      self->watch_idle();
      self->read();
    });
  }

  std::shared_ptr<WsSession> self() { return std::static_pointer_cast<WsSession>(shared_from_this()); }

 protected:
  void send_here(Outgoing message) override {
    if (closed_ || closing_) return;
    // A newer players list or roster takes the place of a queued one, which it makes obsolete. A
    // frame being written keeps its place: the write still reads from it.
    const std::size_t first_free = writing_ ? 1 : 0;
    if (message.kind != Outgoing::Kind::message) {
      for (std::size_t i = queue_.size(); i-- > first_free;) {
        if (queue_[i].kind != message.kind) continue;
        queued_bytes_ = queued_bytes_ - queue_[i].size() + message.size();
        queue_[i] = std::move(message);
        return;
      }
    }
    if (message.kind == Outgoing::Kind::players) size_send_buffer(message.size());
    queued_bytes_ += message.size();
    queue_.push_back(std::move(message));
    if (queued_bytes_ > shared_.options.max_queued) {
      // Before giving up on a slow reader, shed the players lists: the next tick brings a new one.
      for (std::size_t i = queue_.size(); i-- > first_free;) {
        if (queue_[i].kind != Outgoing::Kind::players) continue;
        queued_bytes_ -= queue_[i].size();
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (queued_bytes_ > shared_.options.max_queued) {
      drop();
      return;
    }
    if (!writing_ && accepted_) write_next();
  }

  void finish_here() override {
    finishing_ = true;
    if (!writing_) close(websocket::close_code::normal);
  }

  // Closes as a breach of the rules, with nothing more of what is queued. A frame being written
  // keeps its place: the write still reads from it.
  void expel_here() override {
    if (closed_) return;
    queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
    queued_bytes_ = queue_.empty() ? 0 : queue_.front().size();
    close(websocket::close_code::policy_error);
  }

 private:
  // A connection that has not joined a game in time is closed: WebSocket pings, which client
  // libraries answer by themselves, must not keep an idle connection (and its descriptor) forever.
  // Whether it has joined is the hub's to know, so the game thread decides.
  void await_join() {
    join_deadline_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(shared_.options.login_timeout)));
    join_deadline_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto connection = weak.lock();
      if (ec || !connection) return;
      auto self = std::static_pointer_cast<WsSession>(connection);
      if (self->closed_) return;
      self->to_game([self] {
        if (self->game.empty() && !self->lookup_done) self->expel();
      });
    });
  }

  // A game connection silent for idle_limit seconds (no state, no message, no ping) is gone.
  void watch_idle() {
    idle_watch_.expires_after(idle_check);
    idle_watch_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto connection = weak.lock();
      if (ec || !connection) return;
      auto self = std::static_pointer_cast<WsSession>(connection);
      if (self->closed_) return;
      if (self->shared_.now() - self->last_read_ > idle_limit) {
        self->drop();
      } else {
        self->watch_idle();
      }
    });
  }

  // The kernel's send buffer holds a few players lists of this connection's game: small, so that
  // when a client reads slowly the backlog stays in our queue, where a newer list replaces an
  // older one, instead of piling up stale lists in the kernel that would reach the client seconds
  // late; large enough that a big game's list fits whole, so a client that reads in time never
  // misses a list because one did not fit. Linux doubles the figure asked.
  void size_send_buffer(std::size_t list_bytes) {
    const std::size_t wanted = std::clamp(list_bytes * send_buffer_lists / 2, min_send_buffer, max_send_buffer);
    if (wanted <= send_buffer_) return;
    send_buffer_ = wanted;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::send_buffer_size(static_cast<int>(wanted)),
                                                     ignored);
  }

  void read() {
    ws_.async_read(buffer_, [self = self()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      gone();
      return;
    }
    const double now = shared_.now();
    last_read_ = now;
    if (!allowance_.take(now, shared_.options.message_burst, shared_.options.messages_per_second)) {
      // A flood: end this connection, and nobody else notices.
      expel_here();
    } else {
      if (ws_.got_text() && !closing_) {
        const auto data = buffer_.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        const std::uint64_t number = ++messages_;
        // States, nearly every message, are stored here; the rest is the game thread's.
        if (!take_state(*this, text, number)) {
          to_game([self = self(), text = std::string(text), now, number] {
            if (!self->shared_.hub.receive(*self, text, now, number)) self->finish();
          });
        }
      }
    }
    buffer_.consume(buffer_.size());
    read();
  }

  void write_next() {
    writing_ = true;
    const Outgoing& message = queue_.front();
    const char* data = message.text->data();
    const std::array<asio::const_buffer, 2> buffers{asio::const_buffer(data, message.cut_begin),
                                                    asio::const_buffer(data + message.cut_end,
                                                                       message.text->size() - message.cut_end)};
    ws_.text(true);
    ws_.async_write(buffers, [self = self()](beast::error_code ec, std::size_t) { self->on_write(ec); });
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
    ws_.async_close(code, [self = self()](beast::error_code) {});
  }

  // Ends a connection that cannot keep up, without waiting for it any longer.
  void drop() {
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void gone() {
    closed_ = true;
    join_deadline_.cancel();
    idle_watch_.cancel();
    if (registered_) {
      registered_ = false;
      to_game([self = self()] { self->shared_.hub.remove(*self); });
    }
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<Slot> slot_;
  asio::steady_timer join_deadline_;
  asio::steady_timer idle_watch_;
  double last_read_ = 0;
  std::size_t send_buffer_ = 0;  // asked of the kernel so far
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t messages_ = 0;  // text messages read so far
  Allowance allowance_;         // messages that may still be read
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
  HttpSession(Stream&& stream, Shared& shared, Worker& worker, bool tls, std::shared_ptr<Slot> slot)
      : stream_(std::move(stream)), shared_(shared), worker_(worker), tls_(tls), slot_(std::move(slot)) {}

  void start() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(http_timeout);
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
    beast::get_lowest_layer(stream_).expires_after(http_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  using Request = http::request<http::string_body>;

  void on_read(beast::error_code ec) {
    if (ec) {
      shutdown();
      return;
    }
    auto request = parser_->release();
    if (websocket::is_upgrade(request)) {
      upgrade(std::move(request));
      return;
    }
    HttpRequest in{std::string(request.method_string()), std::string(request.target()),
                   std::string(request[http::field::origin]), tls_};
    const HttpResponse routed = route(shared_.options.site, in);
    const bool keep_alive = request.keep_alive();
    if (!routed.file.empty()) {
      write_file(request, routed, keep_alive);
    } else if (request.method() == http::verb::head) {
      write_head(request, routed, keep_alive, routed.body.size());
    } else {
      write_text(request, routed, keep_alive);
    }
  }

  // The stream goes on as a game connection; a plain one reads through a WaitingSocket.
  void upgrade(Request request) {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      std::make_shared<WsSession<WaitingSocket>>(WaitingSocket(stream_.release_socket()), shared_, worker_,
                                                 std::move(slot_))
          ->accept(std::move(request));
    } else {
      std::make_shared<WsSession<Stream>>(std::move(stream_), shared_, worker_, std::move(slot_))
          ->accept(std::move(request));
    }
  }

  // Files go out from disk in small pieces, as fast as the client reads them: a client that
  // never reads costs a descriptor and a buffer, not the file. The length is the file's.
  void write_file(const Request& request, const HttpResponse& routed, bool keep_alive) {
    beast::error_code open_error;
    http::file_body::value_type file;
    file.open(routed.file.c_str(), beast::file_mode::scan, open_error);
    if (open_error) {
      const HttpResponse missing{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not found\n", {}};
      write_text(request, missing, keep_alive);
      return;
    }
    if (request.method() == http::verb::head) {
      write_head(request, routed, keep_alive, file.size());
      return;
    }
    auto response = std::make_shared<http::response<http::file_body>>(
        std::piecewise_construct, std::make_tuple(std::move(file)),
        std::make_tuple(static_cast<http::status>(routed.status), request.version()));
    set_headers(*response, routed, keep_alive);
    response->prepare_payload();
    write(response);
  }

  // The headers of `routed`, with the length its body has.
  void write_head(const Request& request, const HttpResponse& routed, bool keep_alive, std::uint64_t length) {
    auto response = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(routed.status),
                                                                       request.version());
    set_headers(*response, routed, keep_alive);
    response->content_length(length);
    write(response);
  }

  // `routed` with its body, which a HEAD request does not get; 204 and 304 go without a length.
  void write_text(const Request& request, const HttpResponse& routed, bool keep_alive) {
    auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(routed.status),
                                                                        request.version());
    set_headers(*response, routed, keep_alive);
    if (request.method() != http::verb::head) response->body() = routed.body;
    response->prepare_payload();
    if (routed.status == 204 || routed.status == 304) response->erase(http::field::content_length);
    write(response);
  }

  template <class Response>
  void write(std::shared_ptr<Response> response) {
    http::async_write(stream_, *response,
                      [self = this->shared_from_this(), response](beast::error_code ec, std::size_t) {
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
  Worker& worker_;
  bool tls_;
  std::shared_ptr<Slot> slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Accepts connections on one port for as long as the I/O context runs.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, Shared& shared, ssl::context* tls)
      : io_(io), acceptor_(io), pause_(io), shared_(shared), tls_(tls) {}

  Status bind(const std::string& host, int port) {
    beast::error_code ec;
    tcp::resolver resolver(io_);
    auto results =
        resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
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
      const int code = ec.value();
      if (ec && ec.category() == asio::error::get_system_category() &&
          (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM)) {
        // Out of descriptors or memory: the pending connection stays in the backlog, so accepting
        // again at once would fail again at once. Wait for connections to end instead of spinning.
        self->pause_.expires_after(accept_pause);
        self->pause_.async_wait([self](beast::error_code wait) {
          if (!wait) self->accept();
        });
        return;
      }
      self->accept();
    });
  }

  void stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  }

 private:
  void start(tcp::socket socket) {
    beast::error_code ec;
    const auto address = socket.remote_endpoint(ec).address();
    if (ec) return;
    // Over a limit the connection is closed at once: a full server serves who it has.
    {
      const std::lock_guard hold(shared_.open_lock);
      const auto from_address = shared_.open_by_address.find(address);
      if (shared_.open >= shared_.max_connections ||
          (shared_.options.max_per_address > 0 && from_address != shared_.open_by_address.end() &&
           from_address->second >= shared_.options.max_per_address)) {
        socket.close(ec);
        return;
      }
    }
    socket.set_option(tcp::no_delay(true), ec);
    // The connection moves to its worker's I/O thread for good.
    Worker& worker = shared_.pick_worker();
    auto slot = std::make_shared<Slot>(shared_, address, worker);
    tcp::socket moved(worker.io);
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (!ec) moved.assign(protocol, socket.release(ec), ec);
    if (ec) return;
    asio::post(worker.io,
               [moved = std::move(moved), &worker, slot = std::move(slot), &shared = shared_,
                tls = tls_]() mutable { serve(std::move(moved), worker, std::move(slot), shared, tls); });
    worker.kick();
  }

  static void serve(tcp::socket socket, Worker& worker, std::shared_ptr<Slot> slot, Shared& shared,
                    ssl::context* tls) {
    if (tls != nullptr) {
      std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *tls), shared, worker, true,
                                               std::move(slot))
          ->start();
    } else {
      std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), shared, worker, false,
                                                 std::move(slot))
          ->start();
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  Shared& shared_;
  ssl::context* tls_;
};

// Ticks on the grid of the wall clock that every node keeps: this node's states go to the
// other nodes publish_lead before each point, the players lists out at it, so that a state
// reaches another node's players with the same tick as this node's. The next point is taken
// from the clock each time: after a stall the ticks carry on from now, without a burst.
void schedule_tick(asio::steady_timer& timer, Hub& hub, bool publish_next) {
  const std::chrono::nanoseconds offset = publish_next ? -publish_lead : std::chrono::nanoseconds(0);
  timer.expires_after(until_grid(std::chrono::system_clock::now(), offset));
  timer.async_wait([&timer, &hub, publish_next](beast::error_code ec) {
    if (ec) return;
    if (publish_next) {
      hub.publish_states();
    } else {
      hub.tick();
    }
    schedule_tick(timer, hub, !publish_next);
  });
}

void schedule_announce(asio::steady_timer& timer, Hub& hub, const Shared& shared) {
  timer.expires_after(announce_every);
  timer.async_wait([&timer, &hub, &shared](beast::error_code ec) {
    if (ec) return;
    hub.announce(shared.now());
    schedule_announce(timer, hub, shared);
  });
}

// Connections the descriptor limit leaves room for: the soft limit is raised to the hard one,
// a few descriptors are kept back, and each connection may hold a second one for a download.
std::size_t connection_room(std::size_t asked) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return asked > 0 ? asked : 1000;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 1 << 20 : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const std::size_t files = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t room = files > 2 * reserved_files ? (files - reserved_files) / 2 : reserved_files / 2;
  return asked > 0 ? std::min(asked, room) : room;
}

// Runs `io` until it is stopped or out of work. One failed allocation ends the work that needed
// it (its connection closes as its handler unwinds), not the server.
void run_io(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::bad_alloc&) {
      std::cerr << "studora-server: out of memory; one connection was closed\n";
    }
  }
}

// An I/O thread's loop: handle what is ready, sleep a pace or until kicked, again.
void run_worker(Worker& worker) {
  auto work = asio::make_work_guard(worker.io);
  for (;;) {
    try {
      worker.io.poll();
    } catch (const std::bad_alloc&) {
      std::cerr << "studora-server: out of memory; one connection was closed\n";
    }
    std::unique_lock hold(worker.wake_lock);
    const auto woken = [&] { return worker.kicked || worker.stopping; };
    if (worker.connections > 0) {
      worker.wake.wait_for(hold, io_pace, woken);
    } else {
      worker.wake.wait(hold, woken);
    }
    if (worker.stopping) return;
    worker.kicked = false;
  }
}

std::uint32_t random_node_number() {
  std::random_device random;
  std::uniform_int_distribution<std::uint32_t> pick(1, max_node_number);
  return pick(random);
}

// The I/O threads, `asked` of them or one per core; they start with start_workers.
void add_workers(Shared& shared, std::size_t asked) {
  const std::size_t threads = asked > 0 ? asked : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < threads; ++i) shared.workers.push_back(std::make_unique<Worker>());
}

void start_workers(Shared& shared) {
  for (auto& worker : shared.workers) worker->thread = std::thread([&worker = *worker] { run_worker(worker); });
}

void stop_workers(Shared& shared) {
  for (auto& worker : shared.workers) {
    worker->stop();
    worker->thread.join();
  }
}

// The HTTPS port's TLS: version 1.2 and later, with the chain and key of `tls`.
Status use_certificate(ssl::context& context, const TlsMaterial& tls) {
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  beast::error_code ec;
  context.use_certificate_chain(asio::buffer(tls.chain_pem), ec);
  if (!ec) context.use_private_key(asio::buffer(tls.key_pem), ssl::context::pem, ec);
  if (ec) return fail("the certificate cannot be used: " + ec.message());
  return {};
}

// What arrives on NATS's threads, handed to the game thread. What waits for it is bounded: a
// flood is dropped here, not held in memory.
BusEvents bus_events(asio::io_context& io, Shared& shared) {
  Hub& hub = shared.hub;
  BusEvents events;
  auto backlog = std::make_shared<std::atomic<std::size_t>>(0);
  events.message = [&io, &hub, &shared, backlog](std::string subject, std::string data) {
    const std::size_t size = subject.size() + data.size();
    if (backlog->fetch_add(size) + size > bus_backlog) {
      backlog->fetch_sub(size);
      return;
    }
    asio::post(io, [&hub, &shared, backlog, size, subject = std::move(subject), data = std::move(data)] {
      backlog->fetch_sub(size);
      hub.from_bus(subject, data, shared.now());
    });
  };
  events.lost = [&io, &hub] { asio::post(io, [&hub] { hub.bus_lost(); }); };
  events.back = [&io, &hub, &shared] { asio::post(io, [&hub, &shared] { hub.bus_back(shared.now()); }); };
  return events;
}

// Joins the other nodes on NATS under a node number picked at random, and from then on tells
// them this node's players every second (`announcer`).
Result<std::unique_ptr<Bus>> join_bus(asio::io_context& io, Shared& shared, asio::steady_timer& announcer) {
  const ServerOptions& options = shared.options;
  const std::uint32_t node = random_node_number();
  auto connected = connect_nats(options.nats_url, options.nats_login, bus_events(io, shared));
  if (!connected) return std::unexpected(connected.error());
  std::unique_ptr<Bus> bus = std::move(*connected);
  shared.hub.attach_bus(bus.get(), node, shared.now(), options.nats_login.name);
  schedule_announce(announcer, shared.hub, shared);
  std::cerr << "studora-server: node " << node << " on NATS " << printable_url(options.nats_url) << "\n";
  return bus;
}

}  // namespace

Status run_server(ServerOptions options, const Catalog& catalog, const std::function<void(int, int)>& ready) {
  Hub hub(catalog);
  std::optional<ssl::context> tls_context;
  {
    // Declared before the I/O contexts: connections torn down with them still reach both.
    Shared shared(hub, options);
    shared.max_connections = connection_room(options.max_connections);
    add_workers(shared, options.threads);
    asio::io_context io(1);
    shared.game = &io;

    auto http = std::make_shared<Listener>(io, shared, nullptr);
    if (auto s = http->bind(options.host, options.http_port); !s) return s;
    std::shared_ptr<Listener> https;
    if (options.https_port >= 0 && options.tls) {
      tls_context.emplace(ssl::context::tls_server);
      if (auto s = use_certificate(*tls_context, *options.tls); !s) return s;
      https = std::make_shared<Listener>(io, shared, &*tls_context);
      if (auto s = https->bind(options.host, options.https_port); !s) return s;
    }
    if (options.site.public_url.empty()) options.site.public_url = "ws://localhost:" + std::to_string(http->port());

    http->accept();
    if (https) https->accept();

    asio::steady_timer ticker(io);
    schedule_tick(ticker, hub, false);

    // The bus, when there is one. Declared after the I/O context, so it closes first and posts
    // into nothing that is gone.
    std::unique_ptr<Bus> bus;
    asio::steady_timer announcer(io);
    if (!options.nats_url.empty()) {
      auto joined = join_bus(io, shared, announcer);
      if (!joined) return std::unexpected(joined.error());
      bus = std::move(*joined);
    }

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code, int) {
      http->stop();
      if (https) https->stop();
      ticker.cancel();
      announcer.cancel();
      hub.clear();
      io.stop();
    });

    start_workers(shared);
    ready(http->port(), https ? https->port() : -1);
    run_io(io);
    hub.clear();
    stop_workers(shared);
  }
  return {};
}

}  // namespace studora::server
