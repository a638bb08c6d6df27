/*
 * Numbers each command, writes it to the browser and matches the answer to its callback by that
 * id. send() parks the callback in pending_; the reader thread takes it out in deliver(), or
 * fail_pending() answers it with an error once the pipe ends. Whoever removes an entry under
 * pending_mutex_ owns it, so a callback is answered at most once. The reader's posted tasks check
 * stopped_ again, because stop() may come between posting and running.
 */
#include "shell/chromium/devtools_connection.h"

#include <utility>
#include <vector>

#include "log.h"
#include "shell/chromium/browser_process.h"

namespace studora::shell {

void MessageSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_message) {
  buffer_.append(bytes);
  std::size_t start = 0;
  // Messages may span reads: "ab" and then "c\0d" gives "abc" and leaves "d" buffered. The view
  // points into buffer_, so it is valid only during the call.
  for (std::size_t end = buffer_.find('\0'); end != std::string::npos; end = buffer_.find('\0', start)) {
    on_message(std::string_view(buffer_).substr(start, end - start));
    start = end + 1;
  }
  buffer_.erase(0, start);
}

DevtoolsConnection::DevtoolsConnection(std::shared_ptr<BrowserProcess> browser, Poster post, EventHandler on_event,
                                       std::function<void()> on_closed)
    : browser_(std::move(browser)),
      post_(std::move(post)),
      on_event_(std::move(on_event)),
      on_closed_(std::move(on_closed)) {
  reader_ = std::thread([this] { read_loop(); });
}

DevtoolsConnection::~DevtoolsConnection() { close(); }

void DevtoolsConnection::close() {
  stop();
  // The reader leaves its loop only when a read returns 0, so reading is ended before the join.
  browser_->stop_reading();
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(pending_mutex_);
  closed_ = true;
  pending_.clear();
}

void DevtoolsConnection::stop() { stopped_ = true; }

void DevtoolsConnection::send(std::string_view method, Json params, const std::string& session, Reply reply) {
  const long long id = next_id_++;
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  {
    std::lock_guard lock(pending_mutex_);
    if (closed_) {
      if (reply && !stopped_) post_([reply = std::move(reply)] { reply(fail("the browser is gone")); });
      return;
    }
    // Registered before the write, since the answer can reach the reader thread before write_all()
    // returns.
    if (reply) pending_.emplace(id, std::move(reply));
  }
  // Invalid UTF-8 is replaced instead of throwing. A NUL inside a string is escaped, so the one
  // appended below is the only one.
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\0');
  bool written = false;
  {
    // A lock of its own keeps messages whole without holding up the reader's access to pending_
    // during a slow write.
    std::lock_guard lock(write_mutex_);
    written = browser_->write_all(text);
  }
  if (!written) {
    Reply lost;
    {
      std::lock_guard lock(pending_mutex_);
      // The reader may have taken the reply already; lost then stays empty and nothing is posted
      // twice.
      if (auto it = pending_.find(id); it != pending_.end()) {
        lost = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (lost && !stopped_) post_([lost = std::move(lost)] { lost(fail("the browser is gone")); });
  }
}

void DevtoolsConnection::read_loop() {
  MessageSplitter splitter;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const std::size_t got = browser_->read_some(buffer.data(), buffer.size());
    if (got == 0) break;
    splitter.feed(std::string_view(buffer.data(), got), [this](std::string_view text) {
      // With exceptions off, bad text gives a discarded value; a throw here would end the process.
      Json message = Json::parse(text, nullptr, false);
      if (message.is_discarded() || !message.is_object()) {
        log::warning("unreadable message from the browser");
        return;
      }
      deliver(std::move(message));
    });
  }
  fail_pending("the browser is gone");
  if (!stopped_)
    post_([this] {
      if (!stopped_ && on_closed_) on_closed_();
    });
}

void DevtoolsConnection::deliver(Json message) {
  if (message.contains("id")) {
    if (!message["id"].is_number_integer()) return;
    Reply reply;
    {
      std::lock_guard lock(pending_mutex_);
      auto it = pending_.find(message["id"].get<long long>());
      if (it == pending_.end()) return;
      reply = std::move(it->second);
      pending_.erase(it);
    }
    post_([this, reply = std::move(reply), message = std::move(message)]() mutable {
      if (stopped_) return;
      if (auto error = message.find("error"); error != message.end()) {
        reply(fail(error->value("message", std::string("the browser refused the command"))));
      } else {
        reply(message.contains("result") ? std::move(message["result"]) : Json::object());
      }
    });
    return;
  }
  if (!message.contains("method") || !message["method"].is_string()) return;
  post_([this, message = std::move(message)] {
    if (stopped_) return;
    static const Json empty = Json::object();
    const auto params = message.find("params");
    on_event_(message["method"].get<std::string>(), params != message.end() ? *params : empty,
              message.value("sessionId", std::string()));
  });
}

void DevtoolsConnection::fail_pending(const std::string& why) {
  std::unordered_map<long long, Reply> lost;
  {
    std::lock_guard lock(pending_mutex_);
    // Set under the same lock as the swap, so a later send() is refused instead of waiting
    // forever.
    closed_ = true;
    lost.swap(pending_);
  }
  for (auto& [id, reply] : lost) {
    post_([this, reply = std::move(reply), why] {
      if (!stopped_) reply(fail(why));
    });
  }
}

}  // namespace studora::shell
