// The game protocol without any networking: lookups, logins, games and the relay of states.
// The hub runs on one thread (the game thread); every call into it comes from that thread, and
// so do its calls into peers, which hand the frames to their own I/O threads. The one exception
// is a player's latest state: an I/O thread stores it with `take_state`, under the peer's
// state lock, and the hub reads it once per tick. With a bus attached,
// the games are shared with the hubs of other server processes ("nodes"): each node relays its
// own players to the bus and keeps a copy of the other nodes' players of every game.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "allowance.h"
#include "catalog.h"

namespace studora::server {

// One outgoing text frame: `text` with the bytes [cut_begin, cut_end) left out. Player lists
// are built once per game and tick; each receiver's copy cuts its own entry out of the shared
// text, so a tick costs one serialisation per game, not one per player.
struct Outgoing {
  // Players lists and rosters are complete snapshots: a newer one makes a queued one of the same
  // kind obsolete, and a queue that overflows sheds them first.
  enum class Kind { message, players, roster };

  std::shared_ptr<const std::string> text;
  std::size_t cut_begin = 0;
  std::size_t cut_end = 0;
  Kind kind = Kind::message;

  std::size_t size() const { return text->size() - (cut_end - cut_begin); }
};

Outgoing make_outgoing(std::string text);

// A player's latest state as its connection's I/O thread last read it. `seq` numbers the text
// messages of the connection from 1, so the hub can tell a state sent after a join from one
// sent before it, whichever thread read which.
struct StateSlot {
  std::mutex lock;
  std::uint64_t seq = 0;  // 0: none yet
  std::array<double, 6> state{};
};

// A connection as the hub sees it. The transport implements `send` (queue a frame) and
// `finish` (send what is queued, then close); the hub calls both on its own thread.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void send(Outgoing message) = 0;
  virtual void finish() = 0;

  StateSlot latest;  // written by `take_state` and the hub, read by the hub at each tick

  // Protocol state, owned by the hub.
  std::uint64_t id = 0;  // 0 until a login is accepted
  std::string name;
  std::string name_json;  // `name` as a JSON string, escaped once at the login
  std::string game;       // empty until joined
  // States count from the message after the join on (the number of the join message).
  std::uint64_t joined_seq = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t seq = 0;  // the number of the message being handled
  bool lookup_done = false;
  int refused_logins = 0;
  bool has_state = false;
  std::array<double, 6> state{};
  Allowance chat;   // chat lines that may still be sent
  Allowance joins;  // joins that may still be made
};

// The message bus between nodes. The hub publishes through it; the transport hands what
// arrives back to `Hub::from_bus` on the game thread.
class Bus {
 public:
  virtual ~Bus() = default;
  virtual void publish(const std::string& subject, const std::string& data) = 0;
};

// Subjects on the bus: one per game, and one where every node says which players it holds,
// each ending in the name of the node that publishes (its NATS user): "studora.game.<slug>.<name>",
// "studora.nodes.<name>". NATS lets each node's login publish under its own name only, so the
// name tells the sender; a node's number is held by the name that first said it.
inline constexpr std::string_view game_subject_prefix = "studora.game.";
inline constexpr std::string_view nodes_subject = "studora.nodes.";

// The highest node number, so that player ids (the number above 21 bits of count) stay below
// 2^53, exact in JavaScript. A number above it is never heard.
inline constexpr std::uint32_t max_node_number = 0x7FFFFFFF;

// Whether `name` can end a subject: 1 to 64 ASCII letters, digits, "-" or "_".
bool valid_sender(std::string_view name);

// The tick: every node sends its players lists on one grid of the wall clock (the multiples of
// tick_period since the epoch), and publishes its states for the other nodes publish_lead before
// each grid point, so that they are there for the other nodes' lists of the same tick.
inline constexpr std::chrono::milliseconds tick_period{50};
inline constexpr std::chrono::milliseconds publish_lead{6};

// Time from `now` to the next point of the grid shifted by `offset` (later than `now`; a point
// that is exactly now counts as the next one's predecessor).
std::chrono::nanoseconds until_grid(std::chrono::system_clock::time_point now, std::chrono::nanoseconds offset);

struct HubStats {
  std::uint64_t frames_sent = 0;
  std::uint64_t bytes_sent = 0;
};

class Hub {
 public:
  explicit Hub(const Catalog& catalog) : catalog_(catalog) {}

  // Shares the games with other nodes over `bus` (not owned; it outlives the hub's use of it).
  // `node` is this node's number (1 to 2^31 - 1), picked at random: player ids start with it,
  // so that they are unique across nodes. When another live node turns out to hold the same
  // number, the newer of the two picks again and gives its players new ids.
  // `sender` is this node's name on the bus (see game_subject_prefix).
  void attach_bus(Bus* bus, std::uint32_t node, double now_seconds = 0, std::string sender = "node");
  std::uint32_t node() const { return node_; }

  // Handles one text frame, the `seq`th of its connection (from 1). Returns false when the
  // connection should end (the transport then closes it and calls `remove`).
  bool receive(Peer& peer, std::string_view text, double now_seconds, std::uint64_t seq);
  // The same for a caller that hands every text frame of the connection here, in order.
  bool receive(Peer& peer, std::string_view text, double now_seconds) {
    return receive(peer, text, now_seconds, peer.seq + 1);
  }

  // Forgets a connection that has gone: its game hears "leave", the roster and a notice.
  void remove(Peer& peer);

  // Sends every player of every game the other players' latest states, and what changed in the
  // games' rosters since the last tick (called 20 times a second, on the grid).
  void tick();

  // Publishes this node's players' states to the other nodes, one message per game (called
  // publish_lead before each tick).
  void publish_states();

  // Bus side. `from_bus` takes one message of another node; `announce` (called every second)
  // tells the other nodes which players this node holds and forgets nodes that have gone
  // silent; `bus_lost` forgets every other node's players, `bus_back` announces at once.
  // What comes from the bus is read like what a player sends: every message is bounded in size
  // and rate per node and type, a node speaks only for players whose ids carry its number, and
  // what it can make this node send its players is bounded per tick.
  void from_bus(std::string_view subject, std::string_view data, double now_seconds);
  void announce(double now_seconds);
  void bus_lost();
  void bus_back(double now_seconds) { announce(now_seconds); }

  // Forgets every game at shutdown, so that connections torn down afterwards notify nobody.
  // The bus is let go too: the node's leaving is told by its silence.
  void clear() {
    rooms_.clear();
    nodes_.clear();
    bus_ = nullptr;
  }

  std::size_t players_online() const;
  HubStats stats;

 private:
  // A player of another node, as that node last reported it.
  struct Remote {
    std::uint64_t id = 0;
    std::string name;
    std::uint32_t node = 0;
    bool has_state = false;
    std::array<double, 6> state{};
    Allowance chat;         // as a player's own: lines that may still be relayed
    std::string name_json;  // `name` as a JSON string, escaped once on arrival
  };

  struct Room {
    std::vector<Peer*> members;               // this node's players, in order of joining
    std::map<std::uint64_t, Remote> remotes;  // other nodes' players, by id
    bool roster_due = false;                  // the member list changed since the last roster
    bool players_due = false;                 // a player left: even a lone member gets the next list
    int ticks_since_roster = 1 << 20;
    std::vector<std::string> joined, left;  // names for the next notices
    int bus_leaves = 0;                     // "leave" messages sent this tick for other nodes' players
    int bus_chats = 0;                      // chat lines relayed this tick from other nodes
  };

  // Another node, as this one knows it.
  struct Node {
    std::string sender;                                      // the name that said this number first
    double seen = 0;                                         // when it last sent anything accepted
    std::unordered_map<std::uint64_t, std::string> players;  // id -> game
    std::array<Allowance, 6> allowance{};                    // per message type, then bytes
  };

  using Handler = bool (Hub::*)(Peer&, const nlohmann::ordered_json&, double);
  bool on_lookup(Peer& peer, const nlohmann::ordered_json& msg, double now);
  bool on_token(Peer& peer, const nlohmann::ordered_json& msg, double now);
  bool on_join(Peer& peer, const nlohmann::ordered_json& msg, double now);
  bool on_state(Peer& peer, const nlohmann::ordered_json& msg, double now);
  bool on_chat(Peer& peer, const nlohmann::ordered_json& msg, double now);

  void join(Peer& peer, const std::string& slug);
  void leave_game(Peer& peer);
  void member_left(Room& room, std::uint64_t id, const std::string& name, bool from_bus = false);
  std::uint64_t new_id();
  void give_id(Peer& peer);

  Node* take_in_node(std::uint32_t from, std::string_view sender, double now);
  bool within_rates(Node& node, std::size_t index, std::size_t bytes, double now);
  void on_here(std::uint32_t from, Node& node, const nlohmann::ordered_json& msg, double now);
  void on_game_message(std::uint32_t from, Node& node, std::size_t index, std::string_view slug,
                       const nlohmann::ordered_json& msg, double now);
  void on_remote_states(std::uint32_t from, Room& room, const nlohmann::ordered_json& msg);
  void on_remote_chat(std::uint32_t from, Room& room, std::uint64_t id, const nlohmann::ordered_json& msg,
                      double now);
  void on_number_taken(const nlohmann::ordered_json& msg, double now);
  void pick_new_number(double now);
  bool place_remote(std::uint32_t from, Node& node, std::uint64_t id, const std::string& slug,
                    std::string_view name, double now);
  void drop_remote(Node& node, std::uint64_t id);
  void forget_node(std::uint32_t from);
  void flush_changes(Room& room);
  void collect_states(Room& room);
  void send_players(Room& room);
  void publish_states(const std::string& slug, const Room& room);
  Room* find_room(std::string_view slug);
  void broadcast(Room& room, const Outgoing& message, const Peer* except = nullptr);
  void send(Peer& peer, Outgoing message);
  void publish(const std::string& subject, const nlohmann::ordered_json& value);
  std::string game_subject(std::string_view slug) const;

  const Catalog& catalog_;
  std::map<std::string, Room, std::less<>> rooms_;
  std::uint64_t next_id_ = 1;
  std::unordered_set<std::uint64_t> local_ids_;  // ids of this node's players online
  Bus* bus_ = nullptr;
  std::uint32_t node_ = 0;
  std::string sender_;
  double numbered_at_ = 0;  // when this node took its number
  double renumbered_at_ = -1e9;
  std::map<std::uint32_t, Node> nodes_;  // the other live nodes
  Allowance new_nodes_;                  // other nodes taken in, whatever their number
  Allowance own_number_;                 // announcements under this node's own number
  Allowance bus_bytes_;                  // bytes read from every node together
  std::mt19937 random_{std::random_device{}()};
};

// The fast way in for the message a player sends 20 times a second: when `text` is a state
// message exactly as clients write it ({"type":"state","s":[x,y,z,facing,moving,air]}, compact,
// six finite numbers), stores it as the peer's latest state (the `seq`th message of its
// connection) and returns true. Anything else returns false and goes to `Hub::receive`, which
// reads states in every other form the same way. Safe on any thread.
bool take_state(Peer& peer, std::string_view text, std::uint64_t seq);

// Bus messages start with their type and their sender's number, {"t":"…","n":…, so that a
// message can be judged before it is parsed. Returns false for anything else.
struct BusHeader {
  std::string_view type;
  std::uint64_t node = 0;
};
bool read_bus_header(std::string_view data, BusHeader& header);

// A display name as it may be shown: chat's cleaning, 1 to max_name_bytes bytes; nullopt when
// nothing is left or it is too long.
std::optional<std::string> clean_name(std::string_view name);

// Chat text as it is relayed: surrounding white space trimmed, control characters (C0, C1),
// line and paragraph separators and the bidirectional embeddings, overrides and isolates turned
// into blanks, and cut to 120 characters (code points; a character is never split).
std::string clean_chat(std::string_view text);

// The notice for players who joined or left in one tick: "Ann joined the game", "Ann and Ben
// left the game", "Ann, Ben and 3 others joined the game".
std::string names_notice(const std::vector<std::string>& names, std::string_view what);

// Shortest decimal text of a finite number, as JSON and JavaScript write it ("5", "0.25", "-1e+21").
void append_number(std::string& out, double value);

}  // namespace studora::server
