#include "host/script/script_engine.h"
#include "host/script/script_bindings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "duktape.h"
#include "host/com_bridge/com_bridge.h"
#include "host/com_bridge/com_bridge_internal.h"
#include "host/script/engine_builtins.h"
#include "host/script/intrinsic_members.h"
#include "host/script/jscript_engine.h"
#include "host/script/script_heap.h"
#include "platform/asp/text_codec.h"
#include "platform/com/automation.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"

namespace velk::asp {

using namespace script;

namespace {

const char kPrelude[] =
#include "host/script/script_prelude.inc"
    ;
const char kPreludeExtras[] =
#include "host/script/script_prelude_extras.inc"
    ;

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

// RegExp's statics: the page's last match, kept with the page's global
// object (the page thread's own), never on the shared built-ins.
constexpr const char* kLastMatchKey = "\xFF" "velkLastMatch";

duk_ret_t NativeRegExpNote(duk_context* ctx) {
  duk_push_global_object(ctx);
  duk_dup(ctx, 0);
  duk_put_prop_string(ctx, -2, kLastMatchKey);
  return 0;
}

duk_ret_t NativeRegExpLast(duk_context* ctx) {
  duk_push_global_object(ctx);
  duk_get_prop_string(ctx, -1, kLastMatchKey);
  return 1;
}

const duk_function_list_entry kEngineNatives[] = {
    {"extras", NativeExtras, 0},
    {"reNote", NativeRegExpNote, 1},
    {"reLast", NativeRegExpLast, 0},
    {nullptr, nullptr, 0}};

void FatalHandler(void*, const char* msg) {
  std::fprintf(stderr, "velkhost: script engine fatal error: %s\n", msg ? msg : "");
  std::abort();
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
  velk_duk_install_unknown_type(ctx);
  duk_push_global_object(ctx);
  duk_idx_t natives = duk_push_object(ctx);
  duk_put_function_list(ctx, natives, kResponseNatives);
  duk_put_function_list(ctx, natives, kRequestNatives);
  duk_put_function_list(ctx, natives, kServerNatives);
  duk_put_function_list(ctx, natives, kApplicationNatives);
  duk_put_function_list(ctx, natives, kEngineNatives);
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
// gathered, or at once after a page that gave objects script finalizers
// (Duktape.fin): those run while the page's host refuses everything, never in
// a later page. (A component view's finalizer needs no collection: the page's
// bridge releases every object at its end, and a view that outlives its page
// is nothing to the next page's bridge.) Then a page that changed a built-in,
// failed or ran out of time, or left the heap much larger, has it thrown
// away, and the next page gets a new one. When the built-ins cannot be
// shared, each page gets a new set of its own.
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
    // The built-ins' property tables lie together, so that the check after
    // each page reads them as one run.
    auto pin = [](void* data, std::size_t count, std::size_t size) {
      auto* usage = static_cast<ScriptHeapUsage*>(static_cast<ThreadHeap*>(data));
      if (count == 0) {
        ScriptHeapClosePin(*usage);
        return true;
      }
      return ScriptHeapPin(*usage, count, size);
    };
    builtins = velk_duk_builtins_take(base, pin, this);
    // The run is read-only from here on: a page that writes into it is
    // noted, and only then are the tables compared.
    if (velk_duk_builtins_in_run(builtins)) ScriptHeapGuardPin(*this);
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
  bool Clean() {
    if (bytes > startBytes + kHeapGrowthLimit) return false;
    if (!builtins) return true;
    const bool written = ScriptHeapPinWritten(*this);
    if (!velk_duk_builtins_intact(base, builtins, !written)) return false;
    // Written with the same bytes: guarded again for the next page.
    if (written && velk_duk_builtins_in_run(builtins)) ScriptHeapGuardPin(*this);
    return true;
  }

  void Drop() {
    if (!base) return;
    stopping = true;
    velk_duk_builtins_free(base, builtins);
    builtins = nullptr;
    duk_destroy_heap(base);
    ScriptHeapUnpin(*this);  // the engine has let go of every block in it
    base = nullptr;
    setUp = false;
    stopping = false;
  }
};

thread_local ThreadHeap threadHeap;

// While a page's script runs: a page that must stop (its time is up, or
// Response.End) is refused memory, so that a long built-in call (a join of
// a large array, say) ends, and the engine checks for the time-out at its
// next instruction, so that a loop around such calls ends too.
bool PageMustStop(ScriptHeapUsage& usage) {
  auto& heap = static_cast<ThreadHeap&>(usage);
  if (heap.stopping || heap.host == nullptr || !heap.host->MustStop()) return false;
  velk_duk_interrupt_soon(heap.base);
  return true;
}

}  // namespace

namespace script {

void NoteFinalizer(duk_context* ctx) {
  duk_memory_functions functions{};
  duk_get_memory_functions(ctx, &functions);
  if (functions.udata) static_cast<ThreadHeap*>(static_cast<ScriptHeapUsage*>(functions.udata))->finalizers = true;
}

}  // namespace script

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
  if (page.lcid != 0) response.SetLcid(page.lcid);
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
      heap->mustStop = PageMustStop;
      if (duk_pcall(ctx, 0) != 0) ok = false;
      heap->mustStop = nullptr;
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
        fail(compiled ? PageOutcome::Kind::kScriptError : PageOutcome::Kind::kCompileError, category, facts.aspCode,
             number, facts.aspCode.empty() ? facts.message : facts.aspTitle, file, at.line);
        // A failure IIS numbers: the short title is its description, the
        // intrinsic's text the longer one.
        if (!facts.aspCode.empty()) failure->aspDescription = facts.message;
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
  // objects: its thread is dropped while the ended bridge is still there, so
  // that its views' finalizers find nothing left to release.
  bridge->EndPage();
  if (depth == 0) application.ReleaseIfHeld();
  bool reusable = ok && duk_get_top(base) == baseTop + 1;
  if (heap->shared) velk_duk_release_global_self(ctx);  // the page's globals go with its thread
  duk_set_top(base, baseTop);
  heap->Collect(false);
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

// A client on this machine that came straight to the host: a proxy on
// loopback passes on others' requests with a header that names the client.
bool LocalClient(const AspRequest& request) {
  const std::string& a = request.Info().remoteAddress;
  if (a.rfind("127.", 0) != 0 && a != "::1" && a.rfind("::ffff:127.", 0) != 0) return false;
  for (const auto& [name, value] : request.Info().headers) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "x-forwarded-for" || lower == "x-real-ip" || lower == "forwarded") return false;
  }
  return true;
}

// The report of a failure as this client may see it: the full one (file,
// line, failing text) for local clients or with detailed errors on, else a
// short message without any of the page's details.
void ReportFailureTo(const AspRequest& request, AspResponse& response, const AspErrorInfo& e,
                     const PageSettings& settings) {
  if (settings.detailedErrors || LocalClient(request)) {
    ReportFailure(response, e);
    return;
  }
  response.ReportError(
      "<html><head><title>Server error</title></head>\r\n"
      "<body style=\"font-family: Arial, sans-serif; font-size: 10pt\">\r\n"
      "<p><b>An error occurred on the server when processing the URL.</b> Please contact the system "
      "administrator.</p>\r\n</body></html>\r\n");
}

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
    ReportFailureTo(request, response, failure, settings);
  }
  return true;
}

}  // namespace

PageOutcome RunPage(const CompiledPage& page, AspRequest& request, AspResponse& response,
                    AspApplication& application, const PageSettings& settings) {
  AspErrorInfo failure;
  PageOutcome outcome = RunScript(page, request, response, application, settings, 0, nullptr, &failure);
  if (Failed(outcome) && !RunErrorPage(failure, request, response, application, settings)) {
    ReportFailureTo(request, response, failure, settings);
  }
  response.Complete();
  return outcome;
}

void ReportCompileError(AspResponse& response, const CompileError& error, AspRequest& request,
                        AspApplication& application, const PageSettings& settings) {
  AspErrorInfo e;
  e.category = "ASP host";
  e.aspCode = error.aspCode;
  e.number = 0x80004005;
  e.description = error.message;
  e.aspDescription = error.message;
  e.file = error.file;
  e.line = error.line;
  if (!RunErrorPage(e, request, response, application, settings)) ReportFailureTo(request, response, e, settings);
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
