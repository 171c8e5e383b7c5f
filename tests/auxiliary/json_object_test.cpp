// JsonObject through its dispatch interface as pages use it: properties,
// positions, the text forms of ToString and ToStringFromArray, FromString's
// tree, the refused puts and the page hooks.
#include "auxiliary/json/json_object.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "platform/asp/memory_intrinsics.h"
#include "platform/com/automation.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/error_report.h"
#include "platform/win32/memory_trim.h"

namespace {

std::string A(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

velk::ComPtr<IDispatch> NewJson() {
  velk::ComPtr<IDispatch> d;
  EXPECT_EQ(velk::NewObjectAs<CJsonObject>(&d), S_OK);
  return d;
}

struct Json {
  velk::ComPtr<IDispatch> obj = NewJson();
  velk::DispatchDriver driver{obj};

  velk::DispatchResult Put(const char16_t* name, const velk::Variant& v) {
    const velk::Variant index[] = {velk::Variant(name)};
    return driver.Put(u"Item", v, index);
  }
  velk::DispatchResult Get(const velk::Variant& index) { return driver.Get(u"Item", {index}); }
  std::string ToString(int options = 0) {
    velk::DispatchResult r = driver.Call(u"ToString", {velk::Variant(options)});
    EXPECT_TRUE(r.ok()) << std::hex << r.hr;
    return r.ok() ? A(velk::Bstr::Copy(r.value->bstrVal).view()) : "";
  }
  LONG Count() { return driver.Get(u"Count").value->lVal; }
};

TEST(JsonObject, PropertiesPositionsAndNameOrder) {
  Json j;
  ASSERT_TRUE(j.Put(u"b", velk::Variant(1)).ok());
  ASSERT_TRUE(j.Put(u"a", velk::Variant(2)).ok());
  ASSERT_TRUE(j.Put(u"b", velk::Variant(3)).ok());
  EXPECT_EQ(j.Count(), 2);
  EXPECT_EQ(A(velk::Bstr::Copy(j.driver.Get(u"PropName", {velk::Variant(0)}).value->bstrVal).view()), "b");
  EXPECT_EQ(j.Get(velk::Variant(0)).value->lVal, 3);
  EXPECT_EQ(j.ToString(), "{\"a\":2,\"b\":3}");
  ASSERT_TRUE(j.Put(u"Z", velk::Variant(true)).ok());
  EXPECT_EQ(j.ToString(), "{\"Z\":true,\"a\":2,\"b\":3}");

  EXPECT_EQ(j.Get(velk::Variant(5)).hr, DISP_E_EXCEPTION);
  EXPECT_EQ(j.Get(velk::Variant(-1)).hr, DISP_E_EXCEPTION);
  EXPECT_EQ(j.Get(velk::Variant(1.5)).value->lVal, 3);  // any other type: position 0
  velk::DispatchResult missing = j.Get(velk::Variant(u"nope"));
  EXPECT_TRUE(missing.ok());
  EXPECT_EQ(missing.value.type(), VT_NULL);
  // Puts take names only.
  const velk::Variant three[] = {velk::Variant(3)};
  EXPECT_EQ(j.driver.Put(u"Item", velk::Variant(1), three).hr, DISP_E_EXCEPTION);
  EXPECT_EQ(j.driver.Get(u"PropName", {velk::Variant(7)}).hr, DISP_E_EXCEPTION);

  EXPECT_TRUE(j.driver.Call(u"Clear").ok());
  EXPECT_EQ(j.Count(), 0);
  EXPECT_EQ(j.ToString(), "{}");
  for (int i = 0; i < 40; ++i) j.Put((u"k" + std::u16string(1, static_cast<char16_t>(u'A' + i))).c_str(), velk::Variant(i));
  EXPECT_EQ(j.Count(), 40);
  EXPECT_EQ(j.Get(velk::Variant(39)).value->lVal, 39);
}

TEST(JsonObject, MemberAndElementRules) {
  Json j;
  j.Put(u"empty", velk::Variant());
  j.Put(u"byte", velk::Variant(static_cast<std::uint8_t>(3)));
  velk::Variant date(2.0);
  ASSERT_EQ(date.ChangeType(VT_DATE), S_OK);
  j.Put(u"date", date);
  j.Put(u"null", velk::Variant::Null());
  j.Put(u"s", velk::Variant(u"x\"y"));
  j.Put(u"r", velk::Variant(0.5f));
  velk::SafeArray sa = velk::SafeArray::CreateVector(VT_VARIANT, 0, 3);
  {
    velk::SafeArrayData<VARIANT> data(sa.get());
    velk::Variant(static_cast<std::uint8_t>(1)).Release(&data.data()[0]);
    velk::Variant(u"t").Release(&data.data()[1]);
    velk::Variant(false).Release(&data.data()[2]);
  }
  velk::Variant arr;
  VARIANT* slot = arr.Receive();
  slot->vt = VT_ARRAY | VT_VARIANT;
  slot->parray = sa.Release();
  j.Put(u"arr", arr);

  Json nested;
  nested.Put(u"b", velk::Variant(1));
  nested.Put(u"a", velk::Variant(2));
  j.Put(u"n", velk::Variant(nested.obj.get()));
  EXPECT_EQ(j.ToString(), "{\"arr\":[null,\"t\",false],\"n\":{\"b\":1,\"a\":2},\"null\":null,\"r\":0.5,\"s\":\"x\\\"y\"}");
}

TEST(JsonObject, CyclesAreRefusedAndNestingIsBounded) {
  Json a;
  Json b;
  ASSERT_TRUE(a.Put(u"b", velk::Variant(b.obj.get())).ok());
  EXPECT_EQ(a.Put(u"self", velk::Variant(a.obj.get())).hr, DISP_E_EXCEPTION);
  EXPECT_EQ(b.Put(u"a", velk::Variant(a.obj.get())).hr, DISP_E_EXCEPTION);
  velk::ComPtr<IErrorInfo> info;
  // A chain built from the top down gets deeper than the limit one put at a
  // time; ToString then refuses instead of recursing without end.
  Json top;
  velk::ComPtr<IDispatch> cur = top.obj;
  for (int i = 0; i < 400; ++i) {
    velk::ComPtr<IDispatch> next = NewJson();
    const velk::Variant name[] = {velk::Variant(u"c")};
    ASSERT_TRUE(velk::DispatchDriver(cur).Put(u"Item", velk::Variant(next.get()), name).ok());
    cur = next;
  }
  EXPECT_EQ(top.driver.Call(u"ToString", {velk::Variant(0)}).hr, DISP_E_EXCEPTION);
}

TEST(JsonObject, FromStringBuildsTheTree) {
  Json j;
  velk::DispatchResult r = j.driver.Call(u"FromString", {velk::Variant(u"[1, 2, 4294967297, {x: 'y'}]")});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value.type(), VT_ARRAY | VT_VARIANT);
  {
    velk::SafeArrayData<VARIANT> data(r.value->parray);
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data.data()[0].vt, VT_I4);
    EXPECT_EQ(data.data()[2].vt, VT_I4);
    EXPECT_EQ(data.data()[2].lVal, 1);
    ASSERT_EQ(data.data()[3].vt, VT_DISPATCH);
  }

  r = j.driver.Call(u"FromString", {velk::Variant(u"{n: 1, big: 4294967297, a: 1, a: 2, s: 'p\\u0000q'}")});
  ASSERT_EQ(r.value.type(), VT_DISPATCH);
  velk::DispatchDriver o(r.value->pdispVal);
  EXPECT_EQ(o.Get(u"Item", {velk::Variant(u"n")}).value.type(), VT_I8);
  EXPECT_EQ(o.Get(u"Item", {velk::Variant(u"big")}).value->llVal, 4294967297LL);
  EXPECT_EQ(o.Get(u"Count").value->lVal, 4);
  EXPECT_EQ(o.Get(u"Item", {velk::Variant(u"a")}).value->llVal, 2);
  // A NUL from an escape stays in the value, and what follows it too.
  EXPECT_EQ(velk::Bstr::Copy(o.Get(u"Item", {velk::Variant(u"s")}).value->bstrVal).view(), std::u16string_view(u"p\0q", 3));
  EXPECT_EQ(A(velk::Bstr::Copy(o.Get(u"PropName", {velk::Variant(2)}).value->bstrVal).view()), "a");

  for (const char16_t* bad : {u"5", u"'lone'", u"", u"{a:", u"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}) {
    velk::DispatchResult f = j.driver.Call(u"FromString", {velk::Variant(bad)});
    EXPECT_EQ(f.hr, DISP_E_EXCEPTION) << A(bad);
  }
  std::u16string deep(5000, u'[');
  EXPECT_EQ(j.driver.Call(u"FromString", {velk::Variant(std::u16string_view(deep))}).hr, DISP_E_EXCEPTION);
}

// A parsed object holds room for its own members only; puts after it grow
// it and keep every value, position and nested tree.
TEST(JsonObject, ParsedObjectsTakeMorePuts) {
  Json j;
  velk::DispatchResult r = j.driver.Call(u"FromString", {velk::Variant(u"{b: [1, {c: 'd'}], a: 'x', a: 'y'}")});
  ASSERT_EQ(r.value.type(), VT_DISPATCH);
  Json parsed{velk::ComPtr<IDispatch>(r.value->pdispVal)};
  ASSERT_EQ(parsed.Count(), 2);
  for (int i = 0; i < 40; ++i) {
    const std::u16string name = {u'm', static_cast<char16_t>(u'0' + i / 10), static_cast<char16_t>(u'0' + i % 10)};
    ASSERT_TRUE(parsed.Put(name.c_str(), velk::Variant(i)).ok());
  }
  ASSERT_EQ(parsed.Count(), 42);
  EXPECT_EQ(A(velk::Bstr::Copy(parsed.driver.Get(u"PropName", {velk::Variant(1)}).value->bstrVal).view()), "a");
  EXPECT_EQ(A(velk::Bstr::Copy(parsed.driver.Get(u"PropName", {velk::Variant(41)}).value->bstrVal).view()), "m39");
  EXPECT_EQ(parsed.Get(velk::Variant(41)).value->lVal, 39);
  const std::string text = parsed.ToString();
  EXPECT_EQ(text.substr(0, 35), "{\"a\":\"y\",\"b\":[1,{\"c\":\"d\"}],\"m00\":0,") << text;
}

// Names are found, replaced in place and written in name order at every
// size, below and above the member count from which an object indexes its
// names, whether the members came from puts or from text.
TEST(JsonObject, NamesAtEverySize) {
  for (const int n : {1, 2, 15, 16, 17, 40}) {
    // Names put in a scrambled order, each twice: the second value wins and
    // the first position stays.
    std::vector<std::u16string> names;
    for (int i = 0; i < n; ++i) {
      const int j = (i * 7) % n;
      names.push_back({u'k', static_cast<char16_t>(u'a' + j / 26), static_cast<char16_t>(u'a' + j % 26)});
    }
    std::u16string text = u"{";
    Json put;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(put.Put(names[static_cast<std::size_t>(i)].c_str(), velk::Variant(round * 100 + i)).ok());
        const std::string number = std::to_string(round * 100 + i);
        text += u"\"" + names[static_cast<std::size_t>(i)] + u"\": " + std::u16string(number.begin(), number.end()) + u",";
      }
    }
    text += u"\"k\\u0000z\": 7}";  // a name ends at its first NUL
    Json parsed;
    velk::DispatchResult r = parsed.driver.Call(u"FromString", {velk::Variant(std::u16string_view(text))});
    ASSERT_EQ(r.value.type(), VT_DISPATCH) << n;
    Json read{velk::ComPtr<IDispatch>(r.value->pdispVal)};
    ASSERT_EQ(put.Count(), n);
    ASSERT_EQ(read.Count(), n + 1);
    std::string expected = "{";
    std::vector<std::u16string> sorted = names;
    sorted.push_back(u"k");
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < n; ++i) {
      const std::u16string& name = names[static_cast<std::size_t>(i)];
      EXPECT_EQ(put.Get(velk::Variant(name.c_str())).value->lVal, 100 + i) << n;
      EXPECT_EQ(read.Get(velk::Variant(name.c_str())).value->llVal, 100 + i) << n;
      EXPECT_EQ(A(velk::Bstr::Copy(read.driver.Get(u"PropName", {velk::Variant(i)}).value->bstrVal).view()), A(name));
    }
    EXPECT_EQ(read.Get(velk::Variant(u"k")).value->llVal, 7);
    EXPECT_EQ(read.Get(velk::Variant(u"kz")).value.type(), VT_NULL);
    for (const auto& name : sorted) {
      if (name == u"k") continue;
      const auto at = std::find(names.begin(), names.end(), name) - names.begin();
      expected += (expected.size() > 1 ? ",\"" : "\"") + A(name) + "\":" + std::to_string(100 + at);
    }
    EXPECT_EQ(put.ToString(), expected + "}") << n;
    ASSERT_TRUE(put.Put(u"k", velk::Variant(7)).ok());
    expected.insert(1, "\"k\":7" + std::string(n > 0 ? "," : ""));
    EXPECT_EQ(put.ToString(), expected + "}") << n;
    EXPECT_EQ(read.ToString(), expected + "}") << n;
  }
}

// FromString of a long text asks the host to trim the heaps after the page;
// a short one does not.
TEST(JsonObject, LongTextsAskForATrim) {
  Json j;
  velk::TrimMemoryIfRequested();
  ASSERT_TRUE(j.driver.Call(u"FromString", {velk::Variant(u"{a: [1, 2]}")}).ok());
  EXPECT_FALSE(velk::TrimMemoryIfRequested());
  std::u16string text = u"[";
  while (text.size() < (1u << 20)) text += u"12345678,";
  text += u"]";
  ASSERT_TRUE(j.driver.Call(u"FromString", {velk::Variant(std::u16string_view(text))}).ok());
  EXPECT_TRUE(velk::TrimMemoryIfRequested());
  EXPECT_FALSE(velk::TrimMemoryIfRequested());
}

// The trim after such a page hands back what a worker thread's own heap grew
// to, not only the free blocks inside it: of some 120 MB of small blocks,
// more than one of the C library's 64 MB pieces of a thread's heap, freed in
// a scrambled order on a thread other than the main one, some 45 MB stayed
// resident after malloc_trim alone.
TEST(JsonObject, TrimHandsBackAWorkersHeap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own pools";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own pools";
#endif
#endif
  const auto residentMb = [] {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    if (f != nullptr) std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
  };
  long grown = 0, after = 0;
  std::thread worker([&] {
    constexpr std::size_t kBlocks = 1200000;
    void** blocks = static_cast<void**>(std::malloc(kBlocks * sizeof(void*)));
    ASSERT_NE(blocks, nullptr);
    const long start = residentMb();
    for (std::size_t i = 0; i < kBlocks; ++i) std::memset(blocks[i] = std::malloc(48 + i % 5 * 16), 1, 48);
    grown = residentMb() - start;
    for (std::size_t i = 0; i < kBlocks; ++i) std::free(blocks[i * 7919 % kBlocks]);
    std::free(blocks);
    velk::RequestMemoryTrim();
    EXPECT_TRUE(velk::TrimMemoryIfRequested());
    after = residentMb() - start;
  });
  worker.join();
  ASSERT_GE(grown, 100) << "the blocks were not resident: nothing to check";
  EXPECT_LE(after, 16) << "of " << grown << " MB";
}

TEST(JsonObject, ToStringFromArray) {
  Json j;
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 0}};
  velk::SafeArray sa(SafeArrayCreate(VT_VARIANT, 2, bounds));
  for (LONG r = 0; r < 2; ++r)
    for (LONG c = 0; c < 3; ++c) {
      const LONG index[2] = {r, c};
      velk::Variant v(static_cast<std::int32_t>(r * 10 + c));
      SafeArrayPutElement(sa.get(), index, v.ptr());
    }
  SAFEARRAY* psa = sa.get();
  VARIANT ref;
  ref.vt = VT_BYREF | VT_ARRAY | VT_VARIANT;
  ref.pparray = &psa;
  BSTR text = nullptr;
  ASSERT_EQ(static_cast<CJsonObject*>(static_cast<IJsonObject*>(j.obj.get()))->ToStringFromArray(ref, 0, &text), S_OK);
  EXPECT_EQ(A(velk::Bstr::Attach(text).view()), "[[0,1,2],[10,11,12]]");

  VARIANT plain;
  plain.vt = VT_ARRAY | VT_VARIANT;
  plain.parray = psa;
  IJsonObject* itf = static_cast<IJsonObject*>(j.obj.get());
  text = nullptr;
  EXPECT_EQ(itf->ToStringFromArray(plain, 0, &text), E_INVALIDARG);
  VARIANT outer;
  outer.vt = VT_BYREF | VT_VARIANT;
  outer.pvarVal = &plain;
  ASSERT_EQ(itf->ToStringFromArray(outer, 0, &text), S_OK);
  velk::Bstr::Attach(text);

  SAFEARRAYBOUND three[3] = {{1, 0}, {1, 0}, {1, 0}};
  velk::SafeArray cube(SafeArrayCreate(VT_VARIANT, 3, three));
  SAFEARRAY* cubePtr = cube.get();
  ref.pparray = &cubePtr;
  EXPECT_EQ(itf->ToStringFromArray(ref, 0, &text), static_cast<HRESULT>(0x80040000 + 1304));
  velk::SafeArray empty = velk::SafeArray::CreateVector(VT_VARIANT, 0, 0);
  SAFEARRAY* emptyPtr = empty.get();
  ref.pparray = &emptyPtr;
  ASSERT_EQ(itf->ToStringFromArray(ref, 0, &text), S_OK);
  EXPECT_EQ(A(velk::Bstr::Attach(text).view()), "[]");
}

TEST(JsonObject, PageHooks) {
  velk::asp::MemoryPage page;
  Json j;
  IJsonObject* itf = static_cast<IJsonObject*>(j.obj.get());
  EXPECT_EQ(itf->OnStartPage(nullptr), E_POINTER);
  velk::ComPtr<::IScriptingContext> context = page.Context();
  EXPECT_EQ(itf->OnStartPage(context.get()), S_OK);
  j.Put(u"kept", velk::Variant(1));
  EXPECT_EQ(itf->OnEndPage(), S_OK);
  EXPECT_EQ(j.Count(), 1);
}

}  // namespace
