// The security settings of the WinHTTP client (transport_winhttp.cpp), apart so that
// the Windows tests can check them with a setter that refuses what an older system
// refuses.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <functional>

#include "error.h"

namespace studora::update {

// The protocol flags; TLS 1.3's has no name in every SDK.
inline constexpr DWORD secure_protocols_tls1_3 = 0x00002000;
inline constexpr DWORD secure_protocols_preferred = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | secure_protocols_tls1_3;
inline constexpr DWORD secure_protocols_fallback = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;

// Sets one DWORD option; false when the system refuses it.
using OptionSetter = std::function<bool(HINTERNET, DWORD option, DWORD value)>;
bool set_winhttp_option(HINTERNET handle, DWORD option, DWORD value);

// Allows TLS 1.2 and 1.3 on `session`, or TLS 1.2 alone where 1.3 is refused; returns
// the flags that were set. Fails when even TLS 1.2 alone is refused: the system's
// defaults are never left in place.
Result<DWORD> choose_secure_protocols(HINTERNET session, const OptionSetter& set = set_winhttp_option);

// Switches on the revocation check of the server's certificate chain on `request`;
// fails when the system refuses.
Status require_revocation_check(HINTERNET request, const OptionSetter& set = set_winhttp_option);

}  // namespace studora::update
