// The one parser of colour texts in scripts ("#RRGGBB", "AARRGGBB", ...),
// used by the image objects and the QR images alike.
//
// A leading '#' is skipped; six hexadecimal digits give an opaque colour,
// eight give alpha first; any other length gives opaque white. A character
// that is no hexadecimal digit counts 0. Thread-safety: pure functions.
#pragma once

#include "platform/raster/geometry_types.h"
#include "platform/win32/types.h"

namespace ImageObj {

// Value of a hexadecimal digit by the low byte of the character, 0 for others.
int HexDigitValue(WCHAR c);

// The ARGB colour of a text; a null text is an empty one (opaque white).
velk::raster::ARGB ParseColor(const WCHAR* text);

}  // namespace ImageObj
