// Upload4 on the ASP host's in-memory page: the body read through Request,
// the fields and files in the collection, saving, the end of the page, the
// request checks (611, 622, 623/624, the 404 abort), split requests, the IE5
// repeated parts, progress and the request log.
#include "upload/upload4.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/asp/memory_intrinsics.h"
#include "platform/com/dispatch_driver.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "tests/upload/fake_vu_server.h"
#include "tests/upload/upload_test_support.h"
#include "upload/progress_manager.h"

namespace {

using upload_test::MultipartBody;
using upload_test::Narrow;
using upload_test::ReadFileBytes;
using upload_test::TempFolder;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Text(const velk::Variant& v) {
  if (v.type() != VT_BSTR || v->bstrVal == nullptr) return {};
  return Narrow(std::u16string_view(v->bstrVal, SysStringLen(v->bstrVal)));
}

// One page with an Upload4 object on it.
class UploadPage {
 public:
  UploadPage(const std::string& body, const std::string& contentType, std::size_t maxPiece = 0,
             std::string agent = "Mozilla/5.0")
      : agent_(std::move(agent)) {
    page_.SetMethod("POST");
    if (!contentType.empty()) page_.AddHeader("Content-Type", contentType);
    page_.AddHeader("Authorization", "Basic c2VjcmV0OnNlY3JldA==");
    page_.AddHeader("User-Agent", agent_);
    page_.SetBody(body, maxPiece);
    EXPECT_EQ(velk::NewObject<CUpload>(&upload_), S_OK);
  }
  velk::asp::MemoryPage& page() { return page_; }
  CUpload* upload() { return upload_.get(); }
  velk::DispatchDriver Driver() { return velk::DispatchDriver(static_cast<IDispatch*>(upload_.get())); }

  HRESULT StartPage() {
    velk::ComPtr<::IScriptingContext> context = page_.Context();
    return upload_->OnStartPage(context.get());
  }
  velk::DispatchResult Start(const std::string& folder) {
    return Driver().Call(u"Start", {velk::Variant(std::u16string_view(Wide(folder)))});
  }
  velk::DispatchDriver Field(const char16_t* name) {
    velk::DispatchResult r = Driver().Get(u"Item", {velk::Variant(name)});
    EXPECT_EQ(r.value.type(), VT_DISPATCH);
    return velk::DispatchDriver(r.value->pdispVal);
  }
  void EndPage() {
    EXPECT_EQ(upload_->OnEndPage(), S_OK);
    page_.EndPage();
  }

 private:
  std::string agent_;
  velk::asp::MemoryPage page_;
  velk::ComPtr<velk::ComObject<CUpload>> upload_;
};

std::string TwoFilesBody(const std::string& boundary) {
  std::string big(100000, 'q');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  return MultipartBody(boundary)
      .Text("title", "hello")
      .File("files", "C:\\docs\\a.txt", "text/plain", "first file")
      .File("files", "b.bin", "application/octet-stream", big)
      .Text("note", "n")
      .Finish();
}

TEST(Upload4, ReadsFieldsAndFilesAndSavesEveryFile) {
  TempFolder uploads, saved;
  const MultipartBody shape;
  UploadPage p(TwoFilesBody(shape.boundary()), shape.ContentType(), 5000);
  ASSERT_EQ(p.StartPage(), S_OK);
  EXPECT_EQ(p.page().ScriptTimeout(), 600);
  velk::DispatchResult started = p.Start(uploads.path());
  ASSERT_EQ(started.hr, S_OK) << Narrow(started.excepInfo.description.view());
  EXPECT_EQ(Text(p.Field(u"title").Get(u"Item").value), "hello");
  EXPECT_EQ(Text(p.Driver().Get(u"AllFormValues").value), "hello n ");
  EXPECT_EQ(p.Driver().Get(u"TotalBytes").value->lVal, static_cast<LONG>(p.page().BytesRead()));
  velk::DispatchDriver files = p.Field(u"files");
  EXPECT_EQ(files.Get(u"Count").value->lVal, 2);
  EXPECT_EQ(Text(files.Get(u"FileName").value), "a.txt");
  EXPECT_EQ(Text(files.Get(u"ClientFileName").value), "C:\\docs\\a.txt");
  EXPECT_EQ(uploads.Files().size(), 2u);

  // A second Start is a no-op.
  EXPECT_EQ(p.Start(saved.path()).hr, S_OK);
  EXPECT_EQ(Text(p.Driver().Get(u"UploadPath").value), saved.path());
  EXPECT_EQ(uploads.Files().size(), 2u);

  ASSERT_EQ(p.Driver().Call(u"Save", {velk::Variant(std::u16string_view(Wide(saved.path())))}).hr, S_OK);
  EXPECT_EQ(saved.Files(), (std::set<std::string>{"a.txt", "b.bin"}));
  EXPECT_EQ(ReadFileBytes(saved / "a.txt"), "first file");
  EXPECT_EQ(ReadFileBytes(saved / "b.bin").size(), 100000u);
  // Delete removes what Save saved: every file of every field.
  ASSERT_EQ(p.Driver().Call(u"Delete", {}).hr, S_OK);
  EXPECT_TRUE(saved.Files().empty());
  p.EndPage();
  EXPECT_TRUE(uploads.Files().empty());
}

// A chunked body (curl sends one when a file's size is unknown, as for
// /dev/null) is read as it comes: the request never keeps it aside to learn
// its length, so each file part is written once, by the parser. The empty
// file part is a file of 0 bytes; filename="" gives a part without a file.
TEST(Upload4, ChunkedBodyIsReadOnceAsItComes) {
  TempFolder uploads;
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) ^ (i >> 9));
  const std::string body = MultipartBody()
                               .Text("title", "t")
                               .File("empty", "null", "application/octet-stream", "")
                               .File("none", "", "application/octet-stream", "")
                               .File("big", "big.bin", "application/octet-stream", big)
                               .Finish();
  const MultipartBody shape;
  UploadPage p(body, shape.ContentType());
  p.page().SetChunkedBody(body, 5000);
  ASSERT_EQ(p.StartPage(), S_OK);
  velk::DispatchResult started = p.Start(uploads.path());
  ASSERT_EQ(started.hr, S_OK) << Narrow(started.excepInfo.description.view());
  EXPECT_EQ(p.page().Request().SpooledBytes(), 0);
  EXPECT_EQ(p.page().BytesRead(), static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(p.Driver().Get(u"TotalBytes").value->lVal, static_cast<LONG>(body.size()));
  EXPECT_EQ(Text(p.Field(u"title").Get(u"Value").value), "t");

  velk::DispatchDriver empty = p.Field(u"empty");
  EXPECT_EQ(empty.Get(u"IsFile").value->boolVal, VARIANT_TRUE);
  EXPECT_EQ(Text(empty.Get(u"FileName").value), "null");
  EXPECT_EQ(empty.Get(u"FileSize").value->dblVal, 0.0);
  const std::string emptyTemp = Text(empty.Get(u"TmpFileName").value);
  ASSERT_FALSE(emptyTemp.empty());
  EXPECT_EQ(ReadFileBytes(emptyTemp), "");
  velk::DispatchDriver none = p.Field(u"none");
  EXPECT_EQ(none.Get(u"IsFile").value->boolVal, VARIANT_FALSE);  // no file behind it
  EXPECT_EQ(none.Get(u"FileSize").value->dblVal, 0.0);
  EXPECT_EQ(Text(none.Get(u"TmpFileName").value), "");
  velk::DispatchDriver file = p.Field(u"big");
  EXPECT_EQ(file.Get(u"FileSize").value->dblVal, static_cast<double>(big.size()));
  EXPECT_TRUE(ReadFileBytes(Text(file.Get(u"TmpFileName").value)) == big);
  EXPECT_EQ(uploads.Files().size(), 2u);
  p.EndPage();
  EXPECT_TRUE(uploads.Files().empty());
}

TEST(Upload4, SaveReportsAFileThatCouldNotBeSaved) {
  TempFolder uploads, saved;
  const MultipartBody shape;
  UploadPage p(TwoFilesBody(shape.boundary()), shape.ContentType(), 5000);
  ASSERT_EQ(p.StartPage(), S_OK);
  ASSERT_EQ(p.Start(uploads.path()).hr, S_OK);
  // A token that does not decode: no file is saved, and the page hears of it.
  velk::DispatchResult r = p.Driver().Call(
      u"Save", {velk::Variant(std::u16string_view(Wide(saved.path()))), velk::Variant(false), velk::Variant(u"@@@")});
  EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(Narrow(r.excepInfo.description.view()).rfind("Failed to impersonate. ", 0), 0u);
  EXPECT_TRUE(saved.Files().empty());
  EXPECT_EQ(uploads.Files().size(), 2u);
  p.EndPage();
}

TEST(Upload4, EndOfPageDeletesUnsavedFiles) {
  TempFolder uploads;
  const MultipartBody shape;
  UploadPage p(TwoFilesBody(shape.boundary()), shape.ContentType());
  ASSERT_EQ(p.StartPage(), S_OK);
  ASSERT_EQ(p.Start(uploads.path()).hr, S_OK);
  EXPECT_EQ(uploads.Files().size(), 2u);
  p.EndPage();
  EXPECT_TRUE(uploads.Files().empty());
}

TEST(Upload4, FormatOfUploadedFilesComesFromTheirContent) {
  TempFolder uploads, saved;
  const MultipartBody b =
      MultipartBody()
          .Text("title", "hello")
          .File("photo", "photo.jpg", "image/jpeg", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16))
          .File("doc", "notes.txt", "text/plain", "just text");
  UploadPage p(b.Finish(), b.ContentType());
  ASSERT_EQ(p.StartPage(), S_OK);
  ASSERT_EQ(p.Start(uploads.path()).hr, S_OK);
  auto formatName = [](velk::DispatchDriver field) {
    velk::DispatchResult format = field.Get(u"Format");
    EXPECT_EQ(format.hr, S_OK);
    if (format.value.type() != VT_DISPATCH) return std::string("<no object>");
    return Text(velk::DispatchDriver(format.value->pdispVal).Get(u"Name").value);
  };
  // The name says JPEG; the bytes say PNG.
  EXPECT_EQ(formatName(p.Field(u"photo")), "PNG");
  EXPECT_EQ(formatName(p.Field(u"doc")), "unknown");
  EXPECT_EQ(formatName(p.Field(u"title")), "unknown");
  // Saved, the temporary file is gone: 804.
  ASSERT_EQ(p.Field(u"photo").Call(u"Save", {velk::Variant(std::u16string_view(Wide(saved.path())))}).hr, S_OK);
  velk::DispatchResult gone = p.Field(u"photo").Get(u"Format");
  EXPECT_EQ(gone.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(gone.excepInfo.scode, static_cast<SCODE>(0x80040000 + 804));
  p.EndPage();
}

TEST(Upload4, RequestChecks) {
  const MultipartBody body = MultipartBody().Text("a", "b");
  const struct {
    const char* what;
    std::string body;
    std::string contentType;
    SCODE scode;
  } cases[] = {
      {"empty body", "", body.ContentType(), static_cast<SCODE>(0x80040000 + 611)},
      {"not multipart", body.Finish(), "application/x-www-form-urlencoded", static_cast<SCODE>(0x80040000 + 622)},
      {"unclosed part", body.Unfinished(), body.ContentType(), static_cast<SCODE>(0x80040000 + 624)},
      // Bodies that break the multipart rules are bad requests, not failed temporary files.
      {"no boundary line", std::string(300, 'x'), body.ContentType(), static_cast<SCODE>(0x80040000 + 622)},
      {"overlong part header", "--" + body.boundary() + "\r\nContent-Disposition: form-data; name=\"" +
                                   std::string(40000, 'n'),
       body.ContentType(), static_cast<SCODE>(0x80040000 + 622)},
      {"mixed-case type", body.Finish(), "Multipart/Form-Data; boundary=" + body.boundary(), S_OK},
  };
  for (const auto& c : cases) {
    for (bool chunked : {false, true}) {
      TempFolder uploads;
      UploadPage p(c.body, c.contentType);
      if (chunked) p.page().SetChunkedBody(c.body);
      ASSERT_EQ(p.StartPage(), S_OK);
      velk::DispatchResult r = p.Start(uploads.path());
      if (c.scode == S_OK) {
        EXPECT_EQ(r.hr, S_OK) << c.what << chunked;
      } else {
        EXPECT_EQ(r.hr, DISP_E_EXCEPTION) << c.what << chunked;
        EXPECT_EQ(r.excepInfo.scode, c.scode) << c.what << chunked;
      }
      EXPECT_TRUE(uploads.Files().empty()) << c.what << chunked;
      EXPECT_EQ(p.page().Request().SpooledBytes(), 0) << c.what << chunked;
      p.EndPage();
    }
  }
}

// A split id that would lead out of the upload folder is a fault of the
// body's part headers: a bad request, not a failed temporary file.
TEST(Upload4, RefusedSplitIdIsABadRequest) {
  TempFolder uploads;
  const MultipartBody b =
      MultipartBody().File("f", "x.bin", "application/octet-stream", "abc", "X-SplitFile: ../x\r\n");
  UploadPage p(b.Finish(), b.ContentType());
  ASSERT_EQ(p.StartPage(), S_OK);
  velk::DispatchResult r = p.Start(uploads.path());
  EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(r.excepInfo.scode, static_cast<SCODE>(0x80040000 + 622));
  EXPECT_EQ(Narrow(r.excepInfo.description.view()), "Bad HTTP Request. (Invalid multipart/form-data)");
  EXPECT_TRUE(uploads.Files().empty());
}

// The text of all fields together is bounded by MaxTextBytes (one value by
// its own bound): text past either is refused as memory the upload will not
// take, with the upload's files removed; text within them is kept once.
TEST(Upload4, TextBeyondItsBoundsIsRefused) {
  {
    UploadPage p("", "");
    EXPECT_EQ(p.Driver().Get(u"MaxTextBytes").value->lVal, static_cast<LONG>(UploadUtil::kDefaultMaxTextBytes));
    EXPECT_FALSE(p.Driver().Put(u"MaxTextBytes", velk::Variant(0)).ok());
  }
  const MultipartBody three = MultipartBody()
                                  .Text("a", std::string(40, 'a'))
                                  .File("f", "x.bin", "application/octet-stream", std::string(500, 'f'))
                                  .Text("b", std::string(40, 'b'))
                                  .Text("a", std::string(40, 'c'));
  const MultipartBody huge = MultipartBody().Text("a", std::string(UploadUtil::kMaxTextValueBytes + 1, 'v'));
  const struct {
    const char* what;
    const MultipartBody& body;
    LONG limit;
    bool taken;
  } cases[] = {
      {"all within", three, 120, true},
      {"one byte too many", three, 119, false},
      {"one value past its own bound", huge, 0x7FFFFFFF, false},
  };
  for (const auto& c : cases) {
    TempFolder uploads;
    UploadPage p(c.body.Finish(), c.body.ContentType());
    ASSERT_EQ(p.StartPage(), S_OK);
    ASSERT_TRUE(p.Driver().Put(u"MaxTextBytes", velk::Variant(static_cast<std::int32_t>(c.limit))).ok());
    velk::DispatchResult r = p.Start(uploads.path());
    if (c.taken) {
      EXPECT_EQ(r.hr, S_OK) << c.what;
      EXPECT_EQ(Text(p.Driver().Get(u"AllFormValues").value),
                std::string(40, 'a') + " " + std::string(40, 'b') + " " + std::string(40, 'c') + " ");
      EXPECT_EQ(uploads.Files().size(), 1u);
    } else {
      EXPECT_EQ(r.hr, DISP_E_EXCEPTION) << c.what;
      EXPECT_EQ(r.excepInfo.scode, static_cast<SCODE>(0x80040000 + 616)) << c.what;
      EXPECT_EQ(Narrow(r.excepInfo.description.view()), "Fail to alloc memory.") << c.what;
      EXPECT_TRUE(uploads.Files().empty()) << c.what;
    }
    p.EndPage();
  }
}

TEST(Upload4, MaxBytesToAbortAnswers404) {
  const MultipartBody b = MultipartBody().Text("a", "b");
  const std::string body = b.Finish();
  for (LONG limit : std::vector<LONG>{0, static_cast<LONG>(body.size()), 10}) {
    // A chunked body's length is known as it comes: the bound is checked then.
    for (bool chunked : {false, true}) {
      TempFolder uploads;
      UploadPage p(body, b.ContentType());
      if (chunked) p.page().SetChunkedBody(body, 4);
      ASSERT_EQ(p.StartPage(), S_OK);
      ASSERT_TRUE(p.Driver().Put(u"MaxBytesToAbort", velk::Variant(static_cast<std::int32_t>(limit))).ok());
      EXPECT_EQ(p.Start(uploads.path()).hr, S_OK);
      const LONG count = velk::DispatchDriver(p.Driver().Get(u"Form").value->pdispVal).Get(u"Count").value->lVal;
      if (limit == 10) {
        EXPECT_EQ(p.page().Status(), "404 Not Found") << chunked;
        EXPECT_TRUE(p.page().Ended()) << chunked;
        EXPECT_EQ(count, 0) << chunked;
      } else {
        EXPECT_EQ(count, 1) << limit << chunked;
      }
      EXPECT_TRUE(uploads.Files().empty()) << chunked;
    }
  }
}

TEST(Upload4, SplitRequestHeaderAndSplitFilesStay) {
  const struct {
    const char* header;
    LONG step, total;
  } cases[] = {{"2/5", 2, 5}, {"7", 0, 0}, {nullptr, 0, 0}};
  for (const auto& c : cases) {
    TempFolder uploads;
    const MultipartBody b =
        MultipartBody().File("f", "big.bin", "application/octet-stream", "part", "X-SplitFile: abc123\r\n");
    UploadPage p(b.Finish(), b.ContentType());
    if (c.header != nullptr) p.page().AddHeader("X-SplitRequest", c.header);
    ASSERT_EQ(p.StartPage(), S_OK);
    ASSERT_EQ(p.Start(uploads.path()).hr, S_OK);
    EXPECT_EQ(p.Driver().Get(u"SplitUploadStep").value->lVal, c.step);
    EXPECT_EQ(p.Driver().Get(u"SplitUploadTotalStep").value->lVal, c.total);
    EXPECT_EQ(p.Field(u"f").Get(u"FileCompleted").value->boolVal, VARIANT_FALSE);
    p.EndPage();
    EXPECT_EQ(uploads.Files(), std::set<std::string>{"_SPLIT_UPLOAD_abc123.TMP"});
  }
}

// The first request of a split upload (step 0, or no split header) registers
// its split files with the temporary-file service for 30 minutes; later steps
// do not register them again.
TEST(Upload4, FirstSplitRequestRegistersItsFilesWithTheService) {
  const struct {
    const char* header;
    bool registered;
  } cases[] = {{nullptr, true}, {"0/3", true}, {"1/3", false}};
  for (const auto& c : cases) {
    vu_test::FakeVuServer server;
    vu_test::ServicePort port(server.Port());
    TempFolder uploads;
    const MultipartBody b = MultipartBody()
                                .File("f", "big.bin", "application/octet-stream", "part", "X-SplitFile: k42\r\n")
                                .File("g", "small.txt", "text/plain", "whole");
    UploadPage p(b.Finish(), b.ContentType());
    if (c.header != nullptr) p.page().AddHeader("X-SplitRequest", c.header);
    ASSERT_EQ(p.StartPage(), S_OK);
    ASSERT_EQ(p.Start(uploads.path()).hr, S_OK);
    p.EndPage();

    std::vector<std::string> added;
    for (const auto& request : server.Seen())
      if (request.command == "add-file") added.push_back(request.body);
    if (c.registered) {
      ASSERT_EQ(added.size(), 1u) << (c.header ? c.header : "no header");
      EXPECT_NE(added[0].find("_SPLIT_UPLOAD_k42.TMP</file><lifetime>30</lifetime>"), std::string::npos);
    } else {
      EXPECT_TRUE(added.empty()) << c.header;
    }
    EXPECT_EQ(uploads.Files(), std::set<std::string>{"_SPLIT_UPLOAD_k42.TMP"});
  }
}

TEST(Upload4, RepeatedPartsOfIE5AreDropped) {
  const MultipartBody b = MultipartBody()
                              .Text("x", "1")
                              .File("f", "&#54620;.txt", "text/plain", "first copy")
                              .Text("x", "2")
                              .File("f", "real.txt", "text/plain", "second copy")
                              .Text("y", "3")
                              .Text("z", "4");
  const struct {
    const char* agent;
    const char* x;
    std::size_t files;
  } cases[] = {{"Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)", "2", 1}, {"Mozilla/5.0", "1,2", 2}};
  for (const auto& c : cases) {
    TempFolder uploads;
    UploadPage p(b.Finish(), b.ContentType(), 0, c.agent);
    ASSERT_EQ(p.StartPage(), S_OK);
    ASSERT_EQ(p.Start(uploads.path()).hr, S_OK);
    EXPECT_EQ(Text(p.Field(u"x").Get(u"Item").value), c.x) << c.agent;
    EXPECT_EQ(Text(p.Field(u"f").Get(u"FileName").value), c.files == 1 ? "real.txt" : "&#54620;.txt");
    EXPECT_EQ(uploads.Files().size(), c.files) << c.agent;
    EXPECT_EQ(p.Driver().Get(u"Form").value->pdispVal != nullptr, true);
    p.EndPage();
    EXPECT_TRUE(uploads.Files().empty());
  }
}

TEST(Upload4, SkipRepeatedParts) {
  auto make = [](std::vector<std::pair<std::string, std::string>> fields) {
    std::vector<std::unique_ptr<UploadUtil::CUploadPart>> parts;
    for (auto& [name, text] : fields) {
      auto part = std::make_unique<UploadUtil::CUploadPart>();
      part->name = Wide(name);
      part->isFile = name == "f";
      (part->isFile ? part->clientFileName : part->value) = text;
      parts.push_back(std::move(part));
    }
    return parts;
  };
  EXPECT_EQ(CUpload::SkipRepeatedParts(
                make({{"x", "a"}, {"f", "&#1;.txt"}, {"x", "a"}, {"f", "b.txt"}, {"y", ""}, {"z", ""}})),
            2u);
  EXPECT_EQ(CUpload::SkipRepeatedParts(make({{"x", "a"}, {"f", "&#1;.txt"}, {"x", "a"}, {"f", "b.txt"}})), 0u);
  EXPECT_EQ(
      CUpload::SkipRepeatedParts(make({{"x", "a"}, {"f", "a.txt"}, {"x", "a"}, {"f", "b.txt"}, {"y", ""}, {"z", ""}})),
      0u);
  EXPECT_EQ(CUpload::SkipRepeatedParts(make({{"x", "&#1;"}, {"y", ""}, {"x", "a"}, {"y", ""}, {"y", ""}, {"z", ""}})),
            0u);
}

TEST(Upload4, ProgressEntryFollowsTheBody) {
  TempFolder uploads;
  UploadUtil::ProgressRecord record;
  UploadUtil::ProgressManager()->NewID(&record);
  const MultipartBody shape;
  const std::string body = TwoFilesBody(shape.boundary());
  UploadPage p(body, shape.ContentType());
  ASSERT_EQ(p.StartPage(), S_OK);
  ASSERT_EQ(p.Driver().Put(u"ProgressID", velk::Variant(std::u16string_view(record.id))).hr, S_OK);
  EXPECT_EQ(p.Driver().Put(u"ProgressID", velk::Variant(std::u16string_view(std::u16string(63, u'x')))).hr,
            E_INVALIDARG);
  ASSERT_EQ(p.Start(uploads.path()).hr, S_OK);
  UploadUtil::ProgressRecord now;
  ASSERT_TRUE(UploadUtil::ProgressManager()->Get(record.id, &now));
  EXPECT_EQ(now.total, static_cast<int>(body.size()));
  EXPECT_EQ(now.transferred, static_cast<int>(body.size()));
  EXPECT_EQ(now.processing, 1);
  EXPECT_NE(now.startTick, 0u);
  p.EndPage();

  // A failed Start leaves processing 0.
  UploadPage q(body.substr(0, body.size() - 20), shape.ContentType());
  ASSERT_EQ(q.StartPage(), S_OK);
  ASSERT_EQ(q.Driver().Put(u"ProgressID", velk::Variant(std::u16string_view(record.id))).hr, S_OK);
  EXPECT_EQ(q.Start(uploads.path()).excepInfo.scode, static_cast<SCODE>(0x80040000 + 624));
  ASSERT_TRUE(UploadUtil::ProgressManager()->Get(record.id, &now));
  EXPECT_EQ(now.processing, 0);
  q.EndPage();
  EXPECT_TRUE(uploads.Files().empty());
}

TEST(Upload4, RequestLogMasksSecrets) {
  TempFolder uploads, logs, registry;
  setenv("VELK_REGISTRY_DIR", registry.path().c_str(), 1);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const std::u16string folder = Wide(logs.path());
  ASSERT_EQ(RegSetValueExW(key, u"RequestLogFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                           static_cast<DWORD>((folder.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);

  const MultipartBody b = MultipartBody()
                              .Text("user", "kim")
                              .Text("password", "hunter2")
                              .File("f", "a.bin", "application/octet-stream", "FILEBYTES");
  UploadPage p(b.Finish(), b.ContentType());
  ASSERT_EQ(p.StartPage(), S_OK);
  ASSERT_EQ(p.Driver().Put(u"Debugging", velk::Variant(true)).hr, S_OK);
  ASSERT_EQ(p.Start(uploads.path()).hr, S_OK);
  p.EndPage();
  unsetenv("VELK_REGISTRY_DIR");

  const std::set<std::string> files = logs.Files();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = ReadFileBytes(logs / *files.begin());
  EXPECT_NE(text.find("Authorization: ********"), std::string::npos) << text;
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
  EXPECT_NE(text.find("kim"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("FILEBYTES"), std::string::npos);
  EXPECT_NE(text.find("[9 bytes of file data not logged]"), std::string::npos);
}

}  // namespace
