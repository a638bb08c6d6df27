/*
 * Starts an installer on Windows through the shell and turns the shell's result code into a
 * Status. The UTF-8 program path and parameter text are widened first, since the wide shell call
 * takes UTF-16. A failure gets either the system's own text for the code or a fixed text for codes
 * that belong to the shell call alone.
 */
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/platform.h"
#include "update/launch.h"

namespace studora::update {
namespace {

// wchar_t is 16 bits on Windows, so the UTF-16 units are copied one to one and surrogate pairs
// stay intact.
std::wstring wide(std::string_view text) {
  const std::u16string u16 = platform::utf16_from_utf8(text);
  return std::wstring(u16.begin(), u16.end());
}

// The system's message for an error number, without the trailing line end.
std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, so the pointer's own address is passed, cast to the expected
  // type, and LocalFree must release it. Inserts are ignored because no arguments are given for
  // placeholders such as %1.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "error " + std::to_string(code);
  std::u16string text(buffer, buffer + length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' ')) text.pop_back();
  return platform::utf8_from_utf16(text);
}

}  // namespace

Target host_target(std::string_view kind) { return {"windows", "x86_64", std::string(kind)}; }

Status start_installer(const InstallerCommand& command) {
  const std::wstring program = wide(command.program);
  const std::wstring parameters = wide(command.parameters);
  const HINSTANCE result = ShellExecuteW(nullptr, L"open", program.c_str(), parameters.c_str(), nullptr, SW_SHOW);
  // The returned HINSTANCE is no real handle: its integer value is the result, and only values
  // above 32 mean success.
  const auto code = static_cast<INT_PTR>(reinterpret_cast<UINT_PTR>(result));
  if (code > 32) return {};
  switch (code) {
    case 0: return fail("the system is out of memory or resources");
    // These values are also system error numbers, so 2 yields the system's file-not-found text.
    // Zero is kept apart because the system's text for it reports success.
    case 2:
    case 3:
    case 5:
    case 8:
    case 11: return fail(system_message(static_cast<DWORD>(code)));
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

}  // namespace studora::update
