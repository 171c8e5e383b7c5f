// Code pages: MultiByteToWideChar / WideCharToMultiByte with the Win32
// calling conventions, the system and thread code pages, and string forms of
// the two conversions. This is the one code-page converter of the system.
//
// CP_UTF8 goes through utf.h; every other numbered code page goes through
// iconv under the name the code page has there (949 -> CP949, 51949 -> EUC-KR,
// ...). CP_ACP and CP_OEMCP are settings: the environment variables VELK_ACP
// and VELK_OEMCP (code page numbers, read once per process), by default the
// pair a Windows system of the system locale's language has (Korean 949 and
// 949, Japanese 932, simplified Chinese 936, traditional Chinese 950, any
// other 1252 and 437; see CodePagesOfLocale). CP_THREAD_ACP is the calling thread's ANSI
// code page, the ACP unless the thread chose another with
// velk::SetThreadAnsiCodePage.
//
// Conversion rules, as Windows applies them:
// - A length of -1 means a NUL-terminated input; the NUL is converted too and
//   counted in the result. An output size of 0 asks for the size needed.
// - A result of 0 is a failure with the thread's last error set:
//   ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER (null input, zero or
//   negative length other than -1, unknown code page, default-char arguments
//   given for UTF-8), ERROR_INVALID_FLAGS, or ERROR_NO_UNICODE_TRANSLATION
//   (MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS and an ill-formed input).
// - UTF-8: each ill-formed sequence becomes U+FFFD; a lone surrogate becomes
//   the UTF-8 form of U+FFFD.
// - Other code pages: an input byte sequence the code page does not define
//   becomes "?" (U+003F); a character the code page lacks becomes the default
//   character, "?" unless the caller gives one, and sets *usedDefaultChar.
//   Characters are never replaced by "best fit" look-alikes: every call
//   behaves as with WC_NO_BEST_FIT_CHARS.
//
// Thread-safety: every function may be called from any thread; the iconv
// descriptors are cached per thread and closed when the thread ends.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_MACCP = 2;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF7 = 65000;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_COMPOSITE = 0x00000002;
constexpr DWORD MB_USEGLYPHCHARS = 0x00000004;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

constexpr DWORD WC_DISCARDNS = 0x00000010;
constexpr DWORD WC_SEPCHARS = 0x00000020;
constexpr DWORD WC_DEFAULTCHAR = 0x00000040;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
constexpr DWORD WC_COMPOSITECHECK = 0x00000200;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte, LPWSTR wideChar,
                        int cchWideChar);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideChar, int cchWideChar, LPSTR multiByte,
                        int cbMultiByte, LPCSTR defaultChar, BOOL* usedDefaultChar);

UINT GetACP();
// Whether the byte starts a two-byte character in the system's active code
// page (CP_ACP): only the double-byte code pages 932, 936, 949 and 950 have
// lead bytes.
BOOL IsDBCSLeadByte(BYTE testChar);
UINT GetOEMCP();
// TRUE for a numbered code page that can be converted (not for CP_ACP and the
// other symbolic values).
BOOL IsValidCodePage(UINT codePage);

namespace velk {

// The thread's ANSI code page (CP_THREAD_ACP); 0 goes back to the ACP.
UINT GetThreadAnsiCodePage();
void SetThreadAnsiCodePage(UINT codePage);

// The code page number a symbolic one (CP_ACP, CP_OEMCP, CP_MACCP,
// CP_THREAD_ACP) stands for on this thread; other numbers unchanged.
UINT ResolveCodePage(UINT codePage);

// The ANSI and OEM code pages of a Windows system of a locale ("ko_KR.UTF-8",
// "ja_JP", "zh_TW.Big5", ...): ko 949/949, ja 932/932, zh_TW, zh_HK and
// zh_MO 950/950, any other zh 936/936, everything else (also "C", "POSIX"
// and "") 1252/437.
struct AnsiOemCodePages {
  UINT ansi;
  UINT oem;
};
AnsiOemCodePages CodePagesOfLocale(std::string_view locale);
// The system locale: the first of LC_ALL, LC_CTYPE and LANG set in the
// environment, else the same names in /etc/default/locale or
// /etc/locale.conf; empty when none names one.
std::string SystemLocale();

// Whole-string forms with the replacement rules above; an unknown code page
// gives an empty result with the last error ERROR_INVALID_PARAMETER.
std::u16string MultiByteToWide(UINT codePage, std::string_view text);
std::string WideToMultiByte(UINT codePage, std::u16string_view text, bool* usedDefaultChar = nullptr);

}  // namespace velk
