#include "shared/pdf_job_fields.h"

namespace PdfJob {

namespace {

constexpr char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

}  // namespace

bool ReadFlag(std::u16string_view text) {
  const std::u16string_view t = FlagText(true);
  if (text.size() != t.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (FoldAscii(text[i]) != t[i]) return false;
  }
  return true;
}

bool IsElement(std::string_view name, std::u16string_view element) {
  if (name.size() != element.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Element names are ASCII: a byte of a multi-byte character never matches.
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte >= 0x80 || FoldAscii(byte) != FoldAscii(element[i])) return false;
  }
  return true;
}

std::size_t FindField(std::span<const Field> fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (IsElement(name, fields[i].element)) return i;
  }
  return fields.size();
}

}  // namespace PdfJob
