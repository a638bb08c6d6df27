// The bus between server processes ("nodes") on NATS. The client library delivers on threads of
// its own; every event is handed to the caller's functions on those threads, and the caller
// passes them on to its I/O thread.
#pragma once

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

// Connects to the NATS server at `url` (such as nats://127.0.0.1:4222). A server that cannot be
// reached yet is not a failure: the client keeps trying in the background and `back` reports
// the connection. Fails on a malformed address, or when this build has no NATS client.
Result<std::unique_ptr<Bus>> connect_nats(const std::string& url, BusEvents events);

// `url` as it may be printed: a user and password in it are left out ("nats://…@host:4222").
std::string printable_url(const std::string& url);

}  // namespace studora::server
