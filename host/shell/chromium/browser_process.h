// A browser process driven over the DevTools pipe. The object owns the process, every
// process it starts, and both pipe ends: destroying it ends them all, on every path.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace studora::shell {

class BrowserProcess {
 public:
  // Starts `exe` with `args` plus the switch that opens the DevTools pipe (fds 3 and 4
  // on POSIX, two inherited handles on Windows). The browser's own output is
  // discarded. Fails with a text naming what could not be started.
  static Result<std::unique_ptr<BrowserProcess>> start(const std::filesystem::path& exe,
                                                       const std::vector<std::string>& args);

  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;
  ~BrowserProcess();  // terminate()

  // Blocks until bytes arrive from the browser; returns 0 at end of file (the browser
  // is gone) or once stop_reading() was called. One reader thread at a time.
  std::size_t read_some(char* buffer, std::size_t size);
  // Unblocks read_some for good. Safe from any thread.
  void stop_reading();

  // Writes all of `bytes` to the browser. False when the pipe is closed. Callers
  // serialise their writes.
  bool write_all(std::string_view bytes);

  // Waits for the browser's main process to end by itself, at most `limit`.
  bool wait_for_exit(std::chrono::milliseconds limit);

  // Ends the browser and everything it started, at once, and reaps it. Idempotent.
  void terminate();

  // The operating system's process id of the browser's main process.
  long pid() const;

  struct Native;

 private:
  explicit BrowserProcess(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

}  // namespace studora::shell
