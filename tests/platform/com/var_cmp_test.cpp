// VarCmp table: numbers across types, texts, NULL, EMPTY and mixed operands.
#include <gtest/gtest.h>

#include "platform/com/ptr.h"
#include "tests/platform/com/test_values.h"

namespace {

using com_test::Cy;
using com_test::Date;
using com_test::Dec;
using velk::Variant;

struct CmpCase {
  const char* name;
  Variant left, right;
  HRESULT expected;
  ULONG flags = 0;
};

TEST(AutomationVarCmp, Table) {
  const CmpCase cases[] = {
      {"i4 lt", Variant(1), Variant(2), VARCMP_LT},
      {"i4 eq i2", Variant(5), Variant(static_cast<std::int16_t>(5)), VARCMP_EQ},
      {"ui8 max gt i8 max", Variant(18446744073709551615ULL), Variant(9223372036854775807LL), VARCMP_GT},
      {"i8 -1 lt ui8", Variant(-1LL), Variant(0ULL), VARCMP_LT},
      {"r8 eq i4", Variant(2.0), Variant(2), VARCMP_EQ},
      {"r8 gt i4", Variant(2.5), Variant(2), VARCMP_GT},
      {"r4 eq r8", Variant(0.5f), Variant(0.5), VARCMP_EQ},
      {"cy eq r8", Cy(15000), Variant(1.5), VARCMP_EQ},
      {"cy lt dec", Cy(15000), Dec(false, 5, 150001), VARCMP_LT},
      {"dec eq i4", Dec(true, 2, 300), Variant(-3), VARCMP_EQ},
      {"dec vs huge r8", Dec(false, 0, 1), Variant(1e300), VARCMP_LT},
      {"bool true lt 0", Variant(true), Variant(0), VARCMP_LT},
      {"bool eq -1", Variant(true), Variant(-1), VARCMP_EQ},
      {"date gt r8", Date(2.0), Variant(1.5), VARCMP_GT},
      {"empty eq 0", Variant(), Variant(0), VARCMP_EQ},
      {"empty lt 1", Variant(), Variant(1), VARCMP_LT},
      {"empty gt -1", Variant(), Variant(-1.0), VARCMP_GT},
      {"empty eq empty", Variant(), Variant(), VARCMP_EQ},
      {"empty eq text", Variant(), Variant(u""), VARCMP_EQ},
      {"empty lt text", Variant(), Variant(u"a"), VARCMP_LT},
      {"null left", Variant::Null(), Variant(1), VARCMP_NULL},
      {"null right", Variant(u"a"), Variant::Null(), VARCMP_NULL},
      {"null both", Variant::Null(), Variant::Null(), VARCMP_NULL},
      {"text eq", Variant(u"abc"), Variant(u"abc"), VARCMP_EQ},
      {"text lt", Variant(u"abc"), Variant(u"abd"), VARCMP_LT},
      {"text prefix", Variant(u"ab"), Variant(u"abc"), VARCMP_LT},
      {"text case", Variant(u"abc"), Variant(u"ABC"), VARCMP_LT},
      {"text case ignored", Variant(u"abc"), Variant(u"ABC"), VARCMP_EQ, NORM_IGNORECASE},
      {"text letters before case", Variant(u"B"), Variant(u"a"), VARCMP_GT},
      {"text latin1 ignore case", Variant(u"\u00e9t\u00e9"), Variant(u"\u00c9T\u00c9"), VARCMP_EQ, NORM_IGNORECASE},
      {"number lt text", Variant(10), Variant(u"5"), VARCMP_LT},
      {"text gt number", Variant(u"1"), Variant(1), VARCMP_GT},
      {"null bstr eq empty text", Variant::FromBstr(nullptr), Variant(u""), VARCMP_EQ},
  };
  for (const CmpCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VarCmp(c.left.ptr(), c.right.ptr(), LOCALE_USER_DEFAULT, c.flags), c.expected);
  }
}

TEST(AutomationVarCmp, ByrefAndErrors) {
  LONG x = 4;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &x;
  Variant four(4);
  EXPECT_EQ(VarCmp(&ref, four.ptr(), 0, 0), VARCMP_EQ);
  Variant err = Variant::Error(E_FAIL);
  EXPECT_EQ(VarCmp(err.ptr(), four.ptr(), 0, 0), DISP_E_TYPEMISMATCH);
  Variant arr = velk::MakeByteArray(std::vector<BYTE>{1});
  EXPECT_EQ(VarCmp(arr.ptr(), four.ptr(), 0, 0), DISP_E_TYPEMISMATCH);
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x7F;
  EXPECT_EQ(VarCmp(&bad, four.ptr(), 0, 0), DISP_E_BADVARTYPE);
}

}  // namespace
