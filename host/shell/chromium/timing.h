// How long the main thread waits for the browser, and how often it looks again.
#pragma once

#include <chrono>

namespace studora::shell::chromium_timing {

// A command's answer, the browser's first page, a new window's page set up and running.
inline constexpr std::chrono::seconds answer_limit{20};
// Measuring the frame around a new window on a blank document of its own.
inline constexpr std::chrono::seconds measure_limit{10};
// Between two readings of a page's inner size.
inline constexpr std::chrono::milliseconds reading_interval{50};
// Between two looks at a fixed-size window's size.
inline constexpr std::chrono::milliseconds size_watch_interval{250};
// Between two looks for a stop signal (SIGINT, SIGTERM).
inline constexpr std::chrono::milliseconds signal_interval{100};
// The browser's own shutdown before it is ended.
inline constexpr std::chrono::seconds browser_exit_limit{5};

}  // namespace studora::shell::chromium_timing
