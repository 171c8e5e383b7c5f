// Identifiers of the component library: its type library, its AppID and its
// classes. Each is chosen once and never changes: registrations, pages and
// other components name them.
#pragma once

#include "platform/com/types.h"

inline constexpr GUID LIBID_velkupload4Lib{
    0x3980783F, 0x1560, 0x4039, {0x9C, 0x9B, 0xF3, 0x8E, 0x88, 0x0B, 0xA0, 0xD6}};
inline constexpr GUID APPID_velkupload4{
    0xABE7225F, 0x41DA, 0x4F9D, {0xB3, 0x8D, 0xD5, 0x6F, 0xF0, 0x25, 0x9A, 0xB1}};
