// The intrinsics as components see them: the in-memory page, its scripting
// context, and Request / Response / Server / Application driven by late
// binding, as OnStartPage callers use them.
#include <gtest/gtest.h>

#include "platform/asp/memory_intrinsics.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/runtime.h"

namespace velk::asp {
namespace {

std::string Text(const Variant& v) {
  Variant copy(v);
  if (FAILED(copy.ChangeType(VT_BSTR))) return "<not text>";
  return Bstr::Copy(copy->bstrVal).ToUtf8();
}

struct Intrinsics {
  explicit Intrinsics(MemoryPage& page) {
    ComPtr<IScriptingContext> context = page.Context();
    EXPECT_TRUE(context);
    EXPECT_EQ(context->get_Request(request.Receive()), S_OK);
    EXPECT_EQ(context->get_Response(response.Receive()), S_OK);
    EXPECT_EQ(context->get_Server(server.Receive()), S_OK);
    EXPECT_EQ(context->get_Application(application.Receive()), S_OK);
  }
  ComPtr<IDispatch> request, response, server, application;
};

TEST(MemoryIntrinsics, ContextAnswersItsInterfaceAndProperties) {
  MemoryPage page;
  ComPtr<IScriptingContext> context = page.Context();
  ComPtr<IUnknown> unknown;
  ASSERT_EQ(context.As(&unknown), S_OK);
  ComPtr<IScriptingContext> again;
  EXPECT_EQ(unknown->QueryInterface(IID_IScriptingContext, again.ReceiveVoid()), S_OK);
  // By dispatch too, the way a late-bound component reaches the intrinsics.
  DispatchDriver driver(ComPtr<IDispatch>(context.get()));
  DispatchResult r = driver.Get(u"Response");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.type(), VT_DISPATCH);
}

TEST(MemoryIntrinsics, BinaryReadPullsTheBodyInPiecesAndReportsTheCount) {
  MemoryPage page;
  std::string body(100000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  page.SetBody(body, 1000);  // the "network" gives at most 1000 bytes at a time
  page.AddHeader("Content-Type", "multipart/form-data; boundary=b");
  Intrinsics in(page);
  DispatchDriver request(in.request);
  // Looking a name up (QueryString, Form, ServerVariables) leaves an upload's body alone.
  EXPECT_TRUE(request.Get(u"Item", {Variant(u"progressid")}).ok());
  EXPECT_TRUE(request.Get(u"Form", {Variant(u"x")}).ok());
  DispatchResult total = request.Get(u"TotalBytes");
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(total.value->lVal, 100000);

  std::string got;
  while (got.size() < body.size()) {
    // The count goes by reference, as the components pass it; it comes back as the bytes read.
    LONG count = 32768;
    VARIANT arg;
    arg.vt = VT_BYREF | VT_I4;
    arg.plVal = &count;
    DISPID id = 0;
    ASSERT_EQ(request.GetIdOfName(u"BinaryRead", &id), S_OK);
    DISPPARAMS params{&arg, nullptr, 1, 0};
    Variant result;
    ASSERT_EQ(in.request->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result.Receive(), nullptr, nullptr), S_OK);
    std::vector<BYTE> bytes;
    ASSERT_EQ(ReadByteArray(result.get(), &bytes), S_OK);
    EXPECT_EQ(static_cast<std::size_t>(count), bytes.size());
    if (bytes.empty()) break;
    got.append(bytes.begin(), bytes.end());
  }
  EXPECT_EQ(got, body);
  EXPECT_EQ(page.BytesRead(), 100000);
}

// A chunked body has no length until its end. BinaryRead hands it out as it
// comes, through no file; TotalBytes (or CONTENT_LENGTH, or Form) reads the
// rest aside to learn the length, and later reads come from there.
TEST(MemoryIntrinsics, ChunkedBodyStreamsUntilItsLengthIsAskedFor) {
  std::string body(50000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
  auto read = [](DispatchDriver& request, LONG count) {
    DispatchResult r = request.Call(u"BinaryRead", {Variant(static_cast<std::int32_t>(count))});
    std::vector<BYTE> bytes;
    EXPECT_EQ(ReadByteArray(r.value.get(), &bytes), S_OK);
    return std::string(bytes.begin(), bytes.end());
  };
  {  // read to the end without asking: the length is what came
    MemoryPage page;
    page.SetChunkedBody(body, 700);
    Intrinsics in(page);
    DispatchDriver request(in.request);
    std::string got;
    for (std::string piece; !(piece = read(request, 32768)).empty();) got += piece;
    EXPECT_EQ(got, body);
    EXPECT_EQ(page.Request().SpooledBytes(), 0);
    EXPECT_EQ(request.Get(u"TotalBytes").value->lVal, 50000);
    EXPECT_EQ(page.Request().SpooledBytes(), 0);
  }
  {  // asked halfway: the rest is kept aside, and read from there
    MemoryPage page;
    page.SetChunkedBody(body, 700);
    Intrinsics in(page);
    DispatchDriver request(in.request);
    std::string got = read(request, 20000);
    EXPECT_EQ(got.size(), 20000u);
    EXPECT_EQ(page.Request().SpooledBytes(), 0);
    EXPECT_EQ(Text(request.Get(u"ServerVariables", {Variant(u"CONTENT_LENGTH")}).value), "50000");
    EXPECT_EQ(page.Request().SpooledBytes(), 30000);
    EXPECT_EQ(request.Get(u"TotalBytes").value->lVal, 50000);
    for (std::string piece; !(piece = read(request, 32768)).empty();) got += piece;
    EXPECT_EQ(got, body);
    EXPECT_EQ(page.BytesRead(), 50000);
  }
  {  // a chunked form
    MemoryPage page;
    page.SetChunkedBody("a=1&b=two", 3);
    page.AddHeader("Content-Type", "application/x-www-form-urlencoded");
    Intrinsics in(page);
    DispatchDriver request(in.request);
    EXPECT_EQ(Text(request.Get(u"Form", {Variant(u"b")}).value), "two");
    EXPECT_EQ(request.Get(u"TotalBytes").value->lVal, 9);
  }
}

TEST(MemoryIntrinsics, ServerVariablesFindHeadersByEitherSpelling) {
  MemoryPage page;
  page.AddHeader("Content-Type", "multipart/form-data; boundary=xyz");
  page.AddHeader("X-File-Name", "a%20b.txt");
  page.SetServerVariable("REMOTE_ADDR", "10.1.2.3");
  page.SetQuery("a=1&b=two");
  Intrinsics in(page);
  DispatchDriver request(in.request);
  struct Case {
    const char16_t* name;
    const char* value;
  } cases[] = {{u"HTTP_CONTENT_TYPE", "multipart/form-data; boundary=xyz"},
               {u"HTTP_X-File-Name", "a%20b.txt"},
               {u"HTTP_X_FILE_NAME", "a%20b.txt"},
               {u"REMOTE_ADDR", "10.1.2.3"},
               {u"QUERY_STRING", "a=1&b=two"},
               {u"ALL_RAW", "Content-Type: multipart/form-data; boundary=xyz\r\nX-File-Name: a%20b.txt\r\n"}};
  for (auto& c : cases) {
    // Request.ServerVariables(name): the collection's default member.
    DispatchResult r = request.Get(u"ServerVariables", {Variant(std::u16string_view(c.name))});
    ASSERT_TRUE(r.ok()) << Text(Variant(std::u16string_view(c.name)));
    EXPECT_EQ(Text(r.value), c.value);
  }
  DispatchResult missing = request.Get(u"ServerVariables", {Variant(u"HTTP_NOT_THERE")});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value.type(), VT_EMPTY);
  DispatchResult item = request.Get(u"Item", {Variant(u"b")});
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(Text(item.value), "two");
}

TEST(MemoryIntrinsics, ResponseCapturesOutputHeadersAndEnd) {
  MemoryPage page;
  Intrinsics in(page);
  DispatchDriver response(in.response);
  EXPECT_TRUE(response.Call(u"Write", {Variant(u"h\u00e9llo ")}).ok());
  std::vector<BYTE> raw = {0, 1, 2, 255};
  EXPECT_TRUE(response.Call(u"BinaryWrite", {MakeByteArray(raw)}).ok());
  EXPECT_TRUE(response.Put(u"ContentType", Variant(u"application/x-test")).ok());
  EXPECT_TRUE(response.Put(u"Status", Variant(u"404 Not Found")).ok());
  EXPECT_TRUE(response.Call(u"AddHeader", {Variant(u"Content-Range"), Variant(u"bytes 0-1/2")}).ok());
  DispatchResult codePage = response.Get(u"CodePage");
  ASSERT_TRUE(codePage.ok());
  EXPECT_EQ(codePage.value->lVal, 65001);
  EXPECT_TRUE(response.Call(u"End").ok());
  EXPECT_TRUE(page.Ended());
  EXPECT_TRUE(response.Call(u"Write", {Variant(u"after end")}).ok());
  EXPECT_EQ(page.Output(), std::string("h\xc3\xa9llo \x00\x01\x02\xff", 11));
  EXPECT_EQ(page.Status(), "404 Not Found");
  EXPECT_EQ(page.ContentType(), "application/x-test");
  ASSERT_EQ(page.AddedHeaders().size(), 1u);
  EXPECT_EQ(page.AddedHeaders()[0].second, "bytes 0-1/2");

  DispatchResult bad = response.Put(u"Status", Variant(u"nonsense"));
  EXPECT_EQ(bad.hr, DISP_E_EXCEPTION);
  EXPECT_NE(Bstr::Copy(bad.excepInfo.description.get()).ToUtf8().find("status"), std::string::npos);
}

TEST(MemoryIntrinsics, ServerAndApplicationMembers) {
  MemoryPage page;
  page.SetSiteRoot("/srv/site");
  page.SetPath("/dir/page.asp");
  Intrinsics in(page);
  DispatchDriver server(in.server);
  DispatchResult timeout = server.Get(u"ScriptTimeout");
  ASSERT_TRUE(timeout.ok());
  EXPECT_EQ(timeout.value->lVal, 90);
  EXPECT_TRUE(server.Put(u"ScriptTimeout", Variant(600)).ok());
  EXPECT_EQ(page.ScriptTimeout(), 600);
  EXPECT_EQ(Text(server.Call(u"MapPath", {Variant(u"x/y.txt")}).value), "/srv/site/dir/x/y.txt");
  EXPECT_EQ(server.Call(u"MapPath", {Variant(u"/../etc")}).hr, DISP_E_EXCEPTION);
  EXPECT_EQ(Text(server.Call(u"URLEncode", {Variant(u"a b")}).value), "a+b");
  EXPECT_EQ(Text(server.Call(u"HTMLEncode", {Variant(u"<&>")}).value), "&lt;&amp;&gt;");

  DispatchDriver application(in.application);
  EXPECT_TRUE(application.Call(u"Lock").ok());
  const Variant name[] = {Variant(u"count")};
  EXPECT_TRUE(application.Put(u"Value", Variant(42), name).ok());
  EXPECT_TRUE(application.Call(u"Unlock").ok());
  DispatchResult v = application.Get(u"Value", {Variant(u"COUNT")});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Text(v.value), "42");
}

TEST(MemoryIntrinsics, IntrinsicsKeptPastTheEndOfThePageRefuse) {
  MemoryPage page;
  ComPtr<IDispatch> response;
  {
    Intrinsics in(page);
    response = in.response;
  }
  page.EndPage();
  DispatchResult r = DispatchDriver(response).Call(u"Write", {Variant(u"late")});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(page.Output(), "");
}

}  // namespace
}  // namespace velk::asp
