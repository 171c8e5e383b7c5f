// The credential token key: 24 bytes that every process which must read the
// tokens of another shares, and that no build carries. It lives in a key file
// named by the registry value CredentialKeyFile (REG_SZ) under
// HKEY_LOCAL_MACHINE\SOFTWARE\Velk\VELKUpload4, /etc/velk/credential.key when
// the value is unset. The file holds the key as 48 hexadecimal digits and an
// optional line end (`openssl rand -hex 24`).
//
// The file must be a regular file (not a link), owned by the process's
// effective user or root, and neither readable nor writable by group or
// others; any other file is refused, never used. The key is read at every
// call, so a replaced file takes effect for the next token, and always as the
// process (also on a thread that impersonates a user). Problem texts
// name the setting and the path, never key bytes.
//
// Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32/status.h"
#include "platform/win32/types.h"

inline constexpr std::size_t kTokenKeyBytes = 24;
using TokenKey = std::array<std::uint8_t, kTokenKeyBytes>;

// The path the setting names (or the default).
std::string TokenKeyFilePath();

// Success and the key; or ERROR_FILE_NOT_FOUND (no file), ERROR_ACCESS_DENIED
// (a file that is unsafe or cannot be opened), ERROR_INVALID_DATA (not 48
// hexadecimal digits) or another Win32 code, with a text that says why.
velk::Status ReadTokenKey(TokenKey* key);
