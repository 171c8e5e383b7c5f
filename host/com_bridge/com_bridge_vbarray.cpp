// SAFEARRAYs in scripts: opaque handles the bridge owns (freed with their
// script value or at the end of the page), and the natives behind VBArray
// (bounds, toArray, getItem).
#include "host/com_bridge/com_bridge_internal.h"

#include "host/script/jscript_engine.h"

#include "platform/com/ptr.h"
#include "platform/com/runtime.h"

namespace velk::asp::bridge {

namespace {

duk_ret_t FinalizeArray(duk_context* ctx) {
  if (!duk_is_object(ctx, 0) || !OfThisPage(ctx, 0)) return 0;
  duk_get_prop_string(ctx, 0, kArrayKey);
  if (duk_is_number(ctx, -1)) {
    std::size_t i = duk_get_uint(ctx, -1);
    if (i < Bridge().arrays.size() && Bridge().arrays[i]) {
      SafeArrayDestroy(Bridge().arrays[i]);
      Bridge().arrays[i] = nullptr;
    }
  }
  return 0;
}

}  // namespace

// A copy of psa as an opaque script value (what VBArray takes).
void PushArrayHandle(duk_context* ctx, SAFEARRAY* psa) {
  SAFEARRAY* copy = nullptr;
  if (FAILED(SafeArrayCopy(psa, &copy)) || !copy) ThrowComError(ctx, E_OUTOFMEMORY, "Out of memory", "");
  auto& b = Bridge();
  b.arrays.push_back(copy);
  duk_push_object(ctx);
  velk_duk_mark_unknown(ctx, -1);
  duk_push_uint(ctx, static_cast<duk_uint_t>(b.arrays.size() - 1));
  duk_put_prop_string(ctx, -2, kArrayKey);
  MarkThisPage(ctx);
  duk_push_c_function(ctx, FinalizeArray, 2);
  duk_set_finalizer(ctx, -2);
}

SAFEARRAY* ArrayOf(duk_context* ctx, duk_idx_t idx) {
  if (!duk_is_object(ctx, idx) || duk_is_buffer_data(ctx, idx) || !OfThisPage(ctx, idx)) return nullptr;
  duk_get_prop_string(ctx, idx, kArrayKey);
  SAFEARRAY* psa = nullptr;
  if (duk_is_number(ctx, -1)) {
    std::size_t i = duk_get_uint(ctx, -1);
    if (i < Bridge().arrays.size()) psa = Bridge().arrays[i];
  }
  duk_pop(ctx);
  return psa;
}

namespace {

// Bounds of a byte array (a buffer) or a SAFEARRAY handle, per dimension.
struct ArrayShape {
  SAFEARRAY* psa = nullptr;
  const BYTE* bytes = nullptr;
  std::size_t size = 0;
  std::vector<LONG> lbound, ubound;
};

ArrayShape ShapeOf(duk_context* ctx, duk_idx_t idx) {
  ArrayShape s;
  if (duk_is_buffer_data(ctx, idx)) {
    duk_size_t size = 0;
    s.bytes = static_cast<const BYTE*>(duk_get_buffer_data(ctx, idx, &size));
    s.size = size;
    s.lbound = {0};
    s.ubound = {static_cast<LONG>(size) - 1};
    return s;
  }
  s.psa = ArrayOf(ctx, idx);
  if (!s.psa) ThrowComError(ctx, DISP_E_TYPEMISMATCH, "VBArray needs a safe array.", "");
  for (UINT d = 1; d <= SafeArrayGetDim(s.psa); ++d) {
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(s.psa, d, &lo);
    SafeArrayGetUBound(s.psa, d, &hi);
    s.lbound.push_back(lo);
    s.ubound.push_back(hi);
  }
  return s;
}

void PushElement(duk_context* ctx, const ArrayShape& s, const std::vector<LONG>& index) {
  if (s.bytes) {
    duk_push_uint(ctx, s.bytes[index[0]]);
    return;
  }
  VARTYPE vt = VT_EMPTY;
  SafeArrayGetVartype(s.psa, &vt);
  Variant element;
  VARIANT* raw = element.AsInput();
  HRESULT hr;
  if (vt == VT_VARIANT) {
    hr = SafeArrayGetElement(s.psa, index.data(), raw);
  } else if (vt == VT_DECIMAL) {
    // A DECIMAL fills the whole VARIANT, its type field included.
    DECIMAL d{};
    hr = SafeArrayGetElement(s.psa, index.data(), &d);
    if (SUCCEEDED(hr)) {
      raw->decVal = d;
      raw->vt = VT_DECIMAL;
    }
  } else {
    raw->vt = vt;
    hr = SafeArrayGetElement(s.psa, index.data(), &raw->llVal);
    if (FAILED(hr)) raw->vt = VT_EMPTY;
  }
  if (FAILED(hr)) ThrowComError(ctx, hr, StandardMessage(hr), "");
  PushVariant(ctx, element.get());
}

}  // namespace

duk_ret_t NativeVbaInfo(duk_context* ctx) {
  ArrayShape s = ShapeOf(ctx, 0);
  duk_push_object(ctx);
  duk_idx_t lo = duk_push_array(ctx);
  for (std::size_t i = 0; i < s.lbound.size(); ++i) {
    duk_push_int(ctx, s.lbound[i]);
    duk_put_prop_index(ctx, lo, static_cast<duk_uarridx_t>(i));
  }
  duk_put_prop_string(ctx, -2, "lbound");
  duk_idx_t hi = duk_push_array(ctx);
  for (std::size_t i = 0; i < s.ubound.size(); ++i) {
    duk_push_int(ctx, s.ubound[i]);
    duk_put_prop_index(ctx, hi, static_cast<duk_uarridx_t>(i));
  }
  duk_put_prop_string(ctx, -2, "ubound");
  return 1;
}

duk_ret_t NativeVbaToArray(duk_context* ctx) {
  ArrayShape s = ShapeOf(ctx, 0);
  duk_idx_t arr = duk_push_array(ctx);
  std::vector<LONG> index = s.lbound;
  std::size_t dims = index.size();
  for (std::size_t d = 0; d < dims; ++d)
    if (s.ubound[d] < s.lbound[d]) return 1;
  duk_uarridx_t out = 0;
  // Storage order: the leftmost index varies fastest.
  while (true) {
    PushElement(ctx, s, index);
    duk_put_prop_index(ctx, arr, out++);
    std::size_t d = 0;
    while (d < dims) {
      if (index[d] < s.ubound[d]) {
        ++index[d];
        break;
      }
      index[d] = s.lbound[d];
      ++d;
    }
    if (d == dims) break;
  }
  return 1;
}

duk_ret_t NativeVbaGetItem(duk_context* ctx) {
  ArrayShape s = ShapeOf(ctx, 0);
  std::vector<LONG> index;
  duk_size_t n = duk_is_array(ctx, 1) ? duk_get_length(ctx, 1) : 0;
  for (duk_size_t i = 0; i < n; ++i) {
    duk_get_prop_index(ctx, 1, static_cast<duk_uarridx_t>(i));
    index.push_back(duk_to_int(ctx, -1));
    duk_pop(ctx);
  }
  if (index.size() != s.lbound.size()) ThrowComError(ctx, DISP_E_BADPARAMCOUNT, "Wrong number of indices", "");
  for (std::size_t d = 0; d < index.size(); ++d) {
    if (index[d] < s.lbound[d] || index[d] > s.ubound[d]) ThrowComError(ctx, DISP_E_BADINDEX, "Subscript out of range", "");
  }
  PushElement(ctx, s, index);
  return 1;
}

}  // namespace velk::asp::bridge
