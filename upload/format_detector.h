// FormatDetector ("VELKUpload4.FormatDetector"): tells a file's real format
// from its content by the rules of "velkformat.config" beside the component
// library, and answers a FormatInfo (GuessFormat) or whether a file is of one
// named format (ValidateFormat).
//
// The rule file is UTF-8 with a byte-order mark, read with the tag parser
// (tag_parser.h): a top element with version="1" whose children are the
// formats, in order; each format's children are its rules (match, move,
// unzip), read in order with a running result. A detector reads the file on
// first use and keeps it for its life; after a configuration error it reads
// the file afresh (into an empty tree) on the next call, so a mended file is
// taken up by the same detector. When the file cannot be opened, the error
// text is "path = <full path>, <system error number>" and the HRESULT
// DISP_E_EXCEPTION; the other errors come from the string table (802-805).
//
// Files are opened for shared reading; the mscd and unzip rules open the file
// again by its path (compound_file_reader.h, decomp_zip_file.h). An unzip
// rule compares the stored bytes of each entry name with the UTF-8 form of
// its match text. A byte rule reads its size in pieces and keeps the bytes
// only when a value is long enough to be compared with them, so a large size
// costs reading, not memory.
//
// Apartment-threaded: a detector belongs to one page; nothing is shared
// between detectors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/com/dispatch.h"
#include "platform/com/types.h"
#include "platform/win32/file_system.h"
#include "upload/tag_parser.h"

// {0D2FE417-DB11-4FE6-A1ED-AB78C7E75ABC}
inline constexpr IID IID_IFormatDetector{
    0x0D2FE417, 0xDB11, 0x4FE6, {0xA1, 0xED, 0xAB, 0x78, 0xC7, 0xE7, 0x5A, 0xBC}};

// Dual interface; DISPIDs 1 and 2 in declaration order.
struct IFormatDetector : IDispatch {
  // A FormatInfo in a VT_DISPATCH VARIANT; Name "unknown" when no format
  // matches or the path is empty.
  virtual HRESULT GuessFormat(BSTR FilePath, VARIANT* result) = 0;
  // TRUE when a format of exactly that name (with case) matches the file.
  virtual HRESULT ValidateFormat(BSTR FilePath, BSTR formatName, VARIANT_BOOL* result) = 0;
};

template <>
inline const IID& iid_of<IFormatDetector>() {
  return IID_IFormatDetector;
}

class CFormatDetector : public velk::Dispatch<CFormatDetector, IFormatDetector> {
 public:
  static constexpr const char16_t* kConfigName = u"velkformat.config";

  static const velk::DispatchTable& DispatchMembers();

  CFormatDetector();

  // Reads the rule file from folder instead of the library's folder (for
  // programs that link the library's objects, such as the tests).
  void SetConfigFolder(std::u16string_view folder) { configFolder_ = folder; }

  HRESULT GuessFormat(BSTR FilePath, VARIANT* result) override;
  HRESULT ValidateFormat(BSTR FilePath, BSTR formatName, VARIANT_BOOL* result) override;

  // A byte rule's value against the bytes read: exactly two characters per
  // byte, compared with the bytes as uppercase hexadecimal, "?" matching any
  // one character.
  static bool TestByteValue(const unsigned char* bytes, std::size_t size, std::u16string_view value);
  // A decimal number as the C runtime's _wtoi reads it: leading white space,
  // an optional sign, digits up to the first other character; 0 for none;
  // clamped to the 32-bit range.
  static int ParseDecimal(std::u16string_view text);
  // A word or dword rule's value: read the same way but clamped only to the
  // 64-bit range, so that cutting it to the width of the bytes read keeps an
  // unsigned spelling (4294967295 for FF FF FF FF) and never turns a large
  // value into 7FFFFFFF.
  static long long ParseRuleNumber(std::u16string_view text);

 private:
  HRESULT LoadConfig();
  bool MatchRules(velk::FileHandle& file, const CTagElement& format);
  // One match rule; changes *running only when its bytes could be read.
  void MatchOne(velk::FileHandle& file, const CTagElement& rule, bool* running);

  CTagElement root_;
  bool loaded_ = false;
  std::u16string path_;
  std::u16string configFolder_;
};
