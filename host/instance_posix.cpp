// The instance channel on Linux: a Unix socket in a folder that only the user can
// enter. The folder's owner and mode are checked before the socket is used; each end
// checks that the other runs as the same user (SO_PEERCRED). Who holds the lock file
// beside the socket is the running launcher, so that two starts at once elect one.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "instance.h"
#include "instance_channel.h"
#include "platform/platform.h"

namespace studora::instance {

namespace {

constexpr const char* socket_name = "launcher.sock";
constexpr const char* lock_name = "launcher.lock";

std::string error_text(int err) { return std::strerror(err); }

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The user id of the process at the other end of a connected socket.
bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

bool make_address(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

class PosixConnection final : public Connection {
 public:
  explicit PosixConnection(int fd) : fd_(fd) {}
  ~PosixConnection() override { ::close(fd_); }

  Line read_line(std::size_t limit, Clock::time_point deadline) override {
    Line line;
    for (;;) {
      if (auto taken = take_line(pending_, limit)) return *taken;
      pollfd fds{fd_, POLLIN, 0};
      const int ready = ::poll(&fds, 1, remaining_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        line.closed = true;
        break;
      }
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
    line.text = std::move(pending_);
    pending_.clear();
    return line;
  }

  bool write(std::string_view text, Clock::time_point deadline) override {
    while (!text.empty()) {
      const ssize_t put = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (put > 0) {
        text.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno != EAGAIN) return false;
      pollfd fds{fd_, POLLOUT, 0};
      if (::poll(&fds, 1, remaining_ms(deadline)) <= 0 && Clock::now() >= deadline) return false;
    }
    return true;
  }

 private:
  int fd_;
  std::string pending_;
};

class PosixEndpoint final : public Endpoint {
 public:
  PosixEndpoint(int fd, int lock, int wake_read, int wake_write, std::string path)
      : fd_(fd), lock_(lock), wake_{wake_read, wake_write}, path_(std::move(path)) {}

  ~PosixEndpoint() override {
    // The socket goes first, the lock last: a start in between waits for the lock.
    ::unlink(path_.c_str());
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(lock_);
  }

  std::unique_ptr<Connection> accept() override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return nullptr;
      }
      if (fds[1].revents != 0) return nullptr;
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return nullptr;
      }
      // Only this user can enter the folder; the peer's user is checked all the same.
      if (!peer_is_this_user(fd)) {
        ::close(fd);
        continue;
      }
      return std::make_unique<PosixConnection>(fd);
    }
  }

  void stop() override {
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
  }

 private:
  int fd_;
  int lock_;
  int wake_[2];
  std::string path_;
};

// Makes the folder when it is missing (0700) and checks that it is a folder of this
// user that nobody else may enter.
Status check_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create the channel folder " + folder.string() + ": " + error_text(errno));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return fail("cannot read the channel folder " + folder.string() + ": " + error_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) return fail("the channel folder " + folder.string() + " is not a folder");
  if (info.st_uid != ::geteuid()) return fail("the channel folder " + folder.string() + " belongs to another user");
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return fail("the channel folder " + folder.string() + " is open to other users (mode " + mode + ")");
  }
  return {};
}

}  // namespace

Result<std::string> channel_address() {
  std::filesystem::path folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    folder = std::filesystem::path(runtime) / "studora";
  } else {
    auto data = platform::user_data_home();
    if (!data) return std::unexpected(data.error());
    std::error_code ec;
    std::filesystem::create_directories(*data / "studora", ec);
    if (ec) return fail("cannot create the data folder " + (*data / "studora").string() + ": " + ec.message());
    folder = *data / "studora" / "instance";
  }
  if (auto checked = check_private_folder(folder); !checked) return std::unexpected(checked.error());
  const std::string path = (folder / socket_name).string();
  sockaddr_un address;
  if (!make_address(path, address)) return fail("the channel's path is too long: " + path);
  return path;
}

Listening listen_at(const std::string& path) {
  Listening listening;
  sockaddr_un address;
  if (!make_address(path, address)) {
    listening.why = "the channel's path is too long: " + path;
    return listening;
  }
  const std::string lock_path = (std::filesystem::path(path).parent_path() / lock_name).string();
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) {
    listening.why = "cannot open " + lock_path + ": " + error_text(errno);
    return listening;
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock);
    listening.taken = err == EWOULDBLOCK;
    listening.why = "cannot lock " + lock_path + ": " + error_text(err);
    return listening;
  }
  // Holding the lock, any socket there is a launcher's that has ended.
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int wake[2] = {-1, -1};
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      !set_nonblocking(fd) || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    listening.why = "cannot listen on " + path + ": " + error_text(errno);
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    ::close(lock);
    return listening;
  }
  listening.endpoint = std::make_unique<PosixEndpoint>(fd, lock, wake[0], wake[1], path);
  return listening;
}

Dialled dial(const std::string& path, Clock::time_point) {
  Dialled dialled;
  sockaddr_un address;
  if (!make_address(path, address)) {
    dialled.kind = Dialled::Kind::refused;
    dialled.why = "the channel's path is too long: " + path;
    return dialled;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    dialled.kind = Dialled::Kind::refused;
    dialled.why = "cannot make a socket: " + error_text(errno);
    return dialled;
  }
  int result = 0;
  do {
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int err = errno;
    ::close(fd);
    // A socket left by a launcher that has ended refuses; a full queue is busy.
    dialled.kind = (err == ENOENT || err == ECONNREFUSED) ? Dialled::Kind::nobody : Dialled::Kind::busy;
    dialled.why = "cannot connect to " + path + ": " + error_text(err);
    return dialled;
  }
  if (!peer_is_this_user(fd)) {
    ::close(fd);
    dialled.kind = Dialled::Kind::refused;
    dialled.why = "the channel " + path + " is held by another user";
    return dialled;
  }
  dialled.kind = Dialled::Kind::connected;
  dialled.connection = std::make_unique<PosixConnection>(fd);
  return dialled;
}

}  // namespace studora::instance
