// GUID text forms, random GUIDs, task memory and apartment counting.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "platform/com/runtime.h"

namespace {

// Its fields spell out the text "{0123ABCD-45EF-6789-ABCD-EF0123456789}", so a successful parse in
// the tests below must produce exactly this value.
constexpr GUID kSample{0x0123ABCD, 0x45EF, 0x6789, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}};

struct ParseCase {
  const char16_t* text;
  HRESULT clsidResult;
};

// Each case runs through both parsers. They accept exactly the same strings, but on failure
// CLSIDFromString reports CO_E_CLASSSTRING and IIDFromString reports E_INVALIDARG. Only the braced
// 8-4-4-4-12 hex form parses, in either letter case. A failed CLSID parse leaves the output
// zeroed.
TEST(GuidTextTest, ClsidFromStringNeedsTheBracedForm) {
  const ParseCase cases[] = {
      {u"{0123ABCD-45EF-6789-ABCD-EF0123456789}", S_OK},
      {u"{0123abcd-45ef-6789-abcd-ef0123456789}", S_OK},
      {u"0123ABCD-45EF-6789-ABCD-EF0123456789", CO_E_CLASSSTRING},
      {u"{0123ABCD-45EF-6789-ABCD-EF0123456789", CO_E_CLASSSTRING},
      {u"{0123ABCD-45EF-6789-ABCD-EF0123456789}x", CO_E_CLASSSTRING},
      {u"{0123ABCD_45EF-6789-ABCD-EF0123456789}", CO_E_CLASSSTRING},
      {u"{0123ABCG-45EF-6789-ABCD-EF0123456789}", CO_E_CLASSSTRING},
      {u"{0123ABCD-45EF-6789-ABCDEF-0123456789}", CO_E_CLASSSTRING},
      {u"", CO_E_CLASSSTRING},
      {u"VelkTest.Counter", CO_E_CLASSSTRING},
  };
  for (const ParseCase& c : cases) {
    CLSID g{};
    EXPECT_EQ(CLSIDFromString(c.text, &g), c.clsidResult);
    if (c.clsidResult == S_OK) {
      EXPECT_EQ(g, kSample);
    } else {
      EXPECT_EQ(g, GUID_NULL);
    }
    IID iid{};
    EXPECT_EQ(IIDFromString(c.text, &iid), c.clsidResult == S_OK ? S_OK : E_INVALIDARG);
  }
}

// 39 is the 38 characters of the braced form plus the terminator. The return value counts the
// terminator, and a 38-element buffer is too small, so that call returns 0.
TEST(GuidTextTest, StringFromGuid2WritesUpperCaseWithBraces) {
  OLECHAR buf[39];
  EXPECT_EQ(StringFromGUID2(kSample, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{0123ABCD-45EF-6789-ABCD-EF0123456789}");
  EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);
  CLSID back{};
  ASSERT_EQ(CLSIDFromString(buf, &back), S_OK);
  EXPECT_EQ(back, kSample);
}

// Version 4 means the top nibble of Data3 is 4 and the top two bits of Data4[0] are binary 10.
// Distinctness is checked by inserting the text forms of 100 GUIDs into a set and expecting 100
// entries.
TEST(GuidTextTest, CoCreateGuidMakesDistinctVersion4Guids) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 100; ++i) {
    GUID g;
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    OLECHAR buf[39];
    StringFromGUID2(g, buf, 39);
    seen.insert(buf);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Reallocation keeps the old contents. Reallocating to size 0 frees the block and returns null, a
// zero-byte allocation still returns a pointer, and freeing null is accepted.
TEST(TaskMemoryTest, AllocatesReallocatesAndFrees) {
  auto* p = static_cast<char*>(CoTaskMemAlloc(4));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abc", 4);
  p = static_cast<char*>(CoTaskMemRealloc(p, 1000));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);  // frees
  void* z = CoTaskMemAlloc(0);
  EXPECT_NE(z, nullptr);
  CoTaskMemFree(z);
  CoTaskMemFree(nullptr);
}

// The first initialization returns S_OK, a repeat with the same model returns S_FALSE, and a
// repeat with the other model returns RPC_E_CHANGED_MODE. The nested thread has its own count, so
// it may choose the multithreaded model. Both S_OK and S_FALSE calls count, so two CoUninitialize
// calls bring the outer thread back to zero.
TEST(ApartmentTest, CountsPerThreadAndKeepsTheFirstModel) {
  std::thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    std::thread([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); CoUninitialize(); }).join();
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // all balanced: a fresh start
    CoUninitialize();
    CoUninitialize();  // one too many does nothing
  }).join();
}

// The new thread never calls CoInitialize, so creation fails before the CLSID is looked up, and
// the output pointer is cleared.
TEST(ApartmentTest, CreationNeedsAnApartment) {
  std::thread([] {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(kSample, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CoGetClassObject(kSample, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &p), CO_E_NOTINITIALIZED);
  }).join();
}

}  // namespace
