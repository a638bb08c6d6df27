#include "nats_bus.h"

#include <fstream>

#ifdef STUDORA_HAVE_NATS
#include <nats/nats.h>

#include <atomic>
#include <iostream>
#include <mutex>
#endif

namespace studora::server {

std::string printable_url(const std::string& url) {
  const auto scheme = url.find("://");
  const auto from = scheme == std::string::npos ? 0 : scheme + 3;
  const auto at = url.find('@', from);
  if (at == std::string::npos || url.find('/', from) < at) return url;
  return url.substr(0, from) + "\u2026" + url.substr(at);
}

Result<std::string> read_secret_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return fail(file.string() + ": cannot be read");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return fail(file.string() + ": holds no password on its first line");
  return line;
}

#ifndef STUDORA_HAVE_NATS

Result<std::unique_ptr<Bus>> connect_nats(const std::string&, const NatsLogin&, BusEvents) {
  return fail("this server was built without a NATS client (install libnats-dev and build again)");
}

#else

namespace {

constexpr int64_t reconnect_wait_ms = 250;
constexpr int reconnect_tries = 1 << 30;    // at 250 ms apart: for as long as the node runs
constexpr int64_t ping_interval_ms = 1000;  // with two unanswered pings, a silent NATS is lost in ~3 s
constexpr int max_pings_out = 2;
constexpr int reconnect_buffer = 256 * 1024;  // states published while cut off; older ones are worthless

class NatsBus : public Bus {
 public:
  explicit NatsBus(BusEvents events) : events_(std::move(events)) {}

  ~NatsBus() override {
    // Set before anything is torn down, so that callbacks arriving during the close pass no more
    // events to the caller. The null checks let this also clean up after a start that failed
    // half-way.
    closing_ = true;
    if (subscription_ != nullptr) natsSubscription_Destroy(subscription_);
    if (connection_ != nullptr) {
      natsConnection_Close(connection_);
      natsConnection_Destroy(connection_);
    }
    if (options_ != nullptr) natsOptions_Destroy(options_);
  }

  Status start(const std::string& url, const NatsLogin& login) {
    natsStatus s = natsOptions_Create(&options_);
    if (s == NATS_OK) s = natsOptions_SetURL(options_, url.c_str());
    if (s == NATS_OK && !login.user.empty())
      s = natsOptions_SetUserInfo(options_, login.user.c_str(), login.password.c_str());
    if (s == NATS_OK && !login.credentials.empty()) {
      s = natsOptions_SetUserCredentialsFromFiles(options_, login.credentials.c_str(), nullptr);
      if (s != NATS_OK) return fail(login.credentials.string() + ": not a usable NATS credentials file");
    }
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(options_, &NatsBus::on_error, this);
    if (s == NATS_OK) s = natsOptions_SetNoEcho(options_, true);  // a node hears the others only
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options_, reconnect_tries);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(options_, reconnect_wait_ms);
    if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(options_, reconnect_buffer);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(options_, ping_interval_ms);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options_, max_pings_out);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options_, &NatsBus::on_lost, this);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options_, &NatsBus::on_back, this);
    if (s != NATS_OK) return fail(std::string("NATS options: ") + natsStatus_GetText(s));
    // One try first: a refused login is a mistake to say now, not one to retry for ever. A
    // server that cannot be reached yet is tried again in the background.
    s = natsConnection_Connect(&connection_, options_);
    if (s != NATS_OK) {
      // The client's and the server's own words, such as "Authorization Violation": they never
      // hold the secret.
      std::string_view detail = nats_GetLastError(nullptr) != nullptr ? nats_GetLastError(nullptr) : "";
      if (detail.starts_with('(') && detail.find("): ") != std::string_view::npos)
        detail.remove_prefix(detail.find("): ") + 3);  // the client's source line
      std::string why = natsStatus_GetText(s);
      if (!detail.empty() && detail != why) why += std::string(": ") + std::string(detail);
      const bool refused = s == NATS_CONNECTION_AUTH_FAILED || why.find("Authorization") != std::string::npos ||
                           why.find("authorization") != std::string::npos;
      if (refused) return fail("NATS at " + printable_url(url) + " refused this node's login: " + why);
      s = natsOptions_SetRetryOnFailedConnect(options_, true, &NatsBus::on_back, this);
      if (s == NATS_OK) s = natsConnection_Connect(&connection_, options_);
      if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED)
        return fail("cannot connect to NATS at " + printable_url(url) + ": " + natsStatus_GetText(s));
    }
    if (s == NATS_OK) {
      connected_ = true;
      events_.back();
    }
    s = natsConnection_Subscribe(&subscription_, connection_, "studora.>", &NatsBus::on_message, this);
    if (s != NATS_OK) return fail(std::string("cannot subscribe on NATS: ") + natsStatus_GetText(s));
    return {};
  }

  void publish(const std::string& subject, const std::string& data) override {
    // While cut off, states would only pile up: the node's silence tells the others enough.
    if (!connected_) return;
    natsConnection_Publish(connection_, subject.c_str(), data.data(), static_cast<int>(data.size()));
  }

 private:
  static void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<NatsBus*>(closure);
    if (!self->closing_) {
      const char* data = natsMsg_GetData(msg);
      self->events_.message(natsMsg_GetSubject(msg),
                            std::string(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
    }
    // The callback owns the message, so it is freed even when closing_ kept it from being
    // delivered.
    natsMsg_Destroy(msg);
  }

  // Asynchronous trouble, such as a refused login while reconnecting or a slow consumer: said
  // once per kind, so that a client retrying four times a second does not fill the log.
  static void on_error(natsConnection* connection, natsSubscription*, natsStatus status, void* closure) {
    auto* self = static_cast<NatsBus*>(closure);
    const char* detail = nullptr;
    if (connection != nullptr) natsConnection_GetLastError(connection, &detail);
    std::string text = natsStatus_GetText(status);
    if (detail != nullptr && *detail != '\0') text += std::string(" (") + detail + ")";
    std::lock_guard lock(self->said_mutex_);
    if (text == self->said_) return;
    self->said_ = text;
    std::cerr << "studora-server: NATS: " << text << "\n";
  }

  static void on_lost(natsConnection*, void* closure) {
    auto* self = static_cast<NatsBus*>(closure);
    self->connected_ = false;
    if (!self->closing_) self->events_.lost();
  }

  static void on_back(natsConnection*, void* closure) {
    auto* self = static_cast<NatsBus*>(closure);
    self->connected_ = true;
    if (!self->closing_) self->events_.back();
  }

  BusEvents events_;
  natsOptions* options_ = nullptr;
  natsConnection* connection_ = nullptr;
  natsSubscription* subscription_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closing_{false};
  std::mutex said_mutex_;
  std::string said_;
};

}  // namespace

Result<std::unique_ptr<Bus>> connect_nats(const std::string& url, const NatsLogin& login, BusEvents events) {
  if (!login.user.empty() && !login.credentials.empty())
    return fail("a NATS login is a user and password or a credentials file, not both");
  auto bus = std::make_unique<NatsBus>(std::move(events));
  if (auto started = bus->start(url, login); !started) return std::unexpected(started.error());
  return std::unique_ptr<Bus>(std::move(bus));
}

#endif

}  // namespace studora::server
