#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "base64.h"
#include "shell/chromium/test_channel.h"

namespace studora::shell {

namespace {

class SocketChannel final : public TestChannel {
 public:
  SocketChannel(int fd, WindowControl control) : fd_(fd), control_(std::move(control)) {
    reader_ = std::thread([this] { read_loop(); });
  }
  ~SocketChannel() override {
    // Set before the shutdown, so that the reader does not take its own wake-up for the test
    // leaving. The shutdown unblocks recv(), and the descriptor is closed only after the join,
    // when the reader can no longer use it.
    closing_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }

  void on_window_event(const WindowEvent& event) override {
    // Indexed by Kind, so the order must match the enum's.
    static constexpr const char* names[] = {"ready", "window", "load", "closed", "exit"};
    Json message = {{"event", names[static_cast<int>(event.kind)]}};
    if (event.kind != WindowEvent::Kind::ready && event.kind != WindowEvent::Kind::exit)
      message["label"] = event.label;
    if (event.kind == WindowEvent::Kind::window) message["url"] = event.url;
    write_line(message);
  }

 private:
  void write_line(const Json& message) {
    // Invalid UTF-8 is replaced instead of throwing, and newlines inside strings are escaped, so
    // the added one is the only line end.
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(write_mutex_);
    std::string_view rest = text;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into an error return rather than a SIGPIPE that would
      // end the process.
      ssize_t put = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(put));
    }
  }

  void read_loop() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // The test that drove this launcher is gone: end the run rather than stay open
        // with nobody to close the window.
        if (!closing_) control_.post([end_run = control_.end_run] { end_run(); });
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
      // One chunk may hold several requests or part of one; an unfinished tail stays in the buffer
      // for the next recv().
      for (std::size_t end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        Json request = Json::parse(buffer.substr(0, end), nullptr, false);
        buffer.erase(0, end + 1);
        // Lines that are not a JSON object are dropped without a reply.
        if (request.is_object()) control_.post([this, request] { handle(request); });
      }
    }
  }

  void handle(const Json& request) {
    const Json id = request.value("id", Json());
    const std::string op = request.value("op", std::string());
    auto reply = [this, id](Result<Json> result) {
      if (result) write_line({{"id", id}, {"ok", true}, {"value", *result}});
      else write_line({{"id", id}, {"ok", false}, {"error", result.error().message}});
    };
    const WindowHandle window =
        control_.find_window(request.value("label", std::string())).value_or(WindowHandle{});
    const std::string& session = window.session;
    if (session.empty() && op != "bounds") return reply(fail("no window is open"));
    auto& send = control_.send;
    if (op == "eval") {
      send("Runtime.evaluate",
           {{"expression", request.value("expression", std::string())},
            {"awaitPromise", true},
            {"returnByValue", true}},
           session, [reply](Result<Json> answer) {
             if (!answer) return reply(answer);
             if (answer->contains("exceptionDetails")) {
               const Json& details = (*answer)["exceptionDetails"];
               std::string text = details.value("text", std::string("exception"));
               if (details.contains("exception")) {
                 text = details["exception"].value("description", text);
               }
               return reply(fail(text));
             }
             reply((*answer)["result"].value("value", Json()));
           });
    } else if (op == "reload") {
      send("Page.reload", {{"ignoreCache", true}}, session, reply);
    } else if (op == "navigate") {
      send("Page.navigate", {{"url", request.value("url", std::string())}}, session, reply);
    } else if (op == "bounds") {
      send("Browser.getWindowBounds", {{"windowId", window.window_id}}, "", reply);
    } else if (op == "resize") {
      send("Browser.setWindowBounds",
           {{"windowId", window.window_id},
            {"bounds", {{"width", request.value("width", 800)}, {"height", request.value("height", 600)}}}},
           "", reply);
    } else if (op == "screenshot") {
      const std::string path = request.value("path", std::string());
      send("Page.captureScreenshot", {{"format", "png"}}, session, [reply, path](Result<Json> answer) {
        if (!answer) return reply(answer);
        auto picture = decode_base64(answer->value("data", std::string()));
        if (!picture) return reply(std::unexpected(picture.error()));
        std::ofstream out(path, std::ios::binary);
        out << *picture;
        if (!out) return reply(fail("cannot write " + path));
        reply(Json(path));
      });
    } else {
      reply(fail("unknown op: " + op));
    }
  }

  int fd_;
  WindowControl control_;
  std::mutex write_mutex_;
  std::atomic<bool> closing_{false};
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<TestChannel>> TestChannel::open(const std::string& path, WindowControl control) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with a 108-byte sun_path the longest path is 107 bytes.
  if (path.size() >= sizeof address.sun_path) return fail("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail("cannot connect to " + path + ": " + std::strerror(err));
  }
  // From here the channel owns fd and closes it in its destructor.
  return std::unique_ptr<TestChannel>(new SocketChannel(fd, std::move(control)));
}

}  // namespace studora::shell
