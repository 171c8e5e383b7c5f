// VARIANT life cycle: init, clear, copy, copy through references.
#include <gtest/gtest.h>

#include "platform/com/ptr.h"
#include "tests/platform/com/test_values.h"

namespace {

using com_test::CountedUnknown;

TEST(AutomationVariant, InitAndClear) {
  VARIANT v;
  v.vt = VT_I4;
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"x");
  EXPECT_EQ(VariantClear(&v), S_OK);  // frees the string (ASan checks)
  EXPECT_EQ(v.vt, VT_EMPTY);
  v.vt = 0x7F;
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(AutomationVariant, ClearReleasesInterfacesButNotReferences) {
  CountedUnknown obj;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UNKNOWN;
  v.punkVal = &obj;
  obj.AddRef();
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(obj.refs, 1u);
  IUnknown* slot = &obj;
  v.vt = VT_BYREF | VT_UNKNOWN;
  v.ppunkVal = &slot;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(obj.refs, 1u);
}

TEST(AutomationVariant, ClearOfLockedArrayFails) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_I4;
  v.parray = SafeArrayCreateVector(VT_I4, 0, 3);
  ASSERT_EQ(SafeArrayLock(v.parray), S_OK);
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
  ASSERT_EQ(SafeArrayUnlock(v.parray), S_OK);
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(AutomationVariant, CopyIsDeep) {
  VARIANT src, dst;
  VariantInit(&src);
  VariantInit(&dst);
  const char16_t text[] = {u'a', 0, u'b'};
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocStringLen(text, 3);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(SysStringLen(dst.bstrVal), 3u);
  EXPECT_EQ(dst.bstrVal[2], u'b');
  // Copying over a value frees the old one first.
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  ASSERT_EQ(VariantCopy(&dst, &dst), S_OK);
  VariantClear(&src);
  VariantClear(&dst);

  src.vt = VT_BSTR;
  src.bstrVal = nullptr;  // a null BSTR stays null
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.vt, VT_BSTR);
  EXPECT_EQ(dst.bstrVal, nullptr);
}

TEST(AutomationVariant, CopyOfDecimalKeepsAllBytes) {
  VARIANT src, dst;
  VariantInit(&dst);
  src.decVal.scale = 2;
  src.decVal.sign = DECIMAL_NEG;
  src.decVal.Hi32 = 7;
  src.decVal.Lo64 = 123;
  src.vt = VT_DECIMAL;
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.vt, VT_DECIMAL);
  EXPECT_EQ(dst.decVal.scale, 2);
  EXPECT_EQ(dst.decVal.sign, DECIMAL_NEG);
  EXPECT_EQ(dst.decVal.Hi32, 7u);
  EXPECT_EQ(dst.decVal.Lo64, 123u);
}

TEST(AutomationVariant, CopyAddRefsInterfaces) {
  CountedUnknown obj;
  VARIANT src, dst;
  VariantInit(&src);
  VariantInit(&dst);
  src.vt = VT_UNKNOWN;
  src.punkVal = &obj;
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(obj.refs, 2u);
  VariantClear(&dst);
  EXPECT_EQ(obj.refs, 1u);
}

TEST(AutomationVariant, CopyKeepsReferencesCopyIndFollowsThem) {
  BSTR s = SysAllocString(u"ref");
  VARIANT ref, dst;
  VariantInit(&ref);
  VariantInit(&dst);
  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &s;
  ASSERT_EQ(VariantCopy(&dst, &ref), S_OK);
  EXPECT_EQ(dst.vt, VT_BYREF | VT_BSTR);
  EXPECT_EQ(dst.pbstrVal, &s);
  ASSERT_EQ(VariantCopyInd(&dst, &ref), S_OK);
  EXPECT_EQ(dst.vt, VT_BSTR);
  EXPECT_NE(dst.bstrVal, s);
  EXPECT_EQ(std::u16string_view(dst.bstrVal), u"ref");
  VariantClear(&dst);

  // In place.
  ASSERT_EQ(VariantCopyInd(&ref, &ref), S_OK);
  EXPECT_EQ(ref.vt, VT_BSTR);
  VariantClear(&ref);
  SysFreeString(s);

  // Through a VARIANT reference, and two levels of them is refused.
  VARIANT inner, outer, outer2;
  VariantInit(&inner);
  inner.vt = VT_R8;
  inner.dblVal = 2.5;
  outer.vt = VT_BYREF | VT_VARIANT;
  outer.pvarVal = &inner;
  ASSERT_EQ(VariantCopyInd(&dst, &outer), S_OK);
  EXPECT_EQ(dst.vt, VT_R8);
  EXPECT_EQ(dst.dblVal, 2.5);
  outer2.vt = VT_BYREF | VT_VARIANT;
  outer2.pvarVal = &outer;
  EXPECT_EQ(VariantCopyInd(&dst, &outer2), E_INVALIDARG);

  // Arrays by reference are copied.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I2, 1, 2);
  VARIANT aref;
  aref.vt = VT_BYREF | VT_ARRAY | VT_I2;
  aref.pparray = &psa;
  ASSERT_EQ(VariantCopyInd(&dst, &aref), S_OK);
  EXPECT_EQ(dst.vt, VT_ARRAY | VT_I2);
  EXPECT_NE(dst.parray, psa);
  VariantClear(&dst);
  SafeArrayDestroy(psa);
}

}  // namespace
