// The profile (ini file) reader: GetPrivateProfileStringW and
// GetPrivateProfileIntW with the Windows rules, the one ini reader of the
// system.
//
// Rules, as the Windows profile API applies them:
// - A section starts at a line "[name]"; lines before the first section
//   belong to none. A key line is "key=value"; a line without "=" is a key
//   with an empty value. Lines whose first non-blank character is ";" are
//   comments. Blank lines are skipped.
// - Section and key names compare without regard to case (ASCII letters);
//   when a section or a key occurs twice, the first occurrence wins.
// - Names and values are trimmed of blanks and tabs on both sides; a value
//   enclosed in a matching pair of double or single quotes loses them.
// - A missing file, section or key gives the default (null: empty text);
//   trailing blanks of the default are removed.
// - The result is copied into size characters: at most size - 1 and a NUL;
//   the return value is the count copied (size - 1 when the text was cut,
//   0 when size is 0). A null section name lists the section names, a null
//   key name the key names of a section: each NUL-terminated, the list ended
//   by a second NUL; a list cut to fit ends with two NULs and returns size - 2.
// - The file is text in the ANSI code page, or UTF-8 / UTF-16 (either byte
//   order) when it starts with the byte-order mark of that form. The file
//   name is UTF-16 and is used as given (a name without a folder is relative
//   to the working folder).
//
// Every function reads the file afresh and keeps nothing; all are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

DWORD GetPrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR defaultValue, LPWSTR returned, DWORD size,
                               LPCWSTR fileName);
// The key's value read as a decimal number (leading blanks, an optional sign,
// digits up to the first other character; no digits gives 0); the default
// when the key or file is missing.
UINT GetPrivateProfileIntW(LPCWSTR appName, LPCWSTR keyName, INT defaultValue, LPCWSTR fileName);

namespace velk {

// A profile file parsed once. Built from the file's bytes (any of the
// encodings above), so the parser can be tried on any input.
class ProfileText {
 public:
  static ProfileText FromBytes(std::string_view bytes);
  // Reads the file; an unreadable file gives an empty profile.
  static ProfileText FromFile(const std::u16string& path);

  // The value of section/key (trimmed, quotes removed), or nothing.
  std::optional<std::u16string> Find(std::u16string_view section, std::u16string_view key) const;
  std::vector<std::u16string> SectionNames() const;
  // Key names of the section (first section of that name), in file order.
  std::vector<std::u16string> KeyNames(std::u16string_view section) const;

 private:
  struct Entry {
    std::u16string key;
    std::u16string value;
  };
  struct Section {
    std::u16string name;
    std::vector<Entry> entries;
  };
  const Section* FindSection(std::u16string_view name) const;

  std::vector<Section> sections_;
};

// The text of a profile file decoded to UTF-16 by its byte-order mark (the
// mark removed), or with the ANSI code page when it has none.
std::u16string DecodeProfileBytes(std::string_view bytes);

}  // namespace velk
