// Reading class registrations under HKEY_CLASSES_ROOT, for the runtime's own
// use (object creation, ProgID look-ups, the module's registration). Internal
// to libvelkrt; thread-safe as the registry is.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/types.h"
#include "platform/win32/registry.h"

namespace velk::com {

// The braced upper-case text of a GUID.
std::u16string GuidText(REFGUID g);
// A string value (default value when `value` is null) of HKCR\`subkey`.
LSTATUS ReadClassesString(std::u16string_view subkey, LPCWSTR value, std::u16string* out);

}  // namespace velk::com
