/*
 * Each function reads the token key afresh and builds a CStringEncryptor in CBC mode for a single
 * operation. DecryptToken is shared by decoding and by logon, which then split the plain text at
 * "|" by different rules. Exceptions from the encryptor are caught here and turned into status
 * codes, and the strings that held the password are wiped before the functions return.
 */
#include "library/credential/credential_token.h"

#include <string.h>

#include <exception>
#include <optional>

#include "platform/win32/errors.h"
#include "platform/win32/logon.h"
#include "library/credential/string_encryptor.h"
#include "library/credential/token_key.h"

namespace {

// The plain text of a token; kTokenNotDecoded when it does not decode.
velk::Status DecryptToken(std::u16string_view token, std::u16string* text) {
  text->clear();
  TokenKey key{};
  velk::Status status = ReadTokenKey(&key);
  if (!status.ok()) return status;
  try {
    CStringEncryptor encryptor;
    encryptor.Init(key.data(), key.size(), CBlowfishCipher::kCbc);
    // The key is wiped right after Init, so its bytes are gone before decryption runs; the catch
    // repeats the wipe in case Init itself throws.
    explicit_bzero(key.data(), key.size());
    std::optional<std::u16string> plain = encryptor.Decrypt(token);
    if (!plain) return velk::Status::Error(kTokenNotDecoded);
    // The swap moves the plain text into the caller's string without copying it, and plain is left
    // with text's cleared contents.
    text->swap(*plain);
    WipeSecret(*plain);
    return velk::Status::Ok();
  } catch (const std::exception&) {
    explicit_bzero(key.data(), key.size());
    return velk::Status::Error(kTokenNotDecoded);
  }
}

}  // namespace

void WipeSecret(std::u16string& text) {
  // The characters are zeroed before clear, because clear alone need not overwrite them in the
  // buffer.
  if (!text.empty()) explicit_bzero(text.data(), text.size() * sizeof(char16_t));
  text.clear();
}

velk::Status EncryptCredentialToken(std::u16string_view user, std::u16string_view password, std::u16string* token) {
  token->clear();
  TokenKey key{};
  velk::Status status = ReadTokenKey(&key);
  if (!status.ok()) return status;
  std::u16string plain;
  plain.reserve(user.size() + 1 + password.size());
  // For user "ann" and password "x|y" the plain text is "ann|x|y". The decoder splits at the first
  // bar, so a bar in the password survives but a bar in the user would not.
  plain.append(user).append(u"|").append(password);
  DWORD result = ERROR_SUCCESS;
  try {
    CStringEncryptor encryptor;
    encryptor.Init(key.data(), key.size(), CBlowfishCipher::kCbc);
    *token = encryptor.Encrypt(plain);
  } catch (const std::bad_alloc&) {
    result = ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::exception&) {
    result = ERROR_INVALID_DATA;
  }
  explicit_bzero(key.data(), key.size());
  WipeSecret(plain);
  return result == ERROR_SUCCESS ? velk::Status::Ok() : velk::Status::Error(result);
}

velk::Status DecodeCredentialToken(std::u16string_view token, std::u16string* user, std::u16string* password) {
  user->clear();
  password->clear();
  std::u16string text;
  velk::Status status = DecryptToken(token, &text);
  if (!status.ok()) return status;
  const std::size_t bar = text.find(u'|');
  // A bar at position 0 means an empty user, which is refused just like a text with no bar.
  if (bar == std::u16string::npos || bar == 0) {
    WipeSecret(text);
    return velk::Status::Error(kTokenNotDecoded);
  }
  user->assign(text, 0, bar);
  password->assign(text, bar + 1);
  WipeSecret(text);
  return velk::Status::Ok();
}

velk::Status LogonWithCredential(std::u16string_view token, LogonToken** logon) {
  *logon = nullptr;
  std::u16string text;
  velk::Status status = DecryptToken(token, &text);
  if (!status.ok()) return status;
  DWORD error = ERROR_SUCCESS;
  // Leading bars are skipped: "||ann|pw" gives start 2 and bar 5, so the user is "ann" and the
  // password "pw". A text made only of bars leaves the user empty, and the logon is refused.
  const std::size_t start = text.find_first_not_of(u'|');
  const std::size_t bar = start == std::u16string::npos ? std::u16string::npos : text.find(u'|', start);
  std::u16string user, password;
  if (start != std::u16string::npos) user = text.substr(start, bar == std::u16string::npos ? bar : bar - start);
  if (bar != std::u16string::npos) password = text.substr(bar + 1);
  WipeSecret(text);
  if (user.empty()) {
    error = kTokenNotDecoded;
  } else if (!LogonUserW(user.c_str(), nullptr, password.c_str(), LOGON32_LOGON_NETWORK_CLEARTEXT,
                         LOGON32_PROVIDER_DEFAULT, logon)) {
    error = GetLastError();
    // A failed logon that left no last error still reports a failure.
    if (error == ERROR_SUCCESS) error = ERROR_LOGON_FAILURE;
  }
  WipeSecret(password);
  return error == ERROR_SUCCESS ? velk::Status::Ok() : velk::Status::Error(error);
}
