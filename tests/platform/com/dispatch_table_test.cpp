// Dispatch tables through IDispatch::Invoke: member selection, argument counts,
// coercion of every parameter type, optional arguments, error information,
// forwarding of extra arguments to a result's default member, type info.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/error_report.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"

namespace {

using velk::Variant;

// Used only as the source class in ReportComError; it is not registered, so the reported source
// comes back empty.
constexpr CLSID kProbeClsid{0x0B2B2B2B, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// Records what each member received.
class CProbe : public velk::Dispatch<CProbe> {
 public:
  // Each entry binds a member function to a name and a DISPID; a get and a put, or a method and a
  // get, may share one. SHORT defaults to boolean coercion (TakeBool turns 7 into VARIANT_TRUE),
  // so TakeShort keeps 7 only through ParamType(0, VT_I2); DATE needs ParamType or Returns too.
  // Defaults fills trailing arguments in order, and Optional(1) lets the last one be left out.
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::Method<&CProbe::TakeLong>(u"TakeLong", 1),
        velk::Method<&CProbe::TakeShort>(u"TakeShort", 2).ParamType(0, VT_I2),
        velk::Method<&CProbe::TakeBool>(u"TakeBool", 3),
        velk::Method<&CProbe::TakeByte>(u"TakeByte", 4),
        velk::Method<&CProbe::TakeDouble>(u"TakeDouble", 5),
        velk::Method<&CProbe::TakeFloat>(u"TakeFloat", 6),
        velk::Method<&CProbe::TakeDate>(u"TakeDate", 7).ParamType(0, VT_DATE),
        velk::Method<&CProbe::TakeCy>(u"TakeCy", 8),
        velk::Method<&CProbe::TakeBstr>(u"TakeBstr", 9),
        velk::Method<&CProbe::TakeVariant>(u"TakeVariant", 10),
        velk::Method<&CProbe::TakeDispatch>(u"TakeDispatch", 11),
        velk::Method<&CProbe::TakeUnknown>(u"TakeUnknown", 12),
        velk::Method<&CProbe::TakeLongLong>(u"TakeLongLong", 13),
        velk::Method<&CProbe::Three>(u"Three", 14),
        velk::Method<&CProbe::Defaults>(u"Defaults", 15).Defaults({128, u"abc", true}),
        velk::Method<&CProbe::OptVariant>(u"OptVariant", 16).Optional(1),
        velk::Method<&CProbe::OptLong>(u"OptLong", 17).Optional(1),
        velk::PropGet<&CProbe::get_Flag>(u"Flag", 18),
        velk::PropGet<&CProbe::get_When>(u"When", 19).Returns(VT_DATE),
        velk::PropGet<&CProbe::get_Text>(u"Text", 20),
        velk::PropPut<&CProbe::put_Text>(u"Text", 20),
        velk::PropGet<&CProbe::get_Slot>(u"Slot", 21),
        velk::PropPut<&CProbe::put_Slot>(u"Slot", 21),
        velk::PropPutRef<&CProbe::putref_Target>(u"Target", 22),
        velk::PropGet<&CProbe::get_Child>(u"Child", 23),
        velk::PropGet<&CProbe::get_Number>(u"Number", 24),
        velk::Method<&CProbe::Both>(u"Both", 25),
        velk::PropGet<&CProbe::get_Both>(u"Both", 25),
        velk::Method<&CProbe::FailPlain>(u"FailPlain", 26),
        velk::Method<&CProbe::FailReported>(u"FailReported", 27),
        velk::Method<&CProbe::Throws>(u"Throws", 28),
        velk::PropGet<&CProbe::get_Item>(u"Item", DISPID_VALUE),
        velk::Method<&CProbe::Ulong>(u"Ulong", 29),
        velk::PropGet<&CProbe::get_ChildList>(u"ChildList", 30),
        velk::Method<&CProbe::Bump>(u"Bump", 31).Optional(1),
        velk::Method<&CProbe::TakeTexts>(u"TakeTexts", 32),
    };
    return table;
  }

  // Each Take member records its argument as a Variant, so the test can compare both type and
  // value after coercion.
  HRESULT TakeLong(LONG v) { return Record(Variant(v)); }
  HRESULT TakeShort(SHORT v) { return Record(Variant(v)); }
  // The bool is stored as a 16-bit integer, so the expected cases compare against VARIANT_TRUE or
  // VARIANT_FALSE as int16.
  HRESULT TakeBool(VARIANT_BOOL v) { return Record(Variant(static_cast<std::int16_t>(v))); }
  HRESULT TakeByte(BYTE v) { return Record(Variant(v)); }
  HRESULT TakeDouble(double v) { return Record(Variant(v)); }
  HRESULT TakeFloat(float v) { return Record(Variant(v)); }
  HRESULT TakeDate(DATE v) { return Record(Variant(v)); }
  // Records the raw 64-bit currency value, which is scaled by 10000: 1.25 arrives as 12500.
  HRESULT TakeCy(CY v) { return Record(Variant(static_cast<long long>(v.int64))); }
  // Notes whether a null BSTR arrived; for a null pointer the empty literal stands in and
  // SysStringLen gives 0.
  HRESULT TakeBstr(BSTR v) {
    lastWasNull_ = v == nullptr;
    return Record(Variant(std::u16string_view(v ? v : u"", SysStringLen(v))));
  }
  // Copies the argument as passed, without following a by-reference variant.
  HRESULT TakeVariant(const VARIANT& v) { return Record(Variant(v)); }
  // Records the object pointer itself, which can be the probe's own; TearDown's Forget drops that
  // reference.
  HRESULT TakeDispatch(IDispatch* v) {
    lastWasNull_ = v == nullptr;
    return Record(Variant(v));
  }
  HRESULT TakeUnknown(IUnknown* v) {
    lastWasNull_ = v == nullptr;
    return Record(Variant(v));
  }
  HRESULT TakeLongLong(LONGLONG v) { return Record(Variant(static_cast<long long>(v))); }
  // Two texts, the second last: a pointer to const is read, never an out-parameter.
  HRESULT TakeTexts(const OLECHAR* a, const OLECHAR* b) {
    // A null pointer reads as empty text.
    return Record(Variant(std::u16string(a ? a : u"") + u"|" + (b ? b : u"")));
  }
  // The result is a, plus the length of b, plus c truncated: 1, "ab", 2.0 gives 1 + 2 + 2 = 5; the
  // trailing LONG* becomes the call's result.
  HRESULT Three(LONG a, BSTR b, double c, LONG* out) {
    *out = a + static_cast<LONG>(SysStringLen(b)) + static_cast<LONG>(c);
    return S_OK;
  }
  // The result is n's last digit, then s, ':' and T or F; the defaults 128, "abc", true give
  // "8abc:T".
  HRESULT Defaults(LONG n, BSTR s, VARIANT_BOOL f, BSTR* out) {
    std::u16string r = std::u16string(s ? s : u"") + u":" + (f == VARIANT_TRUE ? u"T" : u"F");
    r = std::u16string(u"") + static_cast<char16_t>(u'0' + n % 10) + r;  // last digit of n
    *out = SysAllocString(r.c_str());
    return S_OK;
  }
  // Returns -a when v was left out and a otherwise: (3) gives -3, and (3, Empty) gives 3.
  HRESULT OptVariant(LONG a, VARIANT v, LONG* out) {
    *out = (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND) ? -a : a;
    return S_OK;
  }
  // With b left out and no default it arrives as 0, so (3) gives 300.
  HRESULT OptLong(LONG a, LONG b, LONG* out) {
    *out = a * 100 + b;
    return S_OK;
  }
  HRESULT get_Flag(VARIANT_BOOL* out) {
    *out = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT get_When(DATE* out) {
    *out = 45000.5;
    return S_OK;
  }
  HRESULT get_Text(BSTR* out) {
    *out = SysAllocString(text_.c_str());
    return S_OK;
  }
  HRESULT put_Text(BSTR v) {
    text_.assign(v ? v : u"");
    return S_OK;
  }
  // A parameterised property with two indexes into the 3-by-3 grid; the put takes the value after
  // them.
  HRESULT get_Slot(LONG i, LONG j, double* out) {
    *out = slots_[i][j];
    return S_OK;
  }
  HRESULT put_Slot(LONG i, LONG j, double v) {
    slots_[i][j] = v;
    return S_OK;
  }
  // Only notes whether a null object was assigned.
  HRESULT putref_Target(IDispatch* d) {
    lastWasNull_ = d == nullptr;
    return S_OK;
  }
  // Each call returns a new probe, whose default member then receives arguments forwarded from the
  // get.
  HRESULT get_Child(IDispatch** out);
  HRESULT get_ChildList(LONG which, VARIANT* out);
  // A get-only member at DISPID 24, used to show that a plain method call does not reach it.
  HRESULT get_Number(LONG* out) {
    *out = 7;
    return S_OK;
  }
  // Method and get share DISPID 25 but return 1 and 2, so the result shows which entry the flags
  // chose.
  HRESULT Both(LONG* out) {
    *out = 1;
    return S_OK;
  }
  HRESULT get_Both(LONG* out) {
    *out = 2;
    return S_OK;
  }
  // Fails without setting error information.
  HRESULT FailPlain() { return E_ACCESSDENIED; }
  // ReportComError sets error information and returns the HRESULT it was given.
  HRESULT FailReported() { return velk::ReportComError(kProbeClsid, u"Reported failure.", hr_(0x80040263)); }
  // Throws a non-COM exception, which Invoke must turn into E_UNEXPECTED.
  HRESULT Throws() { throw 42; }
  // The default member at DISPID_VALUE: the result is "item:" followed by the name.
  HRESULT get_Item(BSTR name, BSTR* out) {
    std::u16string r = u"item:" + std::u16string(name ? name : u"");
    *out = SysAllocString(r.c_str());
    return S_OK;
  }
  // A ULONG result comes back as VT_UI4: 41 gives 42.
  HRESULT Ulong(ULONG v, ULONG* out) {
    *out = v + 1;
    return S_OK;
  }

  // In/out: reports the type it found and leaves 77 in the caller's variable.
  HRESULT Bump(VARIANT* io, LONG* out) {
    // A by-reference variant points at the caller's variable, so the new value lands there;
    // otherwise the argument itself is used (VT_ERROR when it was left out).
    VARIANT* target = io->vt == (VT_BYREF | VT_VARIANT) ? io->pvarVal : io;
    *out = target->vt;
    // Frees the caller's old contents, such as a BSTR, before 77 is written over them.
    VariantClear(target);
    target->vt = VT_I4;
    target->lVal = 77;
    return S_OK;
  }

  const Variant& last() const { return last_; }
  void Forget() { last_.Reset(); }  // drops a recorded reference to itself
  bool lastWasNull() const { return lastWasNull_; }

 private:
  // Replaces the last recorded value, releasing whatever it held.
  HRESULT Record(Variant v) {
    last_ = std::move(v);
    return S_OK;
  }
  // The most recent argument a Take member received.
  Variant last_;
  // Set by the members that take a pointer argument, to tell a null from an empty value.
  bool lastWasNull_ = false;
  // Backing store for the Text property.
  std::u16string text_;
  // Zero-initialised, so cells never written read back as 0.0.
  double slots_[3][3] = {};
};

// A new probe handed out through its IDispatch.
HRESULT CProbe::get_Child(IDispatch** out) { return velk::NewObjectAs<CProbe>(out); }

// For 0 the result is a plain VT_I4 5, which cannot take forwarded arguments
// (DISP_E_NOTACOLLECTION); otherwise it is a new probe, returned together with the creation's
// HRESULT.
HRESULT CProbe::get_ChildList(LONG which, VARIANT* out) {
  if (which == 0) {  // not an object
    out->vt = VT_I4;
    out->lVal = 5;
    return S_OK;
  }
  IDispatch* d = nullptr;
  HRESULT hr = velk::NewObjectAs<CProbe>(&d);
  out->vt = VT_DISPATCH;
  out->pdispVal = d;
  return hr;
}

class DispatchTableTest : public ::testing::Test {
 protected:
  // A fresh probe for each test, so recorded values and properties do not carry over.
  void SetUp() override { ASSERT_EQ(S_OK, velk::NewObject<CProbe>(&probe_)); }
  // Forget runs before Release so a recorded reference to the probe itself is dropped first;
  // clearing the thread's error information keeps one test's error from reaching the next.
  void TearDown() override {
    if (probe_) {
      probe_->Forget();
      probe_->Release();
    }
    SetErrorInfo(0, nullptr);
  }
  IDispatch* disp() { return probe_; }
  velk::DispatchDriver driver() { return velk::DispatchDriver(disp()); }

  // Raw Invoke with arguments in rgvarg order (last first).
  HRESULT RawInvoke(DISPID id, WORD flags, std::vector<VARIANT> rgvarg, std::vector<DISPID> named, VARIANT* result,
                    UINT* argErr = nullptr, EXCEPINFO* ei = nullptr) {
    // The vectors are taken by value and live until Invoke returns; the named-argument pointer is
    // null when there are none, and the VARIANTs are never cleared, so their contents stay the
    // caller's.
    DISPPARAMS p{rgvarg.data(), named.empty() ? nullptr : named.data(), static_cast<UINT>(rgvarg.size()),
                 static_cast<UINT>(named.size())};
    return disp()->Invoke(id, IID_NULL, 0, flags, &p, result, ei, argErr);
  }

  velk::ComObject<CProbe>* probe_ = nullptr;
};

// A zeroed VARIANT with only vt set, whose pointer members the test fills in by hand.
VARIANT Raw(VARTYPE vt) {
  VARIANT v;
  std::memset(&v, 0, sizeof(v));
  v.vt = vt;
  return v;
}

// ---------------------------------------------------------------------------
// Coercion of each parameter type.

struct CoercionCase {
  // Member name, the one argument, the expected HRESULT, and the value the member should record.
  const char16_t* member;
  Variant input;
  HRESULT hr;
  Variant expected;  // compared after coercion to its own type
};

TEST_F(DispatchTableTest, CoercesArgumentsToEachParameterType) {
  // Worked cases: 3.6 rounds to 4, true becomes -1, 1e12 and 256 overflow LONG and BYTE, Empty
  // becomes 0, and Null cannot become a BSTR.
  const CoercionCase cases[] = {
      {u"TakeLong", Variant(u"42"), S_OK, Variant(42)},
      {u"TakeLong", Variant(3.6), S_OK, Variant(4)},  // banker's rounding of Automation
      {u"TakeLong", Variant(true), S_OK, Variant(-1)},
      {u"TakeLong", Variant(u"x"), DISP_E_TYPEMISMATCH, Variant()},
      {u"TakeLong", Variant(1e12), DISP_E_OVERFLOW, Variant()},
      {u"TakeLong", Variant(), S_OK, Variant(0)},  // Empty is 0
      {u"TakeShort", Variant(7), S_OK, Variant(static_cast<std::int16_t>(7))},
      {u"TakeBool", Variant(7), S_OK, Variant(static_cast<std::int16_t>(VARIANT_TRUE))},
      {u"TakeBool", Variant(0), S_OK, Variant(static_cast<std::int16_t>(VARIANT_FALSE))},
      {u"TakeBool", Variant(u"True"), S_OK, Variant(static_cast<std::int16_t>(VARIANT_TRUE))},
      {u"TakeByte", Variant(255), S_OK, Variant(static_cast<std::uint8_t>(255))},
      {u"TakeByte", Variant(256), DISP_E_OVERFLOW, Variant()},
      {u"TakeDouble", Variant(u"2.5"), S_OK, Variant(2.5)},
      {u"TakeFloat", Variant(1.5), S_OK, Variant(1.5f)},
      {u"TakeDate", Variant(u"2024-01-02"), S_OK, Variant(45293.0)},
      {u"TakeCy", Variant(1.25), S_OK, Variant(12500LL)},
      {u"TakeBstr", Variant(12), S_OK, Variant(u"12")},
      {u"TakeBstr", Variant::Null(), DISP_E_TYPEMISMATCH, Variant()},
      {u"TakeLongLong", Variant(u"-9000000000"), S_OK, Variant(-9000000000LL)},
      {u"TakeVariant", Variant(u"as is"), S_OK, Variant(u"as is")},
  };
  // A failing case must report argErr 0, the only argument's rgvarg position; a passing one must
  // match the expected type exactly and compare equal through VarCmp.
  for (const CoercionCase& c : cases) {
    SCOPED_TRACE(std::string(c.member, c.member + std::char_traits<char16_t>::length(c.member)));
    velk::DispatchResult r = driver().Call(c.member, {c.input});
    ASSERT_EQ(c.hr, r.hr);
    if (FAILED(c.hr)) {
      EXPECT_EQ(0u, r.argErr);
      continue;
    }
    const Variant& got = probe_->last();
    ASSERT_EQ(c.expected.type(), got.type());
    EXPECT_EQ(VARCMP_EQ, VarCmp(got.ptr(), c.expected.ptr(), 0, 0));
  }
}

// A trailing const-qualified parameter is an argument like the others: the
// member takes both texts and returns nothing.
static_assert(velk::dispatch_detail::Adapter<&CProbe::TakeTexts>::kIn == 2);
static_assert(!velk::dispatch_detail::Adapter<&CProbe::TakeTexts>::kHasOut);
// A const pointer to LONG or VARIANT is not an out-parameter either, so only non-const trailing
// pointers become results.
static_assert(!velk::dispatch_detail::OutTraits<const LONG*>::kIsOut);
static_assert(!velk::dispatch_detail::OutTraits<const VARIANT*>::kIsOut);

// Both texts are required, 7 is coerced to "7", and with no out-parameter the result stays empty.
TEST_F(DispatchTableTest, TrailingConstTextIsAnArgument) {
  velk::DispatchResult r = driver().Call(u"TakeTexts", {Variant(u"k"), Variant(u"v")});
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(u"k|v", std::u16string(probe_->last()->bstrVal));
  EXPECT_EQ(VT_EMPTY, r.value.type());
  r = driver().Call(u"TakeTexts", {Variant(u"k")});
  EXPECT_EQ(DISP_E_BADPARAMCOUNT, r.hr);
  r = driver().Call(u"TakeTexts", {Variant(u"k"), Variant(7)});
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(u"k|7", std::u16string(probe_->last()->bstrVal));
}

// A null BSTR reaches the member as null, not as an empty string.
TEST_F(DispatchTableTest, BstrArgumentIsPassedAndNullStaysNull) {
  VARIANT v = Raw(VT_BSTR);
  v.bstrVal = nullptr;
  VARIANT result;
  ASSERT_EQ(S_OK, RawInvoke(9, DISPATCH_METHOD, {v}, {}, &result));
  EXPECT_TRUE(probe_->lastWasNull());
}

// A by-reference LONG is read before coercion, so 17 reaches the BSTR parameter as "17", and "99"
// reached through a by-reference variant becomes 99 for a LONG.
TEST_F(DispatchTableTest, ByRefArgumentsAreDereferenced) {
  LONG n = 17;
  VARIANT byrefLong = Raw(VT_BYREF | VT_I4);
  byrefLong.plVal = &n;
  VARIANT result;
  ASSERT_EQ(S_OK, RawInvoke(9, DISPATCH_METHOD, {byrefLong}, {}, &result));
  EXPECT_EQ(u"17", std::u16string(probe_->last()->bstrVal));

  Variant inner(u"99");
  VARIANT byrefVariant = Raw(VT_BYREF | VT_VARIANT);
  byrefVariant.pvarVal = const_cast<VARIANT*>(inner.ptr());
  ASSERT_EQ(S_OK, RawInvoke(1, DISPATCH_METHOD, {byrefVariant}, {}, &result));
  EXPECT_EQ(99, probe_->last()->lVal);
  // A VARIANT parameter sees the argument as passed; DerefVariant reaches the value.
  ASSERT_EQ(S_OK, RawInvoke(10, DISPATCH_METHOD, {byrefVariant}, {}, &result));
  EXPECT_EQ(VT_BYREF | VT_VARIANT, probe_->last().type());
  EXPECT_EQ(VT_BSTR, velk::DerefVariant(probe_->last().get()).vt);
  EXPECT_EQ(VT_EMPTY, velk::DerefVariant(Raw(VT_BYREF | VT_VARIANT)).vt);  // null reference
}

// Bump's result is the vt it saw (VT_BSTR here), and the caller's variable now holds VT_I4 77;
// called with no argument, it sees VT_ERROR.
TEST_F(DispatchTableTest, InOutVariantIsTheCallersOwn) {
  Variant variable(u"text");
  VARIANT byref = Raw(VT_BYREF | VT_VARIANT);
  byref.pvarVal = variable.AsInput();
  VARIANT result;
  ASSERT_EQ(S_OK, RawInvoke(31, DISPATCH_METHOD, {byref}, {}, &result));
  EXPECT_EQ(VT_BSTR, result.lVal);
  EXPECT_EQ(VT_I4, variable.type());
  EXPECT_EQ(77, variable->lVal);
  velk::DispatchResult r = driver().Call(u"Bump");
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(VT_ERROR, r.value->lVal);  // left out
}

// The object passes through unchanged as the same pointer, while a text cannot become an object.
TEST_F(DispatchTableTest, InterfaceArguments) {
  velk::DispatchResult r = driver().Call(u"TakeDispatch", {Variant(disp())});
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(static_cast<IUnknown*>(disp()), probe_->last()->punkVal);
  r = driver().Call(u"TakeUnknown", {Variant(disp())});
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_FALSE(probe_->lastWasNull());
  r = driver().Call(u"TakeDispatch", {Variant(u"text")});
  EXPECT_EQ(DISP_E_TYPEMISMATCH, r.hr);
}

TEST_F(DispatchTableTest, ArgErrIsThePositionInRgvarg) {
  // Three(long, BSTR, double): the third argument in natural order is rgvarg[0].
  velk::DispatchResult r = driver().Call(u"Three", {Variant(1), Variant(u"ab"), Variant(u"zz")});
  EXPECT_EQ(DISP_E_TYPEMISMATCH, r.hr);
  EXPECT_EQ(0u, r.argErr);
  // ArgPosition maps an rgvarg index back to a natural position: with 3 arguments, 3 - 1 - 0 = 2.
  EXPECT_EQ(2, r.ArgPosition(3));
  r = driver().Call(u"Three", {Variant(u"zz"), Variant(u"ab"), Variant(1.0)});
  EXPECT_EQ(DISP_E_TYPEMISMATCH, r.hr);
  // Here the first natural argument, "zz" for the LONG, fails, and that is rgvarg 2.
  EXPECT_EQ(2u, r.argErr);
  r = driver().Call(u"Three", {Variant(1), Variant(u"ab"), Variant(2.0)});
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(VT_I4, r.value.type());
  EXPECT_EQ(5, r.value->lVal);
}

TEST_F(DispatchTableTest, ArgumentCounts) {
  struct Case {
    const char16_t* member;
    std::vector<Variant> args;
    HRESULT hr;
  };
  // Three needs exactly three arguments, and Missing in a required place is PARAMNOTOPTIONAL;
  // OptLong takes one or two; a LONG result has nothing to forward an argument to.
  const Case cases[] = {
      {u"Three", {Variant(1), Variant(u"a")}, DISP_E_BADPARAMCOUNT},
      {u"Three", {Variant(1), Variant(u"a"), Variant(1.0), Variant(1)}, DISP_E_BADPARAMCOUNT},
      {u"Three", {Variant(1), Variant::Missing(), Variant(1.0)}, DISP_E_PARAMNOTOPTIONAL},
      {u"OptLong", {}, DISP_E_BADPARAMCOUNT},
      {u"OptLong", {Variant(1)}, S_OK},
      {u"OptLong", {Variant(1), Variant(2)}, S_OK},
      {u"OptLong", {Variant(1), Variant::Missing()}, S_OK},
      {u"Number", {Variant(1)}, DISP_E_BADPARAMCOUNT},  // a long get cannot forward
  };
  for (const Case& c : cases) {
    velk::DispatchResult r = driver().Call(c.member, std::span<const Variant>(c.args));
    EXPECT_EQ(c.hr, r.hr) << std::string(c.member, c.member + std::char_traits<char16_t>::length(c.member))
                          << " with " << c.args.size();
  }
  velk::DispatchResult r = driver().Call(u"Three", {Variant(1), Variant::Missing(), Variant(1.0)});
  // The middle one of three arguments stays at rgvarg 1.
  EXPECT_EQ(1u, r.argErr);
}

TEST_F(DispatchTableTest, OptionalArgumentsAndDefaults) {
  // (5) gives "5abc:T"; () uses 128, whose last digit is 8; Missing takes the default "abc" while
  // false gives F; "bad" cannot become a bool and is reported at rgvarg 0.
  velk::DispatchResult r = driver().Call(u"Defaults", {Variant(5)});
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(u"5abc:T", std::u16string(r.value->bstrVal));
  r = driver().Call(u"Defaults", {});
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(u"8abc:T", std::u16string(r.value->bstrVal));  // 128
  r = driver().Call(u"Defaults", {Variant(1), Variant::Missing(), Variant(false)});
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(u"1abc:F", std::u16string(r.value->bstrVal));
  r = driver().Call(u"Defaults", {Variant(1), Variant(u"x"), Variant(u"bad")});
  EXPECT_EQ(DISP_E_TYPEMISMATCH, r.hr);
  EXPECT_EQ(0u, r.argErr);

  r = driver().Call(u"OptVariant", {Variant(3)});
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(-3, r.value->lVal);  // VARIANT left out: VT_ERROR / DISP_E_PARAMNOTFOUND
  // An explicit Empty counts as given, so the member sees a value, not a missing argument.
  r = driver().Call(u"OptVariant", {Variant(3), Variant()});
  EXPECT_EQ(3, r.value->lVal);
  r = driver().Call(u"OptLong", {Variant(3)});
  EXPECT_EQ(300, r.value->lVal);  // left out without a default: 0
}

TEST_F(DispatchTableTest, ResultTypesFollowTheDeclaredVariantType) {
  // The result's vt follows the C++ out type (VARIANT_BOOL gives VT_BOOL, ULONG gives VT_UI4)
  // unless Returns overrides it, as for When's DATE.
  velk::DispatchResult r = driver().Get(u"Flag");
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(VT_BOOL, r.value.type());
  EXPECT_EQ(VARIANT_TRUE, r.value->boolVal);
  r = driver().Get(u"When");
  EXPECT_EQ(VT_DATE, r.value.type());
  EXPECT_EQ(45000.5, r.value->date);
  r = driver().Call(u"Ulong", {Variant(41)});
  EXPECT_EQ(VT_UI4, r.value.type());
  EXPECT_EQ(42u, r.value->ulVal);
}

TEST_F(DispatchTableTest, PropertyPutAndParameterisedProperties) {
  // The put coerces 12 to the text "12", and the get returns it.
  ASSERT_EQ(S_OK, driver().Put(u"Text", Variant(12)).hr);
  velk::DispatchResult r = driver().Get(u"Text");
  EXPECT_EQ(u"12", std::u16string(r.value->bstrVal));

  // Writing cell (1, 2) leaves (2, 1) at its zero start.
  const Variant index[] = {Variant(1), Variant(2)};
  ASSERT_EQ(S_OK, driver().Put(u"Slot", Variant(u"2.5"), index).hr);
  r = driver().Get(u"Slot", index);
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(2.5, r.value->dblVal);
  r = driver().Get(u"Slot", {Variant(2), Variant(1)});
  EXPECT_EQ(0.0, r.value->dblVal);

  // A put needs its value as the named DISPID_PROPERTYPUT argument.
  VARIANT value = Raw(VT_I4);
  VARIANT result;
  // A put without the named argument gives PARAMNOTFOUND, a named argument other than
  // DISPID_PROPERTYPUT gives NONAMEDARGS, and a method accepts no named arguments at all.
  EXPECT_EQ(DISP_E_PARAMNOTFOUND, RawInvoke(20, DISPATCH_PROPERTYPUT, {value}, {}, &result));
  EXPECT_EQ(DISP_E_NONAMEDARGS, RawInvoke(20, DISPATCH_PROPERTYPUT, {value}, {7}, &result));
  EXPECT_EQ(DISP_E_NONAMEDARGS, RawInvoke(14, DISPATCH_METHOD, {value}, {DISPID_PROPERTYPUT}, &result));
  // A value that does not coerce is reported at its rgvarg position 0.
  UINT argErr = 99;
  // The value sits at rgvarg[0] with the indexes after it in reverse; argErr starts at 99 so the
  // check shows it was written.
  VARIANT bad = Raw(VT_BSTR);
  velk::Bstr text(u"no number");
  bad.bstrVal = text.get();
  VARIANT i1 = Raw(VT_I4), i2 = Raw(VT_I4);
  EXPECT_EQ(DISP_E_TYPEMISMATCH,
            RawInvoke(21, DISPATCH_PROPERTYPUT, {bad, i2, i1}, {DISPID_PROPERTYPUT}, &result, &argErr));
  EXPECT_EQ(0u, argErr);

  // putref: the one entry serves both put flags.
  EXPECT_EQ(S_OK, driver().PutRef(u"Target", Variant(disp())).hr);
  // A plain put on a putref-only entry is accepted as well.
  EXPECT_EQ(S_OK, driver().Put(u"Target", Variant(disp())).hr);
  EXPECT_FALSE(probe_->lastWasNull());
}

TEST_F(DispatchTableTest, MemberSelectionByFlags) {
  DISPID both = 25;
  // With both flags the method entry wins, giving 1.
  EXPECT_EQ(1, driver().Invoke(both, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}).value->lVal);
  EXPECT_EQ(1, driver().Invoke(both, DISPATCH_METHOD, {}).value->lVal);
  EXPECT_EQ(2, driver().Invoke(both, DISPATCH_PROPERTYGET, {}).value->lVal);
  // The last argument passes the recorded value to put on a member that has no put entry.
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, driver().Invoke(both, DISPATCH_PROPERTYPUT, {}, &probe_->last()).hr);
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, driver().Invoke(24, DISPATCH_METHOD, {}).hr);  // a get only
  // A get-only member still answers when the get flag accompanies the method flag.
  EXPECT_EQ(7, driver().Invoke(24, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}).value->lVal);
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, driver().Invoke(1, DISPATCH_PROPERTYGET, {}).hr);  // a method only
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, driver().Invoke(999, DISPATCH_METHOD, {}).hr);
  VARIANT result;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  IID other{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // Any riid other than IID_NULL is refused.
  EXPECT_EQ(DISP_E_UNKNOWNINTERFACE, disp()->Invoke(24, other, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr));
}

TEST_F(DispatchTableTest, NamesAreFoundWithoutRegardToCase) {
  velk::DispatchDriver d = driver();
  DISPID id = 0;
  // Names match in any case, and a failed lookup sets DISPID_UNKNOWN.
  EXPECT_EQ(S_OK, d.GetIdOfName(u"takelong", &id));
  EXPECT_EQ(1, id);
  EXPECT_EQ(S_OK, d.GetIdOfName(u"SLOT", &id));
  EXPECT_EQ(21, id);
  EXPECT_EQ(DISP_E_UNKNOWNNAME, d.GetIdOfName(u"NoSuchMember", &id));
  EXPECT_EQ(DISPID_UNKNOWN, id);
  EXPECT_EQ(DISP_E_UNKNOWNNAME, d.Call(u"NoSuchMember").hr);

  // Parameter names are unknown: DISPID_UNKNOWN for them, the member still found.
  std::u16string n0 = u"Three", n1 = u"a";
  LPOLESTR names[] = {n0.data(), n1.data()};
  DISPID ids[2] = {0, 0};
  // Names after the first are parameter names, which are not supported: the call fails but still
  // fills ids[0].
  EXPECT_EQ(DISP_E_UNKNOWNNAME, disp()->GetIDsOfNames(IID_NULL, names, 2, 0, ids));
  EXPECT_EQ(14, ids[0]);
  EXPECT_EQ(DISPID_UNKNOWN, ids[1]);
}

TEST_F(DispatchTableTest, ErrorInformationBecomesAnException) {
  velk::DispatchResult r = driver().Call(u"FailReported");
  ASSERT_EQ(DISP_E_EXCEPTION, r.hr);
  // The error information is moved into EXCEPINFO and cleared from the thread, so GetErrorInfo
  // then gives S_FALSE.
  EXPECT_EQ(hr_(0x80040263), r.excepInfo.scode);
  EXPECT_EQ(u"Reported failure.", r.excepInfo.description.view());
  EXPECT_TRUE(r.excepInfo.source.view().empty());  // the probe's class is not registered
  IErrorInfo* left = nullptr;
  EXPECT_EQ(S_FALSE, GetErrorInfo(0, &left));  // taken into EXCEPINFO

  // Without error information the member's HRESULT comes back as it is,
  // even when an earlier call left error information on the thread.
  velk::ReportComError(kProbeClsid, u"stale", E_FAIL);
  // The stale error is not picked up for FailPlain: its description stays null.
  r = driver().Call(u"FailPlain");
  EXPECT_EQ(E_ACCESSDENIED, r.hr);
  EXPECT_TRUE(r.excepInfo.description.is_null());

  // Without an EXCEPINFO the error information stays on the thread.
  VARIANT result;
  // Without an EXCEPINFO, Invoke returns the member's own HRESULT.
  EXPECT_EQ(hr_(0x80040263), RawInvoke(27, DISPATCH_METHOD, {}, {}, &result));
  IErrorInfo* info = nullptr;
  ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
  velk::Bstr text;
  info->GetDescription(text.Receive());
  EXPECT_EQ(u"Reported failure.", text.view());
  info->Release();
}

TEST_F(DispatchTableTest, ExceptionsDoNotLeaveInvoke) {
  // The thrown int is caught inside Invoke and reported as E_UNEXPECTED.
  EXPECT_EQ(E_UNEXPECTED, driver().Call(u"Throws").hr);
}

TEST_F(DispatchTableTest, ExtraArgumentsOfAGetGoToTheResultsDefaultMember) {
  // Child has no parameters; Child("x") is Child.Item("x").
  velk::DispatchResult r = driver().Call(u"Child", {Variant(u"x")});
  // Child takes no parameters, so "x" goes to the result's Item at DISPID_VALUE.
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(u"item:x", std::u16string(r.value->bstrVal));
  r = driver().Get(u"Child", {Variant(u"y")});
  EXPECT_EQ(u"item:y", std::u16string(r.value->bstrVal));
  // ChildList(1) takes one; ChildList(1, "z") forwards "z".
  r = driver().Call(u"ChildList", {Variant(1), Variant(u"z")});
  ASSERT_EQ(S_OK, r.hr);
  EXPECT_EQ(u"item:z", std::u16string(r.value->bstrVal));
  // A result that is not an object cannot take them.
  r = driver().Call(u"ChildList", {Variant(0), Variant(u"z")});
  EXPECT_EQ(DISP_E_NOTACOLLECTION, r.hr);
  // The forwarded call reports its own argument errors at their rgvarg positions.
  r = driver().Call(u"ChildList", {Variant(1), Variant(u"a"), Variant(u"b")});
  // Item takes one argument, so two forwarded arguments fail the count.
  EXPECT_EQ(DISP_E_BADPARAMCOUNT, r.hr);
}

TEST_F(DispatchTableTest, TypeInfoDescribesEachMemberKind) {
  UINT count = 0;
  ASSERT_EQ(S_OK, disp()->GetTypeInfoCount(&count));
  // There is one type info, at index 0; any other index gives DISP_E_BADINDEX.
  EXPECT_EQ(1u, count);
  velk::ComPtr<ITypeInfo> ti;
  EXPECT_EQ(DISP_E_BADINDEX, disp()->GetTypeInfo(1, 0, ti.Receive()));
  ASSERT_EQ(S_OK, disp()->GetTypeInfo(0, 0, ti.Receive()));

  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, ti->GetTypeAttr(&attr));
  EXPECT_EQ(TKIND_DISPATCH, attr->typekind);
  EXPECT_EQ(IID_IDispatch, attr->guid);
  const WORD funcs = attr->cFuncs;
  // There is one FUNCDESC per table entry, so the get and the put of one name are separate
  // descriptions.
  EXPECT_EQ(CProbe::DispatchMembers().members().size(), funcs);
  ti->ReleaseTypeAttr(attr);

  struct Expect {
    MEMBERID memid;
    INVOKEKIND kind;
    SHORT cParams, cParamsOpt;
    VARTYPE vtReturn;
  };
  // cParams counts the arguments but not the out-parameter: Slot's put has two indexes plus the
  // value, puts return VT_EMPTY, and all three of Defaults' arguments are optional.
  const Expect expected[] = {
      {14, INVOKE_FUNC, 3, 0, VT_I4},            // Three
      {15, INVOKE_FUNC, 3, 3, VT_BSTR},          // Defaults
      {20, INVOKE_PROPERTYGET, 0, 0, VT_BSTR},   // Text get
      {20, INVOKE_PROPERTYPUT, 1, 0, VT_EMPTY},  // Text put
      {21, INVOKE_PROPERTYPUT, 3, 0, VT_EMPTY},  // Slot put: two indexes and the value
      {22, INVOKE_PROPERTYPUTREF, 1, 0, VT_EMPTY},
      {18, INVOKE_PROPERTYGET, 0, 0, VT_BOOL},
      {DISPID_VALUE, INVOKE_PROPERTYGET, 1, 0, VT_BSTR},
  };
  for (const Expect& e : expected) {
    bool found = false;
    // Every description is scanned and matched on DISPID and invoke kind, because their order is
    // not assumed.
    for (UINT i = 0; i < funcs; ++i) {
      FUNCDESC* fd = nullptr;
      ASSERT_EQ(S_OK, ti->GetFuncDesc(i, &fd));
      if (fd->memid == e.memid && fd->invkind == e.kind) {
        found = true;
        EXPECT_EQ(e.cParams, fd->cParams) << e.memid;
        EXPECT_EQ(e.cParamsOpt, fd->cParamsOpt) << e.memid;
        EXPECT_EQ(e.vtReturn, fd->vtReturn) << e.memid;
      }
      ti->ReleaseFuncDesc(fd);
    }
    EXPECT_TRUE(found) << e.memid;
  }
  FUNCDESC* fd = nullptr;
  // An index equal to the count is one past the end.
  EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, ti->GetFuncDesc(funcs, &fd));

  velk::Bstr name;
  UINT got = 0;
  // Given a DISPID, GetNames returns just the member's name.
  ASSERT_EQ(S_OK, ti->GetNames(21, name.Receive(), 1, &got));
  EXPECT_EQ(1u, got);
  EXPECT_EQ(u"Slot", name.view());
  velk::Bstr none;
  EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, ti->GetNames(12345, none.Receive(), 1, &got));

  std::u16string n = u"slot";
  LPOLESTR names[] = {n.data()};
  MEMBERID id = 0;
  // The type info's name lookup also ignores case.
  EXPECT_EQ(S_OK, ti->GetIDsOfNames(names, 1, &id));
  EXPECT_EQ(21, id);
}

}  // namespace
