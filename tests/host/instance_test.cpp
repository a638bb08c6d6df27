// The per-user instance channel on Linux: the message, the folder check, the claim of
// the channel by one start among many, and what a hostile or hung peer gets.
#include "instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "instance_channel.h"
#include "setup.h"

namespace studora::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short limits, so that the hung and hostile cases end soon.
Timing quick() {
  Timing timing;
  timing.held = 500ms;
  timing.done = 1000ms;
  timing.claim = 1000ms;
  timing.read = 300ms;
  return timing;
}

// A private folder per test, with the socket in it.
struct Place {
  fs::path folder;
  std::string address;
  Place() {
    char name[] = "/tmp/studora-instance-XXXXXX";
    folder = ::mkdtemp(name);
    address = (folder / "launcher.sock").string();
  }
  ~Place() { fs::remove_all(folder); }
};

// What a running launcher's handler was given, with `done` answered at once (or not).
struct Recorder {
  std::mutex mutex;
  std::vector<std::optional<std::vector<std::string>>> seen;
  bool answer = true;
  Handler handler() {
    return [this](std::optional<std::vector<std::string>> args, std::function<void()> done) {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(args));
      if (answer) done();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

// A raw client: sends `bytes`, then reads what comes back until the end or `limit`.
std::string raw_exchange(const std::string& address, std::string_view bytes,
                         std::chrono::milliseconds limit = 1500ms) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strcpy(to.sun_path, address.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return "no connection";
  }
  timeval timeout{0, static_cast<suseconds_t>(std::chrono::microseconds(limit).count())};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char chunk[256];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

TEST(InstanceMessage, CarriesTheArgumentsAndRefusesWhatIsNotOne) {
  const std::vector<std::string> args = {"/opt/studora/studora-launcher", "plinthwave://play/brick-park?token=00ff",
                                         "Zoë \"quoted\" \\ 日本"};
  const std::string message = encode_message(args);
  ASSERT_TRUE(message.ends_with("\n"));
  EXPECT_EQ(message.find('\n'), message.size() - 1) << "one line";
  EXPECT_EQ(decode_message(std::string_view(message).substr(0, message.size() - 1)), args);
  EXPECT_EQ(decode_message(R"({"args": []})"), std::vector<std::string>{});

  struct Case {
    const char* name;
    std::string line;
  };
  const Case refused[] = {
      {"too long", R"({"args": [")" + std::string(max_message, 'a') + R"("]})"},
      {"not UTF-8", "{\"args\": [\"plinthwave://play/demo?token=00\xff\"]}"},
      {"binary", std::string("\x00\x01\x02\xfe\x80", 5)},
      {"not JSON", "plinthwave://play/demo?token=00ff"},
      {"not an object", R"(["plinthwave://play/demo?token=00ff"])"},
      {"no args", R"({"argv": ["plinthwave://play/demo?token=00ff"]})"},
      {"args not a list", R"({"args": "plinthwave://play/demo?token=00ff"})"},
      {"an argument not text", R"({"args": ["a", 5]})"},
      {"nested deep", R"({"args": [[[[[[["a"]]]]]]]})"},
  };
  for (const Case& c : refused) EXPECT_EQ(decode_message(c.line), std::nullopt) << c.name;
}

TEST(InstanceHandover, ChoosesWhatTheWindowDoes) {
  const LaunchRequest park{"brick-park", "00ff"};
  struct Case {
    const char* name;
    std::optional<LaunchRequest> shown, incoming;
    Handover expected;
  };
  const Case cases[] = {
      {"game window, no link", park, std::nullopt, Handover::raise},
      {"game window, same game and token", park, park, Handover::raise},
      {"game window, link without a token", park, LaunchRequest{"demo", ""}, Handover::raise},
      {"game window, another token", park, LaunchRequest{"brick-park", "00fe"}, Handover::reload_game},
      {"game window, token in another case", park, LaunchRequest{"brick-park", "00FF"}, Handover::reload_game},
      {"game window, another game", park, LaunchRequest{"demo", "00ff"}, Handover::reload_game},
      {"home window, no link", std::nullopt, std::nullopt, Handover::raise},
      {"home window, link without a token", std::nullopt, LaunchRequest{"demo", ""}, Handover::raise},
      {"home window, link", std::nullopt, park, Handover::open_game},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_handover(c.shown, c.incoming), c.expected) << c.name;
}

// The folder check, through $XDG_RUNTIME_DIR and through the data folder.
class InstanceFolder : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  Place place_;
};

TEST_F(InstanceFolder, IsMadePrivateInTheRuntimeFolderElseTheDataFolder) {
  ::setenv("XDG_RUNTIME_DIR", place_.folder.c_str(), 1);
  auto address = channel_address();
  ASSERT_TRUE(address) << address.error().message;
  EXPECT_EQ(*address, (place_.folder / "studora" / "launcher.sock").string());
  struct stat info {};
  ASSERT_EQ(::stat((place_.folder / "studora").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_DATA_HOME", (place_.folder / "data").c_str(), 1);
  address = channel_address();
  ASSERT_TRUE(address) << address.error().message;
  EXPECT_EQ(*address, (place_.folder / "data" / "studora" / "instance" / "launcher.sock").string());
}

TEST_F(InstanceFolder, OfAnotherUserOrOpenToOthersIsRefused) {
  ::setenv("XDG_RUNTIME_DIR", place_.folder.c_str(), 1);
  const fs::path folder = place_.folder / "studora";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

  for (const mode_t mode : {0755, 0770, 0701}) {
    ::chmod(folder.c_str(), mode);
    auto address = channel_address();
    ASSERT_FALSE(address);
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(address.error().message,
              "the channel folder " + folder.string() + " is open to other users (mode " + text + ")");
  }
  ::chmod(folder.c_str(), 0700);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    auto address = channel_address();
    ASSERT_FALSE(address);
    EXPECT_EQ(address.error().message, "the channel folder " + folder.string() + " belongs to another user");
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  }
  // A link to a private folder is not the folder.
  fs::remove(folder);
  fs::create_directory(place_.folder / "elsewhere");
  ::chmod((place_.folder / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(place_.folder / "elsewhere", folder);
  auto address = channel_address();
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().message, "the channel folder " + folder.string() + " is not a folder");

  // Refused, a start runs by itself and never touches the channel.
  const Claim claim = claim_for_user({"launcher"}, quick());
  EXPECT_EQ(claim.kind, Claim::Kind::alone);
  EXPECT_EQ(claim.why, address.error().message);
}

TEST(InstanceClaim, TheFirstStartHoldsTheChannelAndTheNextHandsItsArgumentsOn) {
  Place place;
  Claim first = claim(place.address, {"launcher"}, quick());
  ASSERT_EQ(first.kind, Claim::Kind::first) << first.why;
  Recorder recorder;
  first.listener->serve(recorder.handler());

  const std::vector<std::string> args = {"launcher", "plinthwave://play/demo?token=00ff"};
  const Claim second = claim(place.address, args, quick());
  EXPECT_EQ(second.kind, Claim::Kind::handed_on) << second.why;
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.seen[0], args);

  // Closed, the channel is the next start's; a socket left behind does not stand in its way.
  first.listener.reset();
  EXPECT_FALSE(fs::exists(place.address));
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strcpy(to.sun_path, place.address.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::close(stale);
  const Claim next = claim(place.address, args, quick());
  EXPECT_EQ(next.kind, Claim::Kind::first) << next.why;
}

TEST(InstanceClaim, StartsThatComeWhileTheFirstIsStillStartingWaitForIt) {
  Place place;
  Claim first = claim(place.address, {"launcher"}, quick());
  ASSERT_EQ(first.kind, Claim::Kind::first);
  // The first is still starting its browser: nothing serves yet, but every start is
  // held at once, and all are acted on in order once it serves.
  std::vector<std::future<Claim>> starts;
  for (int i = 0; i < 4; ++i) {
    starts.push_back(std::async(std::launch::async, [&, i] {
      return claim(place.address,
                   {"launcher", "plinthwave://play/g" + std::to_string(i) + "?token=0" + std::to_string(i)},
                   quick());
    }));
  }
  std::this_thread::sleep_for(700ms);  // longer than `held`
  Recorder recorder;
  first.listener->serve(recorder.handler());
  for (auto& start : starts) EXPECT_EQ(start.get().kind, Claim::Kind::handed_on);
  EXPECT_EQ(recorder.count(), 4u);
}

TEST(InstanceClaim, AStartWaitingOnALauncherThatEndsTakesTheChannelItself) {
  Place place;
  Claim first = claim(place.address, {"launcher"}, quick());
  ASSERT_EQ(first.kind, Claim::Kind::first);
  // The first's last window closes while a start waits for it (it never serves).
  auto start = std::async(std::launch::async, [&] { return claim(place.address, {"launcher"}, quick()); });
  std::this_thread::sleep_for(200ms);
  first.listener.reset();
  Claim second = start.get();
  ASSERT_EQ(second.kind, Claim::Kind::first) << second.why;
  // And it is the user's launcher from then on.
  Recorder recorder;
  second.listener->serve(recorder.handler());
  EXPECT_EQ(claim(place.address, {"launcher", "x"}, quick()).kind, Claim::Kind::handed_on);
}

TEST(InstanceClaim, StartsAtTheSameMomentElectOne) {
  Place place;
  constexpr int count = 5;
  std::atomic<int> firsts = 0;
  std::vector<std::unique_ptr<Listener>> listeners(count);
  Recorder recorder;
  std::vector<std::future<Claim::Kind>> starts;
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  for (int i = 0; i < count; ++i) {
    starts.push_back(std::async(std::launch::async, [&, i] {
      ready.wait();
      Claim claimed = claim(place.address, {"launcher"}, quick());
      if (claimed.kind == Claim::Kind::first) {
        ++firsts;
        claimed.listener->serve(recorder.handler());
        listeners[i] = std::move(claimed.listener);
      }
      return claimed.kind;
    }));
  }
  go.set_value();
  int handed = 0;
  for (auto& start : starts) handed += start.get() == Claim::Kind::handed_on;
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(handed, count - 1);
  EXPECT_EQ(recorder.count(), static_cast<std::size_t>(count - 1));
}

TEST(InstanceClaim, AHungLauncherIsNotWaitedOnForever) {
  Place place;
  // A launcher that holds the channel but no longer reads it (stopped, or frozen).
  Listening frozen = listen_at(place.address);
  ASSERT_TRUE(frozen.endpoint) << frozen.why;
  const auto before = Clock::now();
  const Claim claimed = claim(place.address, {"launcher", "plinthwave://play/demo?token=00ff"}, quick());
  EXPECT_EQ(claimed.kind, Claim::Kind::alone);
  EXPECT_EQ(claimed.why, "the running launcher did not answer within 500 ms");
  EXPECT_LT(Clock::now() - before, 3s);

  // One that holds a start but never acts on it lets the start go after `done`.
  frozen.endpoint.reset();
  Claim first = claim(place.address, {"launcher"}, quick());
  ASSERT_EQ(first.kind, Claim::Kind::first);
  Recorder silent;
  silent.answer = false;
  first.listener->serve(silent.handler());
  const Claim let_go = claim(place.address, {"launcher"}, quick());
  EXPECT_EQ(let_go.kind, Claim::Kind::alone);
  EXPECT_EQ(let_go.why, "the running launcher let the start go");
}

TEST(InstanceClaim, HostileMessagesAreStartsWithoutALinkAndChangeNothingElse) {
  Place place;
  Claim first = claim(place.address, {"launcher"}, quick());
  ASSERT_EQ(first.kind, Claim::Kind::first);
  Recorder recorder;
  first.listener->serve(recorder.handler());

  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;
    bool acted;
  };
  const Case cases[] = {
      {"nothing at all", "", "", false},
      {"binary", std::string("\x00\xff\x13\x37\n", 5), "held\ndone\n", true},
      {"too long", std::string(max_message + 10, 'x') + "\n", "held\ndone\n", true},
      {"no line end", "{\"args\": [\"launcher\"]}", "held\ndone\n", true},
      {"a link with a bad token", encode_message({"launcher", "plinthwave://play/demo?token=zz"}), "held\ndone\n",
       true},
  };
  for (const Case& c : cases) {
    const std::size_t before = recorder.count();
    EXPECT_EQ(raw_exchange(place.address, c.bytes), c.answer) << c.name;
    EXPECT_EQ(recorder.count(), before + (c.acted ? 1 : 0)) << c.name;
  }
  // Only the well-formed one reached the handler as arguments; the scan then finds no link.
  ASSERT_EQ(recorder.count(), 4u);
  EXPECT_EQ(recorder.seen[0], std::nullopt);
  EXPECT_EQ(recorder.seen[1], std::nullopt);
  EXPECT_EQ(recorder.seen[2], std::nullopt);
  EXPECT_EQ(recorder.seen[3], (std::vector<std::string>{"launcher", "plinthwave://play/demo?token=zz"}));

  // A flood of connections: the channel stays up and the next real start is taken.
  std::vector<std::thread> flood;
  for (int i = 0; i < 8; ++i) {
    flood.emplace_back([&] {
      for (int k = 0; k < 25; ++k) {
        (void)raw_exchange(place.address, std::string(100, static_cast<char>('a' + k)) + "\n", 300ms);
      }
    });
  }
  for (auto& t : flood) t.join();
  const Claim after = claim(place.address, {"launcher"}, quick());
  EXPECT_EQ(after.kind, Claim::Kind::handed_on) << after.why;
}

TEST(InstanceClaim, APeerOfAnotherUserIsDroppedUnheard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  Place place;
  ::chmod(place.folder.c_str(), 0777);  // open, so that only the peer check stands
  Claim first = claim(place.address, {"launcher"}, quick());
  ASSERT_EQ(first.kind, Claim::Kind::first);
  Recorder recorder;
  first.listener->serve(recorder.handler());
  ::chmod(place.address.c_str(), 0777);

  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string got =
        raw_exchange(place.address, encode_message({"launcher", "plinthwave://play/x?token=0"}));
    (void)!::write(answer[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string got;
  char chunk[64];
  for (ssize_t n; (n = ::read(answer[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, "");
  EXPECT_EQ(recorder.count(), 0u);
}

}  // namespace
}  // namespace studora::instance
