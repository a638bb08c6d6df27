// Link-scheme registration on Windows: three per-user registry entries written with
// the system's `reg` tool.
#include "platform/platform.h"
#include "registration.h"

namespace studora {

void register_link_scheme(std::string_view exe_path, std::chrono::milliseconds limit) {
  // Outcomes are ignored: a run that fails or cannot start is skipped like one that
  // succeeded, and the next start writes everything again.
  for (const auto& argv : reg_argument_lists(exe_path)) (void)platform::run_process(argv, limit);
}

}  // namespace studora
