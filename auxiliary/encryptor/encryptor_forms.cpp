#include "auxiliary/encryptor/encryptor_forms.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <climits>
#include <cmath>

#include "auxiliary/encryptor/encryptor_base64.h"
#include "shared/tokenizer.h"

namespace EncryptorUtil {

namespace {

constexpr int kKeyDerivationRounds = 5;
constexpr int kHashRounds = 32;                // SHA-512 applications after the first
constexpr std::size_t kNameValueToken = 2048;  // pieces of 2047 characters at most

void AppendUtf16Le(std::vector<std::uint8_t>* out, std::u16string_view text) {
  for (const char16_t unit : text) {
    out->push_back(static_cast<std::uint8_t>(unit));
    out->push_back(static_cast<std::uint8_t>(unit >> 8));
  }
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

struct CAesCipher::Contexts {
  EVP_CIPHER_CTX* encrypt = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* decrypt = EVP_CIPHER_CTX_new();
  ~Contexts() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
};

CAesCipher::CAesCipher() = default;

CAesCipher::~CAesCipher() { Clear(); }

void CAesCipher::Clear() {
  contexts_.reset();  // EVP_CIPHER_CTX_free wipes the key schedule
  ready_ = false;
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(iv_, sizeof iv_);
}

bool CAesCipher::Init(std::string_view password, std::int64_t salt) {
  Clear();
  std::uint8_t saltBytes[8];
  for (int i = 0; i < 8; ++i) saltBytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(salt) >> (8 * i));
  if (password.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const int length = EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha1(), saltBytes,
                                    reinterpret_cast<const unsigned char*>(password.data()),
                                    static_cast<int>(password.size()), kKeyDerivationRounds, key_, iv_);
  if (length != static_cast<int>(sizeof key_)) {
    Clear();
    return false;
  }
  auto contexts = std::make_unique<Contexts>();
  if (contexts->encrypt == nullptr || contexts->decrypt == nullptr ||
      EVP_EncryptInit_ex(contexts->encrypt, EVP_aes_256_cbc(), nullptr, key_, iv_) != 1 ||
      EVP_DecryptInit_ex(contexts->decrypt, EVP_aes_256_cbc(), nullptr, key_, iv_) != 1) {
    Clear();
    return false;
  }
  contexts_ = std::move(contexts);
  ready_ = true;
  return true;
}

bool CAesCipher::Begin(bool encrypt) {
  if (!ready_) return false;
  encrypting_ = encrypt;
  // Every message starts again from the derived IV.
  return encrypt ? EVP_EncryptInit_ex(contexts_->encrypt, nullptr, nullptr, key_, iv_) == 1
                 : EVP_DecryptInit_ex(contexts_->decrypt, nullptr, nullptr, key_, iv_) == 1;
}

long long CAesCipher::Update(std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (!ready_ || in.size() > static_cast<std::size_t>(INT_MAX - 32)) return -1;
  int written = 0;
  const int ok = encrypting_
                     ? EVP_EncryptUpdate(contexts_->encrypt, out, &written, in.data(), static_cast<int>(in.size()))
                     : EVP_DecryptUpdate(contexts_->decrypt, out, &written, in.data(), static_cast<int>(in.size()));
  return ok == 1 ? written : -1;
}

long long CAesCipher::Final(std::uint8_t* out) {
  if (!ready_) return -1;
  int written = 0;
  const int ok = encrypting_ ? EVP_EncryptFinal_ex(contexts_->encrypt, out, &written)
                             : EVP_DecryptFinal_ex(contexts_->decrypt, out, &written);
  return ok == 1 ? written : -1;
}

std::vector<std::uint8_t> CAesCipher::Encrypt(std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out;
  if (!Begin(true)) return out;
  out.resize(plain.size() + 32);
  std::size_t total = 0;
  constexpr std::size_t kPiece = 1 << 24;
  for (std::size_t at = 0; at < plain.size(); at += kPiece) {
    const long long n = Update(plain.subspan(at, std::min(kPiece, plain.size() - at)), out.data() + total);
    if (n < 0) return {};
    total += static_cast<std::size_t>(n);
  }
  const long long n = Final(out.data() + total);
  if (n < 0) return {};
  out.resize(total + static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<std::uint8_t>> CAesCipher::Decrypt(std::span<const std::uint8_t> cipher) {
  if (!Begin(false)) return std::nullopt;
  std::vector<std::uint8_t> out(cipher.size() + 32);
  std::size_t total = 0;
  constexpr std::size_t kPiece = 1 << 24;
  for (std::size_t at = 0; at < cipher.size(); at += kPiece) {
    const long long n = Update(cipher.subspan(at, std::min(kPiece, cipher.size() - at)), out.data() + total);
    if (n < 0) return std::nullopt;
    total += static_cast<std::size_t>(n);
  }
  const long long n = Final(out.data() + total);
  if (n < 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(total + static_cast<std::size_t>(n));
  return out;
}

std::uint32_t TextChecksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == 0 && i + 1 < bytes.size() && bytes[i + 1] == 0) break;
    h = h * 37u + bytes[i];
  }
  return h;
}

std::vector<std::uint8_t> MakePlainForm(std::u16string_view text) {
  std::vector<std::uint8_t> plain(4);
  plain.reserve(2 * text.size() + 6);
  AppendUtf16Le(&plain, text);
  plain.push_back(0);
  plain.push_back(0);
  const std::uint32_t h = TextChecksum(std::span<const std::uint8_t>(plain).subspan(4));
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<std::uint8_t>(h >> (8 * i));
  return plain;
}

std::optional<std::u16string> ReadPlainForm(std::span<const std::uint8_t> plain) {
  if (plain.size() < 6) return std::nullopt;
  const std::uint32_t stored = static_cast<std::uint32_t>(plain[0]) | (static_cast<std::uint32_t>(plain[1]) << 8) |
                               (static_cast<std::uint32_t>(plain[2]) << 16) |
                               (static_cast<std::uint32_t>(plain[3]) << 24);
  const auto body = plain.subspan(4);
  if (TextChecksum(body) != stored) return std::nullopt;
  std::u16string text;
  for (std::size_t i = 0; i + 1 < body.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(body[i] | (body[i + 1] << 8));
    if (unit == 0) return text;
    text.push_back(unit);
  }
  return std::nullopt;
}

std::string HashForm(std::u16string_view text, std::u16string_view password) {
  std::vector<std::uint8_t> input;
  input.reserve(2 * (text.size() + password.size()));
  AppendUtf16Le(&input, text);
  AppendUtf16Le(&input, password);
  unsigned char digest[64];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha512(), nullptr);
  for (int i = 0; i < kHashRounds; ++i) EVP_Digest(digest, sizeof digest, digest, &length, EVP_sha512(), nullptr);
  OPENSSL_cleanse(input.data(), input.size());
  return Base64Encode(digest, sizeof digest);
}

std::u16string SealPrefix(double expiry) {
  char text[400];
  const auto result = std::to_chars(text, text + sizeof text, expiry, std::chars_format::fixed, 12);
  std::u16string prefix(text, result.ptr);
  prefix.push_back(u':');
  return prefix;
}

std::optional<std::pair<double, std::u16string>> SplitSealed(std::u16string_view plain) {
  const std::size_t colon = plain.find(u':');
  if (colon == std::u16string_view::npos) return std::nullopt;
  // As the runtime's text-to-number reading: leading blanks, an optional
  // sign, then the longest number; anything else reads as 0.
  std::string number;
  std::size_t i = 0;
  while (i < colon && (plain[i] == u' ' || (plain[i] >= u'\t' && plain[i] <= u'\r'))) ++i;
  for (; i < colon && plain[i] < 0x80; ++i) number.push_back(static_cast<char>(plain[i]));
  const char* begin = number.c_str();
  const char* end = begin + number.size();
  bool negative = false;
  if (begin != end && (*begin == '+' || *begin == '-')) {
    negative = *begin == '-';
    ++begin;
  }
  double value = 0;
  if (std::from_chars(begin, end, value, std::chars_format::general).ec != std::errc()) value = 0;
  // A text that names no date never outlives the clock.
  if (std::isnan(value)) value = 0;
  if (negative) value = -value;
  return std::make_pair(value, std::u16string(plain.substr(colon + 1)));
}

namespace {

// The escapes of the name-value text: "%" and two characters each.
constexpr std::u16string_view kEscapes[] = {u"%3d", u"%26", u"%22", u"%25"};
constexpr char16_t kEscaped[] = {u'=', u'&', u'"', u'%'};

// Which escape starts at text[at], or -1.
int EscapeAt(std::u16string_view text, std::size_t at) {
  for (int i = 0; i < 4; ++i)
    if (text.substr(at, 3) == kEscapes[i]) return i;
  return -1;
}

}  // namespace

std::u16string EscapeNameValue(std::u16string_view value) {
  std::u16string out;
  out.reserve(value.size() + value.size() / 8);
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char16_t c = value[i];
    // A "%" is written as "%25" only where it starts the text of an escape
    // (its two characters follow as they are); every other "%" stays, so a
    // text reads the same with readers that know only %3d and %26.
    int escape = -1;
    if (c == u'%')
      escape = EscapeAt(value, i) >= 0 ? 3 : -1;
    else if (c == u'=' || c == u'&' || c == u'"')
      escape = c == u'=' ? 0 : c == u'&' ? 1 : 2;
    if (escape >= 0)
      out.append(kEscapes[escape]);
    else
      out.push_back(c);
  }
  return out;
}

std::u16string UnescapeNameValue(std::u16string_view value) {
  std::u16string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    int escape = value[i] == u'%' ? EscapeAt(value, i) : -1;
    // "%25" is a "%" only before the two characters of an escape ("%253d"
    // reads "%3d"); elsewhere it is text, as it always was.
    if (escape == 3) {
      const std::u16string_view next = value.substr(i + 3, 2);
      bool starts = false;
      for (const std::u16string_view e : kEscapes) starts = starts || next == e.substr(1);
      if (!starts) escape = -1;
    }
    if (escape < 0) {
      out.push_back(value[i]);
      continue;
    }
    out.push_back(kEscaped[escape]);
    i += 2;
  }
  return out;
}

std::vector<std::pair<std::u16string, std::u16string>> ParseNameValueText(std::u16string_view text) {
  std::vector<std::pair<std::u16string, std::u16string>> pairs;
  const std::u16string whole(text);  // the tokenizer reads NUL-terminated text
  CTokenizerW pieces(whole.c_str(), u"&");
  std::u16string piece(kNameValueToken, u'\0');
  std::u16string name(kNameValueToken, u'\0'), value(kNameValueToken, u'\0');
  while (pieces.NextTokenWithQuotes(piece.data(), piece.size())) {
    CTokenizerW parts(piece.c_str(), u"=");
    name[0] = value[0] = u'\0';
    if (!parts.NextTokenWithQuotes(name.data(), name.size())) name[0] = u'\0';
    if (!parts.NextTokenWithQuotes(value.data(), value.size())) value[0] = u'\0';
    const std::u16string_view n(name.c_str());
    if (n.empty()) continue;
    pairs.emplace_back(UnescapeNameValue(n), UnescapeNameValue(std::u16string_view(value.c_str())));
  }
  return pairs;
}

std::size_t ReadKeyText(std::u16string_view value, std::span<std::uint8_t> key) {
  const std::u16string whole(value);
  CTokenizerW tokens(whole.c_str(), u" ");
  char16_t token[3];  // two characters and the NUL: a longer token does not fit and ends the key
  std::size_t count = 0;
  while (count < key.size() && tokens.NextToken(token, 3, false)) {
    int byte = 0;
    bool hex = token[0] != u'\0';
    for (int i = 0; hex && token[i] != u'\0'; ++i) {
      const int d = HexDigit(token[i]);
      if (d < 0) hex = false;
      byte = byte * 16 + d;
    }
    if (!hex) break;
    key[count++] = static_cast<std::uint8_t>(byte);
  }
  return count;
}

}  // namespace EncryptorUtil
