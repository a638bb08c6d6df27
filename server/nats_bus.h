// The bus between server processes ("nodes") on NATS. The client library delivers on threads of
// its own; every event is handed to the caller's functions on those threads, and the caller
// passes them on to its I/O thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "error.h"
#include "hub.h"

namespace studora::server {

struct BusEvents {
  std::function<void(std::string subject, std::string data)> message;  // on a subject under "studora."
  std::function<void()> lost;  // the connection to NATS is lost; the client keeps trying
  std::function<void()> back;  // connected (again)
};

// How a node logs in to NATS: a user and password of its own, or a NATS credentials file
// (a user JWT and its key). Neither is ever built in, printed or logged.
struct NatsLogin {
  std::string user;
  std::string password;
  std::filesystem::path credentials;
  std::string name;  // the node's name in its subjects (see game_subject_prefix): its user, or given
};

// The password kept in `file`: its first line, without the line ending. Fails on a file that
// cannot be read or holds no password; the text never holds the file's content.
Result<std::string> read_secret_file(const std::filesystem::path& file);

// Connects to the NATS server at `url` (such as nats://127.0.0.1:4222) with `login`. A server
// that cannot be reached yet is not a failure: the client keeps trying in the background and
// `back` reports the connection; a refused login is said on the standard error, once per kind
// of refusal. Fails on a malformed address, a credentials file that cannot be used, or when
// this build has no NATS client.
Result<std::unique_ptr<Bus>> connect_nats(const std::string& url, const NatsLogin& login, BusEvents events);

// `url` as it may be printed: a user and password in it are left out ("nats://…@host:4222").
std::string printable_url(const std::string& url);

}  // namespace studora::server
