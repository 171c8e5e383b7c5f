// Blob between files and byte arrays: loading, saving beside the target and
// renaming (collision names, overwrite), and what it refuses to take for a
// byte array. Database fields are tested through the sample pages on both
// databases (tests/site/blob_pages_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/library_guids.h"
#include "platform/com/dispatch_driver.h"
#include "tests/upload/upload_test_support.h"
#include "upload/blob.h"

namespace {

using upload_test::ReadFileBytes;
using upload_test::TempFolder;
using upload_test::WriteFileBytes;
using velk::DispatchDriver;
using velk::Variant;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

DispatchDriver NewBlob() {
  velk::ComPtr<IDispatch> d;
  EXPECT_EQ(velk::ComObject<CBlob>::Create(nullptr, IID_IDispatch, d.ReceiveVoid()), S_OK);
  return DispatchDriver(d);
}

Variant Bytes(const std::string& s) {
  return velk::MakeByteArray(std::span<const BYTE>(reinterpret_cast<const BYTE*>(s.data()), s.size()));
}

std::string TextOf(const Variant& v) {
  std::vector<BYTE> bytes;
  EXPECT_EQ(velk::ReadByteArray(v.get(), &bytes), S_OK);
  return std::string(bytes.begin(), bytes.end());
}

TEST(Blob, LoadsFilesWholeAndEmptyFilesAsEmptyArrays) {
  TempFolder temp;
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  WriteFileBytes(temp / "big.bin", big);
  WriteFileBytes(temp / "empty.bin", "");
  DispatchDriver blob = NewBlob();
  velk::DispatchResult r = blob.Call(u"LoadFromFile", {Variant(std::u16string_view(Wide(temp / "big.bin")))});
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.value.type(), VT_ARRAY | VT_UI1);
  EXPECT_TRUE(TextOf(r.value) == big);
  r = blob.Call(u"LoadFromFile", {Variant(std::u16string_view(Wide(temp / "empty.bin")))});
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(TextOf(r.value), "");
  r = blob.Call(u"LoadFromFile", {Variant(std::u16string_view(Wide(temp / "missing.bin")))});
  EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
  EXPECT_NE(r.excepInfo.description.ToUtf8().find("Fail to open the file."), std::string::npos);
}

TEST(Blob, SavesWithCollisionNamesOrReplaces) {
  TempFolder temp;
  const std::u16string target = Wide(temp / "a.bin");
  DispatchDriver blob = NewBlob();
  for (const char* content : {"one", "two", "three"})
    ASSERT_EQ(blob.Call(u"SaveToFile", {Bytes(content), Variant(std::u16string_view(target)), Variant(false)}).hr,
              S_OK);
  EXPECT_EQ(ReadFileBytes(temp / "a.bin"), "one");
  EXPECT_EQ(ReadFileBytes(temp / "a[1].bin"), "two");
  EXPECT_EQ(ReadFileBytes(temp / "a[2].bin"), "three");
  ASSERT_EQ(blob.Call(u"SaveToFile", {Bytes("new"), Variant(std::u16string_view(target)), Variant(true)}).hr, S_OK);
  EXPECT_EQ(ReadFileBytes(temp / "a.bin"), "new");
  // Nothing is left beside the targets.
  EXPECT_EQ(temp.Files(), (std::set<std::string>{"a.bin", "a[1].bin", "a[2].bin"}));
  // A folder that does not exist is the error with the system's text.
  velk::DispatchResult r =
      blob.Call(u"SaveToFile", {Bytes("x"), Variant(std::u16string_view(Wide(temp / "no/x.bin"))), Variant(true)});
  EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
  EXPECT_NE(r.excepInfo.description.ToUtf8().find("Fail to save the file."), std::string::npos);
}

TEST(Blob, OnlyByteArraysAreData) {
  TempFolder temp;
  WriteFileBytes(temp / "keep.bin", "precious");
  const std::u16string keep = Wide(temp / "keep.bin");
  DispatchDriver blob = NewBlob();
  velk::SafeArray longs = velk::SafeArray::CreateVector(VT_I4, 0, 4);
  VARIANT longArray;
  VariantInit(&longArray);
  longArray.vt = VT_ARRAY | VT_I4;
  longArray.parray = longs.Release();
  const Variant notBytes[] = {Variant::Null(), Variant(u"text"), Variant(42), Variant::Adopt(&longArray)};
  for (const Variant& data : notBytes) {
    // Replacing: the target is left as it was.
    EXPECT_EQ(blob.Call(u"SaveToFile", {data, Variant(std::u16string_view(keep)), Variant(true)}).hr, E_INVALIDARG)
        << data.type();
    EXPECT_EQ(ReadFileBytes(temp / "keep.bin"), "precious");
  }
  // Without overwrite a new empty file is made under the next free name.
  EXPECT_EQ(blob.Call(u"SaveToFile", {Variant::Null(), Variant(std::u16string_view(keep)), Variant(false)}).hr,
            E_INVALIDARG);
  EXPECT_EQ(ReadFileBytes(temp / "keep[1].bin"), "");
  EXPECT_EQ(temp.Files(), (std::set<std::string>{"keep.bin", "keep[1].bin"}));
}

TEST(Blob, FieldsMustAnswerTheFieldInterface) {
  DispatchDriver blob = NewBlob();
  velk::DispatchResult r = blob.Call(u"LoadFromAdoField", {Variant(5)});
  EXPECT_EQ(r.excepInfo.scode, static_cast<SCODE>(0x80040000 + 609));
  r = blob.Call(u"SaveToAdoField", {Bytes("x"), Variant(blob.target())});
  EXPECT_EQ(r.excepInfo.scode, static_cast<SCODE>(0x80040000 + 609));
}

}  // namespace
