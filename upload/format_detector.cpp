#include "upload/format_detector.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "platform/com/error_report.h"
#include "platform/com/ptr.h"
#include "platform/win32/utf.h"
#include "platform/win32/wide_format.h"
#include "upload/compound_file_reader.h"
#include "upload/decomp_zip_file.h"
#include "library/error_report.h"
#include "upload/format_info.h"
#include "library/library_folder.h"
#include "library/library_guids.h"

namespace {

using Report = CComErrorReport<CLSID_FormatDetector>;

constexpr UINT kIdsConfigNotParsed = 802;
constexpr UINT kIdsConfigNotUtf8 = 803;
constexpr UINT kIdsFileNotReadable = 804;
constexpr UINT kIdsConfigVersion = 805;

constexpr unsigned char kUtf8Bom[3] = {0xEF, 0xBB, 0xBF};
constexpr int kConfigVersion = 1;
// Byte rules read the file in pieces of this size; only the bytes a value
// can be compared with are kept.
constexpr std::size_t kReadPiece = 8192;

bool IsCrtSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

std::int32_t Le32(const unsigned char* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads size bytes from the position (into *kept when given); true when all
// of them were there.
bool ReadBytes(velk::FileHandle& file, std::size_t size, std::vector<unsigned char>* kept) {
  unsigned char piece[kReadPiece];
  while (size > 0) {
    const std::size_t want = size < kReadPiece ? size : kReadPiece;
    const long long got = file.Read(piece, want);
    if (got < 0) return false;
    if (kept != nullptr) kept->insert(kept->end(), piece, piece + got);
    if (static_cast<std::size_t>(got) < want) return false;
    size -= want;
  }
  return true;
}

// Whether the ZIP archive at path has an entry whose stored name begins with
// the UTF-8 form of prefix.
bool ZipHasEntry(const std::u16string& path, std::u16string_view prefix) {
  FileFormat::CDecompZipFile zip;
  if (zip.Open(path) != 0) return false;
  const std::string start = velk::Utf16ToUtf8(prefix);
  FileFormat::DecompEntry entry;
  for (bool more = zip.GetFirst(&entry); more; more = zip.GetNext(&entry)) {
    if (std::string_view(entry.name).starts_with(start)) return true;
  }
  return false;
}

}  // namespace

const velk::DispatchTable& CFormatDetector::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::Method<&CFormatDetector::GuessFormat>(u"GuessFormat", 1),
      velk::Method<&CFormatDetector::ValidateFormat>(u"ValidateFormat", 2),
  };
  return table;
}

CFormatDetector::CFormatDetector() : root_(u"root", false) {}

bool CFormatDetector::TestByteValue(const unsigned char* bytes, std::size_t size, std::u16string_view value) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  if (value.size() != 2 * size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    const char16_t digits[2] = {kHex[bytes[i] >> 4], kHex[bytes[i] & 15]};
    for (std::size_t d = 0; d < 2; ++d) {
      const char16_t want = value[2 * i + d];
      if (want != u'?' && want != digits[d]) return false;
    }
  }
  return true;
}

int CFormatDetector::ParseDecimal(std::u16string_view text) {
  const long long value = ParseRuleNumber(text);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

long long CFormatDetector::ParseRuleNumber(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsCrtSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  unsigned long long magnitude = 0;
  constexpr unsigned long long kLimit = static_cast<unsigned long long>(LLONG_MAX) + 1;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - u'0');
    if (magnitude > (kLimit - digit) / 10) {
      magnitude = kLimit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return magnitude >= kLimit ? LLONG_MIN : -static_cast<long long>(magnitude);
  return magnitude >= kLimit ? LLONG_MAX : static_cast<long long>(magnitude);
}

HRESULT CFormatDetector::LoadConfig() {
  if (loaded_) return S_OK;
  // Each attempt reads into an empty tree: what an earlier, failed attempt
  // left must not stand before the mended file's elements.
  root_.Clear();
  const std::u16string folder = configFolder_.empty() ? UploadUtil::LibraryFolder() : configFolder_;
  const std::u16string path = folder + u"/" + kConfigName;

  velk::FileHandle file;
  const DWORD error = file.Open(path, velk::FileHandle::Access::kReadShared);
  if (error != 0) {
    return velk::ReportComError(CLSID_FormatDetector,
                                FormatWideString(u"path = %s, %d", path.c_str(), static_cast<int>(error)),
                                DISP_E_EXCEPTION);
  }
  unsigned char bom[sizeof kUtf8Bom];
  if (!file.ReadFull(bom, sizeof bom) || std::memcmp(bom, kUtf8Bom, sizeof bom) != 0) {
    return Report::ReportError(kIdsConfigNotUtf8);
  }
  std::string utf8;
  char piece[kReadPiece];
  for (;;) {
    const long long got = file.Read(piece, sizeof piece);
    if (got <= 0) break;
    utf8.append(piece, static_cast<std::size_t>(got));
  }
  file.Close();

  const std::u16string text = velk::Utf8ToUtf16(utf8);
  CTagParser parser(text, &root_);
  const bool parsed = parser.Parse() == CTagParser::kOk;
  const CTagElement* top = root_.GetChild(0);
  if (top == nullptr || ParseDecimal(top->GetAttribute(u"version")) != kConfigVersion) {
    return Report::ReportError(kIdsConfigVersion);
  }
  if (!parsed) return Report::ReportError(kIdsConfigNotParsed);
  loaded_ = true;
  return S_OK;
}

HRESULT CFormatDetector::GuessFormat(BSTR FilePath, VARIANT* result) {
  if (result == nullptr) return E_POINTER;
  VariantInit(result);
  try {
    const HRESULT hr = LoadConfig();
    if (FAILED(hr)) return hr;
    velk::ComPtr<velk::ComObject<CFormatInfo>> info;
    if (FAILED(velk::NewObject(&info))) return E_OUTOFMEMORY;
    info->Set(u"unknown", u"", u"");
    path_ = velk::BstrView(FilePath);
    if (!path_.empty()) {
      velk::FileHandle file;
      if (file.Open(path_, velk::FileHandle::Access::kReadShared) != 0) return Report::ReportError(kIdsFileNotReadable);
      const CTagElement* top = root_.GetChild(0);
      for (std::size_t i = 0; i < top->GetChildCount(); ++i) {
        const CTagElement& format = *top->GetChild(i);
        file.SeekTo(0);
        if (MatchRules(file, format)) {
          info->Set(format.GetAttribute(u"name"), format.GetAttribute(u"mime"), format.GetAttribute(u"desc"));
          break;
        }
      }
    }
    velk::Variant(static_cast<IDispatch*>(info.get())).Release(result);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CFormatDetector::ValidateFormat(BSTR FilePath, BSTR formatName, VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  *result = VARIANT_FALSE;
  try {
    const HRESULT hr = LoadConfig();
    if (FAILED(hr)) return hr;
    path_ = velk::BstrView(FilePath);
    velk::FileHandle file;
    if (file.Open(path_, velk::FileHandle::Access::kReadShared) != 0) return Report::ReportError(kIdsFileNotReadable);
    const std::u16string_view wanted = velk::BstrView(formatName);
    const CTagElement* top = root_.GetChild(0);
    for (std::size_t i = 0; i < top->GetChildCount(); ++i) {
      const CTagElement& format = *top->GetChild(i);
      if (format.GetAttribute(u"name") != wanted) continue;
      file.SeekTo(0);
      if (MatchRules(file, format)) {
        *result = VARIANT_TRUE;
        break;
      }
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

bool CFormatDetector::MatchRules(velk::FileHandle& file, const CTagElement& format) {
  if (format.GetChildCount() == 0) return false;
  bool running = false;
  for (std::size_t i = 0; i < format.GetChildCount(); ++i) {
    const CTagElement& rule = *format.GetChild(i);
    if (rule.IsText()) continue;
    const std::u16string& kind = rule.GetName();
    if (kind == u"move") {
      // Follows an offset stored in the file; never decides the result.
      unsigned char offset[4];
      if (file.Seek(ParseDecimal(rule.GetAttribute(u"seek"))) && file.ReadFull(offset, sizeof offset)) {
        file.SeekTo(static_cast<std::uint32_t>(Le32(offset)));
      }
    } else if (kind == u"unzip") {
      running = ZipHasEntry(path_, rule.GetAttribute(u"match"));
      if (!running) return false;
    } else if (kind == u"match") {
      MatchOne(file, rule, &running);
      if (!running) return false;
    }
  }
  return running;
}

void CFormatDetector::MatchOne(velk::FileHandle& file, const CTagElement& rule, bool* running) {
  const std::u16string& type = rule.GetAttribute(u"type");
  const bool moved = file.Seek(ParseDecimal(rule.GetAttribute(u"seek")));
  if (type == u"mscd") {
    const CTagElement* first = rule.GetChild(0);
    CCompoundFileReader reader;
    *running = reader.FindStream(path_, first != nullptr ? first->GetAttribute(u"value") : std::u16string_view());
    return;
  }
  if (!moved) return;
  if (type == u"byte") {
    const int size = ParseDecimal(rule.GetAttribute(u"size"));
    if (size < 0) return;
    const std::size_t count = static_cast<std::size_t>(size);
    // Bytes are kept only when some value is long enough to be compared.
    bool keep = false;
    for (std::size_t i = 0; i < rule.GetChildCount() && !keep; ++i) {
      keep = rule.GetChild(i)->GetAttribute(u"value").size() == 2 * count;
    }
    std::vector<unsigned char> bytes;
    if (!ReadBytes(file, count, keep ? &bytes : nullptr)) return;
    bool pass = false;
    for (std::size_t i = 0; i < rule.GetChildCount() && !pass; ++i) {
      pass = keep && TestByteValue(bytes.data(), count, rule.GetChild(i)->GetAttribute(u"value"));
    }
    *running = pass;
  } else if (type == u"word") {
    unsigned char raw[2];
    if (!file.ReadFull(raw, sizeof raw)) return;
    const auto read = static_cast<std::int16_t>(raw[0] | raw[1] << 8);
    bool pass = false;
    for (std::size_t i = 0; i < rule.GetChildCount() && !pass; ++i) {
      const auto bits = static_cast<std::uint16_t>(ParseRuleNumber(rule.GetChild(i)->GetAttribute(u"value")));
      pass = static_cast<std::int16_t>(bits) == read;
    }
    *running = pass;
  } else if (type == u"dword") {
    unsigned char raw[4];
    if (!file.ReadFull(raw, sizeof raw)) return;
    const std::int32_t read = Le32(raw);
    bool pass = false;
    for (std::size_t i = 0; i < rule.GetChildCount() && !pass; ++i) {
      const auto bits = static_cast<std::uint32_t>(ParseRuleNumber(rule.GetChild(i)->GetAttribute(u"value")));
      pass = static_cast<std::int32_t>(bits) == read;
    }
    *running = pass;
  }
}
