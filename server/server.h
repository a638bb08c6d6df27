// The network side: accepts HTTP and WebSocket connections on the plain port and the same over
// TLS on the second port, serves `route` and speaks the game protocol. The game thread runs the
// hub, accepts and keeps the tick; the connections are dealt out over the I/O threads, which
// read their messages and write what the game thread hands them (the players list of a game is
// one text per tick, shared by every I/O thread that sends it).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "catalog.h"
#include "certs.h"
#include "error.h"
#include "nats_bus.h"
#include "routes.h"

namespace studora::server {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int http_port = 3000;   // 0 picks a free port
  int https_port = 3443;  // 0 picks a free port; below 0 turns HTTPS off
  Site site;              // an empty public_url becomes ws://localhost:<http port>
  std::optional<TlsMaterial> tls;
  std::size_t max_frame = 16 * 1024;     // bytes of one incoming WebSocket message
  double messages_per_second = 40;       // incoming messages allowed per connection, on average
  double message_burst = 80;             // and at once
  std::size_t max_queued = 1024 * 1024;  // bytes waiting for a slow client before it is dropped
  // Open connections at once: 0 takes what the descriptor limit allows (two descriptors per
  // connection, one for a file it downloads), and a larger figure is cut to that.
  std::size_t max_connections = 0;
  std::size_t max_per_address = 64;  // open connections from one address; 0 for no limit
  double login_timeout = 10;         // seconds a WebSocket may stay without joining a game
  std::string nats_url;              // share the games with other nodes over NATS
  NatsLogin nats_login;              // this node's own login there
  // I/O threads for the connections, beside the game thread: 0 takes one per core.
  std::size_t threads = 0;
};

// Binds the ports, calls `ready(http_port, https_port)` (https_port -1 when off), then serves
// until SIGINT or SIGTERM. Fails when a port cannot be bound, the certificate is unusable or
// NATS is asked for but this build has no client for it.
Status run_server(ServerOptions options, const Catalog& catalog, const std::function<void(int, int)>& ready);

}  // namespace studora::server
