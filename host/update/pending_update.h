// The slot through which the background update task hands a downloaded, verified
// release to the exit handler. Thread-safe; the lock is held only to store or take.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "update/release.h"

namespace studora::update {

struct Download {
  Release release;
  std::vector<std::uint8_t> package;  // complete bytes, already verified
};

class PendingUpdate {
 public:
  // Stores a download, releasing any pair that was there before.
  void store(Download download) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(download);
  }

  // Takes the content out, leaving the slot empty.
  std::optional<Download> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<Download> pending_;  // guarded by mutex_
};

}  // namespace studora::update
