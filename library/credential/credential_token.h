// Credential tokens: making one from a user name and password, reading one
// back, and logging on with one. A token is the text "user|password"
// encrypted under the token key (token_key.h) by CStringEncryptor in CBC mode.
//
// Every function answers a velk::Status and never throws: the codec's
// exceptions end here. A problem with the token key (missing, unsafe or
// damaged key file) gives that problem's code and a text naming the setting;
// a token that does not decode gives kTokenNotDecoded and no text. Texts
// never hold a password or key bytes, and the plain-text copies made here are
// wiped after use.
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/impersonation.h"
#include "platform/win32/status.h"
#include "platform/win32/types.h"

// What a token that cannot be decoded (wrong key, damaged text, no user)
// answers.
inline constexpr DWORD kTokenNotDecoded = 13;  // ERROR_INVALID_DATA

// The token of "user|password".
velk::Status EncryptCredentialToken(std::u16string_view user, std::u16string_view password, std::u16string* token);

// The user (the text before the first "|", at least one character) and the
// password (everything after it, further "|" included, possibly empty).
velk::Status DecodeCredentialToken(std::u16string_view token, std::u16string* user, std::u16string* password);

// Decodes the token (the user is the text up to the first "|" after any
// leading "|", the password the rest) and logs on with a network-cleartext
// logon. Success and a token that the caller closes (CloseLogonToken), or
// the failure: kTokenNotDecoded, a key problem, or the logon's error.
velk::Status LogonWithCredential(std::u16string_view token, LogonToken** logon);

// Wipes a text that held a password.
void WipeSecret(std::u16string& text);
