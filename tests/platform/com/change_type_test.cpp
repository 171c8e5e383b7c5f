// Coercion tables: source VARIANT, target type, expected value or HRESULT.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/com/ptr.h"
#include "tests/platform/com/test_values.h"

namespace {

using com_test::Cy;
using com_test::Date;
using com_test::Dec;
using velk::Variant;

// Bool gives a VT_BOOL source, keeping the table rows short.
Variant Bool(bool b) { return Variant(b); }

// Typed builds a source VARIANT tagged with any integer VARTYPE, including ones with no matching
// Variant constructor used here, such as VT_I1 and VT_UI4.
Variant Typed(VARTYPE vt, long long value) {
  Variant v;
  VARIANT* p = v.Receive();
  p->vt = vt;
  // llVal is zeroed first so that the narrower members written below leave no stale upper bytes in
  // the union.
  p->llVal = 0;
  switch (vt) {
    case VT_I1: p->cVal = static_cast<CHAR>(value); break;
    case VT_UI1: p->bVal = static_cast<BYTE>(value); break;
    case VT_I2: p->iVal = static_cast<SHORT>(value); break;
    case VT_UI2: p->uiVal = static_cast<USHORT>(value); break;
    // VT_INT and VT_UINT share the 32-bit members, so Typed(VT_UI4, 4294967295) stores all ones in
    // ulVal.
    case VT_I4: case VT_INT: p->lVal = static_cast<LONG>(value); break;
    case VT_UI4: case VT_UINT: p->ulVal = static_cast<ULONG>(value); break;
    case VT_ERROR: p->scode = static_cast<SCODE>(value); break;
    // Other tags, such as VT_I8, take the full 64-bit value; INT64_MIN stays intact here.
    default: p->llVal = value; break;
  }
  return v;
}

// The value of a converted VARIANT as text, for comparing across types.
std::string Describe(const VARIANT& v) {
  // Every result is prefixed with its type tag, so "I4:0" and "I2:0" compare unequal and a
  // conversion to the wrong type fails the check.
  char buf[128];
  switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_I1: return "I1:" + std::to_string(v.cVal);
    case VT_UI1: return "UI1:" + std::to_string(v.bVal);
    case VT_I2: return "I2:" + std::to_string(v.iVal);
    case VT_UI2: return "UI2:" + std::to_string(v.uiVal);
    case VT_I4: return "I4:" + std::to_string(v.lVal);
    case VT_UI4: return "UI4:" + std::to_string(v.ulVal);
    case VT_INT: return "INT:" + std::to_string(v.intVal);
    case VT_UINT: return "UINT:" + std::to_string(v.uintVal);
    case VT_I8: return "I8:" + std::to_string(v.llVal);
    case VT_UI8: return "UI8:" + std::to_string(v.ullVal);
    // %.9g for floats and %.17g for doubles print enough digits to tell any two distinct values
    // apart. This is why 1.2345 held in a double shows as 1.2344999999999999.
    case VT_R4: std::snprintf(buf, sizeof buf, "R4:%.9g", v.fltVal); return buf;
    case VT_R8: std::snprintf(buf, sizeof buf, "R8:%.17g", v.dblVal); return buf;
    case VT_DATE: std::snprintf(buf, sizeof buf, "DATE:%.17g", v.date); return buf;
    // CY is printed as its raw scaled integer. In the cases below, Cy(15000) converts to text as
    // "1.5", so "CY:12346" means 1.2346.
    case VT_CY: return "CY:" + std::to_string(v.cyVal.int64);
    // A true boolean is stored as -1, so it prints as "BOOL:-1".
    case VT_BOOL: return "BOOL:" + std::to_string(v.boolVal);
    case VT_ERROR: std::snprintf(buf, sizeof buf, "ERROR:%08X", static_cast<unsigned>(v.scode)); return buf;
    case VT_DECIMAL: {
      // The format is sign, scale, a slash, the high 32 bits, a colon, then the low 64 bits.
      // "DEC:-1/0:25" is therefore negative, scale 1, magnitude 25, which is -2.5.
      std::snprintf(buf, sizeof buf, "DEC:%s%u/%u:%llu", v.decVal.sign ? "-" : "", v.decVal.scale, v.decVal.Hi32,
                    static_cast<unsigned long long>(v.decVal.Lo64));
      return buf;
    }
    case VT_BSTR: {
      std::string s = "BSTR:";
      // Each UTF-16 unit is narrowed to one char, which keeps the table's ASCII texts readable.
      for (UINT i = 0; i < SysStringLen(v.bstrVal); ++i) s.push_back(static_cast<char>(v.bstrVal[i]));
      return s;
    }
    // Any other type still gives a distinct string, so an unexpected result type shows up in the
    // failure message.
    default: return "vt " + std::to_string(v.vt);
  }
}

// One table row: a named source value, the target VARTYPE, and the expected outcome.
struct Case {
  const char* name;
  Variant src;
  VARTYPE vt;
  std::string expected;  // Describe() of the result, or "" when hr is a failure
  HRESULT hr = S_OK;
  // flags is passed through as the wFlags argument of VariantChangeType, for example
  // VARIANT_ALPHABOOL.
  USHORT flags = 0;
};

void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // SCOPED_TRACE puts the row name into every failure message from this iteration.
    SCOPED_TRACE(c.name);
    VARIANT out;
    // out is initialised before each call, because VariantChangeType writes into an existing
    // VARIANT.
    VariantInit(&out);
    const HRESULT hr = VariantChangeType(&out, c.src.ptr(), c.flags, c.vt);
    EXPECT_EQ(hr, c.hr) << std::hex << hr;
    // On failure the destination must be left VT_EMPTY, not half-written.
    if (SUCCEEDED(hr)) EXPECT_EQ(Describe(out), c.expected);
    else EXPECT_EQ(out.vt, VT_EMPTY);
    // Clearing frees any BSTR result before out is reused for the next row.
    VariantClear(&out);
  }
}

// An empty source becomes the zero of any scalar target, and the empty string for text. Null only
// converts to null or empty. Any source converts to VT_EMPTY.
TEST(AutomationChangeType, EmptyAndNull) {
  RunTable({
      {"empty->i4", Variant(), VT_I4, "I4:0"},
      {"empty->r8", Variant(), VT_R8, "R8:0"},
      {"empty->bstr", Variant(), VT_BSTR, "BSTR:"},
      {"empty->bool", Variant(), VT_BOOL, "BOOL:0"},
      {"empty->date", Variant(), VT_DATE, "DATE:0"},
      {"empty->cy", Variant(), VT_CY, "CY:0"},
      {"empty->dec", Variant(), VT_DECIMAL, "DEC:0/0:0"},
      {"empty->null", Variant(), VT_NULL, "NULL"},
      {"empty->error", Variant(), VT_ERROR, "", DISP_E_TYPEMISMATCH},
      {"null->null", Variant::Null(), VT_NULL, "NULL"},
      {"null->i4", Variant::Null(), VT_I4, "", DISP_E_TYPEMISMATCH},
      {"null->bstr", Variant::Null(), VT_BSTR, "", DISP_E_TYPEMISMATCH},
      {"null->bool", Variant::Null(), VT_BOOL, "", DISP_E_TYPEMISMATCH},
      {"i4->empty", Variant(5), VT_EMPTY, "EMPTY"},
      {"null->empty", Variant::Null(), VT_EMPTY, "EMPTY"},
      {"text->empty", Variant(u"x"), VT_EMPTY, "EMPTY"},
      {"error->error", Variant::Error(DISP_E_PARAMNOTFOUND), VT_ERROR, "ERROR:80020004"},
      {"error->i4", Variant::Error(DISP_E_PARAMNOTFOUND), VT_I4, "", DISP_E_TYPEMISMATCH},
      {"error->bstr", Variant::Error(DISP_E_PARAMNOTFOUND), VT_BSTR, "", DISP_E_TYPEMISMATCH},
  });
}

// The cases probe each integer target at its bounds: 127 fits VT_I1 but 128 overflows. Negative
// values never fit unsigned targets, and -1 to VT_UI4 overflows rather than wrapping.
TEST(AutomationChangeType, IntegerRangesAndOverflow) {
  RunTable({
      {"i4 127->i1", Variant(127), VT_I1, "I1:127"},
      {"i4 128->i1", Variant(128), VT_I1, "", DISP_E_OVERFLOW},
      {"i4 -129->i1", Variant(-129), VT_I1, "", DISP_E_OVERFLOW},
      {"i4 255->ui1", Variant(255), VT_UI1, "UI1:255"},
      {"i4 256->ui1", Variant(256), VT_UI1, "", DISP_E_OVERFLOW},
      {"i4 -1->ui1", Variant(-1), VT_UI1, "", DISP_E_OVERFLOW},
      {"i4 -1->ui4", Variant(-1), VT_UI4, "", DISP_E_OVERFLOW},
      {"i4 32768->i2", Variant(32768), VT_I2, "", DISP_E_OVERFLOW},
      {"i4 -32768->i2", Variant(-32768), VT_I2, "I2:-32768"},
      {"i8 max->i4", Variant(9223372036854775807LL), VT_I4, "", DISP_E_OVERFLOW},
      {"ui8 max->i8", Variant(18446744073709551615ULL), VT_I8, "", DISP_E_OVERFLOW},
      {"ui8 max->ui8", Variant(18446744073709551615ULL), VT_UI8, "UI8:18446744073709551615"},
      {"ui8 max->r8", Variant(18446744073709551615ULL), VT_R8, "R8:1.8446744073709552e+19"},
      {"i8 min->i8 via int", Typed(VT_I8, INT64_MIN), VT_INT, "", DISP_E_OVERFLOW},
      {"ui4 max->uint", Typed(VT_UI4, 4294967295LL), VT_UINT, "UINT:4294967295"},
      {"i1 -5->i8", Typed(VT_I1, -5), VT_I8, "I8:-5"},
  });
}

// Halves round to the even neighbour, so 0.5→0, 1.5→2, 2.5→2 and -3.5→-4, while 2.5000001 is above
// the half and gives 3. Rounding happens before the range check. 255.5 rounds to 256 and overflows
// VT_UI1, but 254.5 rounds to 254. Likewise 2147483647.5 rounds to 2147483648, which is out of
// range for VT_I4.
TEST(AutomationChangeType, RealToIntegerRoundsHalfToEven) {
  RunTable({
      {"0.5", Variant(0.5), VT_I4, "I4:0"},
      {"1.5", Variant(1.5), VT_I4, "I4:2"},
      {"2.5", Variant(2.5), VT_I4, "I4:2"},
      {"-2.5", Variant(-2.5), VT_I4, "I4:-2"},
      {"-3.5", Variant(-3.5), VT_I4, "I4:-4"},
      {"2.5000001", Variant(2.5000001), VT_I4, "I4:3"},
      {"r4 3.5", Variant(3.5f), VT_I2, "I2:4"},
      {"255.5->ui1", Variant(255.5), VT_UI1, "", DISP_E_OVERFLOW},
      {"254.5->ui1", Variant(254.5), VT_UI1, "UI1:254"},
      {"2147483647.4->i4", Variant(2147483647.4), VT_I4, "I4:2147483647"},
      {"2147483647.5->i4", Variant(2147483647.5), VT_I4, "", DISP_E_OVERFLOW},
      {"nan->i4", Variant(std::nan("")), VT_I4, "", DISP_E_OVERFLOW},
      {"1e300->i8", Variant(1e300), VT_I8, "", DISP_E_OVERFLOW},
      {"date 1.5->i4", Date(1.5), VT_I4, "I4:2"},
      {"cy 2.5->i4", Cy(25000), VT_I4, "I4:2"},
      {"cy 3.5->i4", Cy(35000), VT_I4, "I4:4"},
      {"cy -0.5->i4", Cy(-5000), VT_I4, "I4:0"},
      {"dec 2.5->i4", Dec(false, 1, 0, 25), VT_I4, "I4:2"},
      {"dec -7.5->i4", Dec(true, 1, 0, 75), VT_I4, "I4:-8"},
      {"dec 2.51->i4", Dec(false, 2, 0, 251), VT_I4, "I4:3"},
  });
}

// True counts as -1. Into VT_UI1 that is 255, and into CY it is -10000, which is -1.0. Text
// converts to "-1" unless a flag asks for the words "True"/"False". Parsing text to bool ignores
// case and blanks and accepts any number, where nonzero means true. Other words and empty text are
// rejected.
TEST(AutomationChangeType, Booleans) {
  RunTable({
      {"true->i4", Bool(true), VT_I4, "I4:-1"},
      {"false->i4", Bool(false), VT_I4, "I4:0"},
      {"true->ui1", Bool(true), VT_UI1, "UI1:255"},
      {"true->r8", Bool(true), VT_R8, "R8:-1"},
      {"true->bstr", Bool(true), VT_BSTR, "BSTR:-1"},
      {"false->bstr", Bool(false), VT_BSTR, "BSTR:0"},
      {"true->bstr alpha", Bool(true), VT_BSTR, "BSTR:True", S_OK, VARIANT_ALPHABOOL},
      {"false->bstr local", Bool(false), VT_BSTR, "BSTR:False", S_OK, VARIANT_LOCALBOOL},
      {"true->cy", Bool(true), VT_CY, "CY:-10000"},
      {"5->bool", Variant(5), VT_BOOL, "BOOL:-1"},
      {"0->bool", Variant(0), VT_BOOL, "BOOL:0"},
      {"0.1->bool", Variant(0.1), VT_BOOL, "BOOL:-1"},
      {"'True'->bool", Variant(u"True"), VT_BOOL, "BOOL:-1"},
      {"'fAlSe'->bool", Variant(u" fAlSe "), VT_BOOL, "BOOL:0"},
      {"'2'->bool", Variant(u"2"), VT_BOOL, "BOOL:-1"},
      {"'0.0'->bool", Variant(u"0.0"), VT_BOOL, "BOOL:0"},
      {"'yes'->bool", Variant(u"yes"), VT_BOOL, "", DISP_E_TYPEMISMATCH},
      {"''->bool", Variant(u""), VT_BOOL, "", DISP_E_TYPEMISMATCH},
      {"dec 0->bool", Dec(false, 3, 0, 0), VT_BOOL, "BOOL:0"},
  });
}

// Hex (&H) and octal (&O) texts are read as bit patterns of the target's width. &HFFFF is -1 as
// VT_I2 but 65535 as VT_I4, and &H10000 needs 17 bits, so it overflows VT_I2. CY keeps four
// decimals rounded half-even: "1234.56785" gives 12345678, and "0.00015" is 1.5 units that round
// to 2. The largest decimal is 2^96 - 1, with all 96 bits set.
TEST(AutomationChangeType, TextToNumber) {
  RunTable({
      {"plain", Variant(u"42"), VT_I4, "I4:42"},
      {"blanks and sign", Variant(u"  -42  "), VT_I4, "I4:-42"},
      {"plus", Variant(u"+7"), VT_I2, "I2:7"},
      {"thousands", Variant(u"1,234,567"), VT_I4, "I4:1234567"},
      {"decimal rounds", Variant(u"2.5"), VT_I4, "I4:2"},
      {"decimal rounds up", Variant(u"3.5"), VT_I4, "I4:4"},
      {"exponent", Variant(u"1.5E3"), VT_I4, "I4:1500"},
      {"negative exponent", Variant(u"25e-1"), VT_R8, "R8:2.5"},
      {"leading point", Variant(u".5"), VT_R8, "R8:0.5"},
      {"trailing point", Variant(u"5."), VT_R8, "R8:5"},
      {"hex", Variant(u"&H1F"), VT_I4, "I4:31"},
      {"hex lower", Variant(u"&hff"), VT_UI1, "UI1:255"},
      {"hex bit pattern i2", Variant(u"&HFFFF"), VT_I2, "I2:-1"},
      {"hex bit pattern i4", Variant(u"&HFFFFFFFF"), VT_I4, "I4:-1"},
      {"hex as i4 no wrap", Variant(u"&HFFFF"), VT_I4, "I4:65535"},
      {"hex too wide", Variant(u"&H10000"), VT_I2, "", DISP_E_OVERFLOW},
      {"hex over 64 bits", Variant(u"&H10000000000000000"), VT_UI8, "", DISP_E_OVERFLOW},
      {"hex 64 bits", Variant(u"&HFFFFFFFFFFFFFFFF"), VT_I8, "I8:-1"},
      {"hex no digits", Variant(u"&H"), VT_I4, "", DISP_E_TYPEMISMATCH},
      {"octal", Variant(u"&O17"), VT_I4, "I4:15"},
      {"octal bad digit", Variant(u"&O8"), VT_I4, "", DISP_E_TYPEMISMATCH},
      {"overflow i2", Variant(u"40000"), VT_I2, "", DISP_E_OVERFLOW},
      {"overflow r8", Variant(u"1e400"), VT_R8, "", DISP_E_OVERFLOW},
      {"overflow r4", Variant(u"1e39"), VT_R4, "", DISP_E_OVERFLOW},
      {"underflow r8", Variant(u"1e-400"), VT_R8, "R8:0"},
      {"letters", Variant(u"12abc"), VT_I4, "", DISP_E_TYPEMISMATCH},
      {"empty text", Variant(u""), VT_I4, "", DISP_E_TYPEMISMATCH},
      {"blank text", Variant(u"   "), VT_R8, "", DISP_E_TYPEMISMATCH},
      {"sign only", Variant(u"-"), VT_I4, "", DISP_E_TYPEMISMATCH},
      {"comma first", Variant(u",5"), VT_I4, "", DISP_E_TYPEMISMATCH},
      {"two points", Variant(u"1.2.3"), VT_R8, "", DISP_E_TYPEMISMATCH},
      {"exponent without digits", Variant(u"1e"), VT_R8, "", DISP_E_TYPEMISMATCH},
      {"text->cy exact", Variant(u"1234.56785"), VT_CY, "CY:12345678"},
      {"text->cy half even", Variant(u"0.00015"), VT_CY, "CY:2"},
      {"text->dec exact", Variant(u"0.1"), VT_DECIMAL, "DEC:1/0:1"},
      {"text->dec big", Variant(u"79228162514264337593543950335"), VT_DECIMAL, "DEC:0/4294967295:18446744073709551615"},
      {"text->dec too big", Variant(u"79228162514264337593543950336"), VT_DECIMAL, "", DISP_E_OVERFLOW},
      {"text->dec rounds scale", Variant(u"1.00000000000000000000000000005"), VT_DECIMAL, "DEC:0/0:1"},
      {"text->ui8 max", Variant(u"18446744073709551615"), VT_UI8, "UI8:18446744073709551615"},
      {"text->i8 min", Variant(u"-9223372036854775808"), VT_I8, "I8:-9223372036854775808"},
  });
}

// Doubles print with up to 15 significant digits and floats with up to 7. 0.1+0.2 shows as 0.3,
// and 9.2*100.0 shows as 920. Plain form is used unless it would need more than that many digits
// before or after the point. 1e-15 stays plain at 15 decimals, but 1.5e-15 and 1/30 switch to
// exponent form with at least two exponent digits, as in "E-02".
TEST(AutomationChangeType, NumberToText) {
  RunTable({
      {"i4", Variant(-123), VT_BSTR, "BSTR:-123"},
      {"ui8", Variant(18446744073709551615ULL), VT_BSTR, "BSTR:18446744073709551615"},
      {"r8 simple", Variant(1.5), VT_BSTR, "BSTR:1.5"},
      {"r8 integral", Variant(100.0), VT_BSTR, "BSTR:100"},
      {"r8 15 digits", Variant(0.1 + 0.2), VT_BSTR, "BSTR:0.3"},
      {"r8 third", Variant(1.0 / 3), VT_BSTR, "BSTR:0.333333333333333"},
      {"r8 big plain", Variant(123456789012345.0), VT_BSTR, "BSTR:123456789012345"},
      {"r8 1e15", Variant(1e15), VT_BSTR, "BSTR:1E+15"},
      {"r8 1e20", Variant(1e20), VT_BSTR, "BSTR:1E+20"},
      {"r8 rounding to 15", Variant(1234567890123456.0), VT_BSTR, "BSTR:1.23456789012346E+15"},
      {"r8 small plain", Variant(0.0001), VT_BSTR, "BSTR:0.0001"},
      {"r8 1e-5 plain", Variant(0.00001), VT_BSTR, "BSTR:0.00001"},
      {"r8 1.5e-7 plain", Variant(1.5e-7), VT_BSTR, "BSTR:0.00000015"},
      {"r8 1e-15 plain", Variant(1e-15), VT_BSTR, "BSTR:0.000000000000001"},
      {"r8 1e-16", Variant(1e-16), VT_BSTR, "BSTR:1E-16"},
      {"r8 1.5e-15", Variant(1.5e-15), VT_BSTR, "BSTR:1.5E-15"},
      {"r8 thirtieth", Variant(1.0 / 30), VT_BSTR, "BSTR:3.33333333333333E-02"},
      {"r8 single sum", Variant(static_cast<double>(0.01f) + 0.01), VT_BSTR, "BSTR:1.99999997764826E-02"},
      {"r8 two thirds", Variant(2.0 / 3), VT_BSTR, "BSTR:0.666666666666667"},
      {"r8 920", Variant(9.2 * 100.0), VT_BSTR, "BSTR:920"},
      {"r8 negative", Variant(-2.25), VT_BSTR, "BSTR:-2.25"},
      {"r8 1e100", Variant(1e100), VT_BSTR, "BSTR:1E+100"},
      {"r8 zero", Variant(0.0), VT_BSTR, "BSTR:0"},
      {"r4 7 digits", Variant(0.1f), VT_BSTR, "BSTR:0.1"},
      {"r4 third", Variant(1.0f / 3), VT_BSTR, "BSTR:0.3333333"},
      {"r4 1e7", Variant(1e7f), VT_BSTR, "BSTR:1E+07"},
      {"r4 1.5e-7", Variant(1.5e-7f), VT_BSTR, "BSTR:1.5E-07"},
      {"r4 1e-7", Variant(1e-7f), VT_BSTR, "BSTR:0.0000001"},
      {"cy", Cy(15000), VT_BSTR, "BSTR:1.5"},
      {"cy whole", Cy(-1000000), VT_BSTR, "BSTR:-100"},
      {"cy small", Cy(1), VT_BSTR, "BSTR:0.0001"},
      {"dec", Dec(true, 3, 0, 1500), VT_BSTR, "BSTR:-1.5"},
      {"dec max", Dec(false, 0, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull), VT_BSTR, "BSTR:79228162514264337593543950335"},
      {"dec small", Dec(false, 28, 0, 1), VT_BSTR, "BSTR:0.0000000000000000000000000001"},
  });
}

// CY keeps four decimals. 1.23456 rounds to 1.2346 (12346), and 0.00025 rounds half-even to 2.
// 1e15 exceeds the CY range of an int64 divided by 10000. Decimal halves also go to even:
// 1.23455→1.2346 and 1.23465→1.2346. INT64_MIN fits a decimal as a negative sign over magnitude
// 2^63.
TEST(AutomationChangeType, ExactTypes) {
  RunTable({
      {"r8->cy", Variant(1.23456), VT_CY, "CY:12346"},
      {"r8->cy half even", Variant(0.00025), VT_CY, "CY:2"},
      {"r8->cy overflow", Variant(1e15), VT_CY, "", DISP_E_OVERFLOW},
      {"i8->cy overflow", Variant(1000000000000000LL), VT_CY, "", DISP_E_OVERFLOW},
      {"i4->cy", Variant(7), VT_CY, "CY:70000"},
      {"cy->r8", Cy(12345), VT_R8, "R8:1.2344999999999999"},
      {"cy->dec", Cy(12345), VT_DECIMAL, "DEC:4/0:12345"},
      {"dec->cy rounds", Dec(false, 5, 0, 123455), VT_CY, "CY:12346"},
      {"dec->cy half even", Dec(false, 5, 0, 123465), VT_CY, "CY:12346"},
      {"r8->dec 15 digits", Variant(0.1), VT_DECIMAL, "DEC:1/0:1"},
      {"r8->dec", Variant(-2.5), VT_DECIMAL, "DEC:-1/0:25"},
      {"r8->dec overflow", Variant(1e30), VT_DECIMAL, "", DISP_E_OVERFLOW},
      {"i8->dec", Variant(-9223372036854775807LL - 1), VT_DECIMAL, "DEC:-0/0:9223372036854775808"},
      {"dec->r8", Dec(false, 1, 0, 5), VT_R8, "R8:0.5"},
      {"dec->ui1 overflow", Dec(false, 0, 1, 0), VT_UI1, "", DISP_E_OVERFLOW},
      {"r8->r4 overflow", Variant(1e39), VT_R4, "", DISP_E_OVERFLOW},
      {"r8->r4", Variant(0.5), VT_R4, "R4:0.5"},
  });
}

// DATE counts days from 0, which is 12/30/1899 at midnight, so 43831 is 1/1/2020. The fraction is
// time counted forward within the day even for negative days: -1.25 is 12/29/1899 6:00 AM. Dates
// run from -657434 (1/1/0100) to just before 2958466. A whole day prints without a time, and day 0
// prints only a time.
TEST(AutomationChangeType, Dates) {
  RunTable({
      {"r8->date", Variant(1.5), VT_DATE, "DATE:1.5"},
      {"date->r8", Date(-1.25), VT_R8, "R8:-1.25"},
      {"r8 too big", Variant(2958466.0), VT_DATE, "", DISP_E_OVERFLOW},
      {"r8 too small", Variant(-657435.0), VT_DATE, "", DISP_E_OVERFLOW},
      {"r8 first day noon", Variant(-657434.5), VT_DATE, "DATE:-657434.5"},
      {"date->bstr midnight", Date(43831.0), VT_BSTR, "BSTR:1/1/2020"},
      {"date->bstr full", Date(43831.75), VT_BSTR, "BSTR:1/1/2020 6:00:00 PM"},
      {"date->bstr time only", Date(0.5), VT_BSTR, "BSTR:12:00:00 PM"},
      {"date->bstr zero", Date(0.0), VT_BSTR, "BSTR:12:00:00 AM"},
      {"date->bstr negative", Date(-1.25), VT_BSTR, "BSTR:12/29/1899 6:00:00 AM"},
      {"date->bstr rounds to second", Date(43831.0 + 1.0 / 86400 * 1.6), VT_BSTR, "BSTR:1/1/2020 12:00:02 AM"},
      {"date->bstr year 100", Date(-657434.0), VT_BSTR, "BSTR:1/1/0100"},
      {"date->bstr 9999", Date(2958465.999988426), VT_BSTR, "BSTR:12/31/9999 11:59:59 PM"},
      {"date->bstr out of range", Date(3e6), VT_BSTR, "", DISP_E_OVERFLOW},
      {"bstr us", Variant(u"1/2/2020"), VT_DATE, "DATE:43832"},
      {"bstr us time", Variant(u"1/2/2020 6:00 PM"), VT_DATE, "DATE:43832.75"},
      {"bstr us seconds", Variant(u"12/29/1899 06:00:00"), VT_DATE, "DATE:-1.25"},
      {"bstr iso", Variant(u"2020-01-02"), VT_DATE, "DATE:43832"},
      {"bstr iso time", Variant(u"2020-01-02 18:00"), VT_DATE, "DATE:43832.75"},
      {"bstr iso seconds", Variant(u" 2020-01-02 18:00:00 "), VT_DATE, "DATE:43832.75"},
      {"bstr two-digit year", Variant(u"1/2/20"), VT_DATE, "DATE:43832"},
      {"bstr two-digit 1900s", Variant(u"1/1/30"), VT_DATE, "DATE:10959"},
      {"bstr month name", Variant(u"January 2, 2020"), VT_DATE, "DATE:43832"},
      {"bstr day month year", Variant(u"2 Jan 2020"), VT_DATE, "DATE:43832"},
      {"bstr weekday", Variant(u"Thursday, January 2, 2020"), VT_DATE, "DATE:43832"},
      {"bstr time only", Variant(u"6:00 PM"), VT_DATE, "DATE:0.75"},
      {"bstr 12 AM", Variant(u"12:00 AM"), VT_DATE, "DATE:0"},
      {"bstr leap day", Variant(u"2/29/2000"), VT_DATE, "DATE:36585"},
      {"bstr day over 12 first", Variant(u"13/1/2020"), VT_DATE, "DATE:43843"},
      {"bstr month and year", Variant(u"1/2020"), VT_DATE, "DATE:43831"},
      {"bstr dotted", Variant(u"2020.01.02"), VT_DATE, "DATE:43832"},
      {"bstr iso year 100", Variant(u"0100-01-01"), VT_DATE, "DATE:-657434"},
      {"bstr before epoch", Variant(u"12/29/1899 6:00 PM"), VT_DATE, "DATE:-1.75"},
      {"bstr bare hour pm", Variant(u"1/2/2020 6 PM"), VT_DATE, "DATE:43832.75"},
      {"bstr two times", Variant(u"1:00 2:00"), VT_DATE, "", DISP_E_TYPEMISMATCH},
      {"bstr two months", Variant(u"Jan Feb 2020"), VT_DATE, "", DISP_E_TYPEMISMATCH},
      {"bstr year 10000", Variant(u"1/1/10000"), VT_DATE, "", DISP_E_TYPEMISMATCH},
      {"bstr not leap", Variant(u"2/29/1900"), VT_DATE, "", DISP_E_TYPEMISMATCH},
      {"bstr bad month", Variant(u"13/13/2020"), VT_DATE, "", DISP_E_TYPEMISMATCH},
      {"bstr bad hour", Variant(u"1/1/2020 25:00"), VT_DATE, "", DISP_E_TYPEMISMATCH},
      {"bstr 13 PM", Variant(u"1/1/2020 13:00 PM"), VT_DATE, "", DISP_E_TYPEMISMATCH},
      {"bstr words", Variant(u"tomorrow"), VT_DATE, "", DISP_E_TYPEMISMATCH},
      {"bstr number", Variant(u"12"), VT_DATE, "", DISP_E_TYPEMISMATCH},
      {"bstr empty", Variant(u""), VT_DATE, "", DISP_E_TYPEMISMATCH},
      {"bool->date", Bool(true), VT_DATE, "DATE:-1"},
  });
}

// Text with no year takes the current local year, so the expected year is read from the clock
// rather than written into the test.
TEST(AutomationChangeType, MonthAndDayTakeThisYear) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  Variant v(u"3/4");
  ASSERT_EQ(v.ChangeType(VT_DATE), S_OK);
  SYSTEMTIME st;
  ASSERT_TRUE(VariantTimeToSystemTime(v->date, &st));
  EXPECT_EQ(st.wMonth, 3);
  EXPECT_EQ(st.wDay, 4);
  EXPECT_EQ(st.wYear, now.wYear);
}

// A same-type array conversion gives a separate copy with the same bytes. Any conversion into or
// out of an array type otherwise fails.
TEST(AutomationChangeType, ArraysAreCopiedNeverCoerced) {
  Variant bytes = velk::MakeByteArray(std::vector<BYTE>{1, 2, 3});
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeType(&out, bytes.ptr(), 0, VT_ARRAY | VT_UI1), S_OK);
  ASSERT_EQ(out.vt, VT_ARRAY | VT_UI1);
  EXPECT_NE(out.parray, bytes->parray);
  std::vector<BYTE> read;
  ASSERT_EQ(velk::ReadByteArray(out, &read), S_OK);
  EXPECT_EQ(read, (std::vector<BYTE>{1, 2, 3}));
  VariantClear(&out);
  EXPECT_EQ(VariantChangeType(&out, bytes.ptr(), 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&out, bytes.ptr(), 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);
  Variant five(5);
  EXPECT_EQ(VariantChangeType(&out, five.ptr(), 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);
}

// A by-reference source is read through its pointer. Converting in place replaces the reference
// with a plain value. A reference to a VARIANT is unwrapped first, so the inner text "12" is then
// parsed.
TEST(AutomationChangeType, ByrefIsDereferenced) {
  LONG value = 77;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &value;
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Describe(out), "BSTR:77");
  VariantClear(&out);
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_I4), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 77);
  // In place: the reference becomes a value.
  ASSERT_EQ(VariantChangeType(&ref, &ref, 0, VT_I4), S_OK);
  EXPECT_EQ(ref.vt, VT_I4);
  EXPECT_EQ(ref.lVal, 77);

  Variant inner(u"12");
  VARIANT vref;
  VariantInit(&vref);
  vref.vt = VT_BYREF | VT_VARIANT;
  vref.pvarVal = const_cast<VARIANT*>(inner.ptr());
  ASSERT_EQ(VariantChangeType(&out, &vref, 0, VT_I2), S_OK);
  EXPECT_EQ(Describe(out), "I2:12");
}

// A failed in-place conversion leaves the original text and type untouched.
TEST(AutomationChangeType, InPlaceKeepsValueOnFailure) {
  Variant v(u"abc");
  EXPECT_EQ(v.ChangeType(VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(v.type(), VT_BSTR);
  EXPECT_EQ(v.ChangeType(VT_BSTR), S_OK);
  Variant n(u"12");
  EXPECT_EQ(n.ChangeType(VT_I4), S_OK);
  EXPECT_EQ(n->lVal, 12);
}

// VT_VARIANT and by-reference types are refused as targets, and the raw tags used here are refused
// as target or source.
TEST(AutomationChangeType, BadTypes) {
  Variant v(1);
  VARIANT out;
  VariantInit(&out);
  EXPECT_EQ(VariantChangeType(&out, v.ptr(), 0, VT_VARIANT), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(&out, v.ptr(), 0, VT_BYREF | VT_I4), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(&out, v.ptr(), 0, 15), DISP_E_BADVARTYPE);
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x7F;
  EXPECT_EQ(VariantChangeType(&out, &bad, 0, VT_I4), DISP_E_BADVARTYPE);
}

// A minimal object with a default value, for the DISPATCH rules.
class DefaultValueObject : public IDispatch {
 public:
  // A stack-held IDispatch whose count is only tracked, never used to delete, so tests can check
  // that references are balanced. value_ is what a default-value get returns, and a failing hr_ is
  // returned instead of it.
  explicit DefaultValueObject(Variant value, HRESULT hr = S_OK) : value_(std::move(value)), hr_(hr) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    ++invokes_;
    // Only a property get of DISPID_VALUE with no arguments is answered. Every call, answered or
    // not, is counted in invokes_.
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || params->cArgs != 0) return DISP_E_MEMBERNOTFOUND;
    if (FAILED(hr_)) return hr_;
    return VariantCopy(result, value_.ptr());
  }
  ULONG refs() const { return refs_; }
  int invokes() const { return invokes_; }

 private:
  Variant value_;
  HRESULT hr_;
  // Starts at 1 for the stack owner, so a count back at 1 means every AddRef was matched.
  ULONG refs_ = 1;
  int invokes_ = 0;
};

// An object with only IUnknown, used to show that a conversion fails when no IDispatch is
// available.
class PlainUnknown : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  ULONG refs_ = 1;
};

// Holding obj in a Variant raises its count to 2. Each successful scalar conversion calls Invoke
// once, so invokes() is 2 after the I4 and BSTR results. VARIANT_NOVALUEPROP skips the default
// value and fails without a call. Converting to VT_UNKNOWN adds a reference, reaching 3.
TEST(AutomationChangeType, DispatchUsesDefaultValue) {
  DefaultValueObject obj(Variant(u"42"));
  {
    Variant v(static_cast<IDispatch*>(&obj));
    EXPECT_EQ(obj.refs(), 2u);
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, v.ptr(), 0, VT_I4), S_OK);
    EXPECT_EQ(Describe(out), "I4:42");
    ASSERT_EQ(VariantChangeType(&out, v.ptr(), 0, VT_BSTR), S_OK);
    EXPECT_EQ(Describe(out), "BSTR:42");
    VariantClear(&out);
    EXPECT_EQ(VariantChangeType(&out, v.ptr(), VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(obj.invokes(), 2);
    ASSERT_EQ(VariantChangeType(&out, v.ptr(), 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(out.vt, VT_UNKNOWN);
    EXPECT_EQ(obj.refs(), 3u);
    VariantClear(&out);
    // In place: the object reference is given up.
    ASSERT_EQ(v.ChangeType(VT_I2), S_OK);
    EXPECT_EQ(Describe(v.get()), "I2:42");
  }
  EXPECT_EQ(obj.refs(), 1u);

  // When the default value cannot be read, Invoke's own failure code is returned.
  DefaultValueObject failing(Variant(), DISP_E_MEMBERNOTFOUND);
  Variant f(static_cast<IDispatch*>(&failing));
  VARIANT out;
  VariantInit(&out);
  EXPECT_EQ(VariantChangeType(&out, f.ptr(), 0, VT_I4), DISP_E_MEMBERNOTFOUND);

  VARIANT nullDisp;
  VariantInit(&nullDisp);
  nullDisp.vt = VT_DISPATCH;
  nullDisp.pdispVal = nullptr;
  // A null dispatch pointer has no value to read.
  EXPECT_EQ(VariantChangeType(&out, &nullDisp, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
}

// Going from IUnknown to IDispatch uses QueryInterface. PlainUnknown refuses it, so the result
// stays empty with E_NOINTERFACE. A count back at 1 after each scope shows that no reference
// leaked.
TEST(AutomationChangeType, UnknownAndDispatchByQueryInterface) {
  PlainUnknown unk;
  {
    Variant v(static_cast<IUnknown*>(&unk));
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(VariantChangeType(&out, v.ptr(), 0, VT_DISPATCH), E_NOINTERFACE);
    EXPECT_EQ(out.vt, VT_EMPTY);
    EXPECT_EQ(VariantChangeType(&out, v.ptr(), 0, VT_I4), DISP_E_TYPEMISMATCH);
    Variant five(5);
    EXPECT_EQ(VariantChangeType(&out, five.ptr(), 0, VT_UNKNOWN), DISP_E_TYPEMISMATCH);
  }
  EXPECT_EQ(unk.refs_, 1u);
  DefaultValueObject obj(Variant(1));
  {
    Variant asUnk(static_cast<IUnknown*>(&obj));
    VARIANT out;
    VariantInit(&out);
    // DefaultValueObject answers IDispatch, so the same object comes back under its dispatch
    // pointer.
    ASSERT_EQ(VariantChangeType(&out, asUnk.ptr(), 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(out.pdispVal, static_cast<IDispatch*>(&obj));
    VariantClear(&out);
  }
  EXPECT_EQ(obj.refs(), 1u);
}

}  // namespace
