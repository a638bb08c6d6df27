/*
 * Passes log lines to one replaceable sink, with an atomic flag that spares callers the mutex
 * while none is installed.
 */
#include "log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace studora::log {
namespace {

std::mutex sink_mutex;
Sink current_sink;  // guarded by sink_mutex
std::atomic<bool> has_sink{false};

}  // namespace

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  has_sink = static_cast<bool>(sink);
  return std::exchange(current_sink, std::move(sink));
}

bool enabled() { return has_sink.load(std::memory_order_relaxed); }

void write(Level level, std::string_view text) {
  if (!enabled()) return;
  std::lock_guard lock(sink_mutex);
  // Tested again because the sink may have gone since the check above. It runs under the mutex, so
  // a sink must not log.
  if (current_sink) current_sink(level, text);
}

}  // namespace studora::log
