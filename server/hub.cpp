#include "hub.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace studora::server {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kChatLimit = 120;  // characters of one chat line
constexpr double kChatBurst = 5;         // lines a player may send at once
constexpr double kChatPerSecond = 1;     // lines a player may send on average
constexpr int kLoginAttempts = 5;        // refused logins before the connection is closed

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Outgoing message(const json& value) { return make_outgoing(dump(value)); }

json id_json(const Peer& peer) { return peer.id; }

}  // namespace

Outgoing make_outgoing(std::string text) {
  return Outgoing{std::make_shared<const std::string>(std::move(text)), 0, 0, false};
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
    if (lead < 0x20 || lead == 0x7F) {
      out += ' ';
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool Hub::receive(Peer& peer, std::string_view text, double now) {
  const bool first = !peer.first_message_seen;
  peer.first_message_seen = true;
  if (peer.lookup_done) return true;

  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return true;
  auto type_field = msg.find("type");
  if (type_field == msg.end() || !type_field->is_string()) return true;
  const auto& type = type_field->get_ref<const std::string&>();

  if (type == "game") {
    if (!first) return true;
    peer.lookup_done = true;
    auto slug = msg.find("slug");
    const Game* game = slug != msg.end() && slug->is_string()
                           ? find_game(catalog_, slug->get_ref<const std::string&>())
                           : nullptr;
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

  if (type == "token") {
    if (peer.id != 0) return true;  // already logged in on this connection
    auto token = msg.find("token");
    const Login* login = token != msg.end() && token->is_string()
                             ? find_login(catalog_, token->get_ref<const std::string&>())
                             : nullptr;
    if (login == nullptr) {
      send(peer, message({{"type", "auth"}, {"ok", false}, {"error", "Unknown login. Please log in on the website again."}}));
      return ++peer.refused_logins < kLoginAttempts;
    }
    peer.id = next_id_++;
    peer.name = login->name;
    peer.chat_allowance = kChatBurst;
    peer.chat_checked_at = now;
    send(peer, message({{"type", "auth"}, {"ok", true}, {"id", id_json(peer)}, {"name", peer.name}}));
    return true;
  }

  // Everything below needs a login; a client that has reconnected may send states before its
  // new login is answered, and those are dropped.
  if (peer.id == 0) return true;

  if (type == "join") {
    auto game = msg.find("game");
    if (game == msg.end() || !game->is_string()) return true;
    const auto& slug = game->get_ref<const std::string&>();
    if (slug == peer.game) return true;
    if (find_game(catalog_, slug) == nullptr) {
      send(peer, message({{"type", "chat"}, {"system", true}, {"text", "There is no such game on this server."}}));
      return true;
    }
    join(peer, slug);
    return true;
  }

  if (peer.game.empty()) return true;

  if (type == "state") {
    auto s = msg.find("s");
    if (s == msg.end() || !s->is_array() || s->size() != 6) return true;
    std::array<double, 6> state{};
    for (std::size_t i = 0; i < 6; ++i) {
      const auto& v = (*s)[i];
      if (!v.is_number()) return true;
      state[i] = v.get<double>();
      if (!std::isfinite(state[i])) return true;
    }
    state[4] = state[4] != 0 ? 1 : 0;
    state[5] = state[5] != 0 ? 1 : 0;
    peer.state = state;
    peer.has_state = true;
    return true;
  }

  if (type == "chat") {
    auto text_field = msg.find("text");
    if (text_field == msg.end() || !text_field->is_string()) return true;
    peer.chat_allowance = std::min(kChatBurst, peer.chat_allowance + (now - peer.chat_checked_at) * kChatPerSecond);
    peer.chat_checked_at = now;
    if (peer.chat_allowance < 1) return true;  // too many lines: this one is dropped
    std::string line = clean_chat(text_field->get_ref<const std::string&>());
    if (line.empty()) return true;
    peer.chat_allowance -= 1;
    auto room = rooms_.find(peer.game);
    broadcast(room->second, message({{"type", "chat"}, {"id", id_json(peer)}, {"name", peer.name}, {"text", line}}));
    return true;
  }
  return true;  // unknown types are ignored
}

void Hub::join(Peer& peer, const std::string& slug) {
  leave_game(peer);
  peer.game = slug;
  peer.has_state = false;
  Room& room = rooms_[slug];
  room.members.push_back(&peer);
  send_roster(room);
  notice(room, peer.name + " joined the game");
}

void Hub::leave_game(Peer& peer) {
  if (peer.game.empty()) return;
  auto it = rooms_.find(peer.game);
  peer.game.clear();
  peer.has_state = false;
  if (it == rooms_.end()) return;
  Room& room = it->second;
  std::erase(room.members, &peer);
  if (room.members.empty()) {
    rooms_.erase(it);
    return;
  }
  broadcast(room, message({{"type", "leave"}, {"id", id_json(peer)}}));
  send_roster(room);
  notice(room, peer.name + " left the game");
}

void Hub::remove(Peer& peer) { leave_game(peer); }

void Hub::send_roster(Room& room) {
  json list = json::array();
  for (const Peer* member : room.members) list.push_back({{"id", id_json(*member)}, {"name", member->name}});
  broadcast(room, message({{"type", "roster"}, {"list", std::move(list)}}));
}

void Hub::notice(Room& room, const std::string& text) {
  broadcast(room, message({{"type", "chat"}, {"system", true}, {"text", text}}));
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

void Hub::tick() {
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // each member's entry in the text
  for (auto& [slug, room] : rooms_) {
    if (room.members.size() < 2) continue;
    auto text = std::make_shared<std::string>(R"({"type":"players","list":[)");
    spans.assign(room.members.size(), {0, 0});
    bool any = false;
    for (std::size_t i = 0; i < room.members.size(); ++i) {
      const Peer& member = *room.members[i];
      if (!member.has_state) continue;
      const std::size_t begin = text->size();
      if (any) *text += ',';
      *text += '[';
      append_number(*text, static_cast<double>(member.id));
      for (double v : member.state) {
        *text += ',';
        append_number(*text, v);
      }
      *text += ',';
      *text += dump(member.name);
      *text += ']';
      spans[i] = {begin, text->size()};
      any = true;
    }
    *text += "]}";
    // Entry spans start with their separating comma, except the first one; when the first entry
    // is cut, the comma after it must go with it.
    std::shared_ptr<const std::string> shared = text;
    std::size_t first_with_state = room.members.size();
    for (std::size_t i = 0; i < room.members.size(); ++i) {
      if (room.members[i]->has_state) {
        first_with_state = i;
        break;
      }
    }
    for (std::size_t i = 0; i < room.members.size(); ++i) {
      Outgoing out{shared, 0, 0, true};
      if (room.members[i]->has_state) {
        out.cut_begin = spans[i].first;
        out.cut_end = spans[i].second;
        if (i == first_with_state && out.cut_end < shared->size() - 2) out.cut_end += 1;  // its comma
      }
      send(*room.members[i], std::move(out));
    }
  }
}

std::size_t Hub::players_online() const {
  std::size_t n = 0;
  for (const auto& [slug, room] : rooms_) n += room.members.size();
  return n;
}

}  // namespace studora::server
