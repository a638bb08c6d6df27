// The hub's side of the bus without a network: the tick grid, the header a message is judged
// by, each check a message of another node must pass, and what a node does when another live
// node turns out to hold its number.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog.h"
#include "hub.h"

namespace studora::server {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

TEST(BusGrid, NextPointOfTheSharedGrid) {
  struct Case {
    std::chrono::milliseconds since_epoch;
    std::chrono::milliseconds offset;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {1'000'000ms, 0ms, 50ms},  // on a point: the next one
      {1'000'001ms, 0ms, 49ms},  {1'000'049ms, 0ms, 1ms},
      {1'000'044ms, -6ms, 50ms},  // the publishing grid, 6 ms before each point
      {1'000'000ms, -6ms, 44ms}, {1'000'045ms, -6ms, 49ms},
  };
  for (const auto& c : cases) {
    const std::chrono::system_clock::time_point now(c.since_epoch);
    EXPECT_EQ(until_grid(now, c.offset), std::chrono::nanoseconds(c.expected)) << c.since_epoch.count();
  }
}

TEST(BusHeader, TypeAndSenderComeFirstOrTheMessageIsRefused) {
  struct Case {
    const char* data;
    bool ok;
    const char* type;
    std::uint64_t node;
  };
  const Case cases[] = {
      {R"({"t":"here","n":12,"games":{}})", true, "here", 12},
      {R"({"t":"leave","n":7})", true, "leave", 7},
      {R"({"n":7,"t":"leave"})", false, "", 0},   // another order
      {R"({ "t":"leave","n":7})", false, "", 0},  // another layout
      {R"({"t":"leave","n":-7})", false, "", 0},  // no number
      {R"({"t":"leave","n":7x})", false, "", 0},  // junk after it
      {R"({"t":"leave","n":7)", false, "", 0},    // cut off
      {R"({"t":"averyveryverylongtype","n":7})", false, "", 0},
      {R"({"t":"leave","n":99999999999999999999999})", false, "", 0},  // beyond 64 bits
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    BusHeader header;
    ASSERT_EQ(read_bus_header(c.data, header), c.ok) << c.data;
    if (!c.ok) continue;
    EXPECT_EQ(header.type, c.type);
    EXPECT_EQ(header.node, c.node);
  }
}

TEST(BusNames, ALoginsLimitAndChatsCleaning) {
  EXPECT_EQ(clean_name("Ann"), "Ann");
  EXPECT_EQ(clean_name(" Ann\u202e\n"), "Ann");
  EXPECT_EQ(clean_name(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(clean_name(std::string(41, 'a')), std::nullopt);
  EXPECT_EQ(clean_name(" \t"), std::nullopt);
}

class Recorder : public Peer {
 public:
  void send(Outgoing message) override {
    std::string text = *message.text;
    text.erase(message.cut_begin, message.cut_end - message.cut_begin);
    sent.push_back(json::parse(text));
  }
  void finish() override {}
  std::vector<json> of_type(const std::string& type) const {
    std::vector<json> found;
    for (const auto& m : sent) {
      if (m.value("type", "") == type) found.push_back(m);
    }
    return found;
  }
  std::vector<json> sent;
};

class Wire : public Bus {
 public:
  void publish(const std::string& subject, const std::string& data) override {
    published.emplace_back(subject, json::parse(data));
  }
  std::vector<std::pair<std::string, json>> published;
};

constexpr const char* ann_token = "578ae7a0d3e21557fca314a2b9aa500f";
constexpr const char* ben_token = "0e8340e9ce0a662e5e12e099e79a6ff7";
constexpr std::uint64_t id_bits = 21;

Catalog test_catalog() {
  Catalog catalog;
  catalog.games.push_back(Game{"brick-park", "Brick Park", "{}"});
  const auto file = std::filesystem::path(testing::TempDir()) / "bus-test-logins.json";
  std::ofstream(file) << json{{ann_token, "Ann"}, {ben_token, "Ben"}}.dump();
  auto logins = load_logins(file, &catalog.first_token);
  EXPECT_TRUE(logins.has_value());
  catalog.logins = std::move(*logins);
  return catalog;
}

std::uint64_t log_in(Hub& hub, Recorder& peer, const char* token, double now) {
  hub.receive(peer, json{{"type", "token"}, {"token", token}}.dump(), now);
  return peer.of_type("auth").back()["id"].get<std::uint64_t>();
}

const std::string other_node_subject = std::string(nodes_subject) + "other";

std::string here(std::uint32_t node, double up) {
  return json{{"t", "here"}, {"n", node}, {"up", up}, {"games", json::object()}}.dump();
}

TEST(BusNumbers, TheNewerOfTwoNodesWithOneNumberPicksAgainAndRenumbersItsPlayers) {
  const Catalog catalog = test_catalog();
  Hub hub(catalog);
  Wire wire;
  constexpr std::uint32_t our_node = 4242;
  hub.attach_bus(&wire, our_node, 100);
  Recorder ann, ben;
  const auto ann_id = log_in(hub, ann, ann_token, 100);
  hub.receive(ann, R"({"type":"join","game":"brick-park"})", 100);
  const auto ben_id = log_in(hub, ben, ben_token, 100);  // logged in, not yet in a game
  EXPECT_EQ(ann_id >> id_bits, our_node);

  // Another node with this number that is newer than this one: it is the one to pick again.
  hub.from_bus(other_node_subject, here(our_node, 1), 110);
  EXPECT_EQ(hub.node(), our_node);
  EXPECT_EQ(ann.of_type("auth").size(), 1u);

  // One that is older: this node picks again, and its player in a game hears its new id at once.
  hub.from_bus(other_node_subject, here(our_node, 1000), 111);
  ASSERT_NE(hub.node(), our_node);
  const auto auths = ann.of_type("auth");
  ASSERT_EQ(auths.size(), 2u);
  const auto new_id = auths.back()["id"].get<std::uint64_t>();
  EXPECT_EQ(new_id >> id_bits, hub.node());
  // The others first hear the old number leave with every player of it, then the new one.
  ASSERT_GE(wire.published.size(), 2u);
  const auto& farewell = wire.published[wire.published.size() - 2];
  EXPECT_EQ(farewell.first, "studora.nodes.node");
  EXPECT_EQ(farewell.second["n"], our_node);
  EXPECT_EQ(farewell.second["games"], json::object());
  EXPECT_EQ(wire.published.back().second["t"], "here");
  EXPECT_EQ(wire.published.back().second["n"], hub.node());
  EXPECT_EQ(wire.published.back().second["games"]["brick-park"][0][0], new_id);

  // The player who was not in a game gets its new id when it joins, before the roster.
  hub.receive(ben, R"({"type":"join","game":"brick-park"})", 112);
  ASSERT_EQ(ben.of_type("auth").size(), 2u);
  const auto ben_new = ben.of_type("auth").back()["id"].get<std::uint64_t>();
  EXPECT_NE(ben_new, ben_id);
  EXPECT_EQ(ben_new >> id_bits, hub.node());
  EXPECT_NE(ben_new, new_id);

  // The roster shows each player once, under the new ids.
  hub.tick();
  const auto roster = ann.of_type("roster").back()["list"];
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0]["id"], new_id);
  EXPECT_EQ(roster[1]["id"], ben_new);

  // Within the silence after picking, a repeated claim does not make it pick again.
  const auto picked = hub.node();
  hub.from_bus(other_node_subject, here(picked, 1e9), 112.5);
  EXPECT_EQ(hub.node(), picked);
}

TEST(BusSenders, ANumberIsHeldByTheNameThatSaidItFirst) {
  const Catalog catalog = test_catalog();
  Hub hub(catalog);
  Wire wire;
  hub.attach_bus(&wire, 4242, 100);
  Recorder ann;
  log_in(hub, ann, ann_token, 100);
  hub.receive(ann, R"({"type":"join","game":"brick-park"})", 100);
  constexpr std::uint32_t their_node = 77;
  const std::uint64_t cleo = (std::uint64_t{their_node} << id_bits) + 1;
  json games = json::object();
  games["brick-park"].push_back(json::array({cleo, "Cleo"}));
  const auto roster_ids = [&] {
    hub.tick();
    std::vector<std::uint64_t> ids;
    const auto rosters = ann.of_type("roster");
    for (const auto& e : rosters.back()["list"]) ids.push_back(e["id"].get<std::uint64_t>());
    return ids;
  };
  hub.from_bus(std::string(nodes_subject) + "b",
               json{{"t", "here"}, {"n", their_node}, {"up", 5}, {"games", games}}.dump(), 101);
  ASSERT_EQ(roster_ids().size(), 2u);

  // Another name saying the same number is not heard: neither its announcement nor its leave.
  hub.from_bus(std::string(nodes_subject) + "c", here(their_node, 5), 102);
  hub.from_bus(std::string(game_subject_prefix) + "brick-park.c",
               json{{"t", "leave"}, {"n", their_node}, {"id", cleo}}.dump(), 102);
  EXPECT_EQ(roster_ids().size(), 2u);

  // Its own name is.
  hub.from_bus(std::string(game_subject_prefix) + "brick-park.b",
               json{{"t", "leave"}, {"n", their_node}, {"id", cleo}}.dump(), 103);
  EXPECT_EQ(roster_ids().size(), 1u);
}

// Every message below would bring in or speak for Cleo, a player of node 77 ("b"), but for one
// thing; Ann, in the game on this node, sees the result in her next roster and her chat.
TEST(BusRefusals, EachCheckOfAMessageFromAnotherNode) {
  constexpr std::uint32_t our_node = 4242;
  constexpr std::uint32_t their_node = 77;
  const auto id_of = [](std::uint64_t node) { return (node << id_bits) + 1; };
  const std::uint64_t cleo = id_of(their_node);
  const std::string game = std::string(game_subject_prefix) + "brick-park.b";
  const std::string nodes = std::string(nodes_subject) + "b";
  const auto join = [&](std::uint64_t n, std::uint64_t id) {
    return json{{"t", "join"}, {"n", n}, {"id", id}, {"name", "Cleo"}}.dump();
  };
  const auto join_cleo = join(their_node, cleo);
  const auto chat = [&](const char* type) {
    return json{{"t", type}, {"n", their_node}, {"id", cleo}, {"text", "hello"}}.dump();
  };
  const auto here_cleo = [&](bool with_cleo) {
    json games = json::object();
    if (with_cleo) games["brick-park"].push_back(json::array({cleo, "Cleo"}));
    return json{{"t", "here"}, {"n", their_node}, {"up", 5}, {"games", games}}.dump();
  };
  // `message` grown to `size` bytes by a field nobody reads.
  const auto pad = [](std::string message, std::size_t size) {
    const std::string field = R"(,"pad":"")";
    message.insert(message.size() - 1, field);
    message.insert(message.size() - 2, std::string(size - message.size(), 'x'));
    return message;
  };
  std::string padded = join_cleo;
  padded.insert(padded.size() - 1, R"(,"pad":")" + std::string(1024, 'x') + "\"");
  // A node may send 4 MiB at once: three announcements of a million bytes and two lists of states
  // of 600,000 spend them, one list fewer does not.
  const std::string big_here = pad(here_cleo(false), 1'000'000);
  const std::string big_states =
      pad(json{{"t", "states"}, {"n", their_node}, {"list", json::array()}}.dump(), 600'000);
  using Messages = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Messages messages;
    std::size_t roster;  // players in Ann's roster afterwards
    std::size_t chats;   // chat lines Ann got (not the notices)
  };
  const Case cases[] = {
      {"a join", {{game, join_cleo}}, 2, 0},
      {"an announcement", {{nodes, here_cleo(true)}}, 2, 0},
      {"a chat line of a player of that node", {{game, join_cleo}, {game, chat("chat")}}, 2, 1},
      {"the type and sender not first",
       {{game, json{{"n", their_node}, {"t", "join"}, {"id", cleo}, {"name", "Cleo"}}.dump()}},
       1,
       0},
      {"an unknown type", {{game, join_cleo}, {game, chat("chit")}}, 2, 0},
      {"the type that only counts bytes", {{game, join_cleo}, {game, chat("bytes")}}, 2, 0},
      {"a join over its size", {{game, padded}}, 1, 0},
      {"a join on the nodes' subject", {{nodes, join_cleo}}, 1, 0},
      {"an announcement on a game's subject", {{game, here_cleo(true)}}, 1, 0},
      {"a subject of neither kind", {{"studora.games.brick-park.b", join_cleo}}, 1, 0},
      {"a game's subject without a sender", {{"studora.game.brick-park", join_cleo}}, 1, 0},
      {"an empty sender", {{"studora.game.brick-park.", join_cleo}}, 1, 0},
      {"a sender that cannot end a subject", {{"studora.game.brick-park.b!", join_cleo}}, 1, 0},
      {"a game this server does not have", {{"studora.game.no-such-game.b", join_cleo}}, 1, 0},
      {"node number 0", {{game, join(0, 1)}}, 1, 0},
      {"a node number beyond 31 bits", {{game, join(std::uint64_t{1} << 31, id_of(std::uint64_t{1} << 31))}}, 1, 0},
      {"this node's own number", {{game, join(our_node, (std::uint64_t{our_node} << id_bits) + 5)}}, 1, 0},
      {"a player id of another node's numbers", {{game, join(their_node, id_of(their_node + 1))}}, 1, 0},
      {"a valid header, then no JSON", {{game, R"({"t":"join","n":77,"id":)"}}, 1, 0},
      {"a chat line of a player not in the game", {{game, chat("chat")}}, 1, 0},
      // Three announcements at once are a node's burst: the fourth, which would take Cleo away,
      // is not heard.
      {"an announcement over the rate",
       {{nodes, here_cleo(true)}, {nodes, here_cleo(true)}, {nodes, here_cleo(true)}, {nodes, here_cleo(false)}},
       2,
       0},
      {"an announcement within the rate",
       {{nodes, here_cleo(true)}, {nodes, here_cleo(true)}, {nodes, here_cleo(false)}},
       1,
       0},
      {"a join after the node's bytes are spent",
       {{nodes, big_here},
        {nodes, big_here},
        {nodes, big_here},
        {game, big_states},
        {game, big_states},
        {game, join_cleo}},
       1,
       0},
      {"a join within the node's bytes",
       {{nodes, big_here}, {nodes, big_here}, {nodes, big_here}, {game, big_states}, {game, join_cleo}},
       2,
       0},
  };
  const Catalog catalog = test_catalog();
  for (const auto& c : cases) {
    Hub hub(catalog);
    Wire wire;
    hub.attach_bus(&wire, our_node, 100);
    Recorder ann;
    log_in(hub, ann, ann_token, 100);
    hub.receive(ann, R"({"type":"join","game":"brick-park"})", 100);
    for (const auto& [subject, data] : c.messages) hub.from_bus(subject, data, 101);
    hub.tick();
    EXPECT_EQ(ann.of_type("roster").back()["list"].size(), c.roster) << c.what;
    std::size_t lines = 0;
    for (const auto& m : ann.of_type("chat")) lines += m.value("system", false) ? 0 : 1;
    EXPECT_EQ(lines, c.chats) << c.what;
  }
}

}  // namespace
}  // namespace studora::server
