// The host's diagnostics. The launcher installs no sink, so every line is discarded;
// tests attach a sink to see what was said. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace studora::log {

enum class Level { debug, warning, error };

using Sink = std::function<void(Level, std::string_view)>;

// Replaces the sink (an empty function removes it). Returns the previous one.
Sink set_sink(Sink sink);

// True when a sink is installed, so callers can skip building costly texts.
bool enabled();

void write(Level level, std::string_view text);
inline void debug(std::string_view text) { write(Level::debug, text); }
inline void warning(std::string_view text) { write(Level::warning, text); }
inline void error(std::string_view text) { write(Level::error, text); }

}  // namespace studora::log
