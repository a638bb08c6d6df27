// Load generator for the game server: N players in one game, each sending its state 20 times a
// second. Prints one JSON line: the messages per second the players received, the delay from a
// state being sent to its first sighting in a players list (50th and 99th percentile), and the
// server process's CPU share when its pid is given.
//
//   server_loadgen --port P --clients N --seconds S [--host H] [--pid PID] [--game slug] [--token T]
//
// --port and --pid take comma-separated lists for a game served by several nodes: the players
// are dealt out over the ports in turn, and the CPU share is that of all the pids together; the
// delays are then also given apart for players on the same node and on another node.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kStateEvery = std::chrono::milliseconds(50);
constexpr int kObservers = 8;  // players that read every list they get (the rest only count)
constexpr int kRing = 256;     // remembered send times per player

struct Run {
  asio::io_context io{1};
  std::string host = "127.0.0.1";
  std::vector<std::string> ports;
  std::vector<int> pids;
  std::string game = "brick-park";
  std::string token = "00000000000000000000000000000000";
  int clients = 20;
  double seconds = 3;
  int joined = 0;
  int failed = 0;
  bool measuring = false;
  Clock::time_point last_other = Clock::now();  // when the last message that is not a list came
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::vector<double> delays_ms;
  std::vector<double> local_ms, cross_ms;  // sender and observer on the same node, on two nodes
  std::map<std::int64_t, int> index_of_id;
  std::vector<std::vector<Clock::time_point>> sent_at;  // [player][seq % kRing]
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Reads "[id,x,y,z,facing,moving,air,"name"]" entries of a players list; calls `seen(id, x)`.
template <class Seen>
void scan_players(std::string_view text, Seen&& seen) {
  auto at = text.find("\"list\":[");
  if (at == std::string_view::npos) return;
  const char* p = text.data() + at + 8;
  const char* end = text.data() + text.size();
  while (p < end && *p == '[') {
    ++p;
    double numbers[7] = {};
    for (double& n : numbers) {
      auto r = std::from_chars(p, end, n);
      if (r.ec != std::errc()) return;
      p = r.ptr + 1;  // the comma
    }
    if (p >= end || *p != '"') return;
    for (++p; p < end && *p != '"'; ++p) {
      if (*p == '\\') ++p;
    }
    p += 2;  // closing quote and bracket
    seen(static_cast<std::int64_t>(numbers[0]), numbers[1]);
    if (p < end && *p == ',') ++p;
  }
}

class Player : public std::enable_shared_from_this<Player> {
 public:
  Player(Run& run, int index) : run_(run), index_(index), ws_(run.io), timer_(run.io) {}

  void start() {
    auto resolver = std::make_shared<tcp::resolver>(run_.io);
    resolver->async_resolve(
        run_.host, run_.ports[static_cast<std::size_t>(index_) % run_.ports.size()],
        [self = shared_from_this(), resolver](beast::error_code ec, tcp::resolver::results_type results) {
          if (ec) return self->fail();
          beast::get_lowest_layer(self->ws_).async_connect(results, [self](beast::error_code ec2,
                                                                           const tcp::endpoint&) {
            if (ec2) return self->fail();
            beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true));
            self->ws_.async_handshake(self->run_.host, "/", [self](beast::error_code ec3) {
              if (ec3) return self->fail();
              self->write(nlohmann::json{{"type", "token"}, {"token", self->run_.token}}.dump());
              self->read();
            });
          });
        });
  }

  void begin_states(Clock::duration phase) {
    timer_.expires_after(phase);
    tick();
  }

  std::vector<std::int64_t> last_seen;  // per sender: highest seq seen, for observers

 private:
  void fail() { run_.failed += 1; }

  void tick() {
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->send_state();
      self->timer_.expires_at(self->timer_.expiry() + kStateEvery);
      self->tick();
    });
  }

  void send_state() {
    if (writing_) return;  // still busy with the last one: skip, as a throttled client would
    seq_ += 1;
    run_.sent_at[index_][seq_ % kRing] = Clock::now();
    std::string text =
        "{\"type\":\"state\",\"s\":[" + std::to_string(seq_) + ",0," + std::to_string(index_) + ",0,1,0]}";
    if (run_.measuring) run_.sent += 1;
    write(std::move(text));
  }

  void write(std::string text) {
    writing_ = true;
    out_ = std::move(text);
    ws_.text(true);
    ws_.async_write(asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) self->fail();
    });
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->on_message();
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  void on_message() {
    const auto data = buffer_.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    const auto now = Clock::now();
    if (run_.measuring) run_.received += 1;
    if (!text.starts_with("{\"type\":\"players\"")) run_.last_other = now;
    if (text.starts_with("{\"type\":\"players\"")) {
      if (index_ >= kObservers) return;
      scan_players(text, [&](std::int64_t id, double x) {
        auto it = run_.index_of_id.find(id);
        if (it == run_.index_of_id.end()) return;
        const int sender = it->second;
        const auto seq = static_cast<std::int64_t>(x);
        if (seq <= last_seen[sender]) return;
        last_seen[sender] = seq;
        if (run_.measuring && seq > 0) {
          const double delay = ms_between(run_.sent_at[sender][seq % kRing], now);
          run_.delays_ms.push_back(delay);
          const auto nodes = run_.ports.size();
          (static_cast<std::size_t>(sender) % nodes == static_cast<std::size_t>(index_) % nodes ? run_.local_ms
                                                                                                : run_.cross_ms)
              .push_back(delay);
        }
      });
      return;
    }
    if (id_ == 0 && text.find("\"auth\"") != std::string_view::npos) {
      auto msg = nlohmann::json::parse(text, nullptr, false);
      if (msg.is_discarded() || !msg.value("ok", false)) return fail();
      id_ = msg["id"].get<std::int64_t>();
      run_.index_of_id[id_] = index_;
      // The join waits for the token's write, which is done by the time its answer is here.
      write(nlohmann::json{{"type", "join"}, {"game", run_.game}}.dump());
      run_.joined += 1;
    }
  }

  Run& run_;
  int index_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::string out_;
  bool writing_ = false;
  std::int64_t id_ = 0;
  std::int64_t seq_ = 0;
};

double cpu_seconds(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_seconds(const std::vector<int>& pids) {
  double total = 0;
  for (int pid : pids) total += cpu_seconds(pid);
  return total;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--host") run.host = value;
    else if (flag == "--port") run.ports = split(value);
    else if (flag == "--clients") run.clients = std::stoi(value);
    else if (flag == "--seconds") run.seconds = std::stod(value);
    else if (flag == "--pid") {
      for (const auto& pid : split(value)) run.pids.push_back(std::stoi(pid));
    } else if (flag == "--game") run.game = value;
    else if (flag == "--token") run.token = value;
    else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  if (run.ports.empty() || run.clients < 2) {
    std::cerr << "usage: server_loadgen --port P --clients N (at least 2) --seconds S [--pid PID]\n";
    return 2;
  }
  run.sent_at.assign(run.clients, std::vector<Clock::time_point>(kRing));
  std::vector<std::shared_ptr<Player>> players;
  for (int i = 0; i < run.clients; ++i) {
    players.push_back(std::make_shared<Player>(run, i));
    players.back()->last_seen.assign(run.clients, 0);
    players.back()->start();
  }

  // Wait for every login (bounded), then send states for a second before measuring.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (run.joined < run.clients && run.failed == 0 && Clock::now() < deadline)
    run.io.run_for(std::chrono::milliseconds(20));
  if (run.joined < run.clients) {
    std::cerr << "only " << run.joined << " of " << run.clients << " players joined\n";
    return 1;
  }
  std::mt19937 random(7);
  for (auto& p : players) p->begin_states(std::chrono::microseconds(random() % 50000));
  // Every join sends every player a roster and a notice: wait until that storm has been read,
  // so that the measured time holds the steady relay alone.
  const auto settle_by = Clock::now() + std::chrono::seconds(30);
  const auto earliest = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < settle_by &&
         (Clock::now() < earliest || Clock::now() - run.last_other < std::chrono::milliseconds(500)))
    run.io.run_for(std::chrono::milliseconds(50));

  run.measuring = true;
  const double cpu0 = cpu_seconds(run.pids);
  const double own0 = cpu_seconds(static_cast<int>(getpid()));
  const auto t0 = Clock::now();
  run.io.run_for(std::chrono::milliseconds(static_cast<long>(run.seconds * 1000)));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds(run.pids) - cpu0;
  const double own = cpu_seconds(static_cast<int>(getpid())) - own0;
  run.measuring = false;

  nlohmann::ordered_json out = {
      {"clients", run.clients},
      {"seconds", wall},
      {"cpu", !run.pids.empty() ? cpu / wall : -1},
      {"statesPerSecond", static_cast<double>(run.sent) / wall},
      {"messagesPerSecond", static_cast<double>(run.received) / wall},
      {"samples", run.delays_ms.size()},
      {"p50", percentile(run.delays_ms, 0.50)},
      {"p99", percentile(run.delays_ms, 0.99)},
      {"localP50", percentile(run.local_ms, 0.50)},
      {"localP99", percentile(run.local_ms, 0.99)},
      {"crossP50", percentile(run.cross_ms, 0.50)},
      {"crossP99", percentile(run.cross_ms, 0.99)},
      {"failures", run.failed},
      {"loadCpu", own / wall},  // the generator's own share: near 100% means the figures show it, not the server
  };
  std::cout << out.dump() << std::endl;
  return run.failed == 0 ? 0 : 1;
}
