#include "hub.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <utility>

namespace studora::server {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t chat_limit = 120;  // characters of one chat line
constexpr double chat_burst = 5;         // lines a player may send at once
constexpr double chat_per_second = 1;    // lines a player may send on average
constexpr double join_burst = 3;         // joins a connection may make at once
constexpr double join_per_second = 0.2;  // and on average: a join costs every member a roster
constexpr int login_attempts = 5;        // refused logins before the connection is closed
// A roster costs every member the whole list: up to this many players a game gets at most one
// per tick, a larger one at most one per (members / this) ticks.
constexpr std::size_t roster_players_per_tick = 50;
constexpr double node_silence = 3;  // seconds without an announcement before a node is gone
constexpr int node_id_bits = 21;    // player ids on a bus: node number, then 21 bits of count
constexpr std::uint64_t count_mask = (std::uint64_t{1} << node_id_bits) - 1;

// What other nodes may make this node hold and do.
constexpr std::size_t max_nodes = 32;               // other nodes known at once
constexpr double new_nodes_burst = 16;              // nodes taken in at once, whatever their numbers
constexpr double new_nodes_per_second = 2;          // and on average
constexpr std::size_t max_node_players = 10000;     // players one node may announce
constexpr std::size_t max_remotes_per_game = 2000;  // other nodes' players in one game
constexpr double node_bytes_burst = 4 << 20;        // bytes one node may send at once
constexpr double node_bytes_per_second = 4 << 20;   // and on average
constexpr double bus_bytes_per_second = 16 << 20;   // all nodes together: what the I/O thread reads at most
// Per tick and game, what other nodes may make this node send each of its players beyond the
// list and the roster (each a snapshot that replaces the last one queued).
constexpr int bus_leaves_per_tick = 50;  // more leave at once: the next list and roster show it
constexpr int bus_chats_per_tick = 4;

// Bus message types: the largest message, and how many one node may send.
struct BusType {
  std::string_view name;
  std::size_t max_bytes;
  double burst;
  double per_second;  // for "states": per game of the catalogue
};
constexpr std::size_t states_max_bytes = max_remotes_per_game * 320 + 64;  // entries with names of 40 escaped bytes
constexpr BusType bus_types[] = {
    {"here", 1 << 20, 3, 1.5},
    {"join", 1024, 200, 100},
    {"leave", 256, 200, 100},
    {"chat", 4096, 50, 20},
    {"states", states_max_bytes, 4, 25},
    {"bytes", 0, node_bytes_burst, node_bytes_per_second},
};
enum BusKind { bus_here, bus_join, bus_leave, bus_chat, bus_states, bus_bytes };

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Outgoing message(const json& value) { return make_outgoing(dump(value)); }

json id_json(std::uint64_t id) { return id; }

// Reads a state vector [x, y, z, facing, moving, air] from `s`, starting at `from`; the flags
// become 0 or 1.
std::optional<std::array<double, 6>> read_state(const json& s, std::size_t from = 0) {
  if (!s.is_array() || s.size() < from + 6) return std::nullopt;
  std::array<double, 6> state{};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& v = s[from + i];
    if (!v.is_number()) return std::nullopt;
    state[i] = v.get<double>();
    if (!std::isfinite(state[i])) return std::nullopt;
  }
  state[4] = state[4] != 0 ? 1 : 0;
  state[5] = state[5] != 0 ? 1 : 0;
  return state;
}

// One player entry [id,x,y,z,facing,moving,air,name], with the name already a JSON string.
void append_escaped_entry(std::string& out, std::uint64_t id, const std::array<double, 6>& state,
                          std::string_view name_json) {
  out += '[';
  append_number(out, static_cast<double>(id));
  for (double v : state) {
    out += ',';
    append_number(out, v);
  }
  out += ',';
  out += name_json;
  out += ']';
}

void store_state(StateSlot& slot, const std::array<double, 6>& state, std::uint64_t seq) {
  const std::lock_guard hold(slot.lock);
  if (seq <= slot.seq) return;  // an older message, read later by another thread
  slot.seq = seq;
  slot.state = state;
}

// Reads one JSON number at `p` (the grammar of JSON: no blanks, no "+", no leading zeros, no
// "inf" or "nan") as a finite double; moves `p` past it.
bool read_json_number(const char*& p, const char* end, double& value) {
  const char* start = p;
  if (p < end && *p == '-') ++p;
  if (p >= end) return false;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end && *p >= '0' && *p <= '9') ++p;
  } else {
    return false;
  }
  if (p < end && *p == '.') {
    ++p;
    const char* digits = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    if (p == digits) return false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* digits = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    if (p == digits) return false;
  }
  const auto result = std::from_chars(start, p, value);
  return result.ec == std::errc() && result.ptr == p && std::isfinite(value);
}

// The fields of a bus message, read without trusting them.
std::uint64_t uint_field(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::string text_field(const json& msg, const char* key) {
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whose a bus message is, and of which game, as its subject says: "studora.nodes.<sender>" or
// "studora.game.<slug>.<sender>".
struct BusSubject {
  std::string_view sender;
  std::string_view slug;  // empty on the nodes' subject
  bool on_nodes = false;
};

std::optional<BusSubject> read_bus_subject(std::string_view subject) {
  if (subject.starts_with(nodes_subject)) return BusSubject{subject.substr(nodes_subject.size()), {}, true};
  if (!subject.starts_with(game_subject_prefix)) return std::nullopt;
  const auto rest = subject.substr(game_subject_prefix.size());
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return BusSubject{rest.substr(dot + 1), rest.substr(0, dot), false};
}

}  // namespace

bool take_state(Peer& peer, std::string_view text, std::uint64_t seq) {
  constexpr std::string_view state_prefix = R"({"type":"state","s":[)";
  if (!text.starts_with(state_prefix) || !text.ends_with("]}")) return false;
  const char* p = text.data() + state_prefix.size();
  const char* end = text.data() + text.size() - 2;
  std::array<double, 6> state{};
  for (std::size_t i = 0; i < state.size(); ++i) {
    if (i > 0 && (p >= end || *p++ != ',')) return false;
    if (!read_json_number(p, end, state[i])) return false;
  }
  if (p != end) return false;
  state[4] = state[4] != 0 ? 1 : 0;
  state[5] = state[5] != 0 ? 1 : 0;
  store_state(peer.latest, state, seq);
  return true;
}

Outgoing make_outgoing(std::string text) {
  return Outgoing{std::make_shared<const std::string>(std::move(text)), 0, 0, Outgoing::Kind::message};
}

void append_number(std::string& out, double value) {
  if (value == 0) value = 0;  // no "-0"
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

std::string clean_chat(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size() && characters < chat_limit; ++characters) {
    // The text came through the JSON parser, so it is valid UTF-8: a lead byte tells the length.
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = lead;
    if (length == 2) code = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
    if (length == 3) {
      code = ((lead & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
             (static_cast<unsigned char>(text[i + 2]) & 0x3F);
    }
    // Controls, and the characters that break a line or turn the direction of the text after them
    // (which a line could use to dress itself up as another player's).
    const bool blank = code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
                       (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
    if (blank) {
      out += ' ';
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string names_notice(const std::vector<std::string>& names, std::string_view what) {
  std::string text;
  if (names.size() <= 3) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
      text += names[i];
    }
  } else {
    text = names[0] + ", " + names[1] + " and " + std::to_string(names.size() - 2) + " others";
  }
  return text + " " + std::string(what) + " the game";
}

std::chrono::nanoseconds until_grid(std::chrono::system_clock::time_point now, std::chrono::nanoseconds offset) {
  using std::chrono::nanoseconds;
  const auto period = std::chrono::duration_cast<nanoseconds>(tick_period).count();
  const auto since = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch() - offset).count();
  const auto into = ((since % period) + period) % period;
  return nanoseconds(period - into);
}

bool read_bus_header(std::string_view data, BusHeader& header) {
  constexpr std::string_view type_prefix = R"({"t":")";
  constexpr std::string_view node_prefix = R"(,"n":)";
  if (!data.starts_with(type_prefix)) return false;
  data.remove_prefix(type_prefix.size());
  const auto quote = data.substr(0, 16).find('"');
  if (quote == std::string_view::npos) return false;
  header.type = data.substr(0, quote);
  data.remove_prefix(quote + 1);
  if (!data.starts_with(node_prefix)) return false;
  data.remove_prefix(node_prefix.size());
  const auto digits = data.substr(0, 20);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), header.node);
  return error == std::errc() && end != digits.data() && end < data.data() + data.size() &&
         (*end == ',' || *end == '}');
}

std::optional<std::string> clean_name(std::string_view name) {
  if (name.size() > max_name_bytes) return std::nullopt;
  std::string cleaned = clean_chat(name);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

bool valid_sender(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void Hub::attach_bus(Bus* bus, std::uint32_t node, double now, std::string sender) {
  bus_ = bus;
  node_ = node;
  sender_ = std::move(sender);
  numbered_at_ = now;
  next_id_ = (static_cast<std::uint64_t>(node) << node_id_bits) + 1;
  new_nodes_ = {new_nodes_burst, now};
  bus_bytes_ = {bus_bytes_per_second, now};
}

// Ids on a bus carry the node number above a count, which starts again at 1 when it runs out
// rather than run into the next number's ids; an id still in use is skipped.
std::uint64_t Hub::new_id() {
  if (bus_ == nullptr) return next_id_++;
  const std::uint64_t base = static_cast<std::uint64_t>(node_) << node_id_bits;
  for (;;) {
    if (next_id_ <= base || next_id_ > base + count_mask) next_id_ = base + 1;
    const std::uint64_t id = next_id_++;
    if (!local_ids_.contains(id)) return id;
  }
}

bool Hub::receive(Peer& peer, std::string_view text, double now, std::uint64_t seq) {
  const bool first = seq == 1;
  peer.seq = seq;
  if (peer.lookup_done) return true;

  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return true;
  auto type_field = msg.find("type");
  if (type_field == msg.end() || !type_field->is_string()) return true;
  const auto& type = type_field->get_ref<const std::string&>();

  static const std::pair<std::string_view, Handler> handlers[] = {
      {"game", &Hub::on_lookup}, {"token", &Hub::on_token}, {"join", &Hub::on_join},
      {"state", &Hub::on_state}, {"chat", &Hub::on_chat},
  };
  for (const auto& [name, handler] : handlers) {
    if (type != name) continue;
    // A lookup is the first message of its connection, or nothing.
    if (handler == &Hub::on_lookup && !first) return true;
    // Everything after the login needs one; a client that has reconnected may send states
    // before its new login is answered, and those are dropped.
    if (handler != &Hub::on_lookup && handler != &Hub::on_token && peer.id == 0) return true;
    return (this->*handler)(peer, msg, now);
  }
  return true;  // unknown types are ignored
}

bool Hub::on_lookup(Peer& peer, const json& msg, double) {
  peer.lookup_done = true;
  auto slug = msg.find("slug");
  const Game* game =
      slug != msg.end() && slug->is_string() ? find_game(catalog_, slug->get_ref<const std::string&>()) : nullptr;
  if (game == nullptr) {
    send(peer, message({{"ok", false}, {"error", "There is no such game."}}));
  } else {
    std::string answer = R"({"ok":true,"game":{"title":)";
    answer += dump(game->title);
    answer += R"(,"map":)";
    answer += game->map_json;
    answer += "}}";
    send(peer, make_outgoing(std::move(answer)));
  }
  peer.finish();
  return true;
}

bool Hub::on_token(Peer& peer, const json& msg, double now) {
  if (peer.id != 0) return true;  // already logged in on this connection
  auto token = msg.find("token");
  const Login* login = token != msg.end() && token->is_string()
                           ? find_login(catalog_, token->get_ref<const std::string&>())
                           : nullptr;
  if (login == nullptr) {
    send(peer,
         message(
             {{"type", "auth"}, {"ok", false}, {"error", "Unknown login. Please log in on the website again."}}));
    return ++peer.refused_logins < login_attempts;
  }
  peer.name = login->name;
  peer.name_json = dump(peer.name);
  peer.chat = Allowance::full(chat_burst, now);
  peer.joins = Allowance::full(join_burst, now);
  give_id(peer);
  return true;
}

// Gives a player the next free id of this node's number in place of the one it had (none at
// its login) and tells it so in an "auth", after which the page goes on as before.
void Hub::give_id(Peer& peer) {
  local_ids_.erase(peer.id);
  peer.id = new_id();
  local_ids_.insert(peer.id);
  send(peer, message({{"type", "auth"}, {"ok", true}, {"id", id_json(peer.id)}, {"name", peer.name}}));
}

bool Hub::on_join(Peer& peer, const json& msg, double now) {
  auto game = msg.find("game");
  if (game == msg.end() || !game->is_string()) return true;
  const auto& slug = game->get_ref<const std::string&>();
  if (slug == peer.game) return true;
  // Joins beyond the rate are dropped: the joiner pays for them, not the game.
  if (!peer.joins.take(now, join_burst, join_per_second)) return true;
  if (find_game(catalog_, slug) == nullptr) {
    send(peer, message({{"type", "chat"}, {"system", true}, {"text", "There is no such game on this server."}}));
    return true;
  }
  join(peer, slug);
  return true;
}

bool Hub::on_state(Peer& peer, const json& msg, double) {
  if (peer.game.empty()) return true;
  auto s = msg.find("s");
  if (s == msg.end() || !s->is_array() || s->size() != 6) return true;
  auto state = read_state(*s);
  if (!state) return true;
  store_state(peer.latest, *state, peer.seq);
  return true;
}

bool Hub::on_chat(Peer& peer, const json& msg, double now) {
  if (peer.game.empty()) return true;
  auto text_field = msg.find("text");
  if (text_field == msg.end() || !text_field->is_string()) return true;
  if (!peer.chat.refill(now, chat_burst, chat_per_second)) return true;  // too many lines: this one is dropped
  std::string line = clean_chat(text_field->get_ref<const std::string&>());
  if (line.empty()) return true;
  peer.chat.left -= 1;
  auto room = rooms_.find(peer.game);
  broadcast(room->second,
            message({{"type", "chat"}, {"id", id_json(peer.id)}, {"name", peer.name}, {"text", line}}));
  publish(game_subject(peer.game),
          {{"t", "chat"}, {"n", node_}, {"id", peer.id}, {"name", peer.name}, {"text", line}});
  return true;
}

void Hub::join(Peer& peer, const std::string& slug) {
  leave_game(peer);
  if (bus_ != nullptr && peer.id >> node_id_bits != node_) {
    // Logged in before this node took a new number: the id must carry the new one.
    give_id(peer);
  }
  peer.game = slug;
  peer.has_state = false;
  peer.joined_seq = peer.seq;
  Room& room = rooms_[slug];
  room.members.push_back(&peer);
  room.roster_due = true;
  room.joined.push_back(peer.name);
  publish(game_subject(slug), {{"t", "join"}, {"n", node_}, {"id", peer.id}, {"name", peer.name}});
}

void Hub::leave_game(Peer& peer) {
  if (peer.game.empty()) return;
  auto it = rooms_.find(peer.game);
  const std::string slug = std::move(peer.game);
  peer.game.clear();
  peer.has_state = false;
  peer.joined_seq = std::numeric_limits<std::uint64_t>::max();
  publish(game_subject(slug), {{"t", "leave"}, {"n", node_}, {"id", peer.id}});
  if (it == rooms_.end()) return;
  Room& room = it->second;
  std::erase(room.members, &peer);
  if (room.members.empty() && room.remotes.empty()) {
    rooms_.erase(it);
    return;
  }
  member_left(room, peer.id, peer.name);
}

// The rest of the game hears at once that a player has gone; the roster and the notice follow
// with the next tick, one for everything that changed in it.
void Hub::member_left(Room& room, std::uint64_t id, const std::string& name, bool from_bus) {
  if (!from_bus || room.bus_leaves++ < bus_leaves_per_tick)
    broadcast(room, message({{"type", "leave"}, {"id", id_json(id)}}));
  room.roster_due = true;
  room.players_due = true;
  room.left.push_back(name);
}

void Hub::remove(Peer& peer) {
  leave_game(peer);
  if (peer.id != 0) local_ids_.erase(peer.id);
}

void Hub::broadcast(Room& room, const Outgoing& out, const Peer* except) {
  // A send may end a slow connection, but the transport removes peers only later, from its own
  // handlers, so the member list does not change under this loop.
  for (Peer* member : room.members) {
    if (member != except) send(*member, out);
  }
}

void Hub::send(Peer& peer, Outgoing out) {
  stats.frames_sent += 1;
  stats.bytes_sent += out.size();
  peer.send(std::move(out));
}

std::string Hub::game_subject(std::string_view slug) const {
  return std::string(game_subject_prefix) + std::string(slug) + "." + sender_;
}

void Hub::publish(const std::string& subject, const json& value) {
  if (bus_ != nullptr) bus_->publish(subject, dump(value));
}

void Hub::flush_changes(Room& room) {
  room.ticks_since_roster = std::min(room.ticks_since_roster + 1, 1 << 20);
  const std::size_t everyone = room.members.size() + room.remotes.size();
  const int roster_every = static_cast<int>(std::max<std::size_t>(1, everyone / roster_players_per_tick));
  // The notices of who joined and left go out with the roster that shows it, after it.
  if (!room.roster_due || room.ticks_since_roster < roster_every) return;
  room.roster_due = false;
  room.ticks_since_roster = 0;
  json list = json::array();
  for (const Peer* member : room.members) list.push_back({{"id", id_json(member->id)}, {"name", member->name}});
  for (const auto& [id, remote] : room.remotes) list.push_back({{"id", id_json(id)}, {"name", remote.name}});
  Outgoing roster = message({{"type", "roster"}, {"list", std::move(list)}});
  roster.kind = Outgoing::Kind::roster;
  broadcast(room, roster);
  for (auto [names, what] : {std::pair{&room.joined, "joined"}, std::pair{&room.left, "left"}}) {
    if (names->empty()) continue;
    broadcast(room, message({{"type", "chat"}, {"system", true}, {"text", names_notice(*names, what)}}));
    names->clear();
  }
}

// Takes each member's latest state, as its I/O thread stored it, when it was sent after the join.
void Hub::collect_states(Room& room) {
  for (Peer* member : room.members) {
    const std::lock_guard hold(member->latest.lock);
    if (member->latest.seq == 0 || member->latest.seq <= member->joined_seq) continue;
    member->state = member->latest.state;
    member->has_state = true;
  }
}

void Hub::send_players(Room& room) {
  collect_states(room);
  // A lone member gets no lists, but one list after a leave tells it that nobody is left.
  const bool due = std::exchange(room.players_due, false);
  if (room.members.empty() || (room.members.size() + room.remotes.size() < 2 && !due)) return;
  std::vector<std::pair<std::size_t, std::size_t>> spans(room.members.size());  // each member's entry
  auto text = std::make_shared<std::string>(R"({"type":"players","list":[)");
  bool any = false;
  std::size_t first_with_state = room.members.size();
  for (std::size_t i = 0; i < room.members.size(); ++i) {
    const Peer& member = *room.members[i];
    if (!member.has_state) continue;
    const std::size_t begin = text->size();
    if (any) *text += ',';
    append_escaped_entry(*text, member.id, member.state, member.name_json);
    spans[i] = {begin, text->size()};
    if (!any) first_with_state = i;
    any = true;
  }
  for (const auto& [id, remote] : room.remotes) {
    if (!remote.has_state) continue;
    if (any) *text += ',';
    append_escaped_entry(*text, remote.id, remote.state, remote.name_json);
    any = true;
  }
  *text += "]}";
  // Entry spans start with their separating comma, except the first one; when the first entry
  // is cut, the comma after it must go with it.
  std::shared_ptr<const std::string> shared = text;
  for (std::size_t i = 0; i < room.members.size(); ++i) {
    Outgoing out{shared, 0, 0, Outgoing::Kind::players};
    if (room.members[i]->has_state) {
      out.cut_begin = spans[i].first;
      out.cut_end = spans[i].second;
      if (i == first_with_state && out.cut_end < shared->size() - 2) out.cut_end += 1;  // its comma
    }
    send(*room.members[i], std::move(out));
  }
}

// One message per game and tick carries this node's players' states to the other nodes.
void Hub::publish_states(const std::string& slug, const Room& room) {
  if (bus_ == nullptr) return;
  std::string text = R"({"t":"states","n":)";
  append_number(text, node_);
  text += R"(,"list":[)";
  bool any = false;
  std::size_t told = 0;
  for (const Peer* member : room.members) {
    if (!member->has_state) continue;
    if (told++ == max_remotes_per_game) break;  // the other nodes would refuse the whole message
    if (any) text += ',';
    append_escaped_entry(text, member->id, member->state, member->name_json);
    any = true;
  }
  if (!any) return;
  text += "]}";
  bus_->publish(game_subject(slug), text);
}

void Hub::tick() {
  // The players lists first: a roster of a big game is a burst of writes, and the lists must
  // not wait behind it.
  for (auto& [slug, room] : rooms_) send_players(room);
  for (auto& [slug, room] : rooms_) flush_changes(room);
  for (auto& [slug, room] : rooms_) room.bus_leaves = room.bus_chats = 0;
}

void Hub::publish_states() {
  if (bus_ == nullptr) return;
  // The states as the I/O threads have read them by now, not as the last tick took them.
  for (auto& [slug, room] : rooms_) {
    collect_states(room);
    publish_states(slug, room);
  }
}

Hub::Room* Hub::find_room(std::string_view slug) {
  auto it = rooms_.find(slug);
  return it == rooms_.end() ? nullptr : &it->second;
}

void Hub::announce(double now) {
  if (bus_ == nullptr) return;
  // "up" tells a node that finds its number taken which of the two is the newer.
  json games = json::object();
  std::size_t told = 0;
  for (const auto& [slug, room] : rooms_) {
    if (room.members.empty()) continue;
    json list = json::array();
    for (const Peer* member : room.members) {
      if (told++ == max_node_players) break;  // the others would refuse the whole announcement
      list.push_back(json::array({member->id, member->name}));
    }
    games[slug] = std::move(list);
  }
  publish(std::string(nodes_subject) + sender_,
          {{"t", "here"}, {"n", node_}, {"up", now - numbered_at_}, {"games", std::move(games)}});
  // Nodes that have gone silent (dead, or cut off from the bus) take their players with them.
  std::vector<std::uint32_t> gone;
  for (const auto& [number, node] : nodes_) {
    if (now - node.seen > node_silence) gone.push_back(number);
  }
  for (std::uint32_t number : gone) forget_node(number);
}

void Hub::bus_lost() {
  while (!nodes_.empty()) forget_node(nodes_.begin()->first);
}

void Hub::forget_node(std::uint32_t from) {
  auto it = nodes_.find(from);
  if (it == nodes_.end()) return;
  Node& node = it->second;
  while (!node.players.empty()) drop_remote(node, node.players.begin()->first);
  nodes_.erase(it);
}

void Hub::drop_remote(Node& node, std::uint64_t id) {
  auto where = node.players.find(id);
  if (where == node.players.end()) return;
  const std::string slug = std::move(where->second);
  node.players.erase(where);
  auto room = rooms_.find(slug);
  if (room == rooms_.end()) return;
  auto remote = room->second.remotes.find(id);
  if (remote == room->second.remotes.end()) return;
  const std::string name = std::move(remote->second.name);
  room->second.remotes.erase(remote);
  if (room->second.members.empty() && room->second.remotes.empty()) {
    rooms_.erase(room);
    return;
  }
  member_left(room->second, id, name, true);
}

// A player of node `from` in game `slug`, checked as a login would be: an id of that node's
// numbers that is nobody's here, a name as long as a login's may be, a game of this server,
// room in the game and in the node's share.
bool Hub::place_remote(std::uint32_t from, Node& node, std::uint64_t id, const std::string& slug,
                       std::string_view name, double now) {
  if (id >> node_id_bits != from || (id & count_mask) == 0 || local_ids_.contains(id)) return false;
  auto where = node.players.find(id);
  if (where != node.players.end()) {
    if (where->second == slug) return true;  // already here
    drop_remote(node, id);                   // a player is in one game at a time
  }
  auto cleaned = clean_name(name);
  if (!cleaned || find_game(catalog_, slug) == nullptr || node.players.size() >= max_node_players) return false;
  if (const Room* room = find_room(slug); room != nullptr && room->remotes.size() >= max_remotes_per_game)
    return false;
  Room& room = rooms_[slug];
  Remote remote{id, *cleaned, from, false, {}, Allowance::full(chat_burst, now), dump(*cleaned)};
  room.remotes.emplace(id, std::move(remote));
  room.roster_due = true;
  room.joined.push_back(std::move(*cleaned));
  node.players.emplace(id, slug);
  return true;
}

void Hub::from_bus(std::string_view subject, std::string_view data, double now) {
  // Judged before it is parsed: its type, sender, size and the sender's rates.
  BusHeader header;
  if (!read_bus_header(data, header)) return;
  const auto* kind = std::ranges::find(bus_types, header.type, &BusType::name);
  if (kind == std::end(bus_types) || kind->max_bytes == 0 || data.size() > kind->max_bytes) return;
  const auto index = static_cast<std::size_t>(kind - std::begin(bus_types));
  const auto where = read_bus_subject(subject);
  if (!where || where->on_nodes != (index == bus_here) || !valid_sender(where->sender)) return;
  if (header.node == 0 || header.node > max_node_number) return;
  const auto from = static_cast<std::uint32_t>(header.node);

  if (from == node_) {
    // A node never hears itself: another one holds this number too.
    if (index == bus_here && own_number_.take(now, 2, 1)) on_number_taken(json::parse(data, nullptr, false), now);
    return;
  }
  auto known = nodes_.find(from);
  const bool newcomer = known == nodes_.end();
  Node* node = newcomer ? take_in_node(from, where->sender, now) : &known->second;
  if (node == nullptr || node->sender != where->sender) return;  // another node's number: not this sender's to use
  if (!within_rates(*node, index, data.size(), now)) return;

  json msg = json::parse(data, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  node->seen = now;
  // A newcomer hears at once who is here, instead of within the second.
  if (newcomer) announce(now);
  if (index == bus_here) {
    on_here(from, *node, msg, now);
  } else {
    on_game_message(from, *node, index, where->slug, msg, now);
  }
}

// New nodes are taken in as long as there is room and at a bounded rate, so that a sender
// churning numbers cannot crowd out the others, nor keep this node busy.
Hub::Node* Hub::take_in_node(std::uint32_t from, std::string_view sender, double now) {
  if (nodes_.size() >= max_nodes || !new_nodes_.take(now, new_nodes_burst, new_nodes_per_second)) return nullptr;
  Node& node = nodes_.emplace(from, Node{}).first->second;
  node.sender = sender;
  node.seen = now;
  for (std::size_t i = 0; i < std::size(bus_types); ++i)
    node.allowance[i] = Allowance::full(bus_types[i].burst, now);
  return &node;
}

// Takes a message of `bytes` bytes of bus type `index` from the node's allowances and from the
// bytes of all nodes together; false when one of them is spent.
bool Hub::within_rates(Node& node, std::size_t index, std::size_t bytes, double now) {
  const double games = static_cast<double>(std::max<std::size_t>(1, catalog_.games.size()));
  const double scale = index == bus_states ? games : 1;
  const auto size = static_cast<double>(bytes);
  if (!node.allowance[bus_bytes].take(now, node_bytes_burst, node_bytes_per_second, size)) return false;
  if (!bus_bytes_.take(now, bus_bytes_per_second, bus_bytes_per_second, size)) return false;
  const BusType& kind = bus_types[index];
  return node.allowance[index].take(now, kind.burst * scale, kind.per_second * scale);
}

// A join, leave, states or chat message of node `from` on the subject of game `slug`.
void Hub::on_game_message(std::uint32_t from, Node& node, std::size_t index, std::string_view slug, const json& msg,
                          double now) {
  if (find_game(catalog_, slug) == nullptr) return;
  const std::uint64_t id = uint_field(msg, "id");
  if (index == bus_join) {
    place_remote(from, node, id, std::string(slug), text_field(msg, "name"), now);
    return;
  }
  if (index == bus_leave) {
    auto where = node.players.find(id);
    if (where != node.players.end() && where->second == slug) drop_remote(node, id);
    return;
  }
  Room* room = find_room(slug);
  if (room == nullptr) return;
  if (index == bus_states) {
    on_remote_states(from, *room, msg);
  } else {
    on_remote_chat(from, *room, id, msg, now);
  }
}

// The latest states of the sender's players in this game; entries of anyone else are passed over.
void Hub::on_remote_states(std::uint32_t from, Room& room, const json& msg) {
  auto list = msg.find("list");
  if (list == msg.end() || !list->is_array() || list->size() > max_remotes_per_game) return;
  for (const auto& entry : *list) {
    if (!entry.is_array() || entry.size() != 8 || !entry[0].is_number_unsigned()) continue;
    auto remote = room.remotes.find(entry[0].get<std::uint64_t>());
    if (remote == room.remotes.end() || remote->second.node != from) continue;
    if (auto state = read_state(entry, 1)) {
      remote->second.state = *state;
      remote->second.has_state = true;
    }
  }
}

// A chat line: of one of the sender's players in this game, at a player's rate, cleaned like
// a player's, under the name the player joined with.
void Hub::on_remote_chat(std::uint32_t from, Room& room, std::uint64_t id, const json& msg, double now) {
  auto remote = room.remotes.find(id);
  if (remote == room.remotes.end() || remote->second.node != from || room.bus_chats >= bus_chats_per_tick) return;
  Remote& author = remote->second;
  const std::string line = clean_chat(text_field(msg, "text"));
  if (line.empty() || !author.chat.take(now, chat_burst, chat_per_second)) return;
  room.bus_chats += 1;
  broadcast(room, message({{"type", "chat"}, {"id", id_json(id)}, {"name", author.name}, {"text", line}}));
}

// A node's players are exactly those it names: the others have gone, the new ones arrive. An
// announcement of more players than a node may have is refused as a whole.
void Hub::on_here(std::uint32_t from, Node& node, const json& msg, double now) {
  auto games = msg.find("games");
  if (games == msg.end() || !games->is_object()) return;
  std::unordered_map<std::uint64_t, std::pair<const std::string*, const std::string*>> named;  // id -> game, name
  std::size_t entries = 0;
  for (auto game = games->begin(); game != games->end(); ++game) {
    if (!game->is_array()) continue;
    entries += game->size();
    if (entries > max_node_players) return;
    if (find_game(catalog_, game.key()) == nullptr) continue;
    for (const auto& entry : *game) {
      if (entry.is_array() && entry.size() == 2 && entry[0].is_number_unsigned() && entry[1].is_string())
        named.emplace(entry[0].get<std::uint64_t>(),
                      std::pair{&game.key(), &entry[1].get_ref<const std::string&>()});
    }
  }
  std::vector<std::uint64_t> gone;
  for (const auto& [id, slug] : node.players) {
    auto it = named.find(id);
    if (it == named.end() || *it->second.first != slug) gone.push_back(id);
  }
  for (std::uint64_t id : gone) drop_remote(node, id);
  for (const auto& [id, where] : named) place_remote(from, node, id, *where.first, *where.second, now);
}

// Another node announces this node's number. The newer of the two picks again (both, when they
// are the same age); at most once per silence, so that a sender repeating it cannot keep this
// node from settling.
void Hub::on_number_taken(const json& msg, double now) {
  if (!msg.is_object()) return;
  auto up = msg.find("up");
  if (up == msg.end() || !up->is_number()) return;
  const double theirs = up->get<double>();
  if (!(theirs >= now - numbered_at_) || now - renumbered_at_ < node_silence) return;
  pick_new_number(now);
}

void Hub::pick_new_number(double now) {
  const std::uint32_t old = node_;
  // The others drop this node's players under the old number at once ("up" 0: the other holder
  // of it never takes this for a reason to pick again itself).
  publish(std::string(nodes_subject) + sender_, {{"t", "here"}, {"n", old}, {"up", 0}, {"games", json::object()}});
  std::uniform_int_distribution<std::uint32_t> pick(1, max_node_number);
  do {
    node_ = pick(random_);
  } while (node_ == old || nodes_.contains(node_));
  numbered_at_ = renumbered_at_ = now;
  next_id_ = (static_cast<std::uint64_t>(node_) << node_id_bits) + 1;
  std::cerr << "studora-server: node number " << old << " is another node's too; now node " << node_ << "\n";
  // Every player in a game gets an id of the new number at once (a new "auth", after which the
  // page goes on as before); the others get theirs when they join. The next players list and
  // roster show the new ids in the place of the old, and the other nodes learn them from the
  // announcement that follows.
  for (auto& [slug, room] : rooms_) {
    for (Peer* member : room.members) give_id(*member);
    room.roster_due = true;
  }
  announce(now);
}

std::size_t Hub::players_online() const {
  std::size_t n = 0;
  for (const auto& [slug, room] : rooms_) n += room.members.size();
  return n;
}

}  // namespace studora::server
