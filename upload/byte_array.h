// The script byte array an argument holds: VT_ARRAY | VT_UI1 (or a reference
// to one, and a VT_BYREF | VT_VARIANT followed), one dimension. Blob and
// Download read their BlobData / BinaryData arguments through it.
#pragma once

#include "platform/com/dispatch_table.h"
#include "platform/com/types.h"

namespace UploadUtil {

// The array, or null for anything else (VT_NULL included): no other value is
// ever read as an array.
inline SAFEARRAY* ByteArrayOf(const VARIANT& arg) {
  const VARIANT& v = velk::DerefVariant(arg);
  SAFEARRAY* array = nullptr;
  if (v.vt == (VT_ARRAY | VT_UI1)) array = v.parray;
  if (v.vt == (VT_BYREF | VT_ARRAY | VT_UI1) && v.pparray != nullptr) array = *v.pparray;
  if (array == nullptr || SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != 1) return nullptr;
  return array;
}

}  // namespace UploadUtil
