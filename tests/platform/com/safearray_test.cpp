// SAFEARRAY: bounds, dimension order, ownership of contents, locking.
#include <gtest/gtest.h>

#include "platform/com/ptr.h"
#include "tests/platform/com/test_values.h"

namespace {

using com_test::CountedUnknown;

TEST(AutomationSafeArray, VectorBoundsAndElements) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, -2, 5);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 1u);
  EXPECT_EQ(SafeArrayGetElemsize(psa), 4u);
  VARTYPE vt;
  ASSERT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
  EXPECT_EQ(vt, VT_I4);
  LONG lo, hi;
  ASSERT_EQ(SafeArrayGetLBound(psa, 1, &lo), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(psa, 1, &hi), S_OK);
  EXPECT_EQ(lo, -2);
  EXPECT_EQ(hi, 2);
  EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lo), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetLBound(psa, 0, &lo), DISP_E_BADINDEX);
  for (LONG i = -2; i <= 2; ++i) {
    const LONG value = i * 10;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &value), S_OK);
  }
  for (LONG bad : {-3L, 3L}) {
    LONG value = 0;
    EXPECT_EQ(SafeArrayPutElement(psa, &bad, &value), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElement(psa, &bad, &value), DISP_E_BADINDEX);
  }
  LONG idx = 1, got = 0;
  ASSERT_EQ(SafeArrayGetElement(psa, &idx, &got), S_OK);
  EXPECT_EQ(got, 10);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(AutomationSafeArray, EmptyVector) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, 0);
  ASSERT_NE(psa, nullptr);
  LONG lo, hi;
  SafeArrayGetLBound(psa, 1, &lo);
  SafeArrayGetUBound(psa, 1, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, -1);
  LONG i = 0;
  BYTE b;
  EXPECT_EQ(SafeArrayGetElement(psa, &i, &b), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(AutomationSafeArray, TwoDimensionsOrder) {
  // Dim a(1 To 2, 0 To 2): leftmost dimension first in the bounds given.
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 0}};
  SAFEARRAY* psa = SafeArrayCreate(VT_I2, 2, bounds);
  ASSERT_NE(psa, nullptr);
  // The descriptor stores the rightmost dimension first.
  EXPECT_EQ(psa->rgsabound[0].cElements, 3u);
  EXPECT_EQ(psa->rgsabound[1].cElements, 2u);
  LONG lo, hi;
  SafeArrayGetLBound(psa, 1, &lo);
  SafeArrayGetUBound(psa, 1, &hi);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 2);
  SafeArrayGetLBound(psa, 2, &lo);
  SafeArrayGetUBound(psa, 2, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 2);
  for (LONG r = 1; r <= 2; ++r) {
    for (LONG c = 0; c <= 2; ++c) {
      LONG idx[2] = {r, c};
      const SHORT value = static_cast<SHORT>(r * 10 + c);
      ASSERT_EQ(SafeArrayPutElement(psa, idx, &value), S_OK);
    }
  }
  {
    // The leftmost index varies fastest in storage.
    velk::SafeArrayData<SHORT> data(psa);
    ASSERT_TRUE(data.ok());
    ASSERT_EQ(data.size(), 6u);
    EXPECT_EQ((std::vector<SHORT>(data.span().begin(), data.span().end())),
              (std::vector<SHORT>{10, 20, 11, 21, 12, 22}));
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);  // still accessed through `data`
  }
  LONG bad[2] = {1, 3};
  SHORT v;
  EXPECT_EQ(SafeArrayGetElement(psa, bad, &v), DISP_E_BADINDEX);
  LONG bad2[2] = {0, 0};
  EXPECT_EQ(SafeArrayGetElement(psa, bad2, &v), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(AutomationSafeArray, LockingAndAccess) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_R8, 0, 4);
  void* p = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, &p), S_OK);
  EXPECT_EQ(p, psa->pvData);
  static_cast<double*>(p)[3] = 1.5;
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  SAFEARRAYBOUND nb{8, 0};
  EXPECT_EQ(SafeArrayRedim(psa, &nb), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnaccessData(psa), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
  ASSERT_EQ(SafeArrayRedim(psa, &nb), S_OK);
  LONG i = 3;
  double d = 0;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &d), S_OK);
  EXPECT_EQ(d, 1.5);
  i = 7;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &d), S_OK);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(AutomationSafeArray, BstrContentsOwnedAndCopied) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 3);
  BSTR s = SysAllocString(u"hello");
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, s), S_OK);  // copies
  ASSERT_EQ(SafeArrayPutElement(psa, &i, s), S_OK);  // replaces (old copy freed)
  SysFreeString(s);
  BSTR got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &got), S_OK);
  EXPECT_EQ(std::u16string_view(got), u"hello");
  SysFreeString(got);
  i = 0;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &got), S_OK);
  EXPECT_EQ(got, nullptr);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  i = 1;
  BSTR a, b;
  SafeArrayPtrOfIndex(psa, &i, reinterpret_cast<void**>(&a));
  SafeArrayPtrOfIndex(copy, &i, reinterpret_cast<void**>(&b));
  EXPECT_NE(*reinterpret_cast<BSTR*>(a), *reinterpret_cast<BSTR*>(b));
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}

TEST(AutomationSafeArray, VariantAndInterfaceContents) {
  CountedUnknown obj;
  {
    velk::SafeArray vars(SafeArrayCreateVector(VT_VARIANT, 0, 2));
    velk::Variant text(u"x");
    velk::Variant unk(static_cast<IUnknown*>(&obj));
    LONG i = 0;
    ASSERT_EQ(SafeArrayPutElement(vars.get(), &i, text.ptr()), S_OK);
    i = 1;
    ASSERT_EQ(SafeArrayPutElement(vars.get(), &i, unk.ptr()), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    velk::SafeArray copy = velk::SafeArray::Copy(vars.get());
    EXPECT_EQ(obj.refs, 4u);
    VARIANT got;
    ASSERT_EQ(SafeArrayGetElement(copy.get(), &i, &got), S_OK);
    EXPECT_EQ(got.vt, VT_UNKNOWN);
    EXPECT_EQ(obj.refs, 5u);
    VariantClear(&got);

    velk::SafeArray unks(SafeArrayCreateVector(VT_UNKNOWN, 0, 1));
    i = 0;
    ASSERT_EQ(SafeArrayPutElement(unks.get(), &i, static_cast<IUnknown*>(&obj)), S_OK);
    EXPECT_EQ(obj.refs, 5u);
    VARTYPE vt;
    SafeArrayGetVartype(unks.get(), &vt);
    EXPECT_EQ(vt, VT_UNKNOWN);
    EXPECT_TRUE(unks.get()->fFeatures & FADF_UNKNOWN);
  }
  EXPECT_EQ(obj.refs, 1u);
}

TEST(AutomationSafeArray, RedimShrinkFreesContents) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 3);
  BSTR s = SysAllocString(u"abc");
  for (LONG i = 0; i < 3; ++i) SafeArrayPutElement(psa, &i, s);
  SysFreeString(s);
  SAFEARRAYBOUND nb{1, 5};
  ASSERT_EQ(SafeArrayRedim(psa, &nb), S_OK);  // elements 1 and 2 are freed (ASan checks)
  LONG lo, hi;
  SafeArrayGetLBound(psa, 1, &lo);
  SafeArrayGetUBound(psa, 1, &hi);
  EXPECT_EQ(lo, 5);
  EXPECT_EQ(hi, 5);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(AutomationSafeArray, RefusedCreations) {
  SAFEARRAYBOUND b{1, 0};
  EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, &b), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_NULL, 1, &b), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &b), nullptr);
  SAFEARRAYBOUND huge[2] = {{0x10000, 0}, {0x10000, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_R8, 2, huge), nullptr);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
  SAFEARRAY* out = reinterpret_cast<SAFEARRAY*>(1);
  EXPECT_EQ(SafeArrayCopy(nullptr, &out), S_OK);
  EXPECT_EQ(out, nullptr);
}

TEST(AutomationSafeArray, ThreeDimensions) {
  SAFEARRAYBOUND bounds[3] = {{2, 0}, {3, 0}, {4, 0}};
  velk::SafeArray a(SafeArrayCreate(VT_I4, 3, bounds));
  ASSERT_TRUE(a);
  LONG idx[3] = {1, 2, 3};
  const LONG v = 99;
  ASSERT_EQ(SafeArrayPutElement(a.get(), idx, &v), S_OK);
  velk::SafeArrayData<LONG> data(a.get());
  EXPECT_EQ(data.span()[1 + 2 * 2 + 3 * 6], 99);
}

}  // namespace

namespace {

TEST(AutomationSafeArray, CallerOwnedStorageIsNotFreed) {
  BSTR items[2] = {SysAllocString(u"a"), SysAllocString(u"b")};
  SAFEARRAY fixed{};
  fixed.cDims = 1;
  fixed.fFeatures = FADF_STATIC | FADF_BSTR;
  fixed.cbElements = sizeof(BSTR);
  fixed.pvData = items;
  fixed.rgsabound[0] = {2, 0};
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(&fixed, &copy), S_OK);
  VARTYPE vt;
  ASSERT_EQ(SafeArrayGetVartype(copy, &vt), S_OK);
  EXPECT_EQ(vt, VT_BSTR);
  EXPECT_EQ(SafeArrayDestroy(&fixed), S_OK);  // frees the strings only (ASan checks the rest)
  EXPECT_EQ(items[0], nullptr);
  LONG i = 1;
  BSTR got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(copy, &i, &got), S_OK);
  EXPECT_EQ(std::u16string_view(got), u"b");
  SysFreeString(got);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}

}  // namespace
