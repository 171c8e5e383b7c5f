// The owning wrappers: ownership vocabulary, sizes, byte arrays.
#include <gtest/gtest.h>

#include "platform/com/byte_array_view.h"
#include "platform/com/ptr.h"

namespace {

class Counted : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  ULONG refs = 1;
};

TEST(AutomationPtr, BstrOwnership) {
  velk::Bstr a(u"hello");
  EXPECT_EQ(a.length(), 5u);
  EXPECT_EQ(a.view(), u"hello");
  velk::Bstr b = std::move(a);
  EXPECT_TRUE(a.is_null());
  EXPECT_EQ(a.view(), u"");
  BSTR raw = b.Release();
  EXPECT_TRUE(b.is_null());
  b.Reset(raw);
  EXPECT_EQ(b.get(), raw);
  b.Reset();
  EXPECT_TRUE(b.is_null());
  ASSERT_EQ(SysReAllocString(b.Receive(), u"out"), TRUE);
  EXPECT_EQ(b.view(), u"out");
  velk::Bstr empty(u"");
  EXPECT_FALSE(empty.is_null());
  EXPECT_EQ(empty.length(), 0u);
}

TEST(AutomationPtr, BstrUtf8) {
  velk::Bstr b = velk::Bstr::FromUtf8("caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(b.view(), u"caf\u00e9 \U0001F600");
  EXPECT_EQ(b.ToUtf8(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  velk::Bstr c(std::string_view("x\xFFy"));
  EXPECT_EQ(c.view(), u"x\uFFFDy");
  velk::Bstr d(u"wide");
  EXPECT_EQ(d.view(), u"wide");
}

TEST(AutomationPtr, ComPtrCounts) {
  Counted obj;
  {
    velk::ComPtr<IDispatch> p(&obj);
    EXPECT_EQ(obj.refs, 2u);
    velk::ComPtr<IDispatch> q = p;
    EXPECT_EQ(obj.refs, 3u);
    velk::ComPtr<IDispatch> r = std::move(q);
    EXPECT_FALSE(q);
    EXPECT_EQ(obj.refs, 3u);
    velk::ComPtr<IUnknown> u;
    ASSERT_EQ(p.As(&u), S_OK);
    EXPECT_EQ(obj.refs, 4u);
    velk::ComPtr<IEnumVARIANT> e;
    EXPECT_EQ(p.As(&e), E_NOINTERFACE);
    EXPECT_FALSE(e);
    IDispatch* raw = r.Release();
    EXPECT_FALSE(r);
    EXPECT_EQ(obj.refs, 4u);
    raw->Release();
    u.Reset();
    EXPECT_EQ(obj.refs, 2u);
    velk::ComPtr<IDispatch> out;
    ASSERT_EQ(obj.QueryInterface(IID_IDispatch, out.ReceiveVoid()), S_OK);
    EXPECT_EQ(obj.refs, 3u);
  }
  EXPECT_EQ(obj.refs, 1u);
}

TEST(AutomationPtr, VariantConstructorsAndCopies) {
  EXPECT_EQ(velk::Variant(true)->boolVal, VARIANT_TRUE);
  EXPECT_EQ(velk::Variant(1).type(), VT_I4);
  EXPECT_EQ(velk::Variant(static_cast<std::int64_t>(1)).type(), VT_I8);
  EXPECT_EQ(velk::Variant(static_cast<std::uint8_t>(1)).type(), VT_UI1);
  EXPECT_EQ(velk::Variant(1.0).type(), VT_R8);
  EXPECT_EQ(velk::Variant(u"x").type(), VT_BSTR);
  EXPECT_EQ(velk::Variant(std::u16string_view(u"xy"))->bstrVal[1], u'y');
  EXPECT_EQ(velk::Variant::FromUtf8("\xC3\xA9")->bstrVal[0], u'\u00e9');
  EXPECT_EQ(velk::Variant::Missing()->scode, DISP_E_PARAMNOTFOUND);

  velk::Variant a(u"text");
  velk::Variant b = a;
  EXPECT_NE(a->bstrVal, b->bstrVal);
  velk::Variant c = std::move(a);
  EXPECT_EQ(a.type(), VT_EMPTY);
  EXPECT_EQ(c.type(), VT_BSTR);
  b = c;
  EXPECT_EQ(std::u16string_view(b->bstrVal), u"text");
  EXPECT_EQ(b.ChangeType(VT_BOOL), DISP_E_TYPEMISMATCH);
  VARIANT raw = c.Release();
  EXPECT_EQ(c.type(), VT_EMPTY);
  velk::Variant d = velk::Variant::Adopt(&raw);
  EXPECT_EQ(raw.vt, VT_EMPTY);
  EXPECT_EQ(d.type(), VT_BSTR);
  d.Reset();
  EXPECT_EQ(d.type(), VT_EMPTY);
  VariantCopy(d.Receive(), b.ptr());
  EXPECT_EQ(d.type(), VT_BSTR);

  Counted obj;
  {
    velk::Variant v(static_cast<IDispatch*>(&obj));
    velk::Variant w = v;
    EXPECT_EQ(obj.refs, 3u);
  }
  EXPECT_EQ(obj.refs, 1u);
}

TEST(AutomationPtr, WrappersAreTheSizeOfWhatTheyWrap) {
  velk::Variant vars[3] = {velk::Variant(1), velk::Variant(u"a"), velk::Variant(2.0)};
  const VARIANT* raw = reinterpret_cast<const VARIANT*>(vars);
  EXPECT_EQ(raw[1].vt, VT_BSTR);
  EXPECT_EQ(raw[2].dblVal, 2.0);
}

TEST(AutomationPtr, ByteArrays) {
  const std::vector<BYTE> bytes{0, 1, 2, 255};
  velk::Variant v = velk::MakeByteArray(bytes);
  ASSERT_EQ(v.type(), VT_ARRAY | VT_UI1);
  LONG lo = -1, hi = -1;
  SafeArrayGetLBound(v->parray, 1, &lo);
  SafeArrayGetUBound(v->parray, 1, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 3);
  std::vector<BYTE> back;
  ASSERT_EQ(velk::ReadByteArray(v.get(), &back), S_OK);
  EXPECT_EQ(back, bytes);

  // By reference, behind a VARIANT reference, with another lower bound.
  SAFEARRAY* psa = v->parray;
  VARIANT aref;
  aref.vt = VT_BYREF | VT_ARRAY | VT_UI1;
  aref.pparray = &psa;
  ASSERT_EQ(velk::ReadByteArray(aref, &back), S_OK);
  EXPECT_EQ(back, bytes);
  VARIANT vref;
  vref.vt = VT_BYREF | VT_VARIANT;
  vref.pvarVal = const_cast<VARIANT*>(v.ptr());
  ASSERT_EQ(velk::ReadByteArray(vref, &back), S_OK);
  EXPECT_EQ(back, bytes);
  velk::SafeArray shifted(SafeArrayCreateVector(VT_UI1, 5, 2));
  static_cast<BYTE*>(shifted.get()->pvData)[1] = 9;
  VARIANT sv;
  sv.vt = VT_ARRAY | VT_UI1;
  sv.parray = shifted.get();
  ASSERT_EQ(velk::ReadByteArray(sv, &back), S_OK);
  EXPECT_EQ(back, (std::vector<BYTE>{0, 9}));

  velk::Variant empty = velk::MakeByteArray({});
  ASSERT_EQ(empty.type(), VT_ARRAY | VT_UI1);
  ASSERT_EQ(velk::ReadByteArray(empty.get(), &back), S_OK);
  EXPECT_TRUE(back.empty());

  EXPECT_EQ(velk::ReadByteArray(velk::Variant(5).get(), &back), E_INVALIDARG);
  EXPECT_EQ(velk::ReadByteArray(velk::Variant::Null().get(), &back), E_INVALIDARG);
  SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
  velk::SafeArray grid(SafeArrayCreate(VT_UI1, 2, two));
  sv.parray = grid.get();
  EXPECT_EQ(velk::ReadByteArray(sv, &back), E_INVALIDARG);
  velk::SafeArray ints(SafeArrayCreateVector(VT_I4, 0, 2));
  sv.vt = VT_ARRAY | VT_I4;
  sv.parray = ints.get();
  EXPECT_EQ(velk::ReadByteArray(sv, &back), E_INVALIDARG);
}

TEST(AutomationPtr, ByteArrayViewReadsInPlaceAndLocksMeanwhile) {
  velk::Variant v = velk::MakeByteArray(std::vector<BYTE>{1, 2, 3});
  SAFEARRAY* psa = v->parray;
  {
    const velk::ByteArrayView view(v.get());
    ASSERT_EQ(view.hr(), S_OK);
    EXPECT_EQ(view.bytes().data(), static_cast<const BYTE*>(psa->pvData));  // no copy
    EXPECT_EQ(view.bytes().size(), 3u);
    EXPECT_EQ(psa->cLocks, 1u);  // cannot be destroyed under the view
  }
  EXPECT_EQ(psa->cLocks, 0u);
  const velk::ByteArrayView none(velk::Variant(5).get());
  EXPECT_EQ(none.hr(), E_INVALIDARG);
  EXPECT_TRUE(none.bytes().empty());
}

TEST(AutomationPtr, SafeArrayDataChecksElementSize) {
  velk::SafeArray a(SafeArrayCreateVector(VT_I4, 0, 3));
  {
    velk::SafeArrayData<LONG> ok(a.get());
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.size(), 3u);
    velk::SafeArrayData<double> wrong(a.get());
    EXPECT_FALSE(wrong.ok());
  }
  EXPECT_EQ(a.get()->cLocks, 0u);
}

}  // namespace
