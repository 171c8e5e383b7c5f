#include "host/script_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "duktape.h"
#include "host/com_bridge.h"
#include "host/com_bridge_internal.h"
#include "host/engine_builtins.h"
#include "host/intrinsic_members.h"
#include "host/jscript_engine.h"
#include "host/script_heap.h"
#include "platform/asp/text_codec.h"
#include "platform/com/automation.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"

namespace velk::asp {
namespace {

const char kPrelude[] =
#include "host/script_prelude.inc"
    ;
const char kPreludeExtras[] =
#include "host/script_prelude_extras.inc"
    ;

// The page running on this thread; natives find their page through it.
thread_local PageHost* tlsHost = nullptr;

PageHost& Host() { return *tlsHost; }

// The engine's flag that blames an error on the calling script line rather than
// on the C++ source (the engine keeps it internal; its value is fixed in 2.x).
constexpr duk_errcode_t kBlameScriptLine = 1L << 24;

[[noreturn]] void ThrowText(duk_context* ctx, const std::string& message) {
  duk_push_error_object_raw(ctx, DUK_ERR_ERROR | kBlameScriptLine, nullptr, 0, "%s",
                            message.c_str());
  (void)duk_throw(ctx);
  std::abort();  // not reached: duk_throw does not return
}

// The failure of an intrinsic, as IIS raises it: its HRESULT as number, the
// text as description and message, the object ("Request object") as source.
[[noreturn]] void ThrowIntrinsic(duk_context* ctx, const char* source, const std::string& message,
                                 std::uint32_t number = 0x80004005) {
  duk_push_error_object_raw(ctx, DUK_ERR_ERROR | kBlameScriptLine, nullptr, 0, "%s", message.c_str());
  duk_push_number(ctx, static_cast<double>(static_cast<std::int32_t>(number)));
  duk_put_prop_string(ctx, -2, "number");
  duk_push_lstring(ctx, message.data(), message.size());
  duk_put_prop_string(ctx, -2, "description");
  duk_push_string(ctx, source);
  duk_put_prop_string(ctx, -2, "source");
  (void)duk_throw(ctx);
  std::abort();
}

// Natives refuse to do anything once the page must stop, so that code in a
// catch block after Response.End or a time-out cannot produce output.
void CheckRunning(duk_context* ctx) {
  if (Host().MustStop()) ThrowText(ctx, Host().TimedOut() ? "Script timed out." : "The page has ended.");
}

void CheckError(duk_context* ctx, const char* source, const std::string& error) {
  if (!error.empty()) ThrowIntrinsic(ctx, source, error);
}

std::string ArgText(duk_context* ctx, duk_idx_t i) {
  duk_size_t len = 0;
  const char* s = duk_to_lstring(ctx, i, &len);
  return std::string(s, len);
}

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Pushes request text (bytes in the page's code page) as an engine string.
void PushRequestText(duk_context* ctx, std::string_view bytes) {
  if (IsAscii(bytes)) {
    duk_push_lstring(ctx, bytes.data(), bytes.size());
    return;
  }
  std::string text = Utf16ToCesu8(Utf8ToUtf16(DecodeFromCodePage(bytes, Host().response.CodePage())));
  duk_push_lstring(ctx, text.data(), text.size());
}

void PushTextArray(duk_context* ctx, const std::vector<std::string>& values) {
  duk_idx_t arr = duk_push_array(ctx);
  for (std::size_t i = 0; i < values.size(); ++i) {
    PushRequestText(ctx, values[i]);
    duk_put_prop_index(ctx, arr, static_cast<duk_uarridx_t>(i));
  }
}

// The request's cookies, names decoded, values as they came (a value holding
// '=' is a cookie dictionary, k1=v1&k2=v2, decoded key by key).
NameValues ParseCookies() {
  NameValues out;
  auto header = Host().request.ServerVariable("HTTP_COOKIE");
  if (!header) return out;
  std::string_view s = *header;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t semi = s.find(';', pos);
    if (semi == std::string_view::npos) semi = s.size();
    std::string_view item = s.substr(pos, semi - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) out.emplace_back(UrlDecode(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    pos = semi + 1;
  }
  return out;
}

// --- Response ------------------------------------------------------------

duk_ret_t NativeLiteral(duk_context* ctx) {
  CheckRunning(ctx);
  auto index = static_cast<std::size_t>(duk_require_uint(ctx, 0));
  const auto& literals = Host().page.literals;
  if (index < literals.size()) CheckError(ctx, "Response object", Host().response.WriteBytes(literals[index]));
  return 0;
}

// The text ASP writes for a value (Response.Write, <%= %>): that of the
// VARIANT JScript passes it as, converted as ASP converts it: true "True",
// an integer as VT_I4, any other number as VT_R8 (15 significant digits:
// 0.1 + 0.2 writes "0.3"), a date value (VT_DATE) as "1/2/2024 3:04:05 PM".
// Texts, and objects (a Date writes its JScript text), as the engine makes them.
std::string WriteText(duk_context* ctx, duk_idx_t i) {
  Variant v;
  switch (duk_get_type(ctx, i)) {
    case DUK_TYPE_BOOLEAN: return duk_get_boolean(ctx, i) ? "True" : "False";
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(ctx, i);
      if (std::floor(d) == d && d >= -2147483648.0 && d <= 2147483647.0 && !(d == 0 && std::signbit(d))) {
        v = Variant(static_cast<std::int32_t>(d));
      } else {
        v = Variant(d);
      }
      break;
    }
    case DUK_TYPE_OBJECT: {
      bool date = duk_get_prop_string(ctx, i, bridge::kVarDateKey) != 0;
      duk_pop(ctx);
      if (!date) return ArgText(ctx, i);
      duk_dup(ctx, i);
      double ms = duk_to_number(ctx, -1);
      duk_pop(ctx);
      if (std::isnan(ms)) return ArgText(ctx, i);
      double seconds = std::floor(ms / 1000.0);
      VARIANT* out = v.Receive();
      out->vt = VT_DATE;
      out->date = VelkUnixToLocalDate(static_cast<std::int64_t>(seconds), static_cast<int>(ms - seconds * 1000.0));
      break;
    }
    default: return ArgText(ctx, i);
  }
  if (FAILED(v.ChangeType(VT_BSTR))) return ArgText(ctx, i);
  return Utf16ToUtf8(BstrView(v->bstrVal));
}

duk_ret_t NativeWrite(duk_context* ctx) {
  CheckRunning(ctx);
  if (duk_is_null_or_undefined(ctx, 0)) return 0;
  CheckError(ctx, "Response object", Host().response.Write(WriteText(ctx, 0)));
  return 0;
}

duk_ret_t NativeBinaryWrite(duk_context* ctx) {
  CheckRunning(ctx);
  if (duk_is_null_or_undefined(ctx, 0)) return 0;
  if (!duk_is_buffer_data(ctx, 0)) ThrowIntrinsic(ctx, "Response object", "Response.BinaryWrite needs a byte array.");
  duk_size_t size = 0;
  void* data = duk_get_buffer_data(ctx, 0, &size);
  CheckError(ctx, "Response object", Host().response.WriteBytes(std::string_view(static_cast<const char*>(data), size)));
  return 0;
}

duk_ret_t NativeAddHeader(duk_context* ctx) {
  CheckRunning(ctx);
  CheckError(ctx, "Response object", Host().response.AddHeader(ArgText(ctx, 0), ArgText(ctx, 1)));
  return 0;
}

duk_ret_t NativeAppendToLog(duk_context* ctx) {
  CheckRunning(ctx);
  std::fprintf(stderr, "velkhost: page log: %s\n", ArgText(ctx, 0).c_str());
  return 0;
}

duk_ret_t NativeFlush(duk_context* ctx) {
  CheckRunning(ctx);
  // IIS's ASP 0159 ("Buffering Off"): Flush needs a buffered response.
  if (!Host().response.Buffer()) ThrowIntrinsic(ctx, "Response object", "Buffering must be on.");
  CheckError(ctx, "Response object", Host().response.Flush());
  return 0;
}

duk_ret_t NativeClear(duk_context* ctx) {
  CheckRunning(ctx);
  CheckError(ctx, "Response object", Host().response.Clear());
  return 0;
}

duk_ret_t NativeEnd(duk_context* ctx) {
  if (Host().MustStop()) CheckRunning(ctx);
  Host().response.End();
  ThrowText(ctx, "Response.End");
}

duk_ret_t NativeRedirect(duk_context* ctx) {
  CheckRunning(ctx);
  CheckError(ctx, "Response object", Host().response.Redirect(ArgText(ctx, 0)));
  ThrowText(ctx, "Response.Redirect");
}

duk_ret_t NativeGetResponse(duk_context* ctx) {
  std::string name = duk_require_string(ctx, 0);
  AspResponse& r = Host().response;
  auto pushText = [&](const std::string& s) { duk_push_lstring(ctx, s.data(), s.size()); };
  if (name == "ContentType") pushText(r.ContentType());
  else if (name == "Charset") pushText(r.Charset());
  else if (name == "Status") pushText(r.Status());
  else if (name == "CacheControl") pushText(r.CacheControl());
  else if (name == "Buffer") duk_push_boolean(ctx, r.Buffer());
  else if (name == "CodePage") duk_push_int(ctx, r.CodePage());
  else if (name == "LCID") duk_push_int(ctx, r.Lcid());
  else if (name == "IsClientConnected") duk_push_boolean(ctx, r.IsClientConnected());
  else if (name == "Expires") duk_push_number(ctx, r.Expires());
  else if (name == "ExpiresAbsolute" && r.ExpiresAbsolute()) {
    duk_get_global_string(ctx, "Date");
    duk_push_number(ctx, static_cast<double>(*r.ExpiresAbsolute()) * 1000.0);
    duk_new(ctx, 1);
  } else duk_push_undefined(ctx);
  return 1;
}

// A date argument (a date, or a text or number the Date constructor reads)
// as a time; false when it is no valid date.
bool ArgTime(duk_context* ctx, duk_idx_t i, std::time_t* when) {
  duk_get_global_string(ctx, "Date");
  duk_dup(ctx, i);
  duk_new(ctx, 1);
  double ms = duk_to_number(ctx, -1);
  duk_pop(ctx);
  if (std::isnan(ms)) return false;
  *when = static_cast<std::time_t>(std::floor(ms / 1000.0));
  return true;
}

duk_ret_t NativeSetResponse(duk_context* ctx) {
  CheckRunning(ctx);
  std::string name = duk_require_string(ctx, 0);
  AspResponse& r = Host().response;
  std::string error;
  if (name == "ContentType") error = r.SetContentType(ArgText(ctx, 1));
  else if (name == "Charset") error = r.SetCharset(ArgText(ctx, 1));
  else if (name == "Status") error = r.SetStatus(ArgText(ctx, 1));
  else if (name == "CacheControl") error = r.SetCacheControl(ArgText(ctx, 1));
  else if (name == "Buffer") error = r.SetBuffer(duk_to_boolean(ctx, 1));
  else if (name == "CodePage") error = r.SetCodePage(duk_to_int(ctx, 1));
  else if (name == "LCID") {
    double lcid = duk_to_number(ctx, 1);
    if (!(lcid >= 0 && lcid <= 0x7FFFFFFF)) error = "Invalid LCID.";
    else r.SetLcid(static_cast<int>(lcid));
  } else if (name == "PICS") error = r.AddHeader("PICS-Label", ArgText(ctx, 1));
  else if (name == "Expires") error = r.SetExpires(duk_to_number(ctx, 1));
  else if (name == "ExpiresAbsolute") {
    std::time_t when = 0;
    if (!ArgTime(ctx, 1, &when)) error = "Invalid ExpiresAbsolute date.";
    else error = r.SetExpiresAbsolute(when);
  }
  CheckError(ctx, "Response object", error);
  return 0;
}

// --- Request -------------------------------------------------------------

duk_ret_t NativeTotalBytes(duk_context* ctx) {
  duk_push_number(ctx, static_cast<double>(Host().request.TotalBytes()));
  return 1;
}

duk_ret_t NativeBinaryRead(duk_context* ctx) {
  CheckRunning(ctx);
  double count = duk_to_number(ctx, 0);
  if (std::isnan(count)) count = 0;
  std::string bytes;
  CheckError(ctx, "Request object", Host().request.BinaryRead(static_cast<std::int64_t>(count), bytes));
  void* data = duk_push_fixed_buffer(ctx, bytes.size());
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return 1;
}

duk_ret_t NativeQueryString(duk_context* ctx) {
  PushTextArray(ctx, Host().request.QueryString(ArgText(ctx, 0)));
  return 1;
}

duk_ret_t NativeQueryKeys(duk_context* ctx) {
  PushTextArray(ctx, UniqueKeys(Host().request.QueryStringAll()));
  return 1;
}

duk_ret_t NativeForm(duk_context* ctx) {
  bool soft = duk_to_boolean(ctx, 1);  // Request(name): a body already read is no error
  std::vector<std::string> values;
  std::string error = Host().request.Form(ArgText(ctx, 0), values);
  if (!error.empty() && !soft) ThrowIntrinsic(ctx, "Request object", error);
  PushTextArray(ctx, values);
  return 1;
}

duk_ret_t NativeFormKeys(duk_context* ctx) {
  const NameValues* all = nullptr;
  CheckError(ctx, "Request object", Host().request.FormAll(&all));
  PushTextArray(ctx, UniqueKeys(*all));
  return 1;
}

duk_ret_t NativeFormRaw(duk_context* ctx) {
  const std::string* body = nullptr;
  CheckError(ctx, "Request object", Host().request.FormBody(&body));
  PushRequestText(ctx, *body);
  return 1;
}

duk_ret_t NativeServerVariable(duk_context* ctx) {
  auto value = Host().request.ServerVariable(ArgText(ctx, 0));
  if (!value) return 0;
  PushRequestText(ctx, *value);
  return 1;
}

duk_ret_t NativeServerVariableNames(duk_context* ctx) {
  PushTextArray(ctx, Host().request.ServerVariableNames());
  return 1;
}

// Request.Cookies(name): undefined when absent, else [value, key1, value1, ...]
// with the keys of a cookie dictionary.
duk_ret_t NativeCookie(duk_context* ctx) {
  std::string name = ArgText(ctx, 0);
  for (auto& [n, raw] : ParseCookies()) {
    if (!EqualsNoCase(n, name)) continue;
    duk_idx_t arr = duk_push_array(ctx);
    PushRequestText(ctx, UrlDecode(raw));
    duk_put_prop_index(ctx, arr, 0);
    if (raw.find('=') != std::string::npos) {
      duk_uarridx_t i = 1;
      for (auto& [k, v] : ParseUrlEncoded(raw)) {
        PushRequestText(ctx, k);
        duk_put_prop_index(ctx, arr, i++);
        PushRequestText(ctx, v);
        duk_put_prop_index(ctx, arr, i++);
      }
    }
    return 1;
  }
  return 0;
}

duk_ret_t NativeCookieNames(duk_context* ctx) {
  PushTextArray(ctx, UniqueKeys(ParseCookies()));
  return 1;
}

// Response.Cookies: set(name, value[, key]), get(name[, key]), expires(name,
// date), attr(name, attribute, value), hasKeys(name), names().
duk_ret_t NativeRespCookieSet(duk_context* ctx) {
  CheckRunning(ctx);
  std::string key;
  bool keyed = duk_get_top(ctx) >= 3 && !duk_is_undefined(ctx, 2);
  if (keyed) key = ArgText(ctx, 2);
  CheckError(ctx, "Response object", Host().response.SetCookie(ArgText(ctx, 0), keyed ? &key : nullptr, ArgText(ctx, 1)));
  return 0;
}

duk_ret_t NativeRespCookieGet(duk_context* ctx) {
  const ResponseCookie* c = Host().response.FindCookie(ArgText(ctx, 0));
  if (!c) return 0;
  if (duk_get_top(ctx) < 2 || duk_is_undefined(ctx, 1)) {
    if (c->keys.empty()) {
      duk_push_lstring(ctx, c->value.data(), c->value.size());
      return 1;
    }
    std::string joined;
    for (auto& [k, v] : c->keys) joined += (joined.empty() ? "" : "&") + k + "=" + v;
    duk_push_lstring(ctx, joined.data(), joined.size());
    return 1;
  }
  std::string key = ArgText(ctx, 1);
  for (auto& [k, v] : c->keys) {
    if (EqualsNoCase(k, key)) {
      duk_push_lstring(ctx, v.data(), v.size());
      return 1;
    }
  }
  return 0;
}

duk_ret_t NativeRespCookieExpires(duk_context* ctx) {
  CheckRunning(ctx);
  std::time_t when = 0;
  if (!ArgTime(ctx, 1, &when)) ThrowIntrinsic(ctx, "Response object", "Invalid cookie Expires date.");
  CheckError(ctx, "Response object", Host().response.SetCookieExpires(ArgText(ctx, 0), when));
  return 0;
}

duk_ret_t NativeRespCookieAttr(duk_context* ctx) {
  CheckRunning(ctx);
  std::string attribute = ArgText(ctx, 1);
  std::string value = attribute == "Secure" ? (duk_to_boolean(ctx, 2) ? "1" : "0") : ArgText(ctx, 2);
  CheckError(ctx, "Response object", Host().response.SetCookieAttribute(ArgText(ctx, 0), attribute, value));
  return 0;
}

duk_ret_t NativeRespCookieHasKeys(duk_context* ctx) {
  const ResponseCookie* c = Host().response.FindCookie(ArgText(ctx, 0));
  duk_push_boolean(ctx, c && !c->keys.empty());
  return 1;
}

duk_ret_t NativeRespCookieNames(duk_context* ctx);

// rc(op, ...): one native for Response.Cookies (set, get, expires, attr,
// hasKeys, names), made only once per page.
duk_ret_t NativeRespCookie(duk_context* ctx) {
  int op = duk_require_int(ctx, 0);
  duk_remove(ctx, 0);
  switch (op) {
    case 0: return NativeRespCookieSet(ctx);
    case 1: return NativeRespCookieGet(ctx);
    case 2: return NativeRespCookieExpires(ctx);
    case 3: return NativeRespCookieAttr(ctx);
    case 4: return NativeRespCookieHasKeys(ctx);
    default: return NativeRespCookieNames(ctx);
  }
}

duk_ret_t NativeRespCookieNames(duk_context* ctx) {
  duk_idx_t arr = duk_push_array(ctx);
  duk_uarridx_t i = 0;
  for (auto& c : Host().response.Cookies()) {
    duk_push_lstring(ctx, c.name.data(), c.name.size());
    duk_put_prop_index(ctx, arr, i++);
  }
  return 1;
}

// --- Server --------------------------------------------------------------

duk_ret_t NativeMapPath(duk_context* ctx) {
  CheckRunning(ctx);
  std::string raw = ArgText(ctx, 0);
  for (char& c : raw)
    if (c == '\\') c = '/';
  if (!Host().settings.parentPaths && HasParentSegment(raw)) {
    // IIS's ASP 0175 ("Disallowed Path Characters").
    ThrowIntrinsic(ctx, "Server object", "The '..' characters are not allowed in the Path parameter for the MapPath method.");
  }
  std::string path = Host().MapPath(raw);
  if (path.empty()) ThrowIntrinsic(ctx, "Server object", "Server.MapPath: the path must stay inside the site.");
  PushRequestText(ctx, path);
  return 1;
}

duk_ret_t NativeUrlEncode(duk_context* ctx) {
  std::string s = ServerUrlEncode(EncodeForCodePage(ArgText(ctx, 0), Host().response.CodePage()));
  duk_push_lstring(ctx, s.data(), s.size());
  return 1;
}

duk_ret_t NativeUrlPathEncode(duk_context* ctx) {
  std::string s = UrlPathEncode(EncodeForCodePage(ArgText(ctx, 0), Host().response.CodePage()));
  duk_push_lstring(ctx, s.data(), s.size());
  return 1;
}

duk_ret_t NativeHtmlEncode(duk_context* ctx) {
  std::string s = HtmlEncode(ArgText(ctx, 0));
  duk_push_lstring(ctx, s.data(), s.size());
  return 1;
}

duk_ret_t NativeGetTimeout(duk_context* ctx) {
  duk_push_int(ctx, Host().ScriptTimeout());
  return 1;
}

duk_ret_t NativeSetTimeout(duk_context* ctx) {
  CheckRunning(ctx);
  double v = duk_to_number(ctx, 0);
  if (!(v >= 1) || v > 0x7FFFFFFF) ThrowIntrinsic(ctx, "Server object", "Server.ScriptTimeout must be a positive number of seconds.");
  Host().SetScriptTimeout(static_cast<int>(v));
  return 0;
}

// Server.Execute(path) and Server.Transfer(path): the page runs with this
// page's Request and Response, its output added to this page's; Transfer then
// ends this page. A failure there is this page's failure.
duk_ret_t ExecutePage(duk_context* ctx, bool transfer) {
  CheckRunning(ctx);
  PageHost& host = Host();
  const char* what = transfer ? "Server.Transfer" : "Server.Execute";
  std::string target = duk_is_null_or_undefined(ctx, 0) ? std::string() : ArgText(ctx, 0);
  target = target.substr(0, target.find('?'));
  for (char& c : target)
    if (c == '\\') c = '/';
  if (target.empty()) ThrowIntrinsic(ctx, "Server object", std::string(what) + ": the path is empty.");
  if (target[0] != '/') {
    const std::string& self = host.page.files.empty() ? host.request.Info().path : host.page.files[0];
    target = self.substr(0, self.rfind('/') + 1) + target;
  }
  std::string sitePath;
  if (!NormalizeSitePath(target, sitePath)) ThrowIntrinsic(ctx, "Server object", std::string(what) + ": the path must stay inside the site.");
  if (!host.settings.loadPage) ThrowIntrinsic(ctx, "Server object", std::string(what) + " is not available here.");
  if (host.depth + 1 > kMaxExecuteDepth) ThrowIntrinsic(ctx, "Server object", std::string(what) + ": pages execute each other too deeply.");
  CompileError compileError;
  auto child = host.settings.loadPage(sitePath, compileError);
  if (!child) {
    if (compileError.line == 0) {
      ThrowIntrinsic(ctx, "Server object", std::string(what) + ": the page '" + sitePath + "' was not found.");
    }
    AspErrorInfo e;
    e.category = "ASP host";
    e.aspCode = "ASP 0126";
    e.number = 0x80004005;
    e.description = e.aspDescription = compileError.message;
    e.file = compileError.file;
    e.line = compileError.line;
    host.childFailure = std::move(e);
    ThrowText(ctx, what);
  }
  AspErrorInfo failure;
  int codePage = host.response.CodePage();  // the page's @CODEPAGE holds while it runs
  PageOutcome outcome = RunScript(*child, host.request, host.response, host.application, host.settings, host.depth + 1,
                                  host.lastError, &failure);
  host.response.SetCodePage(codePage);
  if (outcome.kind == PageOutcome::Kind::kScriptError || outcome.kind == PageOutcome::Kind::kTimeout ||
      outcome.kind == PageOutcome::Kind::kCompileError) {
    host.childFailure = std::move(failure);
    ThrowText(ctx, what);
  }
  if (transfer) host.response.End();
  if (host.response.Ended()) ThrowText(ctx, "Response.End");  // Response.End there ends this page too
  return 0;
}

duk_ret_t NativeExecute(duk_context* ctx) { return ExecutePage(ctx, false); }
duk_ret_t NativeTransfer(duk_context* ctx) { return ExecutePage(ctx, true); }

// Server.GetLastError(): the ASPError object (ASPCode, Number, Source,
// Category, File, Line, Column, Description, ASPDescription) of the failure
// the host's error page reports; zeros and empty texts elsewhere.
duk_ret_t NativeLastError(duk_context* ctx) {
  static const AspErrorInfo kNone{};
  const AspErrorInfo& e = Host().lastError ? *Host().lastError : kNone;
  duk_idx_t obj = duk_push_object(ctx);
  auto text = [&](const char* name, const std::string& s) {
    duk_push_lstring(ctx, s.data(), s.size());
    duk_put_prop_string(ctx, obj, name);
  };
  auto number = [&](const char* name, double d) {
    duk_push_number(ctx, d);
    duk_put_prop_string(ctx, obj, name);
  };
  text("ASPCode", e.aspCode);
  number("Number", static_cast<double>(static_cast<std::int32_t>(e.number)));
  text("Source", e.source);
  text("Category", e.category);
  text("File", e.file);
  number("Line", e.line);
  number("Column", e.column);
  text("Description", e.description);
  text("ASPDescription", e.aspDescription);
  return 1;
}

// --- Application ---------------------------------------------------------

void PushAppValue(duk_context* ctx, const AppValue& v) {
  if (std::holds_alternative<AppEmpty>(v)) duk_push_undefined(ctx);
  else if (std::holds_alternative<AppNull>(v)) duk_push_null(ctx);
  else if (auto* b = std::get_if<bool>(&v)) duk_push_boolean(ctx, *b);
  else if (auto* d = std::get_if<double>(&v)) duk_push_number(ctx, *d);
  else if (auto* stored = std::get_if<AppVariant>(&v)) ComBridge::PushStoredValue(ctx, *stored->value);
  else {
    const auto& s = std::get<std::string>(v);
    duk_push_lstring(ctx, s.data(), s.size());
  }
}

duk_ret_t NativeAppGet(duk_context* ctx) {
  PushAppValue(ctx, Host().application.Get(ArgText(ctx, 0)));
  return 1;
}

duk_ret_t NativeAppSet(duk_context* ctx) {
  CheckRunning(ctx);
  std::string name = ArgText(ctx, 0);
  AppValue value;
  if (duk_is_undefined(ctx, 1)) value = AppEmpty{};
  else if (duk_is_null(ctx, 1)) value = AppNull{};
  else if (duk_is_boolean(ctx, 1)) value = static_cast<bool>(duk_get_boolean(ctx, 1));
  else if (duk_is_number(ctx, 1)) value = duk_get_number(ctx, 1);
  else if (duk_is_string(ctx, 1)) value = ArgText(ctx, 1);
  else if (VARIANT v{}; ComBridge::StorableValue(ctx, 1, &v)) {
    AppVariant stored = MakeAppVariant(v);
    VariantClear(&v);
    if (!stored.value) ThrowIntrinsic(ctx, "Application object", "Out of memory.");
    value = std::move(stored);
  } else ThrowIntrinsic(ctx, "Application object", "Application values must be numbers, texts, booleans, dates, arrays or null; objects cannot be stored.");
  Host().application.Set(name, std::move(value));
  return 0;
}

duk_ret_t NativeAppRemove(duk_context* ctx) {
  CheckRunning(ctx);
  Host().application.Remove(ArgText(ctx, 0));
  return 0;
}

duk_ret_t NativeAppRemoveAll(duk_context* ctx) {
  CheckRunning(ctx);
  Host().application.RemoveAll();
  return 0;
}

duk_ret_t NativeAppNames(duk_context* ctx) {
  auto names = Host().application.Names();
  duk_idx_t arr = duk_push_array(ctx);
  for (std::size_t i = 0; i < names.size(); ++i) {
    duk_push_lstring(ctx, names[i].data(), names[i].size());
    duk_put_prop_index(ctx, arr, static_cast<duk_uarridx_t>(i));
  }
  return 1;
}

duk_ret_t NativeAppLock(duk_context* ctx) {
  CheckRunning(ctx);
  Host().application.Lock();
  return 0;
}

duk_ret_t NativeAppUnlock(duk_context*) {
  Host().application.Unlock();
  return 0;
}

// --- Error -----------------------------------------------------------------

// JScript's Error constructor: Error(), Error(description), Error(number) and
// Error(number, description); description and message are the same text.
// Native, so that the error names the line of the script that made it.
duk_ret_t NativeNewError(duk_context* ctx) {
  duk_idx_t count = duk_get_top(ctx);
  bool numbered = count >= 2 || (count == 1 && duk_is_number(ctx, 0));
  double number = numbered ? duk_to_number(ctx, 0) : 0;
  duk_idx_t textAt = numbered ? 1 : 0;
  std::string text = count > textAt && !duk_is_undefined(ctx, textAt) ? ArgText(ctx, textAt) : std::string();
  duk_push_error_object_raw(ctx, DUK_ERR_ERROR | kBlameScriptLine, nullptr, 0, "%s", text.c_str());
  duk_push_number(ctx, std::isnan(number) ? 0 : number);
  duk_put_prop_string(ctx, -2, "number");
  duk_push_lstring(ctx, text.data(), text.size());
  duk_put_prop_string(ctx, -2, "description");
  return 1;
}

// JScript's number and words for an error the engine raises.
struct EngineError {
  duk_errcode_t kind;
  std::uint32_t code;     // 0x800A0000 + code is the number
  const char* text;       // JScript's description ('$1': the name in the engine's message), or null: the engine's
};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
// Whether the text has a character other than a line end.
bool HasText(std::string_view s) { return s.find_first_not_of("\r\n") != std::string_view::npos; }

// The error number and description JScript gives the engine error of this
// kind and message; false when JScript names none. name: the object or
// property the message names, when the description takes it.
bool ClassifyEngineError(duk_errcode_t kind, std::string_view m, EngineError& out, std::string_view& name) {
  name = {};
  auto found = [&](std::uint32_t code, const char* text) {
    out = EngineError{kind, code, text};
    return true;
  };
  switch (kind) {
    case DUK_ERR_REFERENCE_ERROR:
      if (StartsWith(m, "identifier '") && EndsWith(m, "' undefined") && m.size() >= 23) {
        name = m.substr(12, m.size() - 23);
        return found(5009, "'$1' is undefined");
      }
      return HasText(m) && found(5009, nullptr);
    case DUK_ERR_TYPE_ERROR: {
      constexpr std::string_view kUncallable = "undefined not callable (property '";
      if (StartsWith(m, kUncallable) && Contains(m.substr(kUncallable.size()), "' of ")) {
        return found(438, "Object doesn't support this property or method");
      }
      if (Contains(m, "not callable")) return found(5002, "Function expected");
      for (std::string_view prefix : {"cannot read property '", "cannot write property '"}) {
        if (!StartsWith(m, prefix)) continue;
        for (std::string_view suffix : {"' of undefined", "' of null"}) {
          if (EndsWith(m, suffix) && m.size() >= prefix.size() + suffix.size() &&
              m.find_first_of("\r\n") == std::string_view::npos) {
            name = m.substr(prefix.size(), m.size() - prefix.size() - suffix.size());
            return found(5007, "Unable to get property '$1' of undefined or null reference");
          }
        }
      }
      if (Contains(m, "not constructable")) return found(445, "Object doesn't support this action");
      return HasText(m) && found(438, nullptr);
    }
    case DUK_ERR_RANGE_ERROR:
      if (Contains(m, "stack")) return found(28, "Out of stack space");
      if (Contains(m, "invalid length") || Contains(m, "invalid array length")) {
        return found(5029, "Array length must be a finite positive integer");
      }
      return HasText(m) && found(5029, nullptr);
    case DUK_ERR_SYNTAX_ERROR: {
      // The compiler's errors end in " (line N)" or " (line N, end of input)";
      // others (JSON.parse, RegExp) keep the engine's words.
      std::size_t mark = m.rfind(" (line ");
      if (mark == std::string_view::npos || !EndsWith(m, ")")) return HasText(m) && found(1002, nullptr);
      std::string_view what = m.substr(0, mark);
      static constexpr struct {
        std::string_view engine;
        std::uint32_t code;
        const char* text;
      } kCompileErrors[] = {
          {"unterminated statement", 1004, "Expected ';'"},
          {"unterminated string", 1015, "Unterminated string constant"},
          {"unterminated comment", 1016, "Unterminated comment"},
          {"expected identifier", 1010, "Expected identifier"},
          {"invalid variable declaration", 1010, "Expected identifier"},
          {"invalid argument name", 1010, "Expected identifier"},
          {"invalid function name", 1010, "Expected identifier"},
          {"invalid return", 1018, "'return' statement outside of function"},
          {"duplicate label", 1025, "Label redefined"},
          {"invalid token", 1014, "Invalid character"},
      };
      for (const auto& e : kCompileErrors)
        if (what == e.engine) return found(e.code, e.text);
      return found(1002, "Syntax error");
    }
    case DUK_ERR_URI_ERROR: return HasText(m) && found(5025, "The URI to be decoded is not a valid encoding");
    default: return false;
  }
}

// Where in the script source a compile error stands (a byte offset), on the error.
constexpr const char* kCompileOffsetKey = "\xFF" "velkCompileOffset";

// The script line of the latest throw of a value that is not an object on
// this thread (such a value carries no line of its own); 0 when unknown.
thread_local int tlsThrowLine = 0;

// The engine's errThrow hook: notes the line of a throw of a text, number or
// other value that is not an object, for the error page of the uncaught one.
duk_ret_t NativeErrThrow(duk_context* ctx) {
  if (!duk_is_object(ctx, 0)) {
    tlsThrowLine = 0;
    duk_inspect_callstack_entry(ctx, -2);  // the thrower (-1 is this hook)
    if (duk_is_object(ctx, -1) && duk_get_prop_string(ctx, -1, "lineNumber")) tlsThrowLine = duk_to_int(ctx, -1);
    duk_set_top(ctx, 1);
  }
  return 1;
}

// The engine's errCreate hook: every error made (by the engine or by a
// script) gets JScript's number and description, in JScript's words where
// the engine's error is one JScript names. Errors that already carry a
// number (new Error(n, text), the intrinsics', the components') keep it.
duk_ret_t NativeErrCreate(duk_context* ctx) {
  if (!duk_is_error(ctx, 0)) return 1;
  if (duk_get_prop_string(ctx, 0, "number") && !duk_is_undefined(ctx, -1)) {
    duk_pop(ctx);
    return 1;
  }
  duk_pop(ctx);
  duk_get_prop_string(ctx, 0, "message");
  duk_size_t size = 0;
  const char* text = duk_safe_to_lstring(ctx, -1, &size);
  std::string message(text, size);
  duk_pop(ctx);
  EngineError known{};
  std::string_view name;
  if (long offset = velk_duk_compile_offset(ctx); offset >= 0) {
    duk_push_number(ctx, static_cast<double>(offset));
    duk_put_prop_string(ctx, 0, kCompileOffsetKey);
  }
  if (ClassifyEngineError(duk_get_error_code(ctx, 0), message, known, name)) {
    duk_push_number(ctx, static_cast<double>(static_cast<std::int32_t>(0x800A0000u | known.code)));
    duk_put_prop_string(ctx, 0, "number");
    if (known.text) {
      std::string description = known.text;
      std::size_t at = description.find("$1");
      if (at != std::string::npos) description.replace(at, 2, name);
      message = std::move(description);
      duk_push_lstring(ctx, message.data(), message.size());
      duk_put_prop_string(ctx, 0, "message");
    }
  }
  duk_push_lstring(ctx, message.data(), message.size());
  duk_put_prop_string(ctx, 0, "description");
  duk_dup(ctx, 0);
  return 1;
}

// The engine heap's owner (see ThreadHeap below) learns through this that a
// page gave an object a finalizer.
void NoteFinalizer(duk_context* ctx);

// Duktape.fin as the engine has it, noting that the page may leave an object
// with a finalizer behind (its heap then collects at the end of the page).
duk_ret_t NativeFin(duk_context* ctx) {
  NoteFinalizer(ctx);
  duk_idx_t count = duk_get_top(ctx);
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, "\xFF" "velkFin");
  duk_remove(ctx, -2);
  duk_insert(ctx, 0);
  duk_call(ctx, count);
  return 1;
}

// JScript's errors on the built-ins of ctx's thread: the engine's errCreate
// hook, and Error as JScript's constructor (Error.prototype stays the engine's).
void InstallErrors(duk_context* ctx) {
  duk_get_global_string(ctx, "Duktape");
  duk_push_c_function(ctx, NativeErrCreate, 1);
  duk_put_prop_string(ctx, -2, "errCreate");
  duk_push_c_function(ctx, NativeErrThrow, 1);
  duk_put_prop_string(ctx, -2, "errThrow");
  duk_push_c_function(ctx, NativeFin, DUK_VARARGS);
  duk_get_prop_string(ctx, -2, "fin");
  duk_put_prop_string(ctx, -2, "\xFF" "velkFin");
  duk_put_prop_string(ctx, -2, "fin");
  duk_pop(ctx);
  duk_get_global_string(ctx, "Error");          // [ NativeError ]
  duk_get_prop_string(ctx, -1, "prototype");    // [ NativeError proto ]
  duk_push_c_function(ctx, NativeNewError, DUK_VARARGS);  // [ NativeError proto JsError ]
  duk_dup(ctx, -2);
  duk_put_prop_string(ctx, -2, "prototype");
  duk_dup(ctx, -1);
  duk_put_prop_string(ctx, -3, "constructor");
  duk_put_global_string(ctx, "Error");
  duk_pop_2(ctx);
}

duk_ret_t NativeExtras(duk_context* ctx);

const duk_function_list_entry kNatives[] = {
    {"lit", NativeLiteral, 1},
    {"write", NativeWrite, 1},
    {"binaryWrite", NativeBinaryWrite, 1},
    {"addHeader", NativeAddHeader, 2},
    {"appendToLog", NativeAppendToLog, 1},
    {"flush", NativeFlush, 0},
    {"clear", NativeClear, 0},
    {"end", NativeEnd, 0},
    {"redirect", NativeRedirect, 1},
    {"getResponse", NativeGetResponse, 1},
    {"setResponse", NativeSetResponse, 2},
    {"totalBytes", NativeTotalBytes, 0},
    {"binaryRead", NativeBinaryRead, 1},
    {"qs", NativeQueryString, 1},
    {"qsKeys", NativeQueryKeys, 0},
    {"form", NativeForm, 2},
    {"formKeys", NativeFormKeys, 0},
    {"formRaw", NativeFormRaw, 0},
    {"sv", NativeServerVariable, 1},
    {"svNames", NativeServerVariableNames, 0},
    {"cookie", NativeCookie, 1},
    {"cookieNames", NativeCookieNames, 0},
    {"rc", NativeRespCookie, DUK_VARARGS},
    {"extras", NativeExtras, 0},
    {"mapPath", NativeMapPath, 1},
    {"urlEncode", NativeUrlEncode, 1},
    {"urlPathEncode", NativeUrlPathEncode, 1},
    {"htmlEncode", NativeHtmlEncode, 1},
    {"getTimeout", NativeGetTimeout, 0},
    {"execute", NativeExecute, 1},
    {"transfer", NativeTransfer, 1},
    {"lastError", NativeLastError, 0},
    {"setTimeout", NativeSetTimeout, 1},
    {"appGet", NativeAppGet, 1},
    {"appSet", NativeAppSet, 2},
    {"appRemove", NativeAppRemove, 1},
    {"appRemoveAll", NativeAppRemoveAll, 0},
    {"appNames", NativeAppNames, 0},
    {"appLock", NativeAppLock, 0},
    {"appUnlock", NativeAppUnlock, 0},
    {nullptr, nullptr, 0}};

void FatalHandler(void*, const char* msg) {
  std::fprintf(stderr, "velkhost: script engine fatal error: %s\n", msg ? msg : "");
  std::abort();
}

std::string HexCode(std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", code);
  return buf;
}

// Reads the facts of the error value on the top of the stack.
struct ErrorFacts {
  std::string name;
  std::string message;
  std::string source;
  bool hasNumber = false;
  std::uint32_t number = 0;
  int line = 0;
  long compileOffset = -1;  // a compile error: its byte offset in the script
  bool thrownValue = false;  // the script threw a value that is no object
};

// The line of the innermost frame of `script` in an error's traceback: an
// error raised inside the intrinsics' own script is blamed on the page line
// that called them.
int LineInScript(duk_context* ctx, duk_idx_t err, const std::string& script) {
  int line = 0;
  if (duk_get_prop_string(ctx, err, "stack") && duk_is_string(ctx, -1)) {
    std::string_view stack = duk_get_string(ctx, -1);
    std::string needle = "(" + script + ":";
    std::size_t at = stack.find(needle);
    if (at != std::string_view::npos) {
      for (std::size_t i = at + needle.size(); i < stack.size() && stack[i] >= '0' && stack[i] <= '9'; ++i) {
        line = line * 10 + (stack[i] - '0');
        if (line > 100000000) break;
      }
    }
  }
  duk_pop(ctx);
  return line;
}

ErrorFacts ReadError(duk_context* ctx, const std::string& script) {
  ErrorFacts f;
  duk_idx_t err = duk_get_top_index(ctx);
  if (duk_is_object(ctx, err)) {
    if (duk_get_prop_string(ctx, err, "name") && duk_is_string(ctx, -1)) f.name = duk_get_string(ctx, -1);
    duk_pop(ctx);
    if (duk_get_prop_string(ctx, err, "description") && duk_is_string(ctx, -1)) f.message = duk_get_string(ctx, -1);
    duk_pop(ctx);
    if (f.message.empty()) {
      if (duk_get_prop_string(ctx, err, "message") && duk_is_string(ctx, -1)) f.message = duk_get_string(ctx, -1);
      duk_pop(ctx);
    }
    if (duk_get_prop_string(ctx, err, "source") && duk_is_string(ctx, -1)) f.source = duk_get_string(ctx, -1);
    duk_pop(ctx);
    if (duk_get_prop_string(ctx, err, "number") && duk_is_number(ctx, -1)) {
      f.hasNumber = true;
      f.number = static_cast<std::uint32_t>(static_cast<std::int64_t>(duk_get_number(ctx, -1)));
    }
    duk_pop(ctx);
    if (duk_get_prop_string(ctx, err, "lineNumber") && duk_is_number(ctx, -1)) f.line = duk_get_int(ctx, -1);
    duk_pop(ctx);
    if (duk_get_prop_string(ctx, err, kCompileOffsetKey) && duk_is_number(ctx, -1)) {
      f.compileOffset = static_cast<long>(duk_get_number(ctx, -1));
    }
    duk_pop(ctx);
    if (duk_get_prop_string(ctx, err, "fileName") && duk_is_string(ctx, -1) && script != duk_get_string(ctx, -1)) {
      if (int line = LineInScript(ctx, err, script); line > 0) f.line = line;
    }
    duk_pop(ctx);
  }
  if (!duk_is_object(ctx, err)) {
    // JScript's words for a thrown text or number that nothing caught, at
    // the line of the throw.
    f.thrownValue = true;
    f.message = "Exception thrown and not caught";
    f.hasNumber = true;
    f.number = 0x800a139e;
    f.line = tlsThrowLine;
  }
  if (f.message.empty()) {
    duk_dup(ctx, err);
    f.message = duk_safe_to_string(ctx, -1);
    duk_pop(ctx);
  }
  return f;
}

// Error numbers of the script language for the engine's error kinds.
std::uint32_t NumberForName(const std::string& name) {
  if (name == "TypeError") return 0x800a01b6;
  if (name == "ReferenceError") return 0x800a1391;
  if (name == "RangeError") return 0x800a1398;
  if (name == "SyntaxError") return 0x800a03ea;
  if (name == "URIError") return 0x800a13a2;
  return 0x800a139e;
}

// The prelude is the same for every page: its bytecode is kept for the process.
ScriptBytecode preludeBytecode;

// Pushes the function of a script: loaded from the bytecode when an earlier run
// compiled it, otherwise compiled from source (and its bytecode kept). Returns
// 0, or non-zero with the compile error on the stack.
duk_int_t PushScript(duk_context* ctx, ScriptBytecode& cache, const char* fileName, std::string_view source,
                     duk_uint_t flags = 0) {
  const std::string* bytes = nullptr;
  {
    std::lock_guard<std::mutex> guard(cache.mutex);
    if (!cache.bytes.empty()) bytes = &cache.bytes;
  }
  if (bytes) {
    // Filled once and never changed after: read without the lock.
    duk_push_external_buffer(ctx);
    duk_config_buffer(ctx, -1, const_cast<char*>(bytes->data()), bytes->size());
    duk_load_function(ctx);
    return 0;
  }
  duk_push_string(ctx, fileName);
  duk_int_t rc = duk_pcompile_lstring_filename(ctx, flags, source.data(), source.size());
  if (rc != 0) return rc;
  duk_dup_top(ctx);
  duk_dump_function(ctx);
  duk_size_t size = 0;
  const char* data = static_cast<const char*>(duk_get_buffer_data(ctx, -1, &size));
  {
    std::lock_guard<std::mutex> guard(cache.mutex);
    if (cache.bytes.empty()) cache.bytes.assign(data, size);
  }
  duk_pop(ctx);
  return 0;
}

// The prelude's less used parts: compiled on a page's first use of them, their
// bytecode kept for the process like the prelude's.
ScriptBytecode extrasBytecode;

duk_ret_t NativeExtras(duk_context* ctx) {
  if (PushScript(ctx, extrasBytecode, "velk-prelude-extras", kPreludeExtras, DUK_COMPILE_FUNCTION) != 0) {
    (void)duk_throw(ctx);
  }
  return 1;
}

}  // namespace

PageHost::PageHost(const CompiledPage& p, AspRequest& req, AspResponse& resp, AspApplication& app,
                   const PageSettings& s)
    : page(p), request(req), response(resp), application(app), settings(s),
      start_(std::chrono::steady_clock::now()), timeoutSeconds_(s.scriptTimeout) {}

PageHost::~PageHost() = default;

void PageHost::SetScriptTimeout(int seconds) { timeoutSeconds_ = seconds; }

bool PageHost::TimedOut() const {
  return std::chrono::steady_clock::now() - start_ > std::chrono::seconds(timeoutSeconds_);
}

std::string PageHost::MapPath(const std::string& raw) const {
  std::string path = raw;
  for (char& c : path)
    if (c == '\\') c = '/';
  if (!settings.parentPaths && HasParentSegment(path)) return {};
  if (path.empty() || path[0] != '/') {
    const std::string& page_path = request.Info().path;
    std::size_t slash = page_path.rfind('/');
    path = (slash == std::string::npos ? std::string("/") : page_path.substr(0, slash + 1)) + path;
  }
  std::string normal;
  if (!NormalizeSitePath(path, normal)) return {};
  return normal == "/" ? settings.siteRoot : settings.siteRoot + normal;
}

std::string ErrorPageHtml(const std::string& category, const std::string& code, const std::string& description,
                          const std::string& file, int line, const std::string& source, int column) {
  std::string html =
      "<html><head><title>Script error</title></head>\r\n"
      "<body style=\"font-family: Arial, sans-serif; font-size: 10pt\">\r\n<p><b>" +
      HtmlEncode(category) + " error '" + HtmlEncode(code) + "'</b></p>\r\n<p>" + HtmlEncode(description) +
      "</p>\r\n<p><b>" + HtmlEncode(file) + "</b>, line " + std::to_string(line) + "</p>\r\n";
  if (column >= 1 && !source.empty()) {
    // The source line with a caret under the column, as IIS shows a compile error.
    html += "<pre>" + HtmlEncode(source) + "\r\n" + std::string(static_cast<std::size_t>(column - 1), '-') +
            "^\r\n</pre>\r\n";
  }
  html += "</body></html>\r\n";
  return html;
}


namespace {

// The error report of a failure: "category error 'code'", the description,
// the file and line.
void ReportFailure(AspResponse& response, const AspErrorInfo& e) {
  response.ReportError(ErrorPageHtml(e.category, e.aspCode.empty() ? HexCode(e.number) : e.aspCode, e.description,
                                     e.file, e.line, e.source, e.column));
}

// The text of a script line (the code that failed), trimmed. With offset (a
// byte offset in the script, on that line): *column is its 1-based position in
// the trimmed text, in characters.
std::string ScriptLineText(const CompiledPage& page, int line, long offset = -1, int* column = nullptr) {
  std::size_t pos = 0;
  for (int i = 1; i < line && pos != std::string::npos; ++i) {
    pos = page.script.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos || line < 1) return {};
  std::size_t end = page.script.find('\n', pos);
  std::string text = page.script.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  std::string trimmed = text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
  if (column && offset >= 0 && static_cast<std::size_t>(offset) >= pos + first) {
    std::size_t upto = std::min(static_cast<std::size_t>(offset) - pos - first, trimmed.size());
    int n = 1;
    for (std::size_t i = 0; i < upto; ++i)
      if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) != 0x80) ++n;  // a character's first byte
    *column = n;
  }
  return trimmed;
}

// Bytes a reused heap may hold between pages beyond what it held when it was
// made, before it is thrown away for a fresh one.
constexpr std::size_t kHeapGrowthLimit = 16u << 20;
// Bytes of garbage (objects in reference cycles, which only a collection
// frees) pages may leave on a heap before it collects between two pages.
constexpr std::size_t kCollectAfterBytes = 1u << 20;

// The intrinsics (Request, Response, Server, Application, Enumerator,
// VBArray) and JScript's errors on the global object and built-ins of ctx's
// thread; shared: for all the pages of the heap. False (with a message on
// stderr) when the prelude failed.
bool SetUpGlobals(duk_context* ctx, bool shared) {
  InstallErrors(ctx);
  velk_duk_install_jscript_dates(ctx);
  duk_push_global_object(ctx);
  duk_idx_t natives = duk_push_object(ctx);
  duk_put_function_list(ctx, natives, kNatives);
  InstallMemberNatives(ctx, natives);
  duk_push_boolean(ctx, shared);
  duk_put_prop_string(ctx, natives, "shared");
  ComBridge::InstallNatives(ctx, natives);
  duk_put_prop_string(ctx, -2, "__velk");
  duk_pop(ctx);
  bool ok = true;
  if (PushScript(ctx, preludeBytecode, "velk-prelude", kPrelude) != 0 || duk_pcall(ctx, 0) != 0) {
    std::fprintf(stderr, "velkhost: prelude failed: %s\n", duk_safe_to_string(ctx, -1));
    ok = false;
  }
  duk_pop(ctx);
  return ok;
}

// The engine heap of a thread. Pages run one after the other on it, each on a
// thread of its own whose global object is a fresh copy of the heap's (the
// built-ins and the intrinsics' script side are the heap's, made once, with
// JScript's errors set up on them).
// Most of a page's objects go when the page lets go of them; the rest (in
// reference cycles) at a collection between pages, once about a megabyte has
// gathered, or at once after a page whose objects have finalizers (component
// views, Duktape.fin): those run while the page's bridge is still there and
// its host refuses everything, never in a later page. Then a page that changed a built-in, failed or ran out of time, or left the
// heap much larger, has it thrown away, and the next page gets a new one. When
// the built-ins cannot be shared, each page gets a new set of its own.
//
// udata of the engine heap: the memory functions count its bytes, and the
// execution-timeout hook reads the page it runs.
struct ThreadHeap : ScriptHeapUsage {
  duk_context* base = nullptr;
  velk_duk_builtins* builtins = nullptr;  // the fingerprint of the shared built-ins
  bool setUp = false;   // the base's built-ins carry the intrinsics
  bool shared = false;  // pages share the built-ins and intrinsics (else each page makes its own)
  PageHost* host = nullptr;
  bool stopping = false;  // the end-of-page collection: script finalizers stop at once
  bool busy = false;      // a page runs on it (a page run from a page gets a heap of its own)
  bool finalizers = false;  // the page gave an object a finalizer
  std::size_t startBytes = 0;
  std::size_t collectedBytes = 0;  // bytes held after the last collection

  ThreadHeap() = default;
  ThreadHeap(const ThreadHeap&) = delete;
  ThreadHeap& operator=(const ThreadHeap&) = delete;
  ~ThreadHeap() { Drop(); }

  // Makes the heap when there is none. share: set up the built-ins and
  // intrinsics for many pages; else the heap is for one page (Server.Execute's)
  // and that page sets them up on its own thread.
  bool Ready(bool share) {
    if (base) return true;
    base = duk_create_heap(ScriptHeapAlloc, ScriptHeapRealloc, ScriptHeapFree,
                           static_cast<ScriptHeapUsage*>(this), FatalHandler);
    if (!base) return false;
    startBytes = collectedBytes = bytes;
    if (!share) return true;
    setUp = true;
    auto setUp = [](duk_context* ctx, void*) -> duk_ret_t {
      duk_push_boolean(ctx, SetUpGlobals(ctx, true));
      return 1;
    };
    if (duk_safe_call(base, setUp, nullptr, 0, 1) != DUK_EXEC_SUCCESS || !duk_get_boolean(base, -1)) {
      std::fprintf(stderr, "velkhost: script engine set-up failed: %s\n", duk_safe_to_string(base, -1));
      Drop();
      return false;
    }
    duk_pop(base);
    builtins = velk_duk_builtins_take(base);
    startBytes = collectedBytes = bytes;
    return true;
  }

  // Between pages: the garbage pages left, when it is due.
  void Collect(bool now) {
    if (!now && !finalizers && bytes < collectedBytes + kCollectAfterBytes) return;
    stopping = true;
    duk_gc(base, 0);
    duk_gc(base, 0);  // the second pass frees what the first one's finalizers left
    stopping = false;
    finalizers = false;
    collectedBytes = bytes;
  }

  // A thread for one page, on the base's stack: shares the built-ins when it
  // can (shared), else with new ones the caller sets up.
  duk_context* PushPageThread() {
    duk_context* ctx = builtins ? velk_duk_push_thread_fresh_global(base) : nullptr;
    shared = ctx != nullptr;
    if (!ctx) {
      if (setUp) duk_push_thread_new_globalenv(base);
      else duk_push_thread(base);  // a heap for one page: the base's own built-ins
      ctx = duk_get_context(base, -1);
    }
    return ctx;
  }

  // Whether the next page may run on this heap as it is after a page.
  bool Clean() const {
    return bytes <= startBytes + kHeapGrowthLimit && (!builtins || velk_duk_builtins_intact(base, builtins));
  }

  void Drop() {
    if (!base) return;
    stopping = true;
    velk_duk_builtins_free(base, builtins);
    builtins = nullptr;
    duk_destroy_heap(base);
    base = nullptr;
    setUp = false;
    stopping = false;
  }
};

thread_local ThreadHeap threadHeap;

void NoteFinalizer(duk_context* ctx) {
  duk_memory_functions functions{};
  duk_get_memory_functions(ctx, &functions);
  if (functions.udata) static_cast<ThreadHeap*>(static_cast<ScriptHeapUsage*>(functions.udata))->finalizers = true;
}

}  // namespace

// Runs one page's script in a heap of its own on this thread: the page of the
// request, a page Server.Execute runs inside it (depth > 0), or the error
// page. Reports nothing: a failure comes back in *failure.
PageOutcome RunScript(const CompiledPage& page, AspRequest& request, AspResponse& response,
                      AspApplication& application, const PageSettings& settings, int depth,
                      const AspErrorInfo* lastError, AspErrorInfo* failure) {
  PageOutcome outcome;
  PageHost host(page, request, response, application, settings);
  host.depth = depth;
  host.lastError = lastError;
  if (depth == 0 || page.codePage != 0) response.SetCodePage(page.codePage != 0 ? page.codePage : settings.codePage);
  auto fail = [&](PageOutcome::Kind kind, std::string category, std::string aspCode, std::uint32_t number,
                  std::string message, std::string file, int line) {
    outcome.kind = kind;
    outcome.message = message;
    outcome.file = file;
    outcome.line = line;
    *failure = AspErrorInfo{};
    failure->category = std::move(category);
    failure->aspCode = std::move(aspCode);
    failure->number = number;
    failure->description = std::move(message);
    failure->file = std::move(file);
    failure->line = line;
  };
  // A page run while another runs on this thread (Server.Execute) gets a heap
  // of its own.
  std::unique_ptr<ThreadHeap> nested;
  ThreadHeap* heap = &threadHeap;
  if (heap->busy) {
    nested = std::make_unique<ThreadHeap>();
    heap = nested.get();
  }
  if (!heap->Ready(!nested)) {
    fail(PageOutcome::Kind::kScriptError, "ASP host", "ASP 0147", 0x8007000E,
         "The script engine could not start (out of memory).", request.Info().path, 0);
    return outcome;
  }
  heap->busy = true;
  heap->host = &host;
  duk_context* base = heap->base;
  duk_idx_t baseTop = duk_get_top(base);
  duk_context* ctx = heap->PushPageThread();

  PageHost* previous = tlsHost;
  tlsHost = &host;
  auto bridge = std::make_unique<ComBridge>(ctx, host);
  host.bridge = bridge.get();

  bool ok = heap->shared || SetUpGlobals(ctx, false);
  bool compiled = false;
  const std::string scriptName = page.files.empty() ? "page" : page.files[0];

  if (ok) {
    if (PushScript(ctx, *page.bytecode, scriptName.c_str(), page.script) != 0) {
      ok = false;
    } else {
      compiled = true;
      if (duk_pcall(ctx, 0) != 0) ok = false;
    }
    if (!ok) {
      ErrorFacts facts = ReadError(ctx, scriptName);
      SourcePosition at = page.Map(facts.line);
      std::string file = at.file < static_cast<int>(page.files.size()) ? page.files[at.file] : request.Info().path;
      if (host.childFailure) {
        // A page run by Server.Execute failed: the failure is its own.
        outcome.kind = PageOutcome::Kind::kScriptError;
        *failure = *host.childFailure;
        outcome.message = failure->description;
        outcome.file = failure->file;
        outcome.line = failure->line;
      } else if (host.TimedOut()) {
        fail(PageOutcome::Kind::kTimeout, "ASP host", "ASP 0113", 0x80004005,
             "Script timed out: the page ran longer than Server.ScriptTimeout (" +
                 std::to_string(host.ScriptTimeout()) + " seconds).",
             file, at.line);
      } else if (response.Ended()) {
        outcome.kind = PageOutcome::Kind::kEnded;
        ok = true;
      } else {
        std::uint32_t number = facts.hasNumber ? facts.number : NumberForName(facts.name);
        std::string category = !facts.source.empty()
                                   ? facts.source
                                   : (compiled ? "Microsoft JScript runtime" : "Microsoft JScript compilation");
        fail(compiled ? PageOutcome::Kind::kScriptError : PageOutcome::Kind::kCompileError, category, "", number,
             facts.message, file, at.line);
        int column = -1;
        failure->source = ScriptLineText(page, facts.line, compiled ? -1 : facts.compileOffset, &column);
        failure->column = column;
      }
    } else if (response.Ended()) {
      outcome.kind = PageOutcome::Kind::kEnded;
    }
    duk_pop(ctx);
  }
  if (!ok && outcome.kind == PageOutcome::Kind::kOk) {
    fail(PageOutcome::Kind::kScriptError, "ASP host", "ASP 0147", 0x80004005, "The page could not be prepared.",
         request.Info().path, 0);
  }

  // Components first (OnEndPage, then every reference), then the page's
  // objects: its thread is dropped and collected while the ended bridge is
  // still there, so that its views' finalizers find nothing left to release.
  bridge->EndPage();
  if (depth == 0) application.ReleaseIfHeld();
  bool reusable = ok && duk_get_top(base) == baseTop + 1;
  duk_set_top(base, baseTop);
  heap->Collect(bridge->MadeViews());
  heap->host = nullptr;
  // A page that failed or ran out of time may have left the heap in any state.
  // (A page's own heap goes while its bridge is still there.)
  if (nested || !reusable || !heap->Clean()) heap->Drop();
  heap->busy = false;
  host.bridge = nullptr;
  bridge.reset();
  tlsHost = previous;
  return outcome;
}

namespace {

bool Failed(const PageOutcome& o) {
  return o.kind == PageOutcome::Kind::kScriptError || o.kind == PageOutcome::Kind::kTimeout ||
         o.kind == PageOutcome::Kind::kCompileError;
}

// The host's custom error page, run for a failure when there is one and the
// head has not gone out: the buffered output is dropped, the status is 500,
// and Server.GetLastError there tells the failure. False when none ran.
bool RunErrorPage(const AspErrorInfo& e, AspRequest& request, AspResponse& response, AspApplication& application,
                  const PageSettings& settings) {
  if (settings.errorPage.empty() || !settings.loadPage || response.HeadSent() || !response.Buffer()) return false;
  if (e.file == settings.errorPage || request.Info().path == settings.errorPage) return false;
  CompileError compileError;
  auto page = settings.loadPage(settings.errorPage, compileError);
  if (!page) return false;
  response.Clear();
  response.SetStatus("500 Internal Server Error");
  AspErrorInfo failure;
  if (Failed(RunScript(*page, request, response, application, settings, 1, &e, &failure))) {
    ReportFailure(response, failure);
  }
  return true;
}

}  // namespace

PageOutcome RunPage(const CompiledPage& page, AspRequest& request, AspResponse& response,
                    AspApplication& application, const PageSettings& settings) {
  AspErrorInfo failure;
  PageOutcome outcome = RunScript(page, request, response, application, settings, 0, nullptr, &failure);
  if (Failed(outcome) && !RunErrorPage(failure, request, response, application, settings)) {
    ReportFailure(response, failure);
  }
  response.Complete();
  return outcome;
}

void ReportCompileError(AspResponse& response, const CompileError& error, AspRequest& request,
                        AspApplication& application, const PageSettings& settings) {
  AspErrorInfo e;
  e.category = "ASP host";
  e.aspCode = "ASP 0126";
  e.number = 0x80004005;
  e.description = error.message;
  e.aspDescription = error.message;
  e.file = error.file;
  e.line = error.line;
  if (!RunErrorPage(e, request, response, application, settings)) ReportFailure(response, e);
  response.Complete();
}

}  // namespace velk::asp

// The engine's execution-timeout hook (see the build of the engine): true
// stops the running script, and keeps stopping it through every catch block.
int velk_duk_exec_timeout_check(void* udata) {
  auto* heap = static_cast<velk::asp::ThreadHeap*>(static_cast<velk::asp::ScriptHeapUsage*>(udata));
  if (heap == nullptr) return 0;
  if (heap->stopping) return 1;
  return heap->host != nullptr && heap->host->MustStop() ? 1 : 0;
}
