// The fixed identities of the re-encoding component: its class, its dual
// interface, its type library and its AppID. Clients (the image objects and
// the batch tool) create the class by CLSID_CCrispix and must see the same
// values as the registration does; they never change.
#pragma once

#include "platform/com/types.h"

// {FCE18F05-C7E6-4499-9A71-6F271916B4EF}
inline constexpr CLSID CLSID_CCrispix{0xFCE18F05, 0xC7E6, 0x4499, {0x9A, 0x71, 0x6F, 0x27, 0x19, 0x16, 0xB4, 0xEF}};
// {E0AC69B7-BE7A-48DD-ABCF-5D5178D77643}
inline constexpr IID IID_ICCrispix{0xE0AC69B7, 0xBE7A, 0x48DD, {0xAB, 0xCF, 0x5D, 0x51, 0x78, 0xD7, 0x76, 0x43}};
// {416288C2-A5A8-4A64-93CC-03B111E1A41D}
inline constexpr GUID LIBID_velkpixtrimLib{0x416288C2, 0xA5A8, 0x4A64,
                                            {0x93, 0xCC, 0x03, 0xB1, 0x11, 0xE1, 0xA4, 0x1D}};
// {F73C1ACC-6BF9-47F4-A9B8-04753EFE3C99}
inline constexpr GUID APPID_velkpixtrim{0xF73C1ACC, 0x6BF9, 0x47F4, {0xA9, 0xB8, 0x04, 0x75, 0x3E, 0xFE, 0x3C, 0x99}};

// The ProgIDs: this text, and this text followed by ".1" (the versioned one).
inline constexpr const char16_t* kCrispixProgId = u"VELK.PixTrim.Encoder";
