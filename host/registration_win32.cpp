// Link-scheme registration on Windows: three per-user registry entries written with
// the system's `reg` tool.
#include <windows.h>

#include "platform/platform.h"
#include "registration.h"

namespace studora {

namespace {

// The tool from the system folder by its full path: looked up by name, it would be
// searched for in the current folder first, where anything called reg.exe could sit.
std::string system_reg_path() {
  wchar_t buffer[MAX_PATH];
  const UINT size = GetSystemDirectoryW(buffer, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) return "reg";
  return platform::utf8_path(std::filesystem::path(std::wstring_view(buffer, size)) / L"reg.exe");
}

}  // namespace

void register_link_scheme(std::string_view exe_path, std::chrono::milliseconds limit) {
  const std::string reg = system_reg_path();
  // Outcomes are ignored: a run that fails or cannot start is skipped like one that
  // succeeded, and the next start writes everything again.
  for (auto argv : reg_argument_lists(exe_path)) {
    argv[0] = reg;
    (void)platform::run_process(argv, limit);
  }
}

}  // namespace studora
