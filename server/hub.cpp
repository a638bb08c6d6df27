#include "hub.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace studora::server {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kChatLimit = 120;  // characters of one chat line
constexpr double kChatBurst = 5;         // lines a player may send at once
constexpr double kChatPerSecond = 1;     // lines a player may send on average
constexpr double kJoinBurst = 3;         // joins a connection may make at once
constexpr double kJoinPerSecond = 0.2;   // and on average: a join costs every member a roster
constexpr int kLoginAttempts = 5;        // refused logins before the connection is closed
// A roster costs every member the whole list: up to this many players a game gets at most one
// per tick, a larger one at most one per (members / this) ticks.
constexpr std::size_t kRosterPlayersPerTick = 50;
constexpr double kNodeSilence = 3;  // seconds without an announcement before a node is gone
constexpr int kNodeIdBits = 21;     // player ids on a bus: node number, then 21 bits of count

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Outgoing message(const json& value) { return make_outgoing(dump(value)); }

json id_json(std::uint64_t id) { return id; }

bool refill(double& allowance, double& checked_at, double now, double burst, double per_second) {
  allowance = std::min(burst, allowance + (now - checked_at) * per_second);
  checked_at = now;
  if (allowance < 1) return false;
  allowance -= 1;
  return true;
}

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

void append_entry(std::string& out, std::uint64_t id, const std::array<double, 6>& state, const std::string& name) {
  append_escaped_entry(out, id, state, dump(name));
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

}  // namespace

bool take_state(Peer& peer, std::string_view text, std::uint64_t seq) {
  constexpr std::string_view kHead = R"({"type":"state","s":[)";
  if (!text.starts_with(kHead) || !text.ends_with("]}")) return false;
  const char* p = text.data() + kHead.size();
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
  for (std::size_t i = 0; i < text.size() && characters < kChatLimit; ++characters) {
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

void Hub::attach_bus(Bus* bus, std::uint32_t node) {
  bus_ = bus;
  node_ = node;
  next_id_ = (static_cast<std::uint64_t>(node) << kNodeIdBits) + 1;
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

  static const std::pair<std::string_view, Handler> kHandlers[] = {
      {"game", &Hub::on_lookup}, {"token", &Hub::on_token}, {"join", &Hub::on_join},
      {"state", &Hub::on_state}, {"chat", &Hub::on_chat},
  };
  for (const auto& [name, handler] : kHandlers) {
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
    return ++peer.refused_logins < kLoginAttempts;
  }
  peer.id = next_id_++;
  peer.name = login->name;
  peer.name_json = dump(peer.name);
  peer.chat_allowance = kChatBurst;
  peer.chat_checked_at = now;
  peer.join_allowance = kJoinBurst;
  peer.join_checked_at = now;
  send(peer, message({{"type", "auth"}, {"ok", true}, {"id", id_json(peer.id)}, {"name", peer.name}}));
  return true;
}

bool Hub::on_join(Peer& peer, const json& msg, double now) {
  auto game = msg.find("game");
  if (game == msg.end() || !game->is_string()) return true;
  const auto& slug = game->get_ref<const std::string&>();
  if (slug == peer.game) return true;
  // Joins beyond the rate are dropped: the joiner pays for them, not the game.
  if (!refill(peer.join_allowance, peer.join_checked_at, now, kJoinBurst, kJoinPerSecond)) return true;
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
  peer.chat_allowance = std::min(kChatBurst, peer.chat_allowance + (now - peer.chat_checked_at) * kChatPerSecond);
  peer.chat_checked_at = now;
  if (peer.chat_allowance < 1) return true;  // too many lines: this one is dropped
  std::string line = clean_chat(text_field->get_ref<const std::string&>());
  if (line.empty()) return true;
  peer.chat_allowance -= 1;
  auto room = rooms_.find(peer.game);
  broadcast(room->second,
            message({{"type", "chat"}, {"id", id_json(peer.id)}, {"name", peer.name}, {"text", line}}));
  publish(std::string(kGameSubject) + peer.game,
          {{"t", "chat"}, {"n", node_}, {"id", peer.id}, {"name", peer.name}, {"text", line}});
  return true;
}

void Hub::join(Peer& peer, const std::string& slug) {
  leave_game(peer);
  peer.game = slug;
  peer.has_state = false;
  peer.joined_seq = peer.seq;
  Room& room = rooms_[slug];
  room.members.push_back(&peer);
  room.roster_due = true;
  room.joined.push_back(peer.name);
  publish(std::string(kGameSubject) + slug, {{"t", "join"}, {"n", node_}, {"id", peer.id}, {"name", peer.name}});
}

void Hub::leave_game(Peer& peer) {
  if (peer.game.empty()) return;
  auto it = rooms_.find(peer.game);
  const std::string slug = std::move(peer.game);
  peer.game.clear();
  peer.has_state = false;
  peer.joined_seq = std::numeric_limits<std::uint64_t>::max();
  publish(std::string(kGameSubject) + slug, {{"t", "leave"}, {"n", node_}, {"id", peer.id}});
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
void Hub::member_left(Room& room, std::uint64_t id, const std::string& name) {
  broadcast(room, message({{"type", "leave"}, {"id", id_json(id)}}));
  room.roster_due = true;
  room.left.push_back(name);
}

void Hub::remove(Peer& peer) { leave_game(peer); }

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

void Hub::publish(const std::string& subject, const json& value) {
  if (bus_ != nullptr) bus_->publish(subject, dump(value));
}

void Hub::flush_changes(Room& room) {
  room.ticks_since_roster = std::min(room.ticks_since_roster + 1, 1 << 20);
  const std::size_t everyone = room.members.size() + room.remotes.size();
  const int roster_every = static_cast<int>(std::max<std::size_t>(1, everyone / kRosterPlayersPerTick));
  // The notices of who joined and left go out with the roster that shows it, after it.
  if (!room.roster_due || room.ticks_since_roster < roster_every) return;
  room.roster_due = false;
  room.ticks_since_roster = 0;
  json list = json::array();
  for (const Peer* member : room.members) list.push_back({{"id", id_json(member->id)}, {"name", member->name}});
  for (const Remote& remote : room.remotes) list.push_back({{"id", id_json(remote.id)}, {"name", remote.name}});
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
  if (room.members.empty() || room.members.size() + room.remotes.size() < 2) return;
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
  for (const Remote& remote : room.remotes) {
    if (!remote.has_state) continue;
    if (any) *text += ',';
    append_entry(*text, remote.id, remote.state, remote.name);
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
  for (const Peer* member : room.members) {
    if (!member->has_state) continue;
    if (any) text += ',';
    append_entry(text, member->id, member->state, member->name);
    any = true;
  }
  if (!any) return;
  text += "]}";
  bus_->publish(std::string(kGameSubject) + slug, text);
}

void Hub::tick() {
  // The players lists first: a roster of a big game is a burst of writes, and the lists must
  // not wait behind it.
  for (auto& [slug, room] : rooms_) {
    send_players(room);
    publish_states(slug, room);
  }
  for (auto& [slug, room] : rooms_) flush_changes(room);
}

void Hub::announce(double now) {
  if (bus_ == nullptr) return;
  json games = json::object();
  for (const auto& [slug, room] : rooms_) {
    if (room.members.empty()) continue;
    json list = json::array();
    for (const Peer* member : room.members) list.push_back(json::array({member->id, member->name}));
    games[slug] = std::move(list);
  }
  publish(std::string(kNodesSubject), {{"t", "here"}, {"n", node_}, {"games", std::move(games)}});
  // Nodes that have gone silent (dead, or cut off from the bus) take their players with them.
  std::vector<std::uint32_t> gone;
  for (const auto& [node, seen] : nodes_seen_) {
    if (now - seen > kNodeSilence) gone.push_back(node);
  }
  for (std::uint32_t node : gone) {
    nodes_seen_.erase(node);
    forget_remotes([node](const Remote& r) { return r.node == node; });
  }
}

void Hub::bus_lost() {
  nodes_seen_.clear();
  forget_remotes([](const Remote&) { return true; });
}

void Hub::forget_remotes(const std::function<bool(const Remote&)>& which) {
  for (auto it = rooms_.begin(); it != rooms_.end();) {
    Room& room = it->second;
    std::vector<Remote> gone;
    std::erase_if(room.remotes, [&](const Remote& r) {
      if (!which(r)) return false;
      gone.push_back(r);
      return true;
    });
    if (room.members.empty() && room.remotes.empty()) {
      it = rooms_.erase(it);
      continue;
    }
    for (const Remote& r : gone) member_left(room, r.id, r.name);
    ++it;
  }
}

void Hub::from_bus(std::string_view subject, std::string_view data, double now) {
  json msg = json::parse(data, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  const std::string type = text_field(msg, "t");
  const auto node = static_cast<std::uint32_t>(uint_field(msg, "n"));
  if (node == 0 || node == node_) return;
  nodes_seen_[node] = now;

  if (subject == kNodesSubject) {
    if (type != "here") return;
    auto games = msg.find("games");
    if (games == msg.end() || !games->is_object()) return;
    // The node's players are exactly those it names: the others have gone, the new ones arrive.
    std::map<std::uint64_t, std::pair<std::string, std::string>> named;  // id -> game, name
    for (const auto& [slug, list] : games->items()) {
      if (!list.is_array() || find_game(catalog_, slug) == nullptr) continue;
      for (const auto& entry : list) {
        if (entry.is_array() && entry.size() == 2 && entry[0].is_number_unsigned() && entry[1].is_string())
          named[entry[0].get<std::uint64_t>()] = {slug, entry[1].get<std::string>()};
      }
    }
    forget_remotes([&](const Remote& r) { return r.node == node && !named.contains(r.id); });
    for (const auto& [id, where] : named) {
      json join = {{"t", "join"}, {"n", node}, {"id", id}, {"name", where.second}};
      from_bus(std::string(kGameSubject) + where.first, dump(join), now);
    }
    return;
  }

  if (!subject.starts_with(kGameSubject)) return;
  const std::string slug(subject.substr(kGameSubject.size()));
  if (find_game(catalog_, slug) == nullptr) return;
  const std::uint64_t id = uint_field(msg, "id");

  if (type == "join") {
    const std::string name = text_field(msg, "name");
    if (id == 0 || name.empty()) return;
    auto room = rooms_.find(slug);
    if (room != rooms_.end() &&
        std::ranges::any_of(room->second.remotes, [id](const Remote& r) { return r.id == id; }))
      return;  // already here
    // A player is in one game at a time: joining this one is leaving any other.
    forget_remotes([&](const Remote& r) { return r.id == id; });
    Room& target = rooms_[slug];
    target.remotes.push_back(Remote{id, name, node, false, {}});
    target.roster_due = true;
    target.joined.push_back(name);
    return;
  }

  auto it = rooms_.find(slug);
  if (it == rooms_.end()) return;
  Room& room = it->second;
  if (type == "leave") {
    forget_remotes([&](const Remote& r) { return r.id == id && r.node == node; });
  } else if (type == "states") {
    auto list = msg.find("list");
    if (list == msg.end() || !list->is_array()) return;
    for (const auto& entry : *list) {
      if (!entry.is_array() || entry.size() != 8 || !entry[0].is_number_unsigned()) continue;
      auto state = read_state(entry, 1);
      const std::uint64_t who = entry[0].get<std::uint64_t>();
      for (Remote& remote : room.remotes) {
        if (remote.id == who && remote.node == node && state) {
          remote.state = *state;
          remote.has_state = true;
        }
      }
    }
  } else if (type == "chat") {
    const std::string line = clean_chat(text_field(msg, "text"));
    const std::string name = text_field(msg, "name");
    if (line.empty() || id == 0) return;
    broadcast(room, message({{"type", "chat"}, {"id", id_json(id)}, {"name", name}, {"text", line}}));
  }
}

std::size_t Hub::players_online() const {
  std::size_t n = 0;
  for (const auto& [slug, room] : rooms_) n += room.members.size();
  return n;
}

}  // namespace studora::server
