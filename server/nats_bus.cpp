/*
 * Carries hub messages over NATS, or refuses with an error when built without the client library.
 * connect_nats makes a NatsBus and starts it; publish then sends, while the library's callbacks
 * hand incoming messages and changes of connection to the BusEvents functions. Those callbacks run
 * on the library's threads, so the two flags they share with publish and the destructor are
 * atomic. Nothing is published while the connection is down.
 */
#include "nats_bus.h"

#ifdef STUDORA_HAVE_NATS
#include <nats/nats.h>

#include <atomic>
#endif

namespace studora::server {

std::string printable_url(const std::string& url) {
  const auto scheme = url.find("://");
  const auto from = scheme == std::string::npos ? 0 : scheme + 3;
  const auto at = url.find('@', from);
  if (at == std::string::npos || url.find('/', from) < at) return url;
  return url.substr(0, from) + "\u2026" + url.substr(at);
}

#ifndef STUDORA_HAVE_NATS

Result<std::unique_ptr<Bus>> connect_nats(const std::string&, BusEvents) {
  return fail("this server was built without a NATS client (install libnats-dev and build again)");
}

#else

namespace {

constexpr int64_t kReconnectWaitMs = 250;
constexpr int kReconnectTries = 1 << 30;   // at 250 ms apart: for as long as the node runs
constexpr int64_t kPingIntervalMs = 1000;  // with two unanswered pings, a silent NATS is lost in ~3 s
constexpr int kMaxPingsOut = 2;
constexpr int kReconnectBuffer = 256 * 1024;  // states published while cut off; older ones are worthless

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

  Status start(const std::string& url) {
    // Each step runs only if the ones before it succeeded, so `s` keeps the first failure for the
    // message.
    natsStatus s = natsOptions_Create(&options_);
    if (s == NATS_OK) s = natsOptions_SetURL(options_, url.c_str());
    if (s == NATS_OK) s = natsOptions_SetNoEcho(options_, true);  // a node hears the others only
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options_, kReconnectTries);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(options_, kReconnectWaitMs);
    if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(options_, kReconnectBuffer);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(options_, kPingIntervalMs);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options_, kMaxPingsOut);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options_, &NatsBus::on_lost, this);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options_, &NatsBus::on_back, this);
    // With this option a server that is out of reach makes the connect below return
    // NATS_NOT_YET_CONNECTED, and on_back reports the first connection when it comes.
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(options_, true, &NatsBus::on_back, this);
    if (s != NATS_OK) return fail(std::string("NATS options: ") + natsStatus_GetText(s));
    s = natsConnection_Connect(&connection_, options_);
    if (s == NATS_OK) {
      // Set before back() is called, because publish drops messages while it is false and the
      // caller may want to announce itself at once.
      connected_ = true;
      events_.back();
    } else if (s != NATS_NOT_YET_CONNECTED) {
      return fail("cannot connect to NATS at " + printable_url(url) + ": " + natsStatus_GetText(s));
    }
    // Also done when not yet connected. The ">" matches the rest of a subject, so this one
    // subscription covers "studora.nodes" and the subjects of the games.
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
};

}  // namespace

Result<std::unique_ptr<Bus>> connect_nats(const std::string& url, BusEvents events) {
  auto bus = std::make_unique<NatsBus>(std::move(events));
  // On failure `bus` goes out of scope here, and its destructor releases what start had created.
  if (auto started = bus->start(url); !started) return std::unexpected(started.error());
  return std::unique_ptr<Bus>(std::move(bus));
}

#endif

}  // namespace studora::server
