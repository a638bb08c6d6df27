// The instance channel on Windows: a named pipe named after the user's SID and
// session. Its security descriptor grants that SID alone and makes it the owner,
// remote clients and clients of another session are refused, and the first instance is made with
// FILE_FLAG_FIRST_PIPE_INSTANCE, so that two starts at once elect one. A start checks that the pipe's owner is its
// user before it sends anything, and lets the running launcher take the foreground (AllowSetForegroundWindow for
// the pipe's server process).
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <utility>

#include "instance.h"
#include "instance_channel.h"
#include "platform/win32.h"

namespace studora::instance {

namespace {

using platform::win32::error_text;
using platform::win32::Handle;
using platform::win32::wide;

struct LocalFree_ {
  void operator()(void* p) const { LocalFree(p); }
};

// The user's SID, as a copy the caller owns.
std::unique_ptr<void, LocalFree_> user_sid() {
  HANDLE opened = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return nullptr;
  const Handle token(opened);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::unique_ptr<void, LocalFree_> buffer(LocalAlloc(LPTR, size));
  std::unique_ptr<void, LocalFree_> copy;
  if (buffer && GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) {
    PSID sid = static_cast<TOKEN_USER*>(buffer.get())->User.Sid;
    const DWORD length = GetLengthSid(sid);
    copy.reset(LocalAlloc(LPTR, length));
    if (copy && !CopySid(length, copy.get(), sid)) copy.reset();
  }
  return copy;
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::string utf8 = platform::win32::utf8(text);
  LocalFree(text);
  return utf8;
}

// One overlapped operation waited for until a deadline (or `stop`), cancelled past it.
bool finish(HANDLE handle, OVERLAPPED& ov, BOOL started, DWORD& moved, Clock::time_point deadline,
            HANDLE stop = nullptr) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  HANDLE events[2] = {ov.hEvent, stop};
  const DWORD waited = WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, remaining_ms(deadline));
  if (waited != WAIT_OBJECT_0) {
    CancelIoEx(handle, &ov);
    GetOverlappedResult(handle, &ov, &moved, TRUE);
    return false;
  }
  return GetOverlappedResult(handle, &ov, &moved, FALSE) != 0;
}

class PipeConnection final : public Connection {
 public:
  explicit PipeConnection(Handle pipe)
      : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  Line read_line(std::size_t limit, Clock::time_point deadline) override {
    Line line;
    for (;;) {
      if (auto taken = take_line(pending_, limit)) return *taken;
      char chunk[4096];
      OVERLAPPED ov{};
      ov.hEvent = event_.get();
      ResetEvent(event_.get());
      DWORD got = 0;
      const BOOL started = ReadFile(pipe_.get(), chunk, sizeof chunk, &got, &ov);
      const bool finished = finish(pipe_.get(), ov, started, got, deadline);
      if (!finished || got == 0) {
        const DWORD error = GetLastError();
        line.closed = finished || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
        break;
      }
      pending_.append(chunk, got);
    }
    line.text = std::move(pending_);
    pending_.clear();
    return line;
  }

  bool write(std::string_view text, Clock::time_point deadline) override {
    while (!text.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = event_.get();
      ResetEvent(event_.get());
      DWORD put = 0;
      const BOOL started = WriteFile(pipe_.get(), text.data(), static_cast<DWORD>(text.size()), &put, &ov);
      if (!finish(pipe_.get(), ov, started, put, deadline) || put == 0) return false;
      text.remove_prefix(put);
    }
    FlushFileBuffers(pipe_.get());
    return true;
  }

 private:
  Handle pipe_;
  Handle event_;
  std::string pending_;
};

// The pipe's security: the user owns it and alone may open it.
struct PipeSecurity {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{};
  ~PipeSecurity() {
    if (descriptor) LocalFree(descriptor);
  }
};

bool make_security(PipeSecurity& security) {
  auto sid = user_sid();
  if (!sid) return false;
  const std::string text = sid_text(sid.get());
  if (text.empty()) return false;
  const std::wstring sddl = wide("O:" + text + "D:P(A;;GA;;;" + text + ")");
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &security.descriptor,
                                                            nullptr)) {
    return false;
  }
  security.attributes.nLength = sizeof security.attributes;
  security.attributes.lpSecurityDescriptor = security.descriptor;
  security.attributes.bInheritHandle = FALSE;
  return true;
}

HANDLE make_instance(const std::wstring& name, PipeSecurity& security, bool first) {
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  return CreateNamedPipeW(name.c_str(), open,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &security.attributes);
}

// Whether the client runs in this process's session: the pipe's security admits the
// user alone, and of the user only the session whose window this is.
bool same_session(HANDLE pipe) {
  ULONG client = 0;
  DWORD own = 0;
  if (!GetNamedPipeClientSessionId(pipe, &client) || !ProcessIdToSessionId(GetCurrentProcessId(), &own)) {
    return false;
  }
  return client == own;
}

class PipeEndpoint final : public Endpoint {
 public:
  PipeEndpoint(std::wstring name, std::unique_ptr<PipeSecurity> security, Handle first)
      : name_(std::move(name)),
        security_(std::move(security)),
        next_(std::move(first)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  std::unique_ptr<Connection> accept() override {
    while (next_ && WaitForSingleObject(stop_.get(), 0) != WAIT_OBJECT_0) {
      OVERLAPPED ov{};
      ov.hEvent = event_.get();
      ResetEvent(event_.get());
      const BOOL started = ConnectNamedPipe(next_.get(), &ov);
      DWORD unused = 0;
      const bool connected =
          GetLastError() == ERROR_PIPE_CONNECTED ||
          finish(next_.get(), ov, started, unused, Clock::now() + std::chrono::hours(24), stop_.get());
      if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return nullptr;
      Handle pipe(next_.release());
      // The next instance is there before this connection is handled, so that a start
      // finds the pipe at once (never the first instance again: the name stays ours).
      next_.reset(make_instance(name_, *security_, false));
      if (!connected || !same_session(pipe.get())) continue;
      return std::make_unique<PipeConnection>(std::move(pipe));
    }
    return nullptr;
  }

  void stop() override { SetEvent(stop_.get()); }

 private:
  std::wstring name_;
  std::unique_ptr<PipeSecurity> security_;
  Handle next_;
  Handle stop_;
  Handle event_;
};

// Whether the pipe's owner is this user: another user could have made a pipe of the
// name first, and must never be sent a start's login.
bool owned_by_this_user(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  auto sid = user_sid();
  const bool same = sid && owner && EqualSid(owner, sid.get());
  LocalFree(descriptor);
  return same;
}

}  // namespace

Result<std::string> channel_address() {
  auto sid = user_sid();
  if (!sid) return fail("cannot read the user's SID: " + error_text(GetLastError()));
  const std::string text = sid_text(sid.get());
  if (text.empty()) return fail("cannot read the user's SID: " + error_text(GetLastError()));
  // One channel per session of the user: a launcher shows its window in its own session.
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
  return "\\\\.\\pipe\\Studora-launcher-" + text + "-" + std::to_string(session);
}

Listening listen_at(const std::string& address) {
  Listening listening;
  auto security = std::make_unique<PipeSecurity>();
  if (!make_security(*security)) {
    listening.why = "cannot make the channel's security: " + error_text(GetLastError());
    return listening;
  }
  const std::wstring name = wide(address);
  HANDLE first = make_instance(name, *security, true);
  if (first == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // The name exists: another start made it a moment ago (or another user did, and a
    // start then finds it not ours and runs by itself).
    listening.taken = err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY;
    listening.why = "cannot make the channel " + address + ": " + error_text(err);
    return listening;
  }
  listening.endpoint = std::make_unique<PipeEndpoint>(name, std::move(security), Handle(first));
  return listening;
}

Dialled dial(const std::string& address, Clock::time_point deadline) {
  Dialled dialled;
  const std::wstring name = wide(address);
  Handle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) {
      dialled.kind = Dialled::Kind::nobody;
    } else if (err == ERROR_PIPE_BUSY) {
      // Every instance is taken this moment; the running launcher makes the next one.
      WaitNamedPipeW(name.c_str(), std::max<DWORD>(1, std::min<DWORD>(remaining_ms(deadline), 100)));
      dialled.kind = Dialled::Kind::busy;
    } else {
      dialled.kind = Dialled::Kind::refused;
    }
    dialled.why = "cannot open " + address + ": " + error_text(err);
    return dialled;
  }
  if (!owned_by_this_user(pipe.get())) {
    dialled.kind = Dialled::Kind::refused;
    dialled.why = "the channel " + address + " is held by another user";
    return dialled;
  }
  // The start the user clicked may bring a window to the front; the running launcher
  // may do so for it.
  ULONG server = 0;
  if (GetNamedPipeServerProcessId(pipe.get(), &server)) AllowSetForegroundWindow(server);
  dialled.kind = Dialled::Kind::connected;
  dialled.connection = std::make_unique<PipeConnection>(std::move(pipe));
  return dialled;
}

}  // namespace studora::instance
