// The game protocol without any networking: lookups, logins, games and the relay of states.
// The hub and its peers live on the one I/O thread; nothing here locks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog.h"

namespace studora::server {

// One outgoing text frame: `text` with the bytes [cut_begin, cut_end) left out. Player lists
// are built once per game and tick; each receiver's copy cuts its own entry out of the shared
// text, so a tick costs one serialisation per game, not one per player.
struct Outgoing {
  std::shared_ptr<const std::string> text;
  std::size_t cut_begin = 0;
  std::size_t cut_end = 0;
  bool players = false;  // a complete snapshot: a newer one makes a queued one obsolete

  std::size_t size() const { return text->size() - (cut_end - cut_begin); }
};

Outgoing make_outgoing(std::string text);

// A connection as the hub sees it. The transport implements `send` (queue a frame) and
// `finish` (send what is queued, then close).
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void send(Outgoing message) = 0;
  virtual void finish() = 0;

  // Protocol state, owned by the hub.
  std::uint64_t id = 0;  // 0 until a login is accepted
  std::string name;
  std::string game;  // empty until joined
  bool first_message_seen = false;
  bool lookup_done = false;
  int refused_logins = 0;
  bool has_state = false;
  std::array<double, 6> state{};
  double chat_allowance = 0;  // chat lines that may still be sent; refills over time
  double chat_checked_at = 0;
};

struct HubStats {
  std::uint64_t frames_sent = 0;
  std::uint64_t bytes_sent = 0;
};

class Hub {
 public:
  explicit Hub(const Catalog& catalog) : catalog_(catalog) {}

  // Handles one text frame. Returns false when the connection should end (the transport then
  // closes it and calls `remove`).
  bool receive(Peer& peer, std::string_view text, double now_seconds);

  // Forgets a connection that has gone: its game hears "leave", the roster and a notice.
  void remove(Peer& peer);

  // Sends every player of every game the other players' latest states (called 20 times a second).
  void tick();

  // Forgets every game at shutdown, so that connections torn down afterwards notify nobody.
  void clear() { rooms_.clear(); }

  std::size_t players_online() const;
  HubStats stats;

 private:
  struct Room {
    std::vector<Peer*> members;  // in order of joining
  };

  void join(Peer& peer, const std::string& slug);
  void leave_game(Peer& peer);
  void broadcast(Room& room, const Outgoing& message, const Peer* except = nullptr);
  void send(Peer& peer, Outgoing message);
  void send_roster(Room& room);
  void notice(Room& room, const std::string& text);

  const Catalog& catalog_;
  std::map<std::string, Room, std::less<>> rooms_;
  std::uint64_t next_id_ = 1;
};

// Chat text as it is relayed: surrounding white space trimmed, control characters turned into
// blanks, and cut to 120 characters (code points; a character is never split).
std::string clean_chat(std::string_view text);

// Shortest decimal text of a finite number, as JSON and JavaScript write it ("5", "0.25", "-1e+21").
void append_number(std::string& out, double value);

}  // namespace studora::server
