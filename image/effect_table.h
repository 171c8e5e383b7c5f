// The named effects an Image4 script can ask for with SetEffect, in one table
// by lower-case name; each effect reads its own parameters from the
// ImageParam object through IImageParam::GetValue.
//
// Effects change the engine's bitmap in place, keep its size and report
// nothing. A name not in the table does nothing. The table is fixed at build
// time and read-only, so lookups may come from any thread; running an effect
// follows the engine's one-thread rule.
#pragma once

#include <span>
#include <string_view>

#include "image/base_image.h"
#include "image/image_param.h"

namespace ImageObj {

using EffectFunction = void (*)(CBaseImage* image, IImageParam* params);

struct EffectEntry {
  const char16_t* name;  // lower case
  EffectFunction run;
};

// Every effect of the table.
std::span<const EffectEntry> EffectTable();

// The effect of a lower-case name; null when there is none.
EffectFunction FindEffect(std::u16string_view lowerName);

// Lower-cases the name (A-Z) and runs its effect on the image with the
// parameters; an unknown name, a null name or an image without a bitmap does
// nothing.
void SetEffect(CBaseImage* image, const WCHAR* name, IImageParam* params);

}  // namespace ImageObj
