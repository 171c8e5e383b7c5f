// Error information objects and the per-thread slot.
#include <gtest/gtest.h>

#include <thread>

#include "platform/com/automation.h"
#include "platform/com/runtime.h"

namespace {

// Copies the BSTR by its stored length rather than up to the first null, then frees it; a null
// BSTR comes back as the marker "<null>" so a test can tell an unset string from an empty one.
std::u16string Take(BSTR b) {
  std::u16string s = b ? std::u16string(b, SysStringLen(b)) : std::u16string(u"<null>");
  SysFreeString(b);
  return s;
}

// Returns the error object with one reference owned by the caller: the creator's reference is
// released once the IErrorInfo view holds its own. The const_cast is needed only because the
// setters take a non-const LPOLESTR.
IErrorInfo* MakeError(const char16_t* source, const char16_t* text) {
  ICreateErrorInfo* create = nullptr;
  EXPECT_EQ(CreateErrorInfo(&create), S_OK);
  create->SetSource(const_cast<LPOLESTR>(source));
  create->SetDescription(const_cast<LPOLESTR>(text));
  IErrorInfo* info = nullptr;
  EXPECT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  create->Release();
  return info;
}

TEST(ErrorInfoTest, RoundTripThroughTheThreadSlot) {
  IErrorInfo* info = MakeError(u"VELKUpload4.Upload.1", u"Bad HTTP Request.");
  ASSERT_EQ(SetErrorInfo(0, info), S_OK);
  info->Release();  // the slot holds its own reference

  IErrorInfo* got = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  ASSERT_NE(got, nullptr);
  BSTR b = nullptr;
  ASSERT_EQ(got->GetSource(&b), S_OK);
  EXPECT_EQ(Take(b), u"VELKUpload4.Upload.1");
  ASSERT_EQ(got->GetDescription(&b), S_OK);
  EXPECT_EQ(Take(b), u"Bad HTTP Request.");
  ASSERT_EQ(got->GetHelpFile(&b), S_OK);
  EXPECT_EQ(Take(b), u"<null>");  // never set
  // Preset to non-zero values so the checks prove the getters overwrite their outputs instead of
  // leaving them alone.
  DWORD context = 99;
  ASSERT_EQ(got->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 0u);
  GUID g{};
  g.Data1 = 1;
  ASSERT_EQ(got->GetGUID(&g), S_OK);
  EXPECT_EQ(g, GUID_NULL);

  // One object, both views.
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(got->QueryInterface(IID_ICreateErrorInfo, reinterpret_cast<void**>(&create)), S_OK);
  IUnknown* a = nullptr;
  IUnknown* c = nullptr;
  got->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  create->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&c));
  EXPECT_EQ(a, c);
  a->Release();
  c->Release();
  void* none = nullptr;
  EXPECT_EQ(got->QueryInterface(IID_IDispatch, &none), E_NOINTERFACE);
  create->Release();
  // A count of zero here shows that GetErrorInfo handed over the slot's own reference without
  // adding one, so nothing else still holds the object.
  EXPECT_EQ(got->Release(), 0u);

  // Handed out once: the slot is empty now.
  got = reinterpret_cast<IErrorInfo*>(1);
  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
  EXPECT_EQ(got, nullptr);
}

TEST(ErrorInfoTest, SlotsArePerThreadAndReplaced) {
  IErrorInfo* first = MakeError(u"a", u"first");
  IErrorInfo* second = MakeError(u"b", u"second");
  SetErrorInfo(0, first);
  SetErrorInfo(0, second);  // releases first
  // Reaching zero shows that the second SetErrorInfo released the slot's reference to the first
  // object.
  EXPECT_EQ(first->Release(), 0u);
  // A fresh thread sees an empty slot even though this thread's slot still holds the second
  // object.
  std::thread([] {
    IErrorInfo* other = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &other), S_FALSE);
  }).join();
  SetErrorInfo(0, nullptr);  // clears
  EXPECT_EQ(second->Release(), 0u);
  IErrorInfo* got = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
}

// The thread's single CoInitialize is balanced by one CoUninitialize; that last call must drop the
// slot's reference, so the caller's reference is the final one.
TEST(ErrorInfoTest, TheLastCoUninitializeClearsTheSlot) {
  std::thread([] {
    CoInitialize(nullptr);
    IErrorInfo* info = MakeError(u"s", u"d");
    SetErrorInfo(0, info);
    CoUninitialize();
    EXPECT_EQ(info->Release(), 0u);
    IErrorInfo* got = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
  }).join();
}

}  // namespace
