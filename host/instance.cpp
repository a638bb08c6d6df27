#include "instance.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "instance_channel.h"
#include "json_depth.h"
#include "platform/text.h"

namespace studora::instance {

std::optional<Connection::Line> Connection::take_line(std::string& pending, std::size_t limit) {
  Line line;
  if (const std::size_t end = pending.find('\n'); end != std::string::npos && end <= limit) {
    line.text = pending.substr(0, end);
    line.complete = true;
    pending.erase(0, end + 1);
    return line;
  }
  if (pending.size() > limit) {
    line.text = pending.substr(0, limit);
    line.too_long = true;
    return line;
  }
  return std::nullopt;
}

std::string encode_message(const std::vector<std::string>& args) {
  nlohmann::json message = {{"args", args}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::vector<std::string>> decode_message(std::string_view line) {
  if (line.size() > max_message || platform::valid_utf8(line) != line) return std::nullopt;
  if (json_nested_deeper_than(line, 2)) return std::nullopt;
  const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto args = message.find("args");
  if (args == message.end() || !args->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const nlohmann::json& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    out.push_back(arg.get<std::string>());
  }
  return out;
}

namespace {

// Whether the launcher has acted on one message.
struct Acted {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;  // guarded by mutex
};

// A message read and answered "held", waiting to be acted on.
struct Taken {
  std::unique_ptr<Connection> connection;
  std::optional<std::vector<std::string>> args;
};

// More messages waiting than this are a flood: later ones are let go unanswered, and
// their starts run by themselves.
constexpr std::size_t max_waiting = 64;
// Connections read at the same time; more at once are a flood too.
constexpr std::size_t max_readers = 16;

class ChannelListener final : public Listener {
 public:
  ChannelListener(std::unique_ptr<Endpoint> endpoint, Timing timing)
      : endpoint_(std::move(endpoint)), timing_(timing) {
    reader_ = std::thread([this] { read_loop(); });
  }

  ~ChannelListener() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      stopped_ = true;
    }
    wake_.notify_all();
    endpoint_->stop();
    reader_.join();
    if (actor_.joinable()) actor_.join();
    // Whatever still waits is told that this launcher is ending: those starts claim
    // the channel again and run as the user's launcher.
    for (Taken& taken : waiting_) (void)taken.connection->write("ending\n", Clock::now() + timing_.read);
  }

  void serve(Handler handler) override {
    std::lock_guard lock(mutex_);
    if (actor_.joinable() || stopping_) return;
    handler_ = std::move(handler);
    actor_ = std::thread([this] { act_loop(); });
  }

 private:
  // Each connection is read on a thread of its own, so that a peer that is slow to
  // say its message holds up nobody else.
  void read_loop() {
    while (std::unique_ptr<Connection> connection = endpoint_->accept()) {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      std::erase_if(readers_, [](Reader& reader) {
        if (!*reader.finished) return false;
        reader.thread.join();
        return true;
      });
      if (readers_.size() >= max_readers) continue;  // a flood: that start runs by itself
      auto finished = std::make_shared<std::atomic<bool>>(false);
      readers_.push_back({std::thread([this, finished, c = std::move(connection)]() mutable {
                            read_one(std::move(c));
                            *finished = true;
                          }),
                          finished});
    }
    std::vector<Reader> readers;
    {
      std::lock_guard lock(mutex_);
      readers.swap(readers_);
    }
    for (Reader& reader : readers) reader.thread.join();
  }

  void read_one(std::unique_ptr<Connection> connection) {
    const Connection::Line line = connection->read_line(max_message, Clock::now() + timing_.read);
    // A peer that said nothing at all (a probe, a start that gave up) asked for nothing.
    if (line.text.empty() && !line.complete && !line.too_long) return;
    Taken taken;
    // Too long, cut short or not the form: a start without a link.
    if (line.complete) taken.args = decode_message(line.text);
    if (!connection->write("held\n", Clock::now() + timing_.read)) return;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      (void)connection->write("ending\n", Clock::now() + timing_.read);
      return;
    }
    if (waiting_.size() >= max_waiting) return;
    taken.connection = std::move(connection);
    waiting_.push_back(std::move(taken));
    wake_.notify_all();
  }

  void act_loop() {
    for (;;) {
      Taken taken;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        taken = std::move(waiting_.front());
        waiting_.pop_front();
      }
      // The handler's `done` may come from any thread, or never, and even after this
      // listener has gone: it only touches a state of its own.
      auto acted = std::make_shared<Acted>();
      handler_(std::move(taken.args), [acted] {
        {
          std::lock_guard lock(acted->mutex);
          acted->done = true;
        }
        acted->wake.notify_all();
      });
      const auto deadline = Clock::now() + timing_.done;
      std::unique_lock lock(acted->mutex);
      while (!acted->done && !stopped_ && Clock::now() < deadline) {
        acted->wake.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (stopped_) {
        lock.unlock();
        (void)taken.connection->write("ending\n", Clock::now() + timing_.read);
        return;
      }
      if (!acted->done) continue;  // not acted on in time: that start runs by itself
      lock.unlock();
      (void)taken.connection->write("done\n", Clock::now() + timing_.read);
    }
  }

  std::unique_ptr<Endpoint> endpoint_;
  Timing timing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Taken> waiting_;         // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
  std::atomic<bool> stopped_{false};  // the same, for the acting thread's waits
  Handler handler_;                   // set once, before actor_ starts
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Reader> readers_;  // guarded by mutex_
  std::thread reader_;
  std::thread actor_;
};

// Sends the message on a connection and waits for the running launcher's answers.
// `ending` is set when that launcher said it is ending: the channel is free soon.
Claim hand_on(Connection& connection, const std::vector<std::string>& args, const Timing& timing, bool& ending) {
  Claim claim;
  claim.kind = Claim::Kind::alone;
  ending = false;
  if (!connection.write(encode_message(args), Clock::now() + timing.held)) {
    claim.why = "the running launcher did not take the start";
    return claim;
  }
  const Connection::Line held = connection.read_line(16, Clock::now() + timing.held);
  // A connection closed unanswered is a launcher letting the channel go (its last window
  // closed as the start came, or it ended): free soon, as after "ending". Only silence
  // until the deadline is a launcher that does not answer.
  if (held.closed && held.text.empty()) {
    ending = true;
    claim.why = "the running launcher let the channel go";
    return claim;
  }
  if (!held.complete || held.text != "held") {
    claim.why = "the running launcher did not answer within " + std::to_string(timing.held.count()) + " ms";
    return claim;
  }
  const Connection::Line done = connection.read_line(16, Clock::now() + timing.done);
  if (done.complete && done.text == "ending") {
    ending = true;
    claim.why = "the running launcher was ending";
    return claim;
  }
  if (!done.complete || done.text != "done") {
    claim.why = "the running launcher let the start go";
    return claim;
  }
  claim.kind = Claim::Kind::handed_on;
  return claim;
}

}  // namespace

Claim claim(const std::string& address, const std::vector<std::string>& args, const Timing& timing) {
  auto deadline = Clock::now() + timing.claim;
  std::string last = "the channel stayed busy";
  int endings = 0;
  for (;;) {
    Dialled dialled = dial(address, Clock::now() + timing.held);
    if (dialled.kind == Dialled::Kind::connected) {
      bool ending = false;
      Claim handed = hand_on(*dialled.connection, args, timing, ending);
      // A launcher that was ending lets the channel go: claim it again, a few times.
      if (!ending || ++endings > 3) return handed;
      deadline = Clock::now() + timing.claim;
      last = handed.why;
      continue;
    }
    if (dialled.kind == Dialled::Kind::refused) return Claim{Claim::Kind::alone, nullptr, dialled.why};
    if (dialled.kind == Dialled::Kind::nobody) {
      Listening listening = listen_at(address);
      if (listening.endpoint) {
        Claim claim;
        claim.kind = Claim::Kind::first;
        claim.listener = std::make_unique<ChannelListener>(std::move(listening.endpoint), timing);
        return claim;
      }
      if (!listening.taken) return Claim{Claim::Kind::alone, nullptr, listening.why};
      last = "another start holds the channel";
    } else {
      last = dialled.why.empty() ? "the channel stayed busy" : dialled.why;
    }
    // Another start claims the channel at this moment: its end is there soon.
    if (Clock::now() >= deadline) return Claim{Claim::Kind::alone, nullptr, last};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Claim claim_for_user(const std::vector<std::string>& args, const Timing& timing) {
  auto address = channel_address();
  if (!address) return Claim{Claim::Kind::alone, nullptr, address.error().message};
  return claim(*address, args, timing);
}

}  // namespace studora::instance
