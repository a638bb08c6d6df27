// One launcher per user: a start while a launcher of the same user runs hands its
// command line to that launcher over a per-user local channel and ends.
//
// The channel (instance_posix.cpp: a Unix socket in a folder that only the user can
// enter, its owner and mode checked, the peer's user checked on both ends;
// instance_win32.cpp: a named pipe named after the user's SID and session whose
// security grants that SID alone, remote clients and other sessions refused) carries
// one exchange per start:
//
//   new start -> running launcher   {"args": [<the arguments, program path first>]} "\n"
//   running launcher -> new start   "held\n"  as soon as the message is read
//                                   "done\n"  once the launcher has acted on it, or
//                                   "ending\n" when its last window closed first
//
// After "ending" the new start claims the channel again (the launcher that ended lets
// it go). Anything else but "done" leaves the new start to run by itself: a launcher
// that does not say "held" within a short time is taken for hung.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace studora::instance {

// The longest message a running launcher reads; a longer one is a start without a link.
inline constexpr std::size_t max_message = 64 * 1024;

struct Timing {
  // From a connection to "held": past it the running launcher is taken for hung.
  std::chrono::milliseconds held{2000};
  // From "held" to "done": the running launcher may be opening a window, which can
  // take as long as a browser's answer.
  std::chrono::milliseconds done{25000};
  // How long a start keeps trying while another start claims the channel at the same
  // moment (between its claim and its first connection).
  std::chrono::milliseconds claim{3000};
  // How long the running launcher reads one message.
  std::chrono::milliseconds read{1000};
};

// The message of a start: its arguments as one line of JSON text.
std::string encode_message(const std::vector<std::string>& args);

// The arguments of one message as read (without its line end), or nothing when it is
// not one: too long, not UTF-8 text, not the JSON form above.
std::optional<std::vector<std::string>> decode_message(std::string_view line);

// Acts on one message on behalf of the running launcher: `args` as decoded (nothing
// for a message that is not one), `done` called once the launcher has acted (from any
// thread; not calling it lets the new start run by itself).
using Handler = std::function<void(std::optional<std::vector<std::string>> args, std::function<void()> done)>;

// The running launcher's end of the channel. Messages are read and answered "held"
// on a thread of its own from the moment the channel is claimed; they wait for a
// handler until serve() is called. Destroying it closes the channel: messages not yet
// acted on are let go without "done".
class Listener {
 public:
  virtual ~Listener() = default;
  // Starts passing messages to `handler`, one at a time, in the order they came.
  virtual void serve(Handler handler) = 0;
};

// How a start went.
struct Claim {
  enum class Kind {
    handed_on,  // the running launcher acted on this start's arguments: end with status 0
    first,      // no launcher of this user runs: this one is it, `listener` is its channel
    alone,      // no channel to use (see `why`): run by yourself, as a launcher of your own
  };
  Kind kind = Kind::alone;
  std::unique_ptr<Listener> listener;
  std::string why;
};

// The user's channel: on Linux the socket path in $XDG_RUNTIME_DIR/studora, else in
// the data folder's studora/instance, the folder made (0700) and checked; on Windows
// the pipe name of the user's SID and session. Fails when there is none or the folder is not the user's alone.
Result<std::string> channel_address();

// Hands `args` to the running launcher at `address`, or claims the channel there.
Claim claim(const std::string& address, const std::vector<std::string>& args, const Timing& timing = {});

// channel_address() and then claim(); a channel that cannot be had is `alone`.
Claim claim_for_user(const std::vector<std::string>& args, const Timing& timing = {});

}  // namespace studora::instance
