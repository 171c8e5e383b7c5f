// String tables compiled into a component, and the per-thread UI language
// that chooses between their English and Korean texts.
//
// A table is a constant array of StringTableEntry {id, English text, Korean
// text}; either text may be null where the table has none (the zip texts are
// Korean only). Lookups choose the text the way the resource loader chooses a
// string for the calling thread:
//  1. A thread whose UI language is Korean (primary language 0x12) gets the
//     Korean text, or the English one when the id has no Korean text.
//  2. Every other thread gets the English text, or the Korean one when the id
//     has no English text.
//  3. An id missing from the table (or with neither text) finds nothing.
//
// The UI language is per thread. Until a thread sets its own, it is the
// process default, read once: the environment variable VELK_UI_LANGUAGE
// ("ko..." Korean, "en..." English), else the first set of LC_ALL,
// LC_MESSAGES and LANG ("ko_..." Korean), else English (0x0409).
//
// Tables are immutable and may be read from any thread; the lookups are
// thread-safe.
#pragma once

#include <span>

#include "platform/win32/types.h"

struct StringTableEntry {
  UINT id;
  const char16_t* english;  // null: no English text
  const char16_t* korean;   // null: no Korean text
};

constexpr LANGID MAKELANGID(WORD primary, WORD sub) { return static_cast<LANGID>((sub << 10) | primary); }
constexpr WORD PRIMARYLANGID(LANGID lang) { return static_cast<WORD>(lang & 0x3FF); }
constexpr WORD SUBLANGID(LANGID lang) { return static_cast<WORD>(lang >> 10); }

constexpr LANGID LANGID_ENGLISH_US = 0x0409;
constexpr LANGID LANGID_KOREAN = 0x0412;

// The calling thread's UI language.
LANGID GetThreadUILanguage();
// Sets the calling thread's UI language and returns it; 0 goes back to the
// process default (and returns that).
LANGID SetThreadUILanguage(LANGID lang);

namespace velk {

// The process default UI language (see above), read on first use.
LANGID DefaultUILanguage();
// The language the environment names now (the rules above), read afresh.
LANGID UILanguageFromEnvironment();

}  // namespace velk

// The text of id for the calling thread's UI language, or for lang; null when
// the table has no text for id.
const char16_t* LoadStringFromTable(std::span<const StringTableEntry> table, UINT id);
const char16_t* LoadStringFromTable(std::span<const StringTableEntry> table, UINT id, LANGID lang);
// LoadString form: copies at most bufferSize - 1 characters and a NUL into
// buffer and returns the number copied (the text is cut to fit); 0 with an
// empty buffer when the table has no text for id, with the last error
// ERROR_RESOURCE_NAME_NOT_FOUND.
int LoadStringFromTable(std::span<const StringTableEntry> table, UINT id, LPWSTR buffer, int bufferSize);
