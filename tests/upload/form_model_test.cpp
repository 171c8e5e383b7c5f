// The form model as a script sees it: fields by name, values joined with
// commas, saving with collision names, overwrite, SaveAs, Delete, SaveAsBlob
// and the error reports.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ado/ado_interfaces.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/ptr.h"
#include "tests/upload/field_stub.h"
#include "tests/upload/upload_test_support.h"
#include "upload/form_collection.h"
#include "library/library_guids.h"

namespace {

using upload_test::Narrow;
using upload_test::ReadFileBytes;
using upload_test::TempFolder;
using upload_test::WriteFileBytes;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Text(const velk::DispatchResult& r) {
  EXPECT_EQ(r.value.type(), VT_BSTR);
  if (r.value.type() != VT_BSTR || r.value->bstrVal == nullptr) return {};
  return Narrow(std::u16string_view(r.value->bstrVal, SysStringLen(r.value->bstrVal)));
}

struct Collection {
  velk::ComPtr<velk::ComObject<CFormCollection>> object;
  Collection() { EXPECT_EQ(velk::NewObject<CFormCollection>(&object), S_OK); }
  velk::DispatchDriver Driver() const { return velk::DispatchDriver(static_cast<IDispatch*>(object.get())); }
  velk::DispatchDriver Field(const char16_t* name) const {
    velk::DispatchResult r = Driver().Get(u"Item", {velk::Variant(name)});
    EXPECT_EQ(r.value.type(), VT_DISPATCH);
    return velk::DispatchDriver(r.value->pdispVal);
  }
  // A file part whose temporary file holds bytes.
  void AddFile(const TempFolder& temp, const char16_t* name, const std::string& fileName, const std::string& bytes) {
    static int n = 0;
    UploadUtil::CUploadPart part;
    part.name = name;
    part.isFile = true;
    part.tempPath = Wide(temp / ("_UPLOAD_1_" + std::to_string(n++) + ".TMP"));
    WriteFileBytes(Narrow(part.tempPath), bytes);
    part.fileSize = static_cast<LONGLONG>(bytes.size());
    part.contentType = u"application/octet-stream";
    EXPECT_EQ(object->AddFileItem(part, Wide(fileName), temp.wpath(), Wide("C:\\client\\" + fileName)), S_OK);
  }
};

TEST(FormCollection, NamesWithoutRegardToCase) {
  Collection c;
  c.object->AddItem(u"Title", u"one");
  c.object->AddItem(u"title", u"two");
  EXPECT_EQ(c.Driver().Get(u"Count").value->lVal, 1);
  velk::DispatchDriver title = c.Field(u"TITLE");
  EXPECT_EQ(title.Get(u"Count").value->lVal, 2);
  EXPECT_EQ(Text(title.Get(u"Item")), "one,two");
  EXPECT_EQ(Text(title.Get(u"Name")), "Title");
}

TEST(FormCollection, UnknownNameGivesAnEmptyForms) {
  Collection c;
  velk::DispatchDriver missing = c.Field(u"nothing");
  EXPECT_EQ(missing.Get(u"Count").value->lVal, 0);
  EXPECT_EQ(missing.Get(u"Value").hr, E_FAIL);
  EXPECT_EQ(Text(missing.Get(u"Item")), "");
  EXPECT_EQ(c.Driver().Get(u"Count").value->lVal, 0);  // not kept
}

TEST(FormCollection, ValuesJoinWithCommas) {
  Collection c;
  for (const char16_t* v : {u"x", u"", u"z"}) c.object->AddItem(u"f", v);
  velk::DispatchDriver f = c.Field(u"f");
  EXPECT_EQ(Text(f.Get(u"Item")), "x,,z");
  EXPECT_EQ(Text(f.Get(u"Item", {velk::Variant(0)})), "x,,z");
  velk::DispatchResult third = f.Get(u"Item", {velk::Variant(3)});
  ASSERT_EQ(third.value.type(), VT_DISPATCH);
  EXPECT_EQ(Text(velk::DispatchDriver(third.value->pdispVal).Get(u"Value")), "z");
}

TEST(FormCollection, IndexErrors) {
  Collection c;
  c.object->AddItem(u"f", u"x");
  velk::DispatchResult bad = c.Field(u"f").Get(u"Item", {velk::Variant(2)});
  EXPECT_EQ(bad.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(bad.excepInfo.scode, static_cast<SCODE>(0x80040000 + 600));
  EXPECT_EQ(Narrow(bad.excepInfo.description.view()), "The invalid value of index is uesd.");
  VARIANT item;
  EXPECT_EQ(c.object->get_Item(nullptr, &item), static_cast<HRESULT>(0x80040000 + 600));
}

TEST(FormCollection, EnumeratesFieldsInArrivalOrder) {
  Collection c;
  c.object->AddItem(u"b", u"1");
  c.object->AddItem(u"a", u"2");
  c.object->AddItem(u"B", u"3");
  velk::DispatchResult e = c.Driver().Get(u"_NewEnum");
  ASSERT_EQ(e.value.type(), VT_UNKNOWN);
  velk::ComPtr<IEnumVARIANT> items;
  ASSERT_EQ(e.value->punkVal->QueryInterface(IID_IEnumVARIANT, items.ReceiveVoid()), S_OK);
  std::vector<std::string> names;
  VARIANT v;
  ULONG fetched = 0;
  while (items->Next(1, &v, &fetched) == S_OK) {
    velk::Variant owned = velk::Variant::Adopt(&v);
    names.push_back(Text(velk::DispatchDriver(owned->pdispVal).Get(u"Item")));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"1,3", "2"}));
}

TEST(Form, TextItem) {
  Collection c;
  c.object->AddItem(u"t", u"hello");
  velk::DispatchDriver t = c.Field(u"t");
  EXPECT_EQ(t.Get(u"IsFile").value->boolVal, VARIANT_FALSE);
  EXPECT_EQ(t.Call(u"Save").hr, S_OK);
  EXPECT_EQ(Text(t.Get(u"FileName")), "hello");
  EXPECT_EQ(Text(t.Get(u"SaveName")), "");
}

TEST(Form, SaveUsesCollisionNames) {
  TempFolder temp, target;
  WriteFileBytes(target / "photo.jpg", "old");
  WriteFileBytes(target / "photo[1].jpg", "old1");
  Collection c;
  c.AddFile(temp, u"p", "photo.jpg", "new");
  c.AddFile(temp, u"r", "README", "readme");
  velk::DispatchDriver p = c.Field(u"p");
  EXPECT_EQ(p.Get(u"IsFile").value->boolVal, VARIANT_TRUE);
  EXPECT_EQ(Text(p.Get(u"FileType")), "jpg");
  EXPECT_EQ(Text(p.Get(u"ClientFileName")), "C:\\client\\photo.jpg");
  EXPECT_EQ(p.Get(u"FileSize").value.type(), VT_R8);
  velk::DispatchResult saved = p.Call(u"Save", {velk::Variant(std::u16string_view(target.wpath()))});
  ASSERT_EQ(saved.hr, S_OK);
  EXPECT_EQ(Text(saved), target / "photo[2].jpg");
  EXPECT_EQ(Text(p.Get(u"ShortSaveName")), "photo[2].jpg");
  EXPECT_EQ(ReadFileBytes(target / "photo[2].jpg"), "new");
  EXPECT_EQ(ReadFileBytes(target / "photo.jpg"), "old");

  WriteFileBytes(target / "README", "x");
  velk::DispatchDriver r = c.Field(u"r");
  ASSERT_EQ(r.Call(u"Save", {velk::Variant(std::u16string_view(target.wpath()))}).hr, S_OK);
  EXPECT_EQ(ReadFileBytes(target / "README[1]"), "readme");
  EXPECT_TRUE(temp.Files().empty());

  // The temporary file is gone now: a second save fails with 605.
  velk::DispatchResult again = p.Call(u"Save", {velk::Variant(std::u16string_view(target.wpath()))});
  EXPECT_EQ(again.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(again.excepInfo.scode, DISP_E_EXCEPTION);
  EXPECT_EQ(Narrow(again.excepInfo.description.view()).rfind("Failed to save the upload file. ", 0), 0u);
}

TEST(Form, SaveToTheUploadFolderAndOverwrite) {
  TempFolder temp;
  WriteFileBytes(temp / "photo.jpg", "old");
  Collection c;
  c.AddFile(temp, u"p", "photo.jpg", "new");
  velk::DispatchDriver p = c.Field(u"p");
  velk::DispatchResult saved = p.Call(u"Save", {velk::Variant::Missing(), velk::Variant(true)});
  ASSERT_EQ(saved.hr, S_OK);
  EXPECT_EQ(Text(saved), temp / "photo.jpg");
  EXPECT_EQ(ReadFileBytes(temp / "photo.jpg"), "new");
}

TEST(Form, SaveAs) {
  TempFolder temp, target;
  Collection c;
  c.AddFile(temp, u"p", "photo.jpg", "bytes");
  velk::DispatchDriver p = c.Field(u"p");
  EXPECT_EQ(p.Call(u"SaveAs", {velk::Variant(u"report.txt")}).hr, E_INVALIDARG);
  EXPECT_EQ(p.Call(u"SaveAs", {velk::Variant(u"")}).hr, E_INVALIDARG);
  WriteFileBytes(target / "report.txt", "old");
  velk::DispatchResult saved = p.Call(u"SaveAs", {velk::Variant(std::u16string_view(Wide(target / "report.txt")))});
  ASSERT_EQ(saved.hr, S_OK);
  EXPECT_EQ(Text(saved), target / "report[1].txt");
  EXPECT_EQ(ReadFileBytes(target / "report[1].txt"), "bytes");
  // Delete removes the saved file.
  EXPECT_EQ(p.Call(u"Delete").hr, S_OK);
  EXPECT_EQ(target.Files(), std::set<std::string>{"report.txt"});
}

TEST(Form, DeleteBeforeSaveDeletesNothing) {
  TempFolder temp;
  Collection c;
  c.AddFile(temp, u"p", "a.bin", "x");
  EXPECT_EQ(c.Field(u"p").Call(u"Delete").hr, S_OK);
  EXPECT_EQ(temp.Files().size(), 1u);
}

// Control characters from the client never reach a saved name.
TEST(Form, ControlCharactersInSavedNamesAreReplaced) {
  TempFolder temp, target;
  Collection c;
  c.AddFile(temp, u"p", std::string("a\r\nb\x01\x1f\x7f\tc.txt"), "x");
  c.AddFile(temp, u"q", "q.txt", "y");
  velk::DispatchResult saved = c.Field(u"p").Call(u"Save", {velk::Variant(std::u16string_view(target.wpath()))});
  ASSERT_EQ(saved.hr, S_OK);
  EXPECT_EQ(Text(saved), target / "a__b____c.txt");
  EXPECT_EQ(ReadFileBytes(target / "a__b____c.txt"), "x");
  saved = c.Field(u"q").Call(u"SaveAs", {velk::Variant(std::u16string_view(Wide(target / "r\nq.txt")))});
  ASSERT_EQ(saved.hr, S_OK);
  EXPECT_EQ(Text(saved), target / "r_q.txt");
  EXPECT_EQ(target.Files(), (std::set<std::string>{"a__b____c.txt", "r_q.txt"}));
}

TEST(Form, UnsafeClientFileNamesAreNotSaved) {
  for (const char* name : {"..", "."}) {
    TempFolder temp, target;
    Collection c;
    c.AddFile(temp, u"p", name, "x");
    EXPECT_EQ(c.Field(u"p").Call(u"Save", {velk::Variant(std::u16string_view(target.wpath()))}).hr, DISP_E_EXCEPTION)
        << name;
    EXPECT_TRUE(target.Files().empty());
  }
}

// A database field as SaveAsBlob sees it: the Field interface, recording the
// pieces given to AppendChunk (the other members are not used).
class CFakeField : public upload_test::FieldStub<CFakeField> {
 public:
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{velk::Method<&CFakeField::AppendChunk>(u"AppendChunk", 8)};
    return table;
  }
  HRESULT AppendChunk(const VARIANT& data) override {
    std::vector<BYTE> bytes;
    HRESULT hr = velk::ReadByteArray(velk::DerefVariant(data), &bytes);
    if (FAILED(hr)) return hr;
    sizes.push_back(bytes.size());
    content.append(bytes.begin(), bytes.end());
    return sizes.size() == failAt ? E_FAIL : S_OK;
  }
  std::vector<std::size_t> sizes;
  std::string content;
  std::size_t failAt = 0;  // the piece whose append fails (1-based), 0 for none
};

TEST(Form, SaveAsBlobAppendsPiecesOf64KiB) {
  TempFolder temp;
  std::string bytes(150000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  Collection c;
  c.AddFile(temp, u"p", "a.bin", bytes);
  velk::ComPtr<velk::ComObject<CFakeField>> field;
  ASSERT_EQ(velk::NewObject<CFakeField>(&field), S_OK);
  velk::DispatchDriver p = c.Field(u"p");
  ASSERT_EQ(p.Call(u"SaveAsBlob", {velk::Variant(static_cast<IDispatch*>(field.get()))}).hr, S_OK);
  EXPECT_EQ(field->sizes, (std::vector<std::size_t>{65536, 65536, 18928}));
  EXPECT_TRUE(field->content == bytes);

  // Any other object is refused with 609.
  velk::ComPtr<IDispatch> notAField;
  ASSERT_EQ(velk::NewObjectAs<CForms>(&notAField), S_OK);
  velk::DispatchResult r = p.Call(u"SaveAsBlob", {velk::Variant(notAField.get())});
  EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(r.excepInfo.scode, static_cast<SCODE>(0x80040000 + 609));
  EXPECT_EQ(p.Call(u"SaveAsBlob", {velk::Variant(5)}).excepInfo.scode, static_cast<SCODE>(0x80040000 + 609));

  // A piece the field refuses ends the save with a failure, not a cut value.
  velk::ComPtr<velk::ComObject<CFakeField>> refusing;
  ASSERT_EQ(velk::NewObject<CFakeField>(&refusing), S_OK);
  refusing->failAt = 2;
  EXPECT_TRUE(FAILED(p.Call(u"SaveAsBlob", {velk::Variant(static_cast<IDispatch*>(refusing.get()))}).hr));
  EXPECT_EQ(refusing->sizes.size(), 2u);
}

}  // namespace
