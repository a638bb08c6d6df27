#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32.h"
#include "update/launch.h"

namespace studora::update {
namespace {

using platform::win32::wide;

// How the installer can get out of the job object the launcher may run in (a
// terminal's, a game store's, a test runner's), which would end it with the launcher.
enum class Escape { not_in_job, silent, breakaway, none };

Escape job_escape() {
  BOOL in_job = FALSE;
  if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) || !in_job) return Escape::not_in_job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr)) {
    return Escape::none;
  }
  const DWORD flags = limits.BasicLimitInformation.LimitFlags;
  if ((flags & JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) != 0) return Escape::silent;
  if ((flags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0) return Escape::breakaway;
  return Escape::none;
}

// The shell's "open" verb, with COM set up on this thread as the shell expects.
Status shell_open(const InstallerCommand& command) {
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring program = wide(command.program);
  const std::wstring parameters = wide(command.parameters);
  const HINSTANCE result = ShellExecuteW(nullptr, L"open", program.c_str(), parameters.c_str(), nullptr, SW_SHOW);
  if (SUCCEEDED(com)) ::CoUninitialize();
  const auto code = static_cast<INT_PTR>(reinterpret_cast<UINT_PTR>(result));
  if (code > 32) return {};
  switch (code) {
    case 0: return fail("the system is out of memory or resources");
    case 2:
    case 3:
    case 5:
    case 8:
    case 11: return fail(platform::win32::error_text(static_cast<DWORD>(code)));
    case 26: return fail("a sharing violation occurred");
    case 27:
    case 31: return fail("no application is associated with the installer");
    case 28:
    case 29:
    case 30: return fail("the DDE transaction failed");
    case 32: return fail("the specified DLL was not found");
    default: return fail("ShellExecuteW failed with code " + std::to_string(code));
  }
}

}  // namespace

Target host_target(std::string_view kind) { return {"windows", "x86_64", std::string(kind)}; }

Status start_installer(const InstallerCommand& command) {
  // An install begun while the user signs out or Windows shuts down would be cut off
  // half way; the next start finds the update again.
  if (::GetSystemMetrics(SM_SHUTTINGDOWN) != 0)
    return fail("Windows is shutting down; the update is left for later");
  switch (job_escape()) {
    case Escape::not_in_job:
    case Escape::silent: return shell_open(command);  // a job that lets every child out silently
    case Escape::breakaway: {
      platform::win32::ChildOptions options;
      options.argv = {command.program};
      options.parameters = command.parameters;
      options.own_job = false;
      options.breakaway = true;
      options.foreground = true;
      auto child = platform::win32::start_child(options);
      if (!child) return std::unexpected(child.error());
      return {};
    }
    case Escape::none: break;
  }
  return fail("the launcher runs in a job that would end the installer with it; the update is left for later");
}

}  // namespace studora::update
