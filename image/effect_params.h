// Readers of the effects' parameters from an ImageParam object, as the named
// effects and the layer styles take them: each asks GetValue for the
// lower-case name and keeps the default for a missing name (VT_NULL) or a
// value of another type; numbers are clamped into their range. A real that
// is not a number keeps the default, so nothing a page passes can make an
// effect allocate or loop without bound.
#pragma once

#include <optional>
#include <string>

#include "image/image_param.h"
#include "platform/raster/geometry_types.h"

namespace ImageObj {

// VT_I4 and VT_I2 as they are, VT_BSTR as the C runtime's _wtoi reads it.
int ReadIntParam(IImageParam* params, const char16_t* name, int fallback, int low, int high);
// VT_I2, VT_I4, VT_R4, VT_R8 as they are, VT_BSTR as _wtof reads it.
double ReadRealParam(IImageParam* params, const char16_t* name, double fallback, double low, double high);
// VT_BSTR only, through ParseColor.
velk::raster::ARGB ReadColorParam(IImageParam* params, const char16_t* name, velk::raster::ARGB fallback);
// VT_BSTR only.
std::u16string ReadTextParam(IImageParam* params, const char16_t* name, const std::u16string& fallback);
// VT_BOOL: true exactly for VARIANT_TRUE; VT_BSTR: true for "true" in any case.
bool ReadBoolParam(IImageParam* params, const char16_t* name, bool fallback);

// The C runtime's _wtoi and _wtof on a text (leading blanks, sign, digits).
int WideToInt(std::u16string_view text);
double WideToDouble(std::u16string_view text);

}  // namespace ImageObj
