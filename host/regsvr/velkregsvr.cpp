// velkregsvr: calls a component library's registration entry points, as the
// regsvr32 of this platform.
//
//   velkregsvr [/u] [/i[:cmdline]] [/n] [/s] LIBRARY.so
//
// Without switches it calls DllRegisterServer. /u calls DllUnregisterServer.
// /i calls DllInstall(TRUE, cmdline) after DllRegisterServer; with /u it calls
// DllInstall(FALSE, cmdline) before DllUnregisterServer; /n (only with /i)
// leaves out the DllRegisterServer / DllUnregisterServer call. /s prints
// nothing. Switches may start with "/" or "-", in any case and order; an
// argument starting with "/" that is no switch is an absolute library path.
//
// Exit codes: 0 success, 1 bad arguments, 3 the library cannot be loaded,
// 4 an entry point is missing, 5 an entry point failed.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/com/runtime.h"
#include "platform/win32/errors.h"
#include "platform/win32/module_file.h"
#include "platform/win32/registry.h"
#include "platform/win32/status.h"
#include "platform/win32/utf.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitBadArguments = 1;
constexpr int kExitLoadFailed = 3;
constexpr int kExitNoEntryPoint = 4;
constexpr int kExitCallFailed = 5;

struct Options {
  bool unregister = false;
  bool install = false;
  bool noRegister = false;
  bool silent = false;
  std::u16string cmdLine;
  std::string library;
};

const char kUsage[] =
    "Usage: velkregsvr [/u] [/i[:cmdline]] [/n] [/s] LIBRARY.so\n"
    "  /u            unregister (DllUnregisterServer)\n"
    "  /i[:cmdline]  call DllInstall with cmdline (with /u: uninstall)\n"
    "  /n            no DllRegisterServer / DllUnregisterServer; needs /i\n"
    "  /s            silent: print nothing\n"
    "  /?, --help    print this and exit\n"
    "Classes are registered in the machine registry: /etc/velk/registry.dat, or machine.dat\n"
    "in the folder VELK_REGISTRY_DIR names.\n";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// A bad command line: ERROR_INVALID_PARAMETER with the text that says why.
velk::Status BadArguments(std::string_view why) {
  return velk::Status::Error(ERROR_INVALID_PARAMETER, velk::Utf8ToUtf16(why));
}

// Reads one switch (without its "/" or "-"); ERROR_NOT_FOUND when it is none.
velk::Status ReadSwitch(std::string_view s, Options* o) {
  char c = s.empty() ? '\0' : Lower(s[0]);
  if (s.size() == 1 && c == 'u') {
    o->unregister = true;
  } else if (s.size() == 1 && c == 'n') {
    o->noRegister = true;
  } else if (s.size() == 1 && c == 's') {
    o->silent = true;
  } else if (c == 'i' && (s.size() == 1 || s[1] == ':')) {
    o->install = true;
    if (s.size() > 1 && !velk::Utf8ToUtf16Strict(s.substr(2), &o->cmdLine)) {
      return BadArguments("the /i command line is not valid UTF-8");
    }
  } else {
    return velk::Status::Error(ERROR_NOT_FOUND);
  }
  return velk::Status::Ok();
}

// "/?", "-?", "-h" and "--help" ask for the usage.
bool AsksForHelp(std::string_view a) { return a == "/?" || a == "-?" || a == "-h" || a == "--help"; }

velk::Status ParseArguments(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() >= 2 && (a[0] == '/' || a[0] == '-')) {
      velk::Status read = ReadSwitch(a.substr(1), o);
      if (read.code() != ERROR_NOT_FOUND) {
        if (!read.ok()) return read;
        continue;
      }
      if (a[0] == '-') return BadArguments("unknown switch " + std::string(a) + " (velkregsvr /? lists the switches)");
      // "/..." that is no switch is an absolute path.
    }
    if (!o->library.empty()) return BadArguments("more than one library named");
    o->library = std::string(a);
  }
  if (o->library.empty()) return BadArguments("no library named");
  if (o->noRegister && !o->install) return BadArguments("/n needs /i");
  return velk::Status::Ok();
}

class Runner {
 public:
  Runner(const Options& o, void* handle) : o_(o), handle_(handle) {}

  // Calls one entry point; returns an exit code.
  template <class Fn, class... Args>
  int Call(const char* name, Args... args) {
    auto fn = reinterpret_cast<Fn>(velk::ModuleExport(handle_, name));
    if (!fn) {
      Say(stderr, "%s was not found in %s.\n", name, o_.library.c_str());
      return kExitNoEntryPoint;
    }
    HRESULT hr = fn(args...);
    if (FAILED(hr)) {
      Say(stderr, "%s in %s failed.\nReturn code was: 0x%08x\n", name, o_.library.c_str(),
          static_cast<unsigned>(hr));
      return kExitCallFailed;
    }
    Say(stdout, "%s in %s succeeded.\n", name, o_.library.c_str());
    if (std::string_view(name) != "DllInstall") Say(stdout, "Registry: %s\n", velk::RegistryMachineFile().c_str());
    return kExitOk;
  }

  template <class... Args>
  void Say(FILE* f, const char* format, Args... args) {
    if (!o_.silent) std::fprintf(f, format, args...);
  }

 private:
  const Options& o_;
  void* handle_;
};

int Run(const Options& o) {
  std::string why;
  void* handle = velk::LoadModule(o.library, &why);
  if (!handle) {
    if (!o.silent) std::fprintf(stderr, "The library %s could not be loaded: %s\n", o.library.c_str(), why.c_str());
    return kExitLoadFailed;
  }
  Runner r(o, handle);
  const LPCWSTR cmdLine = o.cmdLine.c_str();
  int rc = kExitOk;
  if (!o.unregister) {
    if (!o.noRegister) rc = r.Call<PFN_DllRegisterServer>("DllRegisterServer");
    if (rc == kExitOk && o.install) rc = r.Call<PFN_DllInstall>("DllInstall", BOOL{TRUE}, cmdLine);
  } else {
    if (o.install) rc = r.Call<PFN_DllInstall>("DllInstall", BOOL{FALSE}, cmdLine);
    if (rc == kExitOk && !o.noRegister) rc = r.Call<PFN_DllUnregisterServer>("DllUnregisterServer");
  }
  // The library stays loaded until the process ends: objects it registered
  // with the runtime (error information, say) may still point into it.
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (AsksForHelp(argv[i])) {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
  }
  Options o;
  if (const velk::Status parsed = ParseArguments(argc, argv, &o); !parsed.ok()) {
    if (!o.silent) std::fprintf(stderr, "velkregsvr: %s\n%s", velk::Utf16ToUtf8(parsed.text()).c_str(), kUsage);
    return kExitBadArguments;
  }
  CoInitialize(nullptr);
  int rc = Run(o);
  CoUninitialize();
  return rc;
}
