/*
 * Builds the COM objects that components reach through IScriptingContext: Request with its
 * collections and field value lists, Response, Server and Application. Each is an IDispatch over a
 * member table whose ids come from the intrinsic table at compile time. Every page-bound object
 * holds the same shared PageLink and reads link->services on each call; once that pointer is null
 * the page has ended and the members that use it fail with E_UNEXPECTED. Failures carry error info
 * naming the intrinsic as source and the page side's text as description. Request text arrives as
 * bytes in the response code page, is decoded to UTF-8 and handed out as UTF-16 BSTRs.
 */
#include "platform/asp/intrinsics_com.h"

#include <vector>

#include "platform/asp/intrinsic_table.h"
#include "platform/asp/text_codec.h"
#include "platform/com/byte_array_view.h"
#include "platform/com/dispatch.h"
#include "platform/com/enum_variant.h"
#include "platform/com/runtime.h"
#include "platform/com/ptr.h"
#include "platform/win32/registry.h"

namespace velk::asp {
namespace {

// Sets error information with the intrinsic's name as its source and returns hr.
HRESULT Fail(const char16_t* source, const std::string& text, HRESULT hr) {
  // Error info is set only when it can be created; hr is returned either way, so the caller always
  // gets the failure code even without text.
  ComPtr<ICreateErrorInfo> create;
  if (SUCCEEDED(CreateErrorInfo(create.Receive()))) {
    std::u16string src(source);
    std::u16string desc = Utf8ToUtf16(text);
    create->SetSource(src.data());
    create->SetDescription(desc.data());
    ComPtr<IErrorInfo> info;
    if (SUCCEEDED(create.As(&info))) SetErrorInfo(0, info.get());
  }
  return hr;
}

// A member's dispatch id as the intrinsics' table gives it, for a property's
// read, its write, or a method (at compile time: a mismatch does not build).
using enum IntrinsicObject;
// GetId accepts kGet or kGetPut members, PutId kPut or kGetPut, and MethodId only kMethod, as
// IntrinsicKindAllows decides.
consteval DISPID GetId(IntrinsicObject object, std::string_view name) {
  return IntrinsicDispId(object, name, MemberKind::kGet);
}
consteval DISPID PutId(IntrinsicObject object, std::string_view name) {
  return IntrinsicDispId(object, name, MemberKind::kPut);
}
consteval DISPID MethodId(IntrinsicObject object, std::string_view name) {
  return IntrinsicDispId(object, name, MemberKind::kMethod);
}

// Each page-bound member checks link_->services first and returns this when it is null, naming the
// intrinsic the caller used.
HRESULT PageGone(const char16_t* source) { return Fail(source, "The page of this object has ended.", E_UNEXPECTED); }

// UTF-8 text becomes a UTF-16 BSTR of exactly its length, so embedded NULs survive; a null out is
// E_POINTER and a failed allocation E_OUTOFMEMORY.
HRESULT ToBstr(std::string_view engineText, BSTR* out) {
  if (!out) return E_POINTER;
  std::u16string w = Utf8ToUtf16(engineText);
  *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Converts the UTF-16 of a BSTR into the UTF-8 text the page side is handed.
std::string FromBstr(BSTR b) { return Utf16ToUtf8(BstrView(b)); }

// Text from the request (bytes in the page's code page) as a BSTR VARIANT.
HRESULT RequestTextVariant(PageServices& page, const std::string& bytes, VARIANT* out) {
  // The request keeps raw bytes, read here in the page's current Response.CodePage, so a page that
  // changes CodePage changes how later reads decode.
  std::string text = DecodeFromCodePage(bytes, page.Response().CodePage());
  VariantInit(out);
  out->vt = VT_BSTR;
  return ToBstr(text, &out->bstrVal);
}

// A VARIANT argument as text: EMPTY and NULL give nothing; others coerce.
HRESULT VariantText(const VARIANT& v, std::string* text, bool* present) {
  *present = false;
  // VariantCopyInd resolves a by-reference argument to its value first, so ByRef variables read
  // like plain ones; a VT_I4 42 is coerced to the text "42".
  Variant copy;
  HRESULT hr = VariantCopyInd(copy.Receive(), &v);
  if (FAILED(hr)) return hr;
  if (copy.type() == VT_EMPTY || copy.type() == VT_NULL) return S_OK;
  hr = copy.ChangeType(VT_BSTR);
  if (FAILED(hr)) return hr;
  *text = FromBstr(copy->bstrVal);
  *present = true;
  return S_OK;
}

// Names match case-blind and every match is joined with ", " in the pairs' order: a=1&A=2 asked
// for "a" gives "1, 2". No match gives "" with found false.
std::string JoinValues(const NameValues& pairs, const std::string& name, bool* found) {
  std::string out;
  *found = false;
  for (auto& [n, v] : pairs) {
    if (EqualsNoCase(n, name)) {
      if (*found) out += ", ";
      out += v;
      *found = true;
    }
  }
  return out;
}

// --- collections ---------------------------------------------------------------

enum class CollectionKind { kServerVariables, kQueryString, kForm };

// One class serves three request collections; kind_ picks which source Keys and Lookup read. It
// reads the request anew on each call rather than keeping a copy.
class CCollection : public velk::Dispatch<CCollection> {
 public:
  CCollection(std::shared_ptr<PageLink> link, CollectionKind kind) : link_(std::move(link)), kind_(kind) {}

  // Item takes one optional argument, so c() reaches get_Item with it missing; _NewEnum at
  // DISPID_NEWENUM lets For Each walk the keys.
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::PropGet<&CCollection::get_Item>(u"Item", GetId(kRequestCollection, "Item")).Optional(1),
        velk::PropGet<&CCollection::get_Count>(u"Count", GetId(kRequestCollection, "Count")),
        velk::PropGet<&CCollection::get_Key>(u"Key", GetId(kRequestCollection, "Key")),
        velk::PropGet<&CCollection::get__NewEnum>(u"_NewEnum", DISPID_NEWENUM),
    };
    return table;
  }

  // Called as c(), c(index) or c("name"). An argument that is not a string but converts to a long
  // is a 1-based index into the keys, so c(1) is the first key while c("1") looks up a field named
  // "1". An absent name gives VT_EMPTY with S_OK.
  HRESULT get_Item(VARIANT key, VARIANT* out) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Request");
    VariantInit(out);
    Variant k;
    VariantCopyInd(k.Receive(), &key);
    // VT_ERROR is how an omitted optional argument arrives; like VT_EMPTY it means no key.
    if (k.type() == VT_ERROR || k.type() == VT_EMPTY) {
      // No key: the whole collection as text (the raw query string, for one).
      std::string all;
      // Only QueryString has a whole-collection text; Form and ServerVariables give an empty
      // string here.
      if (kind_ == CollectionKind::kQueryString) all = page->Request().Info().query;
      return RequestTextVariant(*page, all, out);
    }
    std::string name;
    if (k.type() != VT_BSTR && SUCCEEDED(k.ChangeType(VT_I4))) {
      std::vector<std::string> keys;
      HRESULT hr = Keys(*page, &keys);
      if (FAILED(hr)) return hr;
      LONG i = k->lVal;
      // Valid indexes run from 1 to the key count; 0 or past the end fails with DISP_E_BADINDEX.
      if (i < 1 || static_cast<std::size_t>(i) > keys.size()) return Fail(u"Request", "Index out of range.", DISP_E_BADINDEX);
      name = keys[i - 1];
    } else {
      if (FAILED(k.ChangeType(VT_BSTR))) return DISP_E_TYPEMISMATCH;
      name = FromBstr(k->bstrVal);
    }
    bool found = false;
    std::string value;
    HRESULT hr = Lookup(*page, name, &value, &found);
    if (FAILED(hr)) return hr;
    if (!found) return S_OK;  // VT_EMPTY
    return RequestTextVariant(*page, value, out);
  }

  // out is always set, to 0 when the keys could not be read, and the code from Keys is still
  // returned.
  HRESULT get_Count(LONG* out) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Request");
    std::vector<std::string> keys;
    HRESULT hr = Keys(*page, &keys);
    *out = static_cast<LONG>(keys.size());
    return hr;
  }

  HRESULT get_Key(LONG index, BSTR* out) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Request");
    std::vector<std::string> keys;
    HRESULT hr = Keys(*page, &keys);
    if (FAILED(hr)) return hr;
    if (index < 1 || static_cast<std::size_t>(index) > keys.size()) return Fail(u"Request", "Index out of range.", DISP_E_BADINDEX);
    return ToBstr(keys[index - 1], out);
  }

  // Enumerates key names only, as a snapshot taken at the call; values are reached through Item.
  HRESULT get__NewEnum(IUnknown** out) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Request");
    std::vector<std::string> keys;
    HRESULT hr = Keys(*page, &keys);
    if (FAILED(hr)) return hr;
    std::vector<Variant> items;
    for (auto& k : keys) items.push_back(Variant::FromUtf8(k));
    return velk::NewEnumVariant(items, out);
  }

 private:
  // QueryString and Form keys come from their pairs through UniqueKeys, ServerVariables from the
  // request's own name list. A Form body for which FormAll reports an error fails with that text
  // as E_FAIL.
  HRESULT Keys(PageServices& page, std::vector<std::string>* keys) {
    AspRequest& r = page.Request();
    switch (kind_) {
      case CollectionKind::kServerVariables: *keys = r.ServerVariableNames(); return S_OK;
      case CollectionKind::kQueryString: *keys = UniqueKeys(r.QueryStringAll()); return S_OK;
      case CollectionKind::kForm: {
        const NameValues* all = nullptr;
        std::string err = r.FormAll(&all);
        if (!err.empty()) return Fail(u"Request", err, E_FAIL);
        *keys = UniqueKeys(*all);
        return S_OK;
      }
    }
    // Reached only with a kind_ outside the enum.
    return E_UNEXPECTED;
  }

  HRESULT Lookup(PageServices& page, const std::string& name, std::string* value, bool* found) {
    AspRequest& r = page.Request();
    switch (kind_) {
      // An optional with no value means not found, which differs from a variable holding an empty
      // string.
      case CollectionKind::kServerVariables: {
        auto v = r.ServerVariable(name);
        *found = v.has_value();
        if (v) *value = *v;
        return S_OK;
      }
      case CollectionKind::kQueryString: *value = JoinValues(r.QueryStringAll(), name, found); return S_OK;
      case CollectionKind::kForm: {
        const NameValues* all = nullptr;
        std::string err = r.FormAll(&all);
        if (!err.empty()) return Fail(u"Request", err, E_FAIL);
        *value = JoinValues(*all, name, found);
        return S_OK;
      }
    }
    return E_UNEXPECTED;
  }

  std::shared_ptr<PageLink> link_;
  CollectionKind kind_;
};

// Each collection shares the caller's link, so it stops answering when the page ends.
HRESULT NewCollection(const std::shared_ptr<PageLink>& link, CollectionKind kind, IDispatch** out) {
  return velk::NewObjectAs<CCollection, IDispatch>(out, link, kind);
}

// --- string list (a request field's values) ------------------------------------

class CStringList : public velk::Dispatch<CStringList> {
 public:
  // Holds UTF-16 copies of its values and no page link, so it keeps answering after the page has
  // ended.
  explicit CStringList(std::vector<std::u16string> values) : values_(std::move(values)) {}

  // Item's argument is optional, so v() reaches get_Item with it missing and gets the joined
  // values.
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::PropGet<&CStringList::get_Item>(u"Item", GetId(kFieldValues, "Item")).Optional(1),
        velk::PropGet<&CStringList::get_Count>(u"Count", GetId(kFieldValues, "Count")),
        velk::PropGet<&CStringList::get__NewEnum>(u"_NewEnum", DISPID_NEWENUM),
    };
    return table;
  }

  // With no index all values are joined with ", ", and none gives VT_EMPTY; v(n) is 1-based, so
  // for values a and b, v(2) is "b" and v(3) fails with DISP_E_BADINDEX.
  HRESULT get_Item(VARIANT index, VARIANT* out) {
    VariantInit(out);
    Variant i;
    VariantCopyInd(i.Receive(), &index);
    if (i.type() == VT_ERROR || i.type() == VT_EMPTY) {
      if (values_.empty()) return S_OK;  // VT_EMPTY
      std::u16string joined;
      for (std::size_t k = 0; k < values_.size(); ++k) {
        if (k) joined += u", ";
        joined += values_[k];
      }
      return Text(joined, out);
    }
    if (FAILED(i.ChangeType(VT_I4))) return DISP_E_TYPEMISMATCH;
    LONG n = i->lVal;
    if (n < 1 || static_cast<std::size_t>(n) > values_.size()) {
      return Fail(u"Request", "An array index is out of range.", DISP_E_BADINDEX);
    }
    return Text(values_[n - 1], out);
  }

  HRESULT get_Count(LONG* out) {
    *out = static_cast<LONG>(values_.size());
    return S_OK;
  }

  HRESULT get__NewEnum(IUnknown** out) {
    std::vector<Variant> items(values_.begin(), values_.end());
    return velk::NewEnumVariant(items, out);
  }

 private:
  // Fills out with a BSTR of the string's exact length, or answers E_OUTOFMEMORY.
  static HRESULT Text(const std::u16string& s, VARIANT* out) {
    out->vt = VT_BSTR;
    out->bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return out->bstrVal ? S_OK : E_OUTOFMEMORY;
  }

  std::vector<std::u16string> values_;
};

// --- Request ---------------------------------------------------------------------

constexpr DISPID kBinaryReadId = MethodId(kRequest, "BinaryRead");

// Item searches the request's fields; the three collections are new CCollection objects sharing
// this object's link; BinaryRead and TotalBytes read the body through the page's AspRequest.
class CRequest : public velk::Dispatch<CRequest> {
 public:
  explicit CRequest(std::shared_ptr<PageLink> link) : link_(std::move(link)) {}

  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::PropGet<&CRequest::get_Item>(u"Item", GetId(kRequest, "Item")),
        velk::PropGet<&CRequest::get_TotalBytes>(u"TotalBytes", GetId(kRequest, "TotalBytes")),
        velk::Method<&CRequest::BinaryRead>(u"BinaryRead", MethodId(kRequest, "BinaryRead")),
        velk::PropGet<&CRequest::get_ServerVariables>(u"ServerVariables", GetId(kRequest, "ServerVariables")),
        velk::PropGet<&CRequest::get_QueryString>(u"QueryString", GetId(kRequest, "QueryString")),
        velk::PropGet<&CRequest::get_Form>(u"Form", GetId(kRequest, "Form")),
    };
    return table;
  }

  // BinaryRead needs its argument by reference (the count read goes back into
  // it), which the table's coercion does not keep: it is dispatched here.
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, UINT* argErr) override {
    // Only a BinaryRead with exactly one positional argument, called as a method or property get,
    // is handled here; every other call, BinaryRead with named or missing arguments included, goes
    // to the table.
    if (id != kBinaryReadId || !params || params->cArgs != 1 || params->cNamedArgs != 0 ||
        (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) == 0) {
      return Dispatch::Invoke(id, riid, lcid, flags, params, result, excep, argErr);
    }
    VARIANT& arg = params->rgvarg[0];
    Variant bytes;
    HRESULT hr = Read(arg, bytes.Receive());
    if (FAILED(hr)) {
      // Hand the failure over as the table would: as an exception with its text.
      return Dispatch::Invoke(id, riid, lcid, flags, params, result, excep, argErr);
    }
    // The count comes from the array's bounds: bounds 0..99 give 100; a missing array leaves 0.
    LONG got = 0;
    if (bytes->parray) {
      LONG lo = 0, hi = -1;
      SafeArrayGetLBound(bytes->parray, 1, &lo);
      SafeArrayGetUBound(bytes->parray, 1, &hi);
      got = hi - lo + 1;
    }
    // Written back only for a by-reference long or variant; a by-value argument leaves the
    // caller's count unchanged. A by-reference variant is cleared first and becomes VT_I4.
    if (arg.vt == (VT_BYREF | VT_I4) && arg.plVal) {
      *arg.plVal = got;
    } else if (arg.vt == (VT_BYREF | VT_VARIANT) && arg.pvarVal) {
      VariantClear(arg.pvarVal);
      arg.pvarVal->vt = VT_I4;
      arg.pvarVal->lVal = got;
    }
    // Release moves the array into result without copying it.
    if (result) bytes.Release(result);
    return S_OK;
  }

  // The table's path: the same read, without the count written back.
  HRESULT BinaryRead(VARIANT count, VARIANT* out) { return Read(count, out); }

  // A long (VT_I4) while the body fits one; a larger body answers a double
  // (VT_R8) rather than a cut count, so that a caller asking for a long gets
  // an overflow instead of reading a wrong length.
  HRESULT get_TotalBytes(VARIANT* out) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Request");
    std::int64_t total = page->Request().TotalBytes();
    VariantInit(out);
    // A 3,000,000,000-byte body exceeds 0x7FFFFFFF, so it comes back as VT_R8 3e9.
    if (total <= 0x7FFFFFFF) {
      out->vt = VT_I4;
      out->lVal = static_cast<LONG>(total);
    } else {
      out->vt = VT_R8;
      out->dblVal = static_cast<double>(total);
    }
    return S_OK;
  }

  // Searches QueryString, then Form, then ServerVariables, and the first holding the name wins, so
  // a query field hides a form field of the same name. A Form body that cannot be read is skipped
  // rather than failing; nothing found gives VT_EMPTY.
  HRESULT get_Item(BSTR name, VARIANT* out) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Request");
    VariantInit(out);
    std::string key = FromBstr(name);
    AspRequest& r = page->Request();
    bool found = false;
    std::string value = JoinValues(r.QueryStringAll(), key, &found);
    if (!found) {
      const NameValues* all = nullptr;
      if (r.FormAll(&all).empty() && all) value = JoinValues(*all, key, &found);
    }
    if (!found) {
      if (auto v = r.ServerVariable(key)) {
        value = *v;
        found = true;
      }
    }
    return found ? RequestTextVariant(*page, value, out) : S_OK;
  }

  HRESULT get_ServerVariables(IDispatch** out) { return Collection(CollectionKind::kServerVariables, out); }
  HRESULT get_QueryString(IDispatch** out) { return Collection(CollectionKind::kQueryString, out); }
  HRESULT get_Form(IDispatch** out) { return Collection(CollectionKind::kForm, out); }

 private:
  // Each property access builds a fresh collection; all share link_, so all stop answering
  // together when the page ends.
  HRESULT Collection(CollectionKind kind, IDispatch** out) {
    if (!link_->services) return PageGone(u"Request");
    return NewCollection(link_, kind, out);
  }

  // The count is coerced to a long first; a value that will not coerce fails with
  // DISP_E_TYPEMISMATCH.
  HRESULT Read(const VARIANT& countArg, VARIANT* out) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Request");
    VariantInit(out);
    Variant count;
    HRESULT hr = VariantCopyInd(count.Receive(), &countArg);
    if (SUCCEEDED(hr)) hr = count.ChangeType(VT_I4);
    if (FAILED(hr)) return Fail(u"Request", "BinaryRead needs a number of bytes.", DISP_E_TYPEMISMATCH);
    // The body goes straight into the array handed out: no copy on the way.
    SafeArray array;
    std::size_t got = 0;
    // The allocator makes a byte SAFEARRAY of n elements and returns its data pointer, or null
    // when it could not be made; the request body is written there and got comes back with the
    // count used below.
    std::string err = page->Request().BinaryRead(
        count->lVal,
        [&array](std::size_t n) -> void* {
          array = SafeArray::CreateVector(VT_UI1, 0, static_cast<ULONG>(n));
          return array.get() ? array.get()->pvData : nullptr;
        },
        got);
    if (!err.empty()) return Fail(u"Request", err, E_FAIL);
    // The allocator was never called, so the answer is an empty byte array.
    if (!array.get()) return MakeByteArray({}, out);
    // Fewer bytes than the array was sized for shrink it to got: a 1000-byte array with 400 bytes
    // read becomes 400 long.
    if (got < array.get()->rgsabound[0].cElements) {
      SAFEARRAYBOUND bound{static_cast<ULONG>(got), 0};
      hr = SafeArrayRedim(array.get(), &bound);
      if (FAILED(hr)) return hr;
    }
    out->vt = VT_ARRAY | VT_UI1;
    out->parray = array.Release();
    return S_OK;
  }

  std::shared_ptr<PageLink> link_;
};

// --- Response --------------------------------------------------------------------

class CResponse : public velk::Dispatch<CResponse, IDispatch, IResponseFileSend> {
 public:
  explicit CResponse(std::shared_ptr<PageLink> link) : link_(std::move(link)) {}

  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::Method<&CResponse::Write>(u"Write", MethodId(kResponse, "Write")),
        velk::Method<&CResponse::BinaryWrite>(u"BinaryWrite", MethodId(kResponse, "BinaryWrite")),
        velk::Method<&CResponse::AddHeader>(u"AddHeader", MethodId(kResponse, "AddHeader")),
        velk::PropGet<&CResponse::get_ContentType>(u"ContentType", GetId(kResponse, "ContentType")),
        velk::PropPut<&CResponse::put_ContentType>(u"ContentType", PutId(kResponse, "ContentType")),
        velk::PropGet<&CResponse::get_Charset>(u"Charset", GetId(kResponse, "Charset")),
        velk::PropPut<&CResponse::put_Charset>(u"Charset", PutId(kResponse, "Charset")),
        velk::PropGet<&CResponse::get_CodePage>(u"CodePage", GetId(kResponse, "CodePage")),
        velk::PropPut<&CResponse::put_CodePage>(u"CodePage", PutId(kResponse, "CodePage")),
        velk::PropGet<&CResponse::get_Status>(u"Status", GetId(kResponse, "Status")),
        velk::PropPut<&CResponse::put_Status>(u"Status", PutId(kResponse, "Status")),
        velk::PropGet<&CResponse::get_Buffer>(u"Buffer", GetId(kResponse, "Buffer")),
        velk::PropPut<&CResponse::put_Buffer>(u"Buffer", PutId(kResponse, "Buffer")),
        velk::Method<&CResponse::Flush>(u"Flush", MethodId(kResponse, "Flush")),
        velk::Method<&CResponse::Clear>(u"Clear", MethodId(kResponse, "Clear")),
        velk::Method<&CResponse::End>(u"End", MethodId(kResponse, "End")),
        velk::PropGet<&CResponse::get_IsClientConnected>(u"IsClientConnected", GetId(kResponse, "IsClientConnected")),
        velk::PropGet<&CResponse::get_CacheControl>(u"CacheControl", GetId(kResponse, "CacheControl")),
        velk::PropPut<&CResponse::put_CacheControl>(u"CacheControl", PutId(kResponse, "CacheControl")),
        velk::Method<&CResponse::Redirect>(u"Redirect", MethodId(kResponse, "Redirect")),
    };
    return table;
  }

  // VT_EMPTY and VT_NULL write nothing and succeed; other values are coerced to text, and one with
  // no text form fails with that message.
  HRESULT Write(VARIANT v) {
    return Do([&](AspResponse& r) -> std::string {
      std::string text;
      bool present = false;
      if (FAILED(VariantText(v, &text, &present))) return "Response.Write: the value has no text form.";
      return present ? r.Write(text) : std::string();
    });
  }
  HRESULT BinaryWrite(VARIANT v) {
    return Do([&](AspResponse& r) -> std::string {
      // Read in place: a download's pieces go to the response without a copy of their own.
      const velk::ByteArrayView view(v);
      // hr() reports whether v held bytes the view can read.
      if (FAILED(view.hr())) return "Response.BinaryWrite needs a byte array.";
      return r.WriteBytes(std::string_view(reinterpret_cast<const char*>(view.bytes().data()), view.bytes().size()));
    });
  }
  HRESULT AddHeader(BSTR name, BSTR value) {
    return Do([&](AspResponse& r) { return r.AddHeader(FromBstr(name), FromBstr(value)); });
  }
  // Get members return the lambda's own HRESULT; Do members turn a non-empty error text from
  // AspResponse into E_FAIL with that text.
  HRESULT get_ContentType(BSTR* out) { return Get([&](AspResponse& r) { return ToBstr(r.ContentType(), out); }); }
  HRESULT put_ContentType(BSTR v) { return Do([&](AspResponse& r) { return r.SetContentType(FromBstr(v)); }); }
  HRESULT get_Charset(BSTR* out) { return Get([&](AspResponse& r) { return ToBstr(r.Charset(), out); }); }
  HRESULT put_Charset(BSTR v) { return Do([&](AspResponse& r) { return r.SetCharset(FromBstr(v)); }); }
  HRESULT get_CodePage(LONG* out) {
    return Get([&](AspResponse& r) {
      *out = r.CodePage();
      return S_OK;
    });
  }
  HRESULT put_CodePage(LONG v) { return Do([&](AspResponse& r) { return r.SetCodePage(v); }); }
  HRESULT get_Status(BSTR* out) { return Get([&](AspResponse& r) { return ToBstr(r.Status(), out); }); }
  HRESULT put_Status(BSTR v) { return Do([&](AspResponse& r) { return r.SetStatus(FromBstr(v)); }); }
  HRESULT get_Buffer(VARIANT_BOOL* out) {
    return Get([&](AspResponse& r) {
      *out = r.Buffer() ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    });
  }
  HRESULT put_Buffer(VARIANT_BOOL v) { return Do([&](AspResponse& r) { return r.SetBuffer(v != VARIANT_FALSE); }); }
  HRESULT Flush() { return Do([&](AspResponse& r) { return r.Flush(); }); }
  HRESULT Clear() { return Do([&](AspResponse& r) { return r.Clear(); }); }
  // End gives no error text, so the call succeeds whenever the page is still live.
  HRESULT End() {
    return Do([&](AspResponse& r) {
      r.End();
      return std::string();
    });
  }
  HRESULT get_IsClientConnected(VARIANT_BOOL* out) {
    return Get([&](AspResponse& r) {
      *out = r.IsClientConnected() ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    });
  }
  HRESULT get_CacheControl(BSTR* out) { return Get([&](AspResponse& r) { return ToBstr(r.CacheControl(), out); }); }
  HRESULT put_CacheControl(BSTR v) { return Do([&](AspResponse& r) { return r.SetCacheControl(FromBstr(v)); }); }
  HRESULT Redirect(BSTR url) { return Do([&](AspResponse& r) { return r.Redirect(FromBstr(url)); }); }

  // IResponseFileSend
  HRESULT SendFileRange(int fd, LONGLONG offset, LONGLONG length) override {
    // A negative descriptor, offset or length is refused before the page is asked.
    if (fd < 0 || offset < 0 || length < 0) return E_INVALIDARG;
    return Get([&](AspResponse& r) {
      // kSent maps to S_OK and kCut to S_FALSE; kNotOffered, and any value outside the three,
      // gives E_NOTIMPL.
      switch (r.SendFile(fd, offset, length)) {
        case AspResponse::FileSend::kSent:
          return S_OK;
        case AspResponse::FileSend::kCut:
          return S_FALSE;
        case AspResponse::FileSend::kNotOffered:
          break;
      }
      return E_NOTIMPL;
    });
  }

 private:
  // For members whose page call answers an error text: empty means S_OK, anything else becomes
  // E_FAIL with that text as description and Response as source.
  template <class F>
  HRESULT Do(F&& f) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Response");
    std::string err = f(page->Response());
    return err.empty() ? S_OK : Fail(u"Response", err, E_FAIL);
  }
  // For members that produce their own HRESULT, such as a BSTR allocation result.
  template <class F>
  HRESULT Get(F&& f) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Response");
    return f(page->Response());
  }

  std::shared_ptr<PageLink> link_;
};

// --- Server ----------------------------------------------------------------------

class CServer : public velk::Dispatch<CServer> {
 public:
  explicit CServer(std::shared_ptr<PageLink> link) : link_(std::move(link)) {}

  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::Method<&CServer::CreateObject>(u"CreateObject", MethodId(kServer, "CreateObject")),
        velk::Method<&CServer::MapPath>(u"MapPath", MethodId(kServer, "MapPath")),
        velk::PropGet<&CServer::get_ScriptTimeout>(u"ScriptTimeout", GetId(kServer, "ScriptTimeout")),
        velk::PropPut<&CServer::put_ScriptTimeout>(u"ScriptTimeout", PutId(kServer, "ScriptTimeout")),
        velk::Method<&CServer::URLEncode>(u"URLEncode", MethodId(kServer, "URLEncode")),
        velk::Method<&CServer::HTMLEncode>(u"HTMLEncode", MethodId(kServer, "HTMLEncode")),
        velk::Method<&CServer::URLPathEncode>(u"URLPathEncode", MethodId(kServer, "URLPathEncode")),
    };
    return table;
  }

  // A null progid is looked up as an empty string. Only in-process servers are created, and each
  // failure carries the ProgID in its text along with the HRESULT of the call that failed.
  HRESULT CreateObject(BSTR progid, IDispatch** out) {
    if (!link_->services) return PageGone(u"Server");
    *out = nullptr;
    velk::RegistryLook look;  // the ProgID, the class and its server from one look at each registry file
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(progid ? progid : u"", &clsid);
    if (FAILED(hr)) return Fail(u"Server", "Invalid class string: '" + FromBstr(progid) + "'.", hr);
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(out));
    if (FAILED(hr)) return Fail(u"Server", "Server.CreateObject failed for '" + FromBstr(progid) + "'.", hr);
    return S_OK;
  }
  HRESULT MapPath(BSTR path, BSTR* out) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Server");
    // An empty result means the path would leave the site; it becomes E_INVALIDARG.
    std::string mapped = page->MapPath(FromBstr(path));
    if (mapped.empty()) return Fail(u"Server", "Server.MapPath: the path must stay inside the site.", E_INVALIDARG);
    return ToBstr(mapped, out);
  }
  HRESULT get_ScriptTimeout(LONG* out) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Server");
    *out = page->ScriptTimeout();
    return S_OK;
  }
  HRESULT put_ScriptTimeout(LONG v) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Server");
    // Zero and negative seconds are refused; any positive count goes to the page unchanged.
    if (v < 1) return Fail(u"Server", "Server.ScriptTimeout must be a positive number of seconds.", E_INVALIDARG);
    page->SetScriptTimeout(v);
    return S_OK;
  }
  HRESULT URLEncode(BSTR s, BSTR* out) { return Encode(s, out, [](std::string_view b) { return ServerUrlEncode(b); }); }
  HRESULT URLPathEncode(BSTR s, BSTR* out) { return Encode(s, out, [](std::string_view b) { return UrlPathEncode(b); }); }
  // Unlike the URL encoders, this works on the UTF-8 text without converting to the page's code
  // page.
  HRESULT HTMLEncode(BSTR s, BSTR* out) {
    if (!link_->services) return PageGone(u"Server");
    return ToBstr(HtmlEncode(FromBstr(s)), out);
  }

 private:
  // The UTF-8 text is first converted to bytes in the page's current Response.CodePage and then
  // encoded, so the bytes escaped are those of that code page.
  template <class F>
  HRESULT Encode(BSTR s, BSTR* out, F&& f) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Server");
    return ToBstr(f(EncodeForCodePage(FromBstr(s), page->Response().CodePage())), out);
  }

  std::shared_ptr<PageLink> link_;
};

// --- Application -----------------------------------------------------------------

class CApplication : public velk::Dispatch<CApplication> {
 public:
  explicit CApplication(std::shared_ptr<PageLink> link) : link_(std::move(link)) {}

  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::PropGet<&CApplication::get_Value>(u"Value", GetId(kApplication, "Value")),
        velk::PropPut<&CApplication::put_Value>(u"Value", PutId(kApplication, "Value")),
        velk::Method<&CApplication::Lock>(u"Lock", MethodId(kApplication, "Lock")),
        velk::Method<&CApplication::Unlock>(u"Unlock", MethodId(kApplication, "Unlock")),
        velk::PropGet<&CApplication::get_Contents>(u"Contents", GetId(kApplication, "Contents")),
    };
    return table;
  }

  // Maps each stored kind back to a VARIANT: null, boolean, double, text as BSTR, and a stored
  // variant copied out; any other kind, such as AppEmpty, leaves VT_EMPTY.
  HRESULT get_Value(BSTR name, VARIANT* out) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Application");
    VariantInit(out);
    AppValue v = page->Application().Get(FromBstr(name));
    if (std::holds_alternative<AppNull>(v)) out->vt = VT_NULL;
    else if (auto* b = std::get_if<bool>(&v)) {
      out->vt = VT_BOOL;
      out->boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (auto* d = std::get_if<double>(&v)) {
      out->vt = VT_R8;
      out->dblVal = *d;
    } else if (auto* s = std::get_if<std::string>(&v)) {
      out->vt = VT_BSTR;
      return ToBstr(*s, &out->bstrVal);
    } else if (auto* stored = std::get_if<AppVariant>(&v)) {
      return VariantCopy(out, stored->value.get());
    }
    return S_OK;
  }
  HRESULT put_Value(BSTR name, VARIANT value) {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Application");
    Variant v;
    HRESULT hr = VariantCopyInd(v.Receive(), &value);
    if (FAILED(hr)) return hr;
    AppValue stored;
    // Empty, null, booleans and texts keep their own kinds; dates and arrays are kept as variant
    // copies; everything else is coerced to a double, so VT_I4 5 is stored as 5.0, and a value
    // that will not coerce fails with DISP_E_TYPEMISMATCH.
    switch (v.type()) {
      case VT_EMPTY: stored = AppEmpty{}; break;
      case VT_NULL: stored = AppNull{}; break;
      case VT_BOOL: stored = v->boolVal != VARIANT_FALSE; break;
      case VT_BSTR: stored = FromBstr(v->bstrVal); break;
      case VT_DATE: stored = MakeAppVariant(v.get()); break;
      default:
        if ((v.type() & VT_ARRAY) != 0) {
          stored = MakeAppVariant(v.get());
          break;
        }
        if (FAILED(v.ChangeType(VT_R8))) {
          return Fail(u"Application", "Application values must be numbers, texts, booleans or null.", DISP_E_TYPEMISMATCH);
        }
        stored = v->dblVal;
    }
    // A variant copy whose value could not be made is refused with E_OUTOFMEMORY rather than
    // stored.
    if (auto* copy = std::get_if<AppVariant>(&stored); copy && !copy->value) return E_OUTOFMEMORY;
    page->Application().Set(FromBstr(name), std::move(stored));
    return S_OK;
  }
  // Forwards to the Application store shared by every page; pairing Lock with Unlock is left to
  // the caller.
  HRESULT Lock() {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Application");
    page->Application().Lock();
    return S_OK;
  }
  HRESULT Unlock() {
    PageServices* page = link_->services;
    if (!page) return PageGone(u"Application");
    page->Application().Unlock();
    return S_OK;
  }
  // The store by name is this object's default member, so Contents is itself.
  HRESULT get_Contents(IDispatch** out) {
    *out = DispatchPointer();
    (*out)->AddRef();
    return S_OK;
  }

 private:
  std::shared_ptr<PageLink> link_;
};

// --- scripting context ------------------------------------------------------------

class CScriptingContext : public velk::Dispatch<CScriptingContext, IScriptingContext> {
 public:
  // Hands out one object of each intrinsic, made on first request and kept for the context's life,
  // so repeated calls return the same object; all share the context's link.
  explicit CScriptingContext(std::shared_ptr<PageLink> link) : link_(std::move(link)) {}

  static const velk::DispatchTable& DispatchMembers() {
    // These dispatch ids are fixed here, not taken from the intrinsic table.
    static const velk::DispatchTable table{
        velk::PropGet<&CScriptingContext::get_Request>(u"Request", 1),
        velk::PropGet<&CScriptingContext::get_Response>(u"Response", 2),
        velk::PropGet<&CScriptingContext::get_Server>(u"Server", 3),
        velk::PropGet<&CScriptingContext::get_Session>(u"Session", 4),
        velk::PropGet<&CScriptingContext::get_Application>(u"Application", 5),
    };
    return table;
  }

  HRESULT get_Request(IDispatch** out) override { return Hand<CRequest>(request_, out); }
  HRESULT get_Response(IDispatch** out) override { return Hand<CResponse>(response_, out); }
  HRESULT get_Server(IDispatch** out) override { return Hand<CServer>(server_, out); }
  // There is no Session object: out is cleared and E_NOTIMPL returned.
  HRESULT get_Session(IDispatch** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT get_Application(IDispatch** out) override { return Hand<CApplication>(application_, out); }

 private:
  // Creates the object on first use and caches it in slot; CopyTo gives the caller its own
  // reference. A null out is E_POINTER, and an ended page fails even when the object already
  // exists.
  template <class T>
  HRESULT Hand(ComPtr<IDispatch>& slot, IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!link_->services) return PageGone(u"ScriptingContext");
    if (!slot) {
      HRESULT hr = velk::NewObjectAs<T, IDispatch>(slot.Receive(), link_);
      if (FAILED(hr)) return hr;
    }
    return slot.CopyTo(out);
  }

  std::shared_ptr<PageLink> link_;
  ComPtr<IDispatch> request_, response_, server_, application_;
};

}  // namespace

// The context, and each intrinsic it hands out, holds the link passed in.
HRESULT CreateScriptingContext(std::shared_ptr<PageLink> link, IScriptingContext** out) {
  return velk::NewObjectAs<CScriptingContext, IScriptingContext>(out, std::move(link));
}

// Built from values already copied out of the request, with no link to the page.
HRESULT NewStringList(std::vector<std::u16string> values, IDispatch** out) {
  return velk::NewObjectAs<CStringList, IDispatch>(out, std::move(values));
}

}  // namespace velk::asp
