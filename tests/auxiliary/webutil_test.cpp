// WebUtil's two functions and NameValueList's positions, names and growth.
#include "auxiliary/webstrings/webutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "auxiliary/encryptor/name_value_list.h"
#include "platform/asp/memory_intrinsics.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/object.h"
#include "platform/win32/utf.h"

namespace {

// UTF-16 results are turned into UTF-8 so that they compare with plain narrow literals.
std::string A(std::u16string_view s) { return velk::Utf16ToUtf8(s); }

TEST(WebUtil, EncodeJsString) {
  EXPECT_EQ(A(EncodeJsText(u"\"\\\n\u00E9", false, true)), "\"\\\"\\\\\\n\\u00E9\"");
  // With the second argument true the single quote is escaped and the double quote is not; the
  // third false adds no surrounding quotes, and 0x7F passes through raw.
  EXPECT_EQ(A(EncodeJsText(u"\"'\x7F", true, false)), "\"\\'\x7F");
  EXPECT_EQ(A(EncodeJsText(u"</script><!-- a&b", false, false)), "\\u003C/script\\u003E\\u003C!-- a\\u0026b");
  EXPECT_EQ(A(EncodeJsText(u"\u2028\u2029\x01\b\t\f\r", true, true)), "'\\u2028\\u2029\\u0001\\b\\t\\f\\r'");

  // What node makes of it is the text we started from.
  const std::u16string tricky = u"</script>\"'\\\n\u2028\U0001F600&<!--";
  velk::ComPtr<IDispatch> obj;
  ASSERT_EQ(velk::NewObjectAs<CWebUtil>(&obj), S_OK);
  // The same encoder reached through IDispatch, so the result is checked as a script sees it.
  velk::DispatchResult r = velk::DispatchDriver(obj).Call(
      u"EncodeJsString", {velk::Variant(std::u16string_view(tricky)), velk::Variant(false), velk::Variant(true)});
  ASSERT_TRUE(r.ok());
  const std::string literal = A(std::u16string(r.value->bstrVal));
  EXPECT_EQ(literal.find('<'), std::string::npos);
  // The process id in the file name keeps parallel runs from sharing the script file.
  const std::string file = "/tmp/velk_webutil_" + std::to_string(::getpid()) + ".js";
  std::ofstream(file) << "process.stdout.write(JSON.stringify(" << literal << "));\n";
  FILE* pipe = ::popen(("node " + file).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  std::remove(file.c_str());
  // node evaluates the literal and JSON.stringify prints it, so this is the original text as a
  // JSON string: decoding the literal must give back exactly what was encoded, the surrogate pair
  // included.
  EXPECT_EQ(std::string(buffer, n), "\"</script>\\\"'\\\\\\n\u2028\U0001F600&<!--\"");
}

TEST(WebUtil, UrlDecodeWithTheResponseCodePage) {
  velk::ComPtr<IDispatch> obj;
  ASSERT_EQ(velk::NewObjectAs<CWebUtil>(&obj), S_OK);
  velk::DispatchDriver d(obj);
  // Before any page is attached, + decodes to a space and %41 to A.
  EXPECT_EQ(A(std::u16string(d.Call(u"URLDecode", {velk::Variant(u"a+b%41")}).value->bstrVal)), "a bA");
  velk::asp::MemoryPage page;
  velk::ComPtr<::IScriptingContext> context = page.Context();
  IWebUtil* itf = static_cast<IWebUtil*>(obj.get());
  // Attaching an in-memory page lets URLDecode read the response's code page.
  ASSERT_EQ(itf->OnStartPage(context.get()), S_OK);
  velk::DispatchResult response = velk::DispatchDriver(static_cast<IDispatch*>(context.get())).Get(u"Response");
  ASSERT_EQ(response.value.type(), VT_DISPATCH);
  // Code page 65001 is UTF-8, so the three escaped bytes below decode as one UTF-8 sequence.
  ASSERT_TRUE(velk::DispatchDriver(response.value->pdispVal).Put(u"CodePage", velk::Variant(65001)).ok());
  EXPECT_EQ(std::u16string(d.Call(u"URLDecode", {velk::Variant(u"%ED%95%9C")}).value->bstrVal), u"\uD55C");
  EXPECT_EQ(itf->OnEndPage(), S_OK);
}

TEST(NameValueList, NamesPositionsAndGrowth) {
  velk::ComPtr<IDispatch> obj;
  ASSERT_EQ(velk::NewObjectAs<CNameValueList>(&obj), S_OK);
  velk::DispatchDriver d(obj);
  ASSERT_TRUE(d.Call(u"Add", {velk::Variant(u"Color"), velk::Variant(u"red")}).ok());
  // Names match without regard to case: the second Add replaces the value under the existing entry
  // rather than adding one.
  ASSERT_TRUE(d.Call(u"Add", {velk::Variant(u"COLOR"), velk::Variant(u"blue")}).ok());
  EXPECT_EQ(d.Get(u"Count").value->lVal, 1);
  velk::DispatchDriver item(d.Get(u"Item", {velk::Variant(u"color")}).value->pdispVal);
  EXPECT_EQ(A(std::u16string(item.Get(u"Value").value->bstrVal)), "blue");
  // The first spelling of the name is kept while the value is the last one added.
  EXPECT_EQ(A(std::u16string(item.Get(u"Name").value->bstrVal)), "Color");

  // Positions start at 1: both 0 and 2 are out of range for one entry.
  EXPECT_EQ(d.Get(u"Item", {velk::Variant(0)}).hr, DISP_E_EXCEPTION);
  EXPECT_EQ(d.Get(u"Item", {velk::Variant(2)}).hr, DISP_E_EXCEPTION);
  // A double is refused even when it holds a whole number.
  EXPECT_EQ(d.Get(u"Item", {velk::Variant(1.0)}).hr, DISP_E_EXCEPTION);
  // An unknown name gives an item with an empty name rather than an error, and the count below
  // shows no entry was added.
  velk::DispatchDriver missing(d.Get(u"Item", {velk::Variant(u"missing")}).value->pdispVal);
  EXPECT_EQ(A(std::u16string(missing.Get(u"Name").value->bstrVal)), "");
  EXPECT_EQ(d.Get(u"Count").value->lVal, 1);

  for (int i = 0; i < 32; ++i)
    d.Call(u"Add", {velk::Variant(std::u16string_view(u"n" + velk::Utf8ToUtf16(std::to_string(i)))), velk::Variant(u"v")});
  // 32 new names bring the count to 33, and position 33 holds the last one added, n31.
  EXPECT_EQ(d.Get(u"Count").value->lVal, 33);
  velk::DispatchDriver last(d.Get(u"Item", {velk::Variant(33)}).value->pdispVal);
  EXPECT_EQ(A(std::u16string(last.Get(u"Name").value->bstrVal)), "n31");
  EXPECT_EQ(d.Get(u"_NewEnum").value.type(), VT_UNKNOWN);
}

}  // namespace
