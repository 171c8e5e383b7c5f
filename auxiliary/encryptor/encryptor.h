// The encryptor product (auxiliary/encryptor, target velkencryptor): the
// Encryptor, the SEED cipher and the name-value lists the Encryptor packs
// (encryptor_classes.cpp). It may use library/, platform/, shared/ (the
// tokenizer), its own folder and libcrypto, and of the JSON product only the
// text of a VARIANT as a name (VariantToKeyString, auxiliary/json/json_object.h).
//
// Encryptor ("VELKUpload4.Encryptor"): symmetric encryption for pages under a
// master password and a 64-bit salt. AES-256-CBC texts (Base64 of a
// checksummed UTF-16 message), sealed texts that stop opening after their
// expiry, the 88-character salted hash, a name-value list packed into one
// text, AES files, and SEED texts and files under keys from an ini file.
// The stored forms are in encryptor_forms.h and seed_cipher.h.
//
// The SEED keys an object starts with come from the library's settings
// SeedKey and Seed256Key (registry values under
// HKEY_LOCAL_MACHINE\SOFTWARE\Velk\VELKUpload4: hexadecimal bytes separated
// by blanks, all zero when unset); InitializeFromIni reads keys of its own
// and uses the settings as the defaults for keys its file lacks. Passwords
// and keys never appear in error texts.
//
// The file methods write the destination beside it and put it in place only
// when the whole file converted, so a wrong key or a damaged file leaves the
// destination as it was.
//
// Apartment-threaded: an object belongs to its page's thread; it holds its
// own cipher contexts and takes no locks.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "auxiliary/encryptor/encryptor_forms.h"
#include "platform/com/dispatch.h"

// {8CDA4AAD-3DBB-4AF6-8FFC-3FF3196ADEB3}
inline constexpr CLSID CLSID_Encryptor{0x8CDA4AAD, 0x3DBB, 0x4AF6, {0x8F, 0xFC, 0x3F, 0xF3, 0x19, 0x6A, 0xDE, 0xB3}};
// {0545492E-0EAA-4593-BA15-F867EE286AD1}
inline constexpr IID IID_IEncryptor{0x0545492E, 0x0EAA, 0x4593, {0xBA, 0x15, 0xF8, 0x67, 0xEE, 0x28, 0x6A, 0xD1}};

// Dual interface; DISPIDs 1 to 16 in declaration order.
struct IEncryptor : IDispatch {
  virtual HRESULT Initialize(BSTR masterPassword, LONGLONG masterSalt) = 0;
  virtual HRESULT InitializeFromIni(BSTR iniFile) = 0;
  virtual HRESULT Encrypt(BSTR plaintext, BSTR* result) = 0;
  virtual HRESULT Decrypt(BSTR ciphertext, BSTR* result) = 0;
  virtual HRESULT Hash(BSTR plaintext, BSTR* result) = 0;
  virtual HRESULT Seal(BSTR plaintext, DATE expiration, BSTR* result) = 0;
  virtual HRESULT Unseal(BSTR sealedText, BSTR* result) = 0;
  virtual HRESULT VerifySeal(BSTR sealedText, BSTR plaintext, VARIANT_BOOL* result) = 0;
  virtual HRESULT EncryptNVC(const VARIANT& queryString, BSTR* result) = 0;
  virtual HRESULT DecryptNVC(BSTR cipherQueryString, VARIANT* result) = 0;
  virtual HRESULT EncryptFile(BSTR plainFilePath, BSTR cipherFilePath) = 0;
  virtual HRESULT DecryptFile(BSTR cipherFilePath, BSTR plainFilePath) = 0;
  virtual HRESULT SeedEncrypt(BSTR plaintext, LONG keyLength, BSTR* result) = 0;
  virtual HRESULT SeedDecrypt(BSTR ciphertext, LONG keyLength, BSTR* result) = 0;
  virtual HRESULT SeedEncryptFile(BSTR plainFilePath, BSTR cipherFilePath, LONG keyLength) = 0;
  virtual HRESULT SeedDecryptFile(BSTR cipherFilePath, BSTR plainFilePath, LONG keyLength) = 0;
};

template <>
inline const IID& iid_of<IEncryptor>() {
  return IID_IEncryptor;
}

class CEncryptor : public velk::Dispatch<CEncryptor, IEncryptor> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  CEncryptor();
  ~CEncryptor();

  HRESULT Initialize(BSTR masterPassword, LONGLONG masterSalt) override;
  HRESULT InitializeFromIni(BSTR iniFile) override;
  HRESULT Encrypt(BSTR plaintext, BSTR* result) override;
  HRESULT Decrypt(BSTR ciphertext, BSTR* result) override;
  HRESULT Hash(BSTR plaintext, BSTR* result) override;
  HRESULT Seal(BSTR plaintext, DATE expiration, BSTR* result) override;
  HRESULT Unseal(BSTR sealedText, BSTR* result) override;
  HRESULT VerifySeal(BSTR sealedText, BSTR plaintext, VARIANT_BOOL* result) override;
  HRESULT EncryptNVC(const VARIANT& queryString, BSTR* result) override;
  HRESULT DecryptNVC(BSTR cipherQueryString, VARIANT* result) override;
  HRESULT EncryptFile(BSTR plainFilePath, BSTR cipherFilePath) override;
  HRESULT DecryptFile(BSTR cipherFilePath, BSTR plainFilePath) override;
  HRESULT SeedEncrypt(BSTR plaintext, LONG keyLength, BSTR* result) override;
  HRESULT SeedDecrypt(BSTR ciphertext, LONG keyLength, BSTR* result) override;
  HRESULT SeedEncryptFile(BSTR plainFilePath, BSTR cipherFilePath, LONG keyLength) override;
  HRESULT SeedDecryptFile(BSTR cipherFilePath, BSTR plainFilePath, LONG keyLength) override;

  // The SEED keys a new object starts with: the settings SeedKey and
  // Seed256Key, all zero when unset.
  static void DefaultSeedKeys(std::array<std::uint8_t, 16>* key, std::array<std::uint8_t, 32>* key256);

 private:
  // The cipher text form of text; false when the cipher fails.
  bool EncryptText(std::u16string_view text, std::u16string* cipherText);
  // The text of a cipher text form; false when it cannot be read back.
  bool DecryptText(std::u16string_view cipherText, std::u16string* text);
  // Unseal without the error report: 0 or the error id.
  UINT UnsealText(std::u16string_view sealed, std::u16string* text);
  // EncryptFile (encrypt) or DecryptFile.
  HRESULT ConvertFile(BSTR sourcePath, BSTR destinationPath, bool encrypt);

  bool initialised_ = false;
  std::u16string masterPassword_;
  LONGLONG salt_ = 0;
  EncryptorUtil::CAesCipher aes_;
  std::array<std::uint8_t, 16> seedKey_{};
  std::array<std::uint8_t, 32> seed256Key_{};
};
