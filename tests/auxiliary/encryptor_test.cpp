// Encryptor: every stored form against an independent peer (Python's
// hashlib and cryptography, openssl enc), the object's errors and states,
// and the file methods' safety (a failed decryption leaves the destination
// as it was).
#include "auxiliary/encryptor/encryptor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "auxiliary/encryptor/encryptor_forms.h"
#include "auxiliary/encryptor/name_value_list.h"
#include "platform/com/automation.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/object.h"
#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"
#include "tests/auxiliary/encryptor_test_support.h"

namespace {

using upload_test::ReadFileBytes;
using upload_test::RunCommand;
using upload_test::TempFolder;
using upload_test::WriteFileBytes;
using encryptor_test::HexBytes;
using encryptor_test::HexUtf16;
using encryptor_test::Peer;
using encryptor_test::Trim;

constexpr HRESULT Id(UINT id) { return static_cast<HRESULT>(0x80040000u + id); }

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class EncryptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(velk::ComObject<CEncryptor>::Create(nullptr, IID_IEncryptor, enc_.ReceiveVoid())));
  }
  HRESULT Init(const std::u16string& password, LONGLONG salt) {
    velk::Bstr p(password);
    return enc_->Initialize(p.get(), salt);
  }
  HRESULT Call(HRESULT (IEncryptor::*method)(BSTR, BSTR*), const std::u16string& in, std::u16string* out) {
    velk::Bstr text(in);
    BSTR result = nullptr;
    const HRESULT hr = (enc_.get()->*method)(text.get(), &result);
    velk::Bstr owned = velk::Bstr::Attach(result);
    if (out != nullptr) out->assign(owned.view());
    return hr;
  }
  std::u16string Encrypt(const std::u16string& text) {
    std::u16string out;
    EXPECT_EQ(Call(&IEncryptor::Encrypt, text, &out), S_OK);
    return out;
  }
  velk::ComPtr<IEncryptor> enc_;
};

TEST_F(EncryptorTest, TextFormsMatchPythonAndKeyDerivationMatchesOpenSsl) {
  struct Case {
    std::u16string password;
    LONGLONG salt;
    std::u16string text;
  };
  const Case cases[] = {
      {u"master", 0, u""},
      {u"master", 1234567890123LL, u"Hello, world"},
      {u"p\u00e4ss", -42, u"\ud55c\uae00 \u0100A text with U+0100 after a letter"},
      {u"long password with blanks", 0x7fffffffffffffffLL, std::u16string(300, u'x')},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Init(c.password, c.salt), S_OK);
    const std::string passwordHex = HexBytes(velk::WideToMultiByte(CP_THREAD_ACP, c.password));
    const std::u16string ours = Encrypt(c.text);
    EXPECT_EQ(ours, Wide(Peer("encrypt " + passwordHex + " " + std::to_string(c.salt) + " '" + HexUtf16(c.text) + "'")));
    EXPECT_EQ(ours.size(), 4 * ((16 * ((2 * c.text.size() + 6) / 16 + 1) + 2) / 3));
    std::u16string back;
    EXPECT_EQ(Call(&IEncryptor::Decrypt, ours, &back), S_OK);
    EXPECT_EQ(back, c.text);
    // The key and IV are EVP_BytesToKey's (SHA-1, 5 rounds): openssl enc
    // with them opens the bytes.
    const std::string keyIv = Peer("aes-key " + passwordHex + " " + std::to_string(c.salt));
    TempFolder dir;
    WriteFileBytes(dir / "c.b64", std::string(ours.begin(), ours.end()) + "\n");
    const std::string plainHex = Trim(RunCommand("openssl enc -d -aes-256-cbc -A -a -K " + keyIv.substr(0, 64) + " -iv " +
                                                 keyIv.substr(65) + " -in " + (dir / "c.b64") +
                                                 " | od -An -v -tx1 | tr -d ' \\n'"));
    EXPECT_EQ(plainHex.substr(8), HexUtf16(c.text) + "0000");
  }
  // Python's reader opens what we write with a text the peer makes.
  ASSERT_EQ(Init(u"master", 5), S_OK);
  EXPECT_EQ(Peer("decrypt " + HexBytes("master") + " 5 " + velk::Utf16ToUtf8(Encrypt(u"round"))), HexUtf16(u"round"));
}

TEST_F(EncryptorTest, TextEdges) {
  ASSERT_EQ(Init(u"pw", 7), S_OK);
  const std::u16string empty = Encrypt(u"");
  EXPECT_EQ(empty.size(), 24u);
  std::u16string out = u"x";
  EXPECT_EQ(Call(&IEncryptor::Decrypt, empty, &out), S_OK);
  EXPECT_EQ(out, u"");
  const std::u16string a = Encrypt(u"same");
  EXPECT_EQ(Encrypt(u"same"), a);
  // Blanks and line breaks inside are skipped.
  EXPECT_EQ(Call(&IEncryptor::Decrypt, a.substr(0, 5) + u"\r\n " + a.substr(5), &out), S_OK);
  EXPECT_EQ(out, u"same");
  // One letter replaced by another of the alphabet: 1106.
  std::u16string damaged = a;
  damaged[3] = damaged[3] == u'A' ? u'B' : u'A';
  EXPECT_EQ(Call(&IEncryptor::Decrypt, damaged, &out), Id(1106));
  for (const std::u16string& junk : {std::u16string(u""), std::u16string(u"!!!"), std::u16string(u"AAAA")})
    EXPECT_EQ(Call(&IEncryptor::Decrypt, junk, &out), Id(1106));
  ASSERT_EQ(Init(u"pw", 8), S_OK);
  EXPECT_NE(Encrypt(u"same"), a);
  EXPECT_EQ(Call(&IEncryptor::Decrypt, a, &out), Id(1106));
  ASSERT_EQ(Init(u"other", 7), S_OK);
  EXPECT_EQ(Call(&IEncryptor::Decrypt, a, &out), Id(1106));
}

TEST_F(EncryptorTest, InitializeStates) {
  std::u16string out;
  EXPECT_EQ(Call(&IEncryptor::Encrypt, u"x", &out), Id(1102));
  EXPECT_EQ(Init(u"", 0), Id(1103));
  // Characters the code page lacks become its default character: not empty.
  EXPECT_EQ(Init(u"\u4e2d\u6587", 0), S_OK);
  EXPECT_EQ(Call(&IEncryptor::Encrypt, u"x", &out), S_OK);
  EXPECT_EQ(Init(u"", 0), Id(1103));
  EXPECT_EQ(Call(&IEncryptor::Encrypt, u"x", &out), Id(1102));
  EXPECT_EQ(Call(&IEncryptor::Decrypt, u"x", &out), Id(1102));
}

TEST_F(EncryptorTest, HashMatchesHashlib) {
  std::u16string h1, h2;
  EXPECT_EQ(Call(&IEncryptor::Hash, u"secret", &h1), S_OK);
  EXPECT_EQ(h1.size(), 88u);
  EXPECT_EQ(h1.substr(86), u"==");
  EXPECT_EQ(h1, Wide(Peer("hash " + HexUtf16(u"secret") + " \"\"")));
  ASSERT_EQ(Init(u"m\u00e4ster", 1), S_OK);
  EXPECT_EQ(Call(&IEncryptor::Hash, u"secret", &h2), S_OK);
  EXPECT_NE(h2, h1);
  EXPECT_EQ(h2, Wide(Peer("hash " + HexUtf16(u"secret") + " " + HexUtf16(u"m\u00e4ster"))));
}

TEST_F(EncryptorTest, SealsExpireAndVerifyExactly) {
  ASSERT_EQ(Init(u"pw", 3), S_OK);
  auto seal = [&](const std::u16string& text, DATE expiry) {
    velk::Bstr t(text);
    BSTR out = nullptr;
    EXPECT_EQ(enc_->Seal(t.get(), expiry, &out), S_OK);
    return velk::Bstr::Attach(out);
  };
  const DATE now = VelkNowAsLocalDate();
  velk::Bstr later = seal(u"ticket", now + 1);
  std::u16string out;
  EXPECT_EQ(Call(&IEncryptor::Unseal, std::u16string(later.view()), &out), S_OK);
  EXPECT_EQ(out, u"ticket");
  // The plain form starts with the date in "%.12f:".
  EXPECT_EQ(Call(&IEncryptor::Decrypt, std::u16string(later.view()), &out), S_OK);
  ASSERT_NE(out.find(u':'), std::u16string::npos);
  EXPECT_EQ(out.find(u'.'), out.find(u':') - 13);
  velk::Bstr past = seal(u"ticket", now - 1);
  EXPECT_EQ(Call(&IEncryptor::Unseal, std::u16string(past.view()), &out), Id(1105));
  VARIANT_BOOL verified = VARIANT_TRUE;
  velk::Bstr ticket(u"ticket"), upper(u"TICKET");
  EXPECT_EQ(enc_->VerifySeal(past.get(), ticket.get(), &verified), S_OK);
  EXPECT_EQ(verified, VARIANT_FALSE);
  EXPECT_EQ(enc_->VerifySeal(later.get(), ticket.get(), &verified), S_OK);
  EXPECT_EQ(verified, VARIANT_TRUE);
  EXPECT_EQ(enc_->VerifySeal(later.get(), upper.get(), &verified), S_OK);
  EXPECT_EQ(verified, VARIANT_FALSE);
  EXPECT_EQ(Call(&IEncryptor::Unseal, Encrypt(u"no colon"), &out), Id(1104));
  EXPECT_EQ(Call(&IEncryptor::Unseal, Encrypt(u"word:rest"), &out), Id(1105));
  EXPECT_EQ(Call(&IEncryptor::Unseal, Encrypt(u"nan:rest"), &out), Id(1105));
  EXPECT_EQ(Call(&IEncryptor::Unseal, u"garbage", &out), Id(1106));
}

TEST_F(EncryptorTest, NameValueListsRoundTrip) {
  ASSERT_EQ(Init(u"pw", 3), S_OK);
  velk::Bstr packed(u"a=1&B=x%3dy%26z&a=2&=skipped&==&\"q=r\"=s&=word&c=d=e");
  velk::Variant text(std::u16string_view(packed.view()));
  BSTR cipher = nullptr;
  ASSERT_EQ(enc_->EncryptNVC(text.get(), &cipher), S_OK);
  velk::Bstr owned = velk::Bstr::Attach(cipher);
  velk::Variant list;
  ASSERT_EQ(enc_->DecryptNVC(owned.get(), list.Receive()), S_OK);
  ASSERT_EQ(list.type(), VT_DISPATCH);
  velk::DispatchDriver driver(list->pdispVal);
  EXPECT_EQ(driver.Get(u"Count").value->lVal, 6);
  auto value = [&](const char16_t* name) {
    velk::DispatchResult item = driver.Get(u"Item", {velk::Variant(name)});
    velk::DispatchResult v = velk::DispatchDriver(item.value->pdispVal).Get(u"Value");
    return std::u16string(v.value->bstrVal, SysStringLen(v.value->bstrVal));
  };
  EXPECT_EQ(value(u"A"), u"2");
  EXPECT_EQ(value(u"b"), u"x=y&z");
  EXPECT_EQ(value(u"\"q=r\""), u"s");
  EXPECT_EQ(value(u"word"), u"");
  EXPECT_EQ(value(u"skipped"), u"");  // "=skipped": leading separators are skipped
  EXPECT_EQ(value(u"c"), u"d");

  // A list packs its values escaped and comes back the same.
  velk::ComPtr<IDispatch> made(list->pdispVal);
  velk::DispatchDriver(made).Call(u"Add", {velk::Variant(u"e"), velk::Variant(u"")});
  velk::Variant asObject(made.get());
  ASSERT_EQ(enc_->EncryptNVC(asObject.get(), &cipher), S_OK);
  velk::Bstr again = velk::Bstr::Attach(cipher);
  std::u16string plain;
  EXPECT_EQ(Call(&IEncryptor::Decrypt, std::u16string(again.view()), &plain), S_OK);
  EXPECT_EQ(plain, u"a=2&B=x%3dy%26z&skipped=&%22q%3dr%22=s&word=&c=d&e=");

  // Names and values with a double quote, "=", "&" and the escapes' own
  // texts come back as they were, and the pairs after them too.
  {
    velk::ComPtr<IDispatch> source;
    ASSERT_TRUE(SUCCEEDED(velk::ComObject<CNameValueList>::Create(nullptr, IID_IDispatch, source.ReceiveVoid())));
    const std::pair<std::u16string, std::u16string> pairs[] = {
        {u"say \"hi", u"5\" screen"},    {u"n=1&m", u"a=b&c"},        {u"%26", u"%3d%26%22%25"},
        {u"%", u"100%"},                 {u"%2", u"%253d%25%%3d"},    {u"q\"\"", u"\"quoted\""},
        {u"last", u"still here"},
    };
    for (const auto& [n, v] : pairs)
      ASSERT_TRUE(velk::DispatchDriver(source)
                      .Call(u"Add", {velk::Variant(std::u16string_view(n)), velk::Variant(std::u16string_view(v))})
                      .ok());
    velk::Variant sourceArg(source.get());
    ASSERT_EQ(enc_->EncryptNVC(sourceArg.get(), &cipher), S_OK);
    velk::Bstr packedList = velk::Bstr::Attach(cipher);
    velk::Variant back;
    ASSERT_EQ(enc_->DecryptNVC(packedList.get(), back.Receive()), S_OK);
    velk::DispatchDriver read(back->pdispVal);
    ASSERT_EQ(read.Get(u"Count").value->lVal, 7);
    for (std::int32_t i = 1; i <= 7; ++i) {
      velk::DispatchDriver item(read.Get(u"Item", {velk::Variant(i)}).value->pdispVal);
      const velk::DispatchResult n = item.Get(u"Name"), v = item.Get(u"Value");
      EXPECT_EQ(std::u16string(n.value->bstrVal, SysStringLen(n.value->bstrVal)), pairs[i - 1].first) << i;
      EXPECT_EQ(std::u16string(v.value->bstrVal, SysStringLen(v.value->bstrVal)), pairs[i - 1].second) << i;
    }
  }
  // Texts written with the first two escapes only read as they always did.
  {
    velk::Variant old(u"a=x%3dy%26z%25&b=50%25 off&c=%2");
    ASSERT_EQ(enc_->EncryptNVC(old.get(), &cipher), S_OK);
    velk::Bstr packedOld = velk::Bstr::Attach(cipher);
    velk::Variant back;
    ASSERT_EQ(enc_->DecryptNVC(packedOld.get(), back.Receive()), S_OK);
    velk::DispatchDriver read(back->pdispVal);
    const std::u16string expected[] = {u"x=y&z%25", u"50%25 off", u"%2"};
    for (std::int32_t i = 1; i <= 3; ++i) {
      const velk::DispatchResult v = velk::DispatchDriver(read.Get(u"Item", {velk::Variant(i)}).value->pdispVal).Get(u"Value");
      EXPECT_EQ(std::u16string(v.value->bstrVal, SysStringLen(v.value->bstrVal)), expected[i - 1]) << i;
    }
  }

  // A text passed by reference is taken as the plain text too.
  VARIANT byRef;
  VariantInit(&byRef);
  byRef.vt = VT_BYREF | VT_VARIANT;
  byRef.pvarVal = const_cast<VARIANT*>(text.ptr());
  ASSERT_EQ(enc_->EncryptNVC(byRef, &cipher), S_OK);
  EXPECT_EQ(velk::Bstr::Attach(cipher).view(), owned.view());

  velk::Variant number(static_cast<std::int32_t>(5));
  EXPECT_EQ(enc_->EncryptNVC(number.get(), &cipher), Id(1114));
  velk::ComPtr<IDispatch> notAList(static_cast<IDispatch*>(enc_.get()));
  velk::Variant other(notAList.get());
  EXPECT_EQ(enc_->EncryptNVC(other.get(), &cipher), Id(1114));
}

class EncryptorFileTest : public EncryptorTest {
 protected:
  HRESULT Files(HRESULT (IEncryptor::*m)(BSTR, BSTR), const std::string& from, const std::string& to) {
    velk::Bstr a(Wide(from)), b(Wide(to));
    return (enc_.get()->*m)(a.get(), b.get());
  }
  HRESULT SeedFiles(HRESULT (IEncryptor::*m)(BSTR, BSTR, LONG), const std::string& from, const std::string& to,
                    LONG bits) {
    velk::Bstr a(Wide(from)), b(Wide(to));
    return (enc_.get()->*m)(a.get(), b.get(), bits);
  }
  TempFolder dir_;
};

TEST_F(EncryptorFileTest, AesFilesMatchOpenSslAndFailuresLeaveTheDestination) {
  ASSERT_EQ(Init(u"file pw", 99), S_OK);
  const std::string keyIv = Peer("aes-key " + HexBytes("file pw") + " 99");
  for (const std::size_t size : {std::size_t{0}, std::size_t{15}, std::size_t{65536}, std::size_t{200001}}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + 7);
    WriteFileBytes(dir_ / "plain", data);
    ASSERT_EQ(Files(&IEncryptor::EncryptFile, dir_ / "plain", dir_ / "cipher"), S_OK);
    EXPECT_EQ(ReadFileBytes(dir_ / "cipher").size(), (size / 16 + 1) * 16);
    RunCommand("openssl enc -d -aes-256-cbc -K " + keyIv.substr(0, 64) + " -iv " + keyIv.substr(65) + " -in " +
               (dir_ / "cipher") + " -out " + (dir_ / "peer"));
    EXPECT_EQ(ReadFileBytes(dir_ / "peer"), data) << size;
    ASSERT_EQ(Files(&IEncryptor::DecryptFile, dir_ / "cipher", dir_ / "back"), S_OK);
    EXPECT_EQ(ReadFileBytes(dir_ / "back"), data) << size;
  }
  // Wrong password: 1112, and the destination keeps what it held.
  WriteFileBytes(dir_ / "back", "precious");
  ASSERT_EQ(Init(u"wrong", 99), S_OK);
  EXPECT_EQ(Files(&IEncryptor::DecryptFile, dir_ / "cipher", dir_ / "back"), Id(1112));
  EXPECT_EQ(ReadFileBytes(dir_ / "back"), "precious");
  EXPECT_EQ(dir_.Files(), (std::set<std::string>{"back", "cipher", "peer", "plain"}));
  EXPECT_EQ(Files(&IEncryptor::DecryptFile, dir_ / "missing", dir_ / "back"), DISP_E_EXCEPTION);
  EXPECT_EQ(Files(&IEncryptor::EncryptFile, dir_ / "plain", dir_ / "no/such/folder/x"), DISP_E_EXCEPTION);
  EXPECT_EQ(Files(&IEncryptor::EncryptFile, dir_ / "plain", dir_.path()), DISP_E_EXCEPTION);
}

TEST_F(EncryptorFileTest, SeedFilesAndTextsWithIniKeys) {
  WriteFileBytes(dir_ / "keys.ini",
                 "[password]\nmaster=ini master\nsalt=  -17xyz\n[seed]\nkey=28 db c3 bc 49 ff d8 7d cf a5 09 b1 1d 42 2b e7\n"
                 "[seed256]\nkey=01 002 03\n");
  velk::Bstr ini(Wide(dir_ / "keys.ini"));
  ASSERT_EQ(enc_->InitializeFromIni(ini.get()), S_OK);
  // The master password and salt are the file's.
  const std::u16string fromIni = Encrypt(u"t");
  EXPECT_EQ(fromIni, Wide(Peer("encrypt " + HexBytes("ini master") + " -17 " + HexUtf16(u"t"))));
  // The SEED key is the file's: the vector of RFC 4269 as a text form.
  BSTR out = nullptr;
  velk::Bstr text(u"\u1eb4\ue26b\ua8eb\u144a\u2e8e\u84ed\u3c59\uc75e");
  ASSERT_EQ(enc_->SeedEncrypt(text.get(), 128, &out), S_OK);
  velk::Bstr seedText = velk::Bstr::Attach(out);
  EXPECT_EQ(RunCommand("printf '%s' '" + velk::Utf16ToUtf8(seedText.view()) + "' | base64 -d | od -An -v -tx1 | tr -d ' \\n'"),
            "9b9b7bfcd1813cb95d0b3618f40f5122");
  ASSERT_EQ(enc_->SeedDecrypt(seedText.get(), 0, &out), S_OK);
  EXPECT_EQ(velk::Bstr::Attach(out).view(), text.view());

  // SEED-256 key "01 002 03": only the first byte was read.
  std::string key256 = "01" + std::string(62, '0');
  WriteFileBytes(dir_ / "plain", "seed file bytes");
  ASSERT_EQ(SeedFiles(&IEncryptor::SeedEncryptFile, dir_ / "plain", dir_ / "cipher", 256), S_OK);
  const std::string cipher = ReadFileBytes(dir_ / "cipher");
  ASSERT_EQ(cipher.size(), 24u);
  EXPECT_EQ(HexBytes(cipher.substr(8)), Peer("seed256 " + key256 + " " + HexBytes(std::string("seed file bytes") + '\0')));
  ASSERT_EQ(SeedFiles(&IEncryptor::SeedDecryptFile, dir_ / "cipher", dir_ / "back", 256), S_OK);
  EXPECT_EQ(ReadFileBytes(dir_ / "back"), "seed file bytes");

  // A size field the bytes do not match: 1112, destination untouched.
  std::string damaged = cipher;
  damaged[0] = 40;
  WriteFileBytes(dir_ / "damaged", damaged);
  WriteFileBytes(dir_ / "back", "precious");
  EXPECT_EQ(SeedFiles(&IEncryptor::SeedDecryptFile, dir_ / "damaged", dir_ / "back", 256), Id(1112));
  EXPECT_EQ(ReadFileBytes(dir_ / "back"), "precious");
  EXPECT_EQ(dir_.Files(), (std::set<std::string>{"back", "cipher", "damaged", "keys.ini", "plain"}));

  // A later file starts from the default keys: one without SEED keys, or
  // with fewer bytes, keeps nothing of keys.ini's keys. A new object reading
  // the same file is the reference.
  WriteFileBytes(dir_ / "nokeys.ini", "[password]\nmaster=other\n");
  WriteFileBytes(dir_ / "short.ini", "[password]\nmaster=other\n[seed]\nkey=28\n[seed256]\nkey=01\n");
  for (const char* file : {"nokeys.ini", "short.ini"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(enc_->InitializeFromIni(ini.get()), S_OK);
    velk::Bstr later(Wide(dir_ / file));
    ASSERT_EQ(enc_->InitializeFromIni(later.get()), S_OK);
    velk::ComPtr<IEncryptor> fresh;
    ASSERT_TRUE(SUCCEEDED(velk::ComObject<CEncryptor>::Create(nullptr, IID_IEncryptor, fresh.ReceiveVoid())));
    ASSERT_EQ(fresh->InitializeFromIni(later.get()), S_OK);
    for (const LONG bits : {128, 256}) {
      BSTR ours = nullptr, reference = nullptr;
      ASSERT_EQ(enc_->SeedEncrypt(text.get(), bits, &ours), S_OK);
      ASSERT_EQ(fresh->SeedEncrypt(text.get(), bits, &reference), S_OK);
      EXPECT_EQ(velk::Bstr::Attach(ours).view(), velk::Bstr::Attach(reference).view()) << bits;
    }
  }
}

TEST(EncryptorSettings, DefaultSeedKeysComeFromTheSettings) {
  TempFolder registry;
  const char* before = getenv("VELK_REGISTRY_DIR");
  const std::string saved = before != nullptr ? before : "";
  setenv("VELK_REGISTRY_DIR", registry.path().c_str(), 1);
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 32> key256{};
  key.fill(9);
  CEncryptor::DefaultSeedKeys(&key, &key256);
  EXPECT_EQ(key, (std::array<std::uint8_t, 16>{}));  // all zero by default
  HKEY hk = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &hk, nullptr),
            ERROR_SUCCESS);
  const std::u16string value = u"0a 0b";
  RegSetValueExW(hk, u"SeedKey", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * 2));
  RegCloseKey(hk);
  CEncryptor::DefaultSeedKeys(&key, &key256);
  EXPECT_EQ(key[0], 0x0a);
  EXPECT_EQ(key[1], 0x0b);
  EXPECT_EQ(key[2], 0);
  if (before != nullptr) {
    setenv("VELK_REGISTRY_DIR", saved.c_str(), 1);
  } else {
    unsetenv("VELK_REGISTRY_DIR");
  }
}

TEST(EncryptorForms, KeyTextAndChecksum) {
  std::array<std::uint8_t, 16> key{};
  key.fill(0xee);
  EXPECT_EQ(EncryptorUtil::ReadKeyText(u"1 ff 0A", key), 3u);
  EXPECT_EQ(key[0], 1);
  EXPECT_EQ(key[1], 0xff);
  EXPECT_EQ(key[2], 0x0a);
  EXPECT_EQ(key[3], 0xee);  // bytes not read keep their values
  EXPECT_EQ(EncryptorUtil::ReadKeyText(u"12 012 34", key), 1u);
  EXPECT_EQ(EncryptorUtil::ReadKeyText(u"zz 34", key), 0u);
  // The checksum stops at the first pair of zero bytes at any offset.
  const std::uint8_t bytes[] = {'A', 0, 0, 1, 0, 0};
  EXPECT_EQ(EncryptorUtil::TextChecksum(bytes), static_cast<std::uint32_t>('A'));
}

}  // namespace
