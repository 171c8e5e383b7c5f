// What the tests know of the hand-written test component (test_component.cpp):
// its class identifiers, ProgIDs and the one interface its objects implement.
#pragma once

#include "platform/com/types.h"

// A counter object: Next returns 1, 2, 3, ...; Fail sets error information
// (source: the versioned ProgID, description kFailText) and returns kFailResult.
struct ICounter : IUnknown {
  virtual HRESULT Next(LONG* value) = 0;
  virtual HRESULT Fail() = 0;
};

inline constexpr IID IID_ICounter{0x6D1C2A10, 0x4E2B, 0x4C8F, {0x9A, 0x51, 0x2B, 0x7E, 0x11, 0x90, 0x3C, 0x01}};
inline constexpr CLSID CLSID_TestCounter{0x6D1C2A11, 0x4E2B, 0x4C8F, {0x9A, 0x51, 0x2B, 0x7E, 0x11, 0x90, 0x3C, 0x02}};
inline constexpr CLSID CLSID_TestOther{0x6D1C2A12, 0x4E2B, 0x4C8F, {0x9A, 0x51, 0x2B, 0x7E, 0x11, 0x90, 0x3C, 0x03}};
inline constexpr GUID LIBID_TestLib{0x6D1C2A13, 0x4E2B, 0x4C8F, {0x9A, 0x51, 0x2B, 0x7E, 0x11, 0x90, 0x3C, 0x04}};
inline constexpr GUID APPID_TestLib{0x6D1C2A14, 0x4E2B, 0x4C8F, {0x9A, 0x51, 0x2B, 0x7E, 0x11, 0x90, 0x3C, 0x05}};

inline constexpr const char16_t* kCounterProgId = u"VelkTest.Counter";
inline constexpr const char16_t* kOtherProgId = u"VelkTest.Other";
inline constexpr const char16_t* kFailText = u"The counter failed on purpose.";
inline constexpr HRESULT kFailResult = static_cast<HRESULT>(0x80040263);
