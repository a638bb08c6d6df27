// The platform's half of the instance channel (instance_posix.cpp, instance_win32.cpp):
// connections, the listening end and the dialling end. The exchange itself, the
// threads and the claim are portable (instance.cpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace studora::instance {

using Clock = std::chrono::steady_clock;

// The milliseconds left until `deadline`, for one wait of the system's: none once it
// has passed, a minute at the most.
inline int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// One connection of the channel, to a peer that has been checked to be this user.
class Connection {
 public:
  virtual ~Connection() = default;

  struct Line {
    std::string text;       // without the line end
    bool complete = false;  // a line end was read
    bool too_long = false;  // `limit` bytes came without one
    bool closed = false;    // the peer ended the connection before a line end
  };
  // Reads up to a line end, at most `limit` bytes, until `deadline` or the peer's end.
  virtual Line read_line(std::size_t limit, Clock::time_point deadline) = 0;

 protected:
  // The line that `pending` (bytes read so far) already holds, taken out of it: a whole
  // line of at most `limit` bytes, or the first `limit` bytes when no line end came in
  // them. Nothing while more must be read.
  static std::optional<Line> take_line(std::string& pending, std::size_t limit);

 public:
  // Writes all of `text`, waiting until `deadline` at most. False when it could not.
  virtual bool write(std::string_view text, Clock::time_point deadline) = 0;
};

// The running launcher's end: holds the channel until destroyed.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The next connection of a peer of this user (others are dropped unseen); null once
  // stop() has been called or the channel failed.
  virtual std::unique_ptr<Connection> accept() = 0;
  // Makes accept() return null. Safe from any thread, once.
  virtual void stop() = 0;
};

struct Listening {
  std::unique_ptr<Endpoint> endpoint;  // null: see `taken`, `why`
  bool taken = false;                  // another start holds the channel
  std::string why;
};

// Claims the channel at `address`.
Listening listen_at(const std::string& address);

struct Dialled {
  enum class Kind {
    connected,  // `connection` to the running launcher
    nobody,     // no launcher listens there
    busy,       // one listens but cannot take a connection now: try again
    refused,    // the other end is not this user's (`why`): never send it anything
  };
  Kind kind = Kind::nobody;
  std::unique_ptr<Connection> connection;
  std::string why;
};

// Connects to the running launcher at `address`, waiting until `deadline` at most,
// and lets it bring its window forward where the system asks for that.
Dialled dial(const std::string& address, Clock::time_point deadline);

}  // namespace studora::instance
