// Stands where the launcher looks for Edge inside a Wine prefix and carries the
// DevTools pipe to a browser on the Linux side (tests/windows/relay.mjs).
//
// Started as Edge is: the launcher's switches plus --remote-debugging-pipe and
// --remote-debugging-io-pipes=<read>,<write>, the two inherited pipe handles. The
// relay connects to the helper whose loopback address is written in
// relay-address.txt beside it, and sends one line of JSON:
//   {"args": [...], "pipe": true|false}
// the switches without the program and the pipe switches, with --user-data-dir
// turned into the Unix path that Wine keeps the folder at. From then on the bytes
// from the launcher go to the helper unchanged, and the helper answers in frames:
// a little-endian 32-bit length and that many bytes for the launcher, or the length
// 0xFFFFFFFF and a 32-bit exit status when the browser has ended. The relay then ends
// with that status. A relay whose helper goes away without a status ends with 1; a
// relay that is ended (the launcher's job object) drops its connection, and the
// helper ends the browser.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using studora::platform::command_line_arguments;

void complain(const std::string& text) {
  std::fprintf(stderr, "edge relay: %s\n", text.c_str());
  std::fflush(stderr);
}

std::wstring wide(const std::string& text) {
  const std::u16string u16 = studora::platform::utf16_from_utf8(text);
  return std::wstring(u16.begin(), u16.end());
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The Unix path of a Windows path, from Wine's own mapping of drives to folders.
std::optional<std::string> unix_path(const std::string& windows_path) {
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  const auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return std::nullopt;
  char* mapped = to_unix(wide(windows_path).c_str());
  if (mapped == nullptr) return std::nullopt;
  std::string out = mapped;
  HeapFree(GetProcessHeap(), 0, mapped);
  return out;
}

std::wstring beside_me(const wchar_t* name) {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return self.substr(0, self.find_last_of(L"\\/") + 1) + name;
}

bool send_all(SOCKET socket, const char* data, std::size_t size) {
  while (size > 0) {
    const int put = send(socket, data, static_cast<int>(size), 0);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool recv_all(SOCKET socket, char* data, std::size_t size) {
  while (size > 0) {
    const int got = recv(socket, data, static_cast<int>(size), 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(HANDLE pipe, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD put = 0;
    if (!WriteFile(pipe, data, static_cast<DWORD>(size), &put, nullptr)) return false;
    data += put;
    size -= put;
  }
  return true;
}

}  // namespace

int main() {
  HANDLE from_launcher = nullptr, to_launcher = nullptr;
  std::vector<std::string> args;
  const std::vector<std::string> all = command_line_arguments(0, nullptr);
  const std::string io_pipes = "--remote-debugging-io-pipes=";
  const std::string profile = "--user-data-dir=";
  for (std::size_t i = 1; i < all.size(); ++i) {
    const std::string& arg = all[i];
    if (arg == "--remote-debugging-pipe") continue;
    if (arg.rfind(io_pipes, 0) == 0) {
      const std::string handles = arg.substr(io_pipes.size());
      const auto comma = handles.find(',');
      if (comma == std::string::npos) return complain("bad " + arg), 2;
      from_launcher = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(handles.substr(0, comma))));
      to_launcher = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(handles.substr(comma + 1))));
      continue;
    }
    if (arg.rfind(profile, 0) == 0) {
      const auto mapped = unix_path(arg.substr(profile.size()));
      if (!mapped) return complain("cannot map " + arg + " to a Unix path (not under Wine, or no such folder)"), 2;
      args.push_back(profile + *mapped);
      continue;
    }
    args.push_back(arg);
  }

  std::string address;
  std::ifstream(beside_me(L"relay-address.txt").c_str()) >> address;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return complain("no helper address in relay-address.txt"), 2;

  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints, &found) != 0) {
    return complain("bad helper address " + address), 2;
  }
  const SOCKET helper = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const bool connected = connect(helper, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
  freeaddrinfo(found);
  if (!connected) return complain("cannot reach the helper at " + address), 2;
  const BOOL no_delay = TRUE;
  setsockopt(helper, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);

  std::string header = "{\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) header += (i ? "," : "") + json_string(args[i]);
  header += std::string("],\"pipe\":") + (from_launcher ? "true" : "false") + "}\n";
  if (!send_all(helper, header.data(), header.size())) return complain("the helper closed"), 1;

  // Launcher -> browser: raw bytes. The end of the launcher's pipe ends that
  // direction, which closes the browser's pipe on the other side.
  if (from_launcher != nullptr) {
    std::thread([helper, from_launcher] {
      char buffer[65536];
      for (;;) {
        DWORD got = 0;
        if (!ReadFile(from_launcher, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
        if (!send_all(helper, buffer, got)) break;
      }
      shutdown(helper, SD_SEND);
    }).detach();
  }

  // Browser -> launcher: frames, then the browser's status.
  std::vector<char> buffer;
  for (;;) {
    std::uint32_t size = 0;
    if (!recv_all(helper, reinterpret_cast<char*>(&size), sizeof size)) break;
    if (size == 0xFFFFFFFFu) {
      std::int32_t status = 1;
      recv_all(helper, reinterpret_cast<char*>(&status), sizeof status);
      ExitProcess(static_cast<UINT>(status));
    }
    buffer.resize(size);
    if (!recv_all(helper, buffer.data(), size)) break;
    if (to_launcher != nullptr) write_all(to_launcher, buffer.data(), size);
  }
  complain("the helper went away");
  ExitProcess(1);
}
