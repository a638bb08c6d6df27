// Load generator for the game server: N players, each sending its state 20 times a second, in
// one game or in games of G. Prints one JSON line: the messages per second the players received,
// the share of the players lists they should have had (20 a second each), the delay from a state
// being sent to its first sighting in a players list (50th and 99th percentile), and the server
// process's CPU share and resident memory when its pid is given.
//
//   server_loadgen --port P --clients N --seconds S [--host H] [--pid PID] [--game slug]
//                  [--game-size G] [--threads T] [--token T]
//
// --port and --pid take comma-separated lists for a game served by several nodes: the players
// are dealt out over the ports in turn, and the CPU share is that of all the pids together; the
// delays are then also given apart for players on the same node and on another node.
// With --game-size G the players make games of G, named "<slug>-0", "<slug>-1", ...
// The players are spread over T threads (default: up to 8, one per core), so that the generator
// does not set the pace.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto state_every = std::chrono::milliseconds(50);
constexpr int observer_count = 8;  // players that read every list they get (the rest only count)
constexpr int ring = 256;          // remembered send times per player

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What one generator thread counts; added up at the end.
struct Counts {
  std::uint64_t received = 0;
  std::uint64_t lists = 0;
  std::uint64_t sent = 0;
  std::vector<double> delays_ms;
  std::vector<double> local_ms, cross_ms;  // sender and observer on the same node, on two nodes
};

struct Run {
  std::string host = "127.0.0.1";
  std::vector<std::string> ports;
  std::vector<int> pids;
  std::string game = "brick-park";
  std::string token = "00000000000000000000000000000000";
  int clients = 20;
  int game_size = 0;  // 0: everyone in one game
  int threads = 0;
  double seconds = 3;
  std::atomic<int> joined{0};
  std::atomic<int> failed{0};
  std::atomic<bool> measuring{false};
  std::atomic<bool> ids_complete{false};              // index_of_id is filled and read-only from now on
  std::atomic<std::int64_t> last_other_ns{now_ns()};  // when the last message that is not a list came
  std::mutex ids_lock;
  std::unordered_map<std::int64_t, int> index_of_id;
  std::vector<std::array<std::atomic<std::int64_t>, ring>> sent_at;  // [player][seq % ring], ns

  std::string game_of(int index) const {
    return game_size > 0 ? game + "-" + std::to_string(index / game_size) : game;
  }
  bool observer(int index) const {
    if (game_size <= 0) return index < observer_count;
    return index % game_size == 0 && index / game_size < observer_count;
  }
};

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
  Player(Run& run, Counts& counts, asio::io_context& io, int index)
      : run_(run), counts_(counts), index_(index), observer_(run.observer(index)), ws_(io), timer_(io) {
    if (observer_) last_seen_.assign(static_cast<std::size_t>(run.clients), 0);
  }

  void start() {
    auto resolver = std::make_shared<tcp::resolver>(ws_.get_executor());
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

  // On the player's own thread.
  void begin_states(Clock::duration phase) {
    timer_.expires_after(phase);
    tick();
  }

 private:
  void fail() { run_.failed += 1; }

  void tick() {
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->send_state();
      self->timer_.expires_at(self->timer_.expiry() + state_every);
      self->tick();
    });
  }

  void send_state() {
    if (writing_) return;  // still busy with the last one: skip, as a throttled client would
    seq_ += 1;
    run_.sent_at[index_][seq_ % ring].store(now_ns(), std::memory_order_relaxed);
    std::string text =
        "{\"type\":\"state\",\"s\":[" + std::to_string(seq_) + ",0," + std::to_string(index_) + ",0,1,0]}";
    if (run_.measuring.load(std::memory_order_relaxed)) counts_.sent += 1;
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
    const bool measuring = run_.measuring.load(std::memory_order_relaxed);
    if (measuring) counts_.received += 1;
    if (text.starts_with("{\"type\":\"players\"")) {
      if (measuring) counts_.lists += 1;
      if (!observer_ || !run_.ids_complete.load(std::memory_order_acquire)) return;
      const std::int64_t now = now_ns();
      scan_players(text, [&](std::int64_t id, double x) {
        auto it = run_.index_of_id.find(id);
        if (it == run_.index_of_id.end()) return;
        const int sender = it->second;
        const auto seq = static_cast<std::int64_t>(x);
        if (seq <= last_seen_[sender]) return;
        last_seen_[sender] = seq;
        if (measuring && seq > 0) {
          const std::int64_t sent = run_.sent_at[sender][seq % ring].load(std::memory_order_relaxed);
          const double delay = static_cast<double>(now - sent) / 1e6;
          counts_.delays_ms.push_back(delay);
          const auto nodes = run_.ports.size();
          (static_cast<std::size_t>(sender) % nodes == static_cast<std::size_t>(index_) % nodes ? counts_.local_ms
                                                                                                : counts_.cross_ms)
              .push_back(delay);
        }
      });
      return;
    }
    run_.last_other_ns.store(now_ns(), std::memory_order_relaxed);
    if (id_ == 0 && text.find("\"auth\"") != std::string_view::npos) {
      auto msg = nlohmann::json::parse(text, nullptr, false);
      if (msg.is_discarded() || !msg.value("ok", false)) return fail();
      id_ = msg["id"].get<std::int64_t>();
      {
        const std::lock_guard hold(run_.ids_lock);
        run_.index_of_id[id_] = index_;
      }
      // The join waits for the token's write, which is done by the time its answer is here.
      write(nlohmann::json{{"type", "join"}, {"game", run_.game_of(index_)}}.dump());
      run_.joined += 1;
    }
  }

  Run& run_;
  Counts& counts_;
  int index_;
  bool observer_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::string out_;
  bool writing_ = false;
  std::int64_t id_ = 0;
  std::int64_t seq_ = 0;
  std::vector<std::int64_t> last_seen_;  // per sender: highest seq seen, for observers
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

// Resident memory of the processes together, in bytes.
double rss_bytes(const std::vector<int>& pids) {
  double total = 0;
  for (int pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) total += std::stod(line.substr(6)) * 1024;
    }
  }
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

// Reads the command line into `run`. Returns an exit status when the program should end now.
std::optional<int> read_flags(int argc, char** argv, Run& run) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--host") run.host = value;
    else if (flag == "--port") run.ports = split(value);
    else if (flag == "--clients") run.clients = std::stoi(value);
    else if (flag == "--seconds") run.seconds = std::stod(value);
    else if (flag == "--pid") {
      for (const auto& pid : split(value)) run.pids.push_back(std::stoi(pid));
    } else if (flag == "--game") run.game = value;
    else if (flag == "--game-size") run.game_size = std::stoi(value);
    else if (flag == "--threads") run.threads = std::stoi(value);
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
  if (run.threads <= 0) run.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  run.threads = std::min(run.threads, run.clients);
  return std::nullopt;
}

// The players and the generator's threads: player i lives on thread i % threads, with its own
// I/O context and counts.
struct Crowd {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Counts> counts;
  std::vector<std::shared_ptr<Player>> players;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // Makes every player, has it connect and log in, and runs the threads.
  void start(Run& run) {
    counts.resize(static_cast<std::size_t>(run.threads));
    for (int t = 0; t < run.threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
    for (int i = 0; i < run.clients; ++i) {
      const auto t = static_cast<std::size_t>(i % run.threads);
      players.push_back(std::make_shared<Player>(run, counts[t], *contexts[t], i));
      players.back()->start();
    }
    for (auto& io : contexts) {
      work.push_back(asio::make_work_guard(*io));
      threads.emplace_back([&io = *io] { io.run(); });
    }
  }

  void stop() {
    for (auto& io : contexts) io->stop();
    for (auto& thread : threads) thread.join();
  }
};

// Waits for every login (bounded). Returns false, having said so, when not every player joined.
bool wait_for_joins(const Run& run) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (run.joined < run.clients && run.failed == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (run.joined < run.clients) {
    std::cerr << "only " << run.joined << " of " << run.clients << " players joined\n";
    return false;
  }
  return true;
}

// Every player sends its states from now on, each at its own phase of the period.
void begin_states(const Run& run, Crowd& crowd) {
  std::mt19937 random(7);
  for (int i = 0; i < run.clients; ++i) {
    const auto phase = std::chrono::microseconds(random() % 50000);
    asio::post(*crowd.contexts[static_cast<std::size_t>(i % run.threads)],
               [player = crowd.players[static_cast<std::size_t>(i)], phase] { player->begin_states(phase); });
  }
}

// Every join sends every player a roster and a notice: waits until that storm has been read,
// so that the measured time holds the steady relay alone (a second at the least).
void wait_for_quiet(const Run& run) {
  const auto settle_by = Clock::now() + std::chrono::seconds(60);
  const auto earliest = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < settle_by && (Clock::now() < earliest || now_ns() - run.last_other_ns.load() < 500'000'000))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// What the measured time cost: wall seconds, the servers' and the generator's CPU seconds, and
// the servers' resident bytes at its end.
struct Measured {
  double wall = 0;
  double cpu = 0;
  double own = 0;
  double rss = 0;
};

// Counts for `run.seconds`.
Measured measure(Run& run) {
  run.measuring = true;
  const double cpu0 = cpu_seconds(run.pids);
  const double own0 = cpu_seconds(static_cast<int>(getpid()));
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(run.seconds * 1000)));
  Measured measured;
  measured.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  measured.cpu = cpu_seconds(run.pids) - cpu0;
  measured.own = cpu_seconds(static_cast<int>(getpid())) - own0;
  measured.rss = rss_bytes(run.pids);
  run.measuring = false;
  return measured;
}

Counts add_up(const std::vector<Counts>& counts) {
  Counts total;
  for (const auto& c : counts) {
    total.received += c.received;
    total.lists += c.lists;
    total.sent += c.sent;
    total.delays_ms.insert(total.delays_ms.end(), c.delays_ms.begin(), c.delays_ms.end());
    total.local_ms.insert(total.local_ms.end(), c.local_ms.begin(), c.local_ms.end());
    total.cross_ms.insert(total.cross_ms.end(), c.cross_ms.begin(), c.cross_ms.end());
  }
  return total;
}

// The line the generator prints.
nlohmann::ordered_json figures(const Run& run, Counts& total, const Measured& m) {
  const double expected_lists = static_cast<double>(run.clients) * m.wall * 1000.0 / state_every.count();
  return {
      {"clients", run.clients},
      {"gameSize", run.game_size > 0 ? run.game_size : run.clients},
      {"seconds", m.wall},
      {"cpu", !run.pids.empty() ? m.cpu / m.wall : -1},
      {"rss", !run.pids.empty() ? m.rss : -1},
      {"statesPerSecond", static_cast<double>(total.sent) / m.wall},
      {"messagesPerSecond", static_cast<double>(total.received) / m.wall},
      {"listShare", static_cast<double>(total.lists) / expected_lists},  // of 20 lists a second each
      {"samples", total.delays_ms.size()},
      {"p50", percentile(total.delays_ms, 0.50)},
      {"p99", percentile(total.delays_ms, 0.99)},
      {"localP50", percentile(total.local_ms, 0.50)},
      {"localP99", percentile(total.local_ms, 0.99)},
      {"crossP50", percentile(total.cross_ms, 0.50)},
      {"crossP99", percentile(total.cross_ms, 0.99)},
      {"failures", run.failed.load()},
      {"loadCpu", m.own / m.wall},  // the generator's own share, of one core
      {"loadThreads", run.threads},
  };
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (auto done = read_flags(argc, argv, run)) return *done;
  run.sent_at = std::vector<std::array<std::atomic<std::int64_t>, ring>>(static_cast<std::size_t>(run.clients));

  Crowd crowd;
  crowd.start(run);
  // Every login first, then states for a second or more before measuring.
  if (!wait_for_joins(run)) {
    crowd.stop();
    return 1;
  }
  run.ids_complete.store(true, std::memory_order_release);
  begin_states(run, crowd);
  wait_for_quiet(run);
  const Measured measured = measure(run);
  crowd.stop();

  Counts total = add_up(crowd.counts);
  std::cout << figures(run, total, measured).dump() << std::endl;
  return run.failed == 0 ? 0 : 1;
}
