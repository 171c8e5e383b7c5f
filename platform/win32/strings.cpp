// String-table lookup and the per-thread UI language (see strings.h).
#include "platform/win32/strings.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/win32/errors.h"

namespace {

thread_local LANGID t_uiLanguage = 0;  // 0: the process default

bool StartsWith(const char* value, const char* prefix) {
  return value != nullptr && std::string_view(value).starts_with(prefix);
}

}  // namespace

namespace velk {

LANGID UILanguageFromEnvironment() {
  const char* setting = std::getenv("VELK_UI_LANGUAGE");
  if (StartsWith(setting, "ko")) return LANGID_KOREAN;
  if (StartsWith(setting, "en")) return LANGID_ENGLISH_US;
  // POSIX order of precedence for the message language.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return StartsWith(value, "ko") ? LANGID_KOREAN : LANGID_ENGLISH_US;
  }
  return LANGID_ENGLISH_US;
}

LANGID DefaultUILanguage() {
  static const LANGID lang = UILanguageFromEnvironment();
  return lang;
}

}  // namespace velk

LANGID GetThreadUILanguage() { return t_uiLanguage != 0 ? t_uiLanguage : velk::DefaultUILanguage(); }

LANGID SetThreadUILanguage(LANGID lang) {
  t_uiLanguage = lang;
  return GetThreadUILanguage();
}

const char16_t* LoadStringFromTable(std::span<const StringTableEntry> table, UINT id, LANGID lang) {
  for (const StringTableEntry& entry : table) {
    if (entry.id != id) continue;
    const bool korean = PRIMARYLANGID(lang) == LANG_KOREAN;
    const char16_t* first = korean ? entry.korean : entry.english;
    return first != nullptr ? first : (korean ? entry.english : entry.korean);
  }
  return nullptr;
}

const char16_t* LoadStringFromTable(std::span<const StringTableEntry> table, UINT id) {
  return LoadStringFromTable(table, id, GetThreadUILanguage());
}

int LoadStringFromTable(std::span<const StringTableEntry> table, UINT id, LPWSTR buffer, int bufferSize) {
  if (buffer == nullptr || bufferSize <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char16_t* text = LoadStringFromTable(table, id);
  if (text == nullptr) {
    buffer[0] = u'\0';
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  const std::u16string_view view(text);
  const size_t count = std::min(view.size(), static_cast<size_t>(bufferSize - 1));
  view.copy(buffer, count);
  buffer[count] = u'\0';
  return static_cast<int>(count);
}
