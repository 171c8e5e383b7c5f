// Fuzz target of the credential token decoder. The input is a token, read
// both as 8-bit text and as UTF-16 units; decrypting it with the codec and
// decoding it into user and password must never crash, whatever it holds,
// and every text that decodes must split at its first "|". Read as a text,
// the input must survive a round trip through a token. The token key
// comes from a key file in a private folder named by a private registry.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "library/credential/blowfish_cipher.h"
#include "library/credential/credential_token.h"
#include "library/credential/string_encryptor.h"

namespace {

const std::uint8_t kKey[24] = {0x8f, 0x3c, 0x0a, 0x9d, 0x51, 0xe2, 0x7b, 0x64, 0xc8, 0xd0, 0x9e, 0x1f,
                               0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x80, 0x91, 0x2a, 0x3b, 0x4c, 0x5d};

void Check(std::u16string_view token) {
  CStringEncryptor codec;
  codec.Init(kKey, sizeof kKey, CBlowfishCipher::kCbc);
  try {
    (void)codec.Decrypt(token);
  } catch (const std::exception&) {
    // Tokens of no whole number of blocks are refused this way.
  }
  std::u16string user, password;
  if (DecodeCredentialToken(token, &user, &password).ok()) {
    if (user.empty() || user.find(u'|') != std::u16string::npos) std::abort();
  } else if (!user.empty() || !password.empty()) {
    std::abort();
  }
}

// Any text makes a token of (2n + 9) / 8 * 8 bytes that reads back as the
// text up to its first zero unit; random tokens almost never decrypt to a
// text, so this is what reaches the decoder's success path.
void RoundTrip(std::u16string_view text) {
  CStringEncryptor codec;
  codec.Init(kKey, sizeof kKey, CBlowfishCipher::kCbc);
  const std::u16string token = codec.Encrypt(text);
  const std::size_t bytes = (2 * text.size() + 9) / 8 * 8;
  if (token.size() != (bytes + 2) / 3 * 4) std::abort();
  const std::optional<std::u16string> back = codec.Decrypt(token);
  if (!back || *back != text.substr(0, text.find(u'\0'))) std::abort();
}

std::string g_folder;

void RemoveFolder() {
  std::error_code ec;
  std::filesystem::remove_all(g_folder, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velk-tokenfuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 0;
  g_folder = pattern;
  std::atexit(&RemoveFolder);
  setenv("VELK_REGISTRY_DIR", pattern.c_str(), 1);
  const std::string keyFile = pattern + "/credential.key";
  {
    std::ofstream out(keyFile);
    out << "8f3c0a9d51e27b64c8d09e1f2a3b4c5d6e7f80912a3b4c5d\n";
  }
  ::chmod(keyFile.c_str(), 0600);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) == ERROR_SUCCESS) {
    const std::u16string value(keyFile.begin(), keyFile.end());
    RegSetValueExW(key, u"CredentialKeyFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Check(std::u16string(data, data + size));
  std::u16string wide(size / 2, u'\0');
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  Check(wide);
  RoundTrip(wide);
  return 0;
}
