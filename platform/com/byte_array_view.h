// ByteArrayView: the bytes of a one-dimensional VT_UI1 (or VT_I1) array in a
// VARIANT, read in place without a copy. It takes the same forms as
// ReadByteArray (ptr.h): the array directly, by reference, or behind a
// VT_BYREF | VT_VARIANT. The array stays locked while the view lives, so the
// view must not outlive the VARIANT. Not thread-safe (one page thread).
#pragma once

#include <optional>
#include <span>

#include "platform/com/ptr.h"

namespace velk {

class ByteArrayView {
 public:
  explicit ByteArrayView(const VARIANT& v);
  ByteArrayView(const ByteArrayView&) = delete;
  ByteArrayView& operator=(const ByteArrayView&) = delete;

  // E_INVALIDARG when v holds no such array.
  HRESULT hr() const { return hr_; }
  std::span<const BYTE> bytes() const { return bytes_; }

 private:
  std::optional<SafeArrayData<BYTE>> data_;
  HRESULT hr_ = E_INVALIDARG;
  std::span<const BYTE> bytes_;
};

}  // namespace velk
