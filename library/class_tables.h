// The classes of the component library libvelkupload.so, one table per area.
// Each area lists its own scriptable classes in its own file (upload/,
// image/, auxiliary/); the library's module joins them into the one table it
// registers and serves. A new class is added to its area's table only.
#pragma once

#include <span>

#include "platform/com/module.h"

std::span<const velk::ClassEntry> UploadClasses();     // upload/upload_classes.cpp
std::span<const velk::ClassEntry> ImageClasses();      // image/image_classes.cpp
std::span<const velk::ClassEntry> AuxiliaryClasses();  // auxiliary/auxiliary_classes.cpp
