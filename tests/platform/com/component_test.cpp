// The component frame end to end: the hand-written test component registered
// with velkregsvr into a temporary registry, created by ProgID and by CLSID,
// its errors, unloading, unregistration and per-user installation.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/com/automation.h"
#include "platform/com/module.h"
#include "platform/com/runtime.h"
#include "platform/win32/errors.h"
#include "platform/win32/event.h"
#include "test_component.h"
#include "tests/support/registry_folder.h"

namespace velk::test {
namespace {

#ifdef VELKREGSVR

// Resolves symbolic links and relative parts so the path registered by velkregsvr and the path
// checked with dlopen match the string the registry stores; if realpath fails, the input comes
// back unchanged.
std::string RealPath(const char* path) {
  char buf[PATH_MAX];
  return realpath(path, buf) ? std::string(buf) : std::string(path);
}

// Thirty-nine OLECHARs hold the 38 characters of the braced GUID text plus its terminator, the
// same form the registry values carry.
std::u16string Guid(REFGUID g) {
  OLECHAR buf[39];
  StringFromGUID2(g, buf, 39);
  return buf;
}

// RTLD_NOLOAD yields a handle only when the library is already mapped and never loads it, so the
// check does not itself keep the library in memory; the extra reference it takes is closed at
// once.
bool IsLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Each test gets a fresh registry folder from RegistryFolderTest with COM initialised on top;
// TearDown undoes this in reverse order, so CoUninitialize still runs while the registry files
// exist.
class ComponentTest : public RegistryFolderTest {
 protected:
  void SetUp() override {
    RegistryFolderTest::SetUp();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    RegistryFolderTest::TearDown();
  }

  // Runs the velkregsvr binary with the program path put in front of the arguments and returns its
  // exit code; output is discarded when no string is given, and args is taken by value so the
  // insert touches only the copy.
  int Regsvr(std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), VELKREGSVR);
    std::string ignored;
    return RunProgram(args, output ? output : &ignored);
  }

  // The counter library's resolved path, which registration writes as the InprocServer32 value and
  // as the type library's path.
  const std::string lib_ = RealPath(VELK_TEST_COUNTER_LIB);
};

TEST_F(ComponentTest, RegistrationWritesTheClassKeys) {
  std::string out;
  // On failure the tool's whole output is streamed into the assertion message.
  ASSERT_EQ(Regsvr({lib_}, &out), 0) << out;
  EXPECT_NE(out.find("DllRegisterServer"), std::string::npos);
  EXPECT_NE(out.find("succeeded"), std::string::npos);
  // It says which registry it wrote.
  EXPECT_NE(out.find("Registry: " + MachineFile() + "\n"), std::string::npos) << out;

  const std::u16string clsid = Guid(CLSID_TestCounter);
  // The path is widened char by char, so the comparison assumes an ASCII path.
  const std::u16string path(lib_.begin(), lib_.end());
  // One expected registry string: the key below Software\Classes, the value name (nullptr meaning
  // the key's default value) and its text.
  struct Expect {
    std::u16string key;
    const char16_t* name;
    std::u16string value;
  };
  const Expect expected[] = {
      {u"VelkTest.Counter.1", nullptr, u"Test Counter Class"},
      {u"VelkTest.Counter.1\\CLSID", nullptr, clsid},
      {u"VelkTest.Counter", nullptr, u"Test Counter Class"},
      {u"VelkTest.Counter\\CLSID", nullptr, clsid},
      {u"VelkTest.Counter\\CurVer", nullptr, u"VelkTest.Counter.1"},
      {u"CLSID\\" + clsid, nullptr, u"Test Counter Class"},
      {u"CLSID\\" + clsid, u"AppID", Guid(APPID_TestLib)},
      {u"CLSID\\" + clsid + u"\\ProgID", nullptr, u"VelkTest.Counter.1"},
      {u"CLSID\\" + clsid + u"\\VersionIndependentProgID", nullptr, u"VelkTest.Counter"},
      {u"CLSID\\" + clsid + u"\\InprocServer32", nullptr, path},
      {u"CLSID\\" + clsid + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
      {u"CLSID\\" + clsid + u"\\TypeLib", nullptr, Guid(LIBID_TestLib)},
      {u"TypeLib\\" + Guid(LIBID_TestLib) + u"\\1.0", nullptr, u"velktestLib"},
      {u"TypeLib\\" + Guid(LIBID_TestLib) + u"\\1.0\\0\\linux", nullptr, path},
      {u"AppID\\" + Guid(APPID_TestLib), nullptr, u"velktest"},
      {u"AppID\\velktest.DLL", u"AppID", Guid(APPID_TestLib)},
  };
  // Each value is read through HKEY_LOCAL_MACHINE, that is from the machine file; a missing key
  // puts its name into the failure message.
  for (const Expect& e : expected) {
    std::u16string v;
    EXPECT_TRUE(GetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\" + e.key, e.name, &v))
        << std::string(e.key.begin(), e.key.end());
    EXPECT_EQ(v, e.value);
  }
  // Programmable is only checked for existence, and through HKEY_CLASSES_ROOT, so the merged view
  // must show the machine's registration.
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (u"CLSID\\" + clsid + u"\\Programmable").c_str(), 0, KEY_READ, &h), 0);
  RegCloseKey(h);
  EXPECT_TRUE(ReadStore(UserFile()).children.empty());  // the machine's classes only
}

TEST_F(ComponentTest, ObjectsAreCreatedByProgIdAndByClsid) {
  ASSERT_EQ(Regsvr({lib_}), 0);
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"VelkTest.Counter", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestCounter);
  // The lower-case ProgID resolves while ProgIDFromCLSID below returns "VelkTest.Other.1", so
  // lookup ignores case and the registered spelling is kept.
  ASSERT_EQ(CLSIDFromProgID(u"velktest.other.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestOther);

  ICounter* counter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_ICounter, reinterpret_cast<void**>(&counter)),
            S_OK);
  // Two calls to Next leave 2, so a fresh counter starts at 0 and each call adds one.
  LONG v = 0;
  ASSERT_EQ(counter->Next(&v), S_OK);
  ASSERT_EQ(counter->Next(&v), S_OK);
  EXPECT_EQ(v, 2);

  // A COM error travels with its source and text.
  EXPECT_EQ(counter->Fail(), kFailResult);
  // The error object set by Fail carries the versioned ProgID as its source.
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR source = nullptr, text = nullptr;
  info->GetSource(&source);
  info->GetDescription(&text);
  EXPECT_EQ(std::u16string(source), u"VelkTest.Counter.1");
  EXPECT_EQ(std::u16string(text), kFailText);
  // The two BSTRs and the error object belong to the caller and are freed here.
  SysFreeString(source);
  SysFreeString(text);
  info->Release();
  counter->Release();

  LPOLESTR progId = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_TestOther, &progId), S_OK);
  EXPECT_EQ(std::u16string(progId), u"VelkTest.Other.1");
  CoTaskMemFree(progId);

  // The Other class has no IDispatch, so creation fails with E_NOINTERFACE rather than handing
  // back an object.
  IUnknown* unk = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestOther, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&unk)),
            E_NOINTERFACE);
  int dummy = 0;  // never called: aggregation is refused before the outer object is used
  IUnknown* outer = reinterpret_cast<IUnknown*>(&dummy);
  // Aggregation is refused both when only IUnknown is asked for and when another interface is
  // asked for.
  EXPECT_EQ(CoCreateInstance(CLSID_TestOther, outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&unk)),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(CoCreateInstance(CLSID_TestOther, outer, CLSCTX_INPROC_SERVER, IID_ICounter,
                             reinterpret_cast<void**>(&unk)),
            CLASS_E_NOAGGREGATION);
}

TEST_F(ComponentTest, VersionIndependentProgIdFollowsCurVer) {
  ASSERT_EQ(Regsvr({lib_}), 0);
  // A newer version takes over: CurVer names it and its CLSID wins over the
  // version-independent key's own CLSID.
  ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, u"VelkTest.Counter.2\\CLSID", nullptr, Guid(CLSID_TestOther)), 0);
  // CurVer now names the .2 ProgID, whose CLSID differs from the one registered under
  // VelkTest.Counter\CLSID.
  ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, u"VelkTest.Counter\\CurVer", nullptr, u"VelkTest.Counter.2"), 0);
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"VelkTest.Counter", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestOther);
  // A CurVer that leads nowhere falls back to the key's own CLSID.
  ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, u"VelkTest.Counter\\CurVer", nullptr, u"VelkTest.Counter.9"), 0);
  ASSERT_EQ(CLSIDFromProgID(u"VelkTest.Counter", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestCounter);
}

// With an empty registry each lookup fails before any library is loaded.
TEST_F(ComponentTest, UnregisteredClassesAndBrokenLibrariesFail) {
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"VelkTest.Counter", &clsid), CO_E_CLASSSTRING);
  IUnknown* unk = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk)),
            REGDB_E_CLASSNOTREG);
  LPOLESTR progId = nullptr;
  EXPECT_EQ(ProgIDFromCLSID(CLSID_TestCounter, &progId), REGDB_E_CLASSNOTREG);

  // tryWith overwrites the default value of InprocServer32 with a path and tries a creation, so
  // the cases below differ only in the file found there.
  const std::u16string server = u"CLSID\\" + Guid(CLSID_TestCounter) + u"\\InprocServer32";
  auto tryWith = [&](const std::string& path) {
    EXPECT_EQ(SetString(HKEY_CLASSES_ROOT, server, nullptr, std::u16string(path.begin(), path.end())), 0);
    return CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk));
  };
  // A missing file gives CO_E_DLLNOTFOUND; a file that is not a library, or a library without the
  // needed exports, gives CO_E_ERRORINDLL.
  EXPECT_EQ(tryWith(dir_ + "/missing.so"), CO_E_DLLNOTFOUND);
  std::ofstream(dir_ + "/text.so") << "not a library";
  EXPECT_EQ(tryWith(dir_ + "/text.so"), CO_E_ERRORINDLL);
  EXPECT_EQ(tryWith(RealPath(VELK_TEST_NOEXPORTS_LIB)), CO_E_ERRORINDLL);
  // The library is there but does not know the class.
  ASSERT_EQ(Regsvr({lib_}), 0);
  // An unknown CLSID pointed at the real library: the library loads, but it refuses a class it
  // does not serve.
  const std::u16string stranger = u"CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32";
  ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, stranger, nullptr, std::u16string(lib_.begin(), lib_.end())), 0);
  CLSID other{};
  ASSERT_EQ(CLSIDFromString(u"{00000000-1111-2222-3333-444444444444}", &other), S_OK);
  EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk)),
            CLASS_E_CLASSNOTAVAILABLE);
}

// Every creation looks at the registry files again: what another process
// (velkregsvr) registers or unregisters between two creations, in the
// machine's classes or the user's, the second one sees.
TEST_F(ComponentTest, RegistrationsOfAnotherProcessAreSeenByTheNextCreation) {
  // create goes through the ProgID and then the CLSID, so it needs both keys; createByClsid needs
  // only the CLSID key.
  auto create = [] {
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(u"VelkTest.Counter", &clsid);
    if (FAILED(hr)) return hr;
    ICounter* counter = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_ICounter, reinterpret_cast<void**>(&counter));
    if (SUCCEEDED(hr)) counter->Release();
    return hr;
  };
  auto createByClsid = [] {
    IUnknown* unk = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk));
    if (SUCCEEDED(hr)) unk->Release();
    return hr;
  };
  // /n with /i:user makes velkregsvr call DllInstall for the user instead of DllRegisterServer, as
  // InstallForUserRegistersPerUserOnly checks.
  const std::vector<std::string> forUser = {"/n", "/i:user"};
  // The machine pass runs first, then the user pass; each pass starts and ends unregistered, so
  // the second starts from an empty registry.
  for (const std::vector<std::string>& flags : {std::vector<std::string>{}, forUser}) {
    SCOPED_TRACE(flags.empty() ? "machine" : "user");
    EXPECT_EQ(create(), CO_E_CLASSSTRING);
    EXPECT_EQ(createByClsid(), REGDB_E_CLASSNOTREG);
    std::vector<std::string> args = flags;
    args.push_back(lib_);
    ASSERT_EQ(Regsvr(args), 0);
    EXPECT_EQ(create(), S_OK);
    EXPECT_EQ(createByClsid(), S_OK);
    // "/u" at the front turns the same arguments into the matching unregistration.
    args.insert(args.begin(), "/u");
    ASSERT_EQ(Regsvr(args), 0);
    EXPECT_EQ(create(), CO_E_CLASSSTRING);
    EXPECT_EQ(createByClsid(), REGDB_E_CLASSNOTREG);
  }
}

TEST_F(ComponentTest, UnusedLibrariesAreUnloaded) {
  ASSERT_EQ(Regsvr({lib_}), 0);
  CoFreeUnusedLibraries();  // whatever earlier tests in this process left loaded
  ASSERT_FALSE(IsLoaded(lib_));
  ICounter* counter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_ICounter, reinterpret_cast<void**>(&counter)),
            S_OK);
  // Both classes live in the same library, so this class object comes from the already loaded
  // library; LockServer adds a module lock that outlives the factory's release.
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_TestOther, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();

  CoFreeUnusedLibraries();  // an object and a server lock keep it
  EXPECT_TRUE(IsLoaded(lib_));
  // With the counter gone, the server lock alone still keeps the library.
  counter->Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(IsLoaded(lib_));

  // Unlock through a fresh factory (factories themselves hold the library too).
  ASSERT_EQ(CoGetClassObject(CLSID_TestOther, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // The lock is dropped, but this factory still holds the library until it is released below.
  factory->LockServer(FALSE);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(IsLoaded(lib_));
  factory->Release();
  CoFreeUnusedLibraries();
  // With no object, lock or factory left, one pass unloads it.
  EXPECT_FALSE(IsLoaded(lib_));

  // And it loads again on demand.
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_ICounter, reinterpret_cast<void**>(&counter)),
            S_OK);
  counter->Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(IsLoaded(lib_));
}

// With a delay, a library goes only once it has been unused at every check
// for that long; INFINITE asks (the library's housekeeping runs) and keeps it.
TEST_F(ComponentTest, UnusedLibrariesStayForTheirDelay) {
  ASSERT_EQ(Regsvr({lib_}), 0);
  ICounter* counter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_ICounter, reinterpret_cast<void**>(&counter)),
            S_OK);
  counter->Release();
  // Two INFINITE passes run the library's housekeeping twice but never unload.
  CoFreeUnusedLibrariesEx(INFINITE, 0);
  CoFreeUnusedLibrariesEx(INFINITE, 0);
  EXPECT_TRUE(IsLoaded(lib_));
  CoFreeUnusedLibrariesEx(3600 * 1000, 0);  // unused since the first check, not for an hour
  EXPECT_TRUE(IsLoaded(lib_));
  // A zero delay frees a library that is unused now, however briefly it has been unused.
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_FALSE(IsLoaded(lib_));
}

TEST_F(ComponentTest, UnregisteringLeavesAnEmptyRegistry) {
  // A value written beforehand must survive the unregistration, and it must be the only child left
  // under Classes.
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.txt", u"Content Type", u"text/plain"), 0);
  ASSERT_EQ(Regsvr({lib_}), 0);
  std::string out;
  ASSERT_EQ(Regsvr({"-U", lib_}, &out), 0) << out;
  EXPECT_NE(out.find("DllUnregisterServer"), std::string::npos);
  // Only what was there before stays.
  registry::Node root = ReadStore(MachineFile());
  registry::Node* classes = root.Child(u"Software")->Child(u"Classes");
  ASSERT_NE(classes, nullptr);
  ASSERT_EQ(classes->children.size(), 1u);
  EXPECT_NE(classes->Child(u".txt"), nullptr);

  // With that value removed, registering and then unregistering leaves no keys and no values at
  // all, so parents emptied by the removal go as well, up to the root.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.txt"), 0);
  ASSERT_EQ(Regsvr({lib_}), 0);
  ASSERT_EQ(Regsvr({"/u", lib_}), 0);
  root = ReadStore(MachineFile());
  EXPECT_TRUE(root.children.empty());
  EXPECT_TRUE(root.values.empty());
  ASSERT_EQ(Regsvr({"/u", lib_}), 0);  // nothing left to remove is no failure
}

TEST_F(ComponentTest, InstallForUserRegistersPerUserOnly) {
  std::string out;
  // "/i:USER" is accepted in upper case, like the command line of ModuleInstall.
  ASSERT_EQ(Regsvr({"/n", "/i:USER", lib_}, &out), 0) << out;
  EXPECT_NE(out.find("DllInstall"), std::string::npos);
  EXPECT_EQ(out.find("DllRegisterServer"), std::string::npos);
  // A per-user install leaves the machine's store untouched.
  EXPECT_TRUE(ReadStore(MachineFile()).children.empty());
  registry::Node user = ReadStore(UserFile());
  ASSERT_NE(user.Child(u"Software"), nullptr);
  EXPECT_NE(user.Child(u"Software")->Child(u"Classes")->Child(u"VelkTest.Counter"), nullptr);

  // HKCR sees the user's registration.
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"VelkTest.Counter", &clsid), S_OK);
  ICounter* counter = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_ICounter, reinterpret_cast<void**>(&counter)), S_OK);
  counter->Release();

  // Unregistering with the same user flags removes the whole per-user tree.
  ASSERT_EQ(Regsvr({"/u", "/n", "/i:user", lib_}), 0);
  EXPECT_TRUE(ReadStore(UserFile()).children.empty());
}

TEST_F(ComponentTest, InstallReportsAFailedRegistration) {
  // The user's store cannot be written: its file's place is taken by a folder.
  ASSERT_EQ(mkdir(UserFile().c_str(), 0700), 0);
  std::string out;
  // Exit code 5 means the called entry point failed; the output names DllInstall and an HRESULT in
  // the Win32 range, and nothing has spilled into the machine's store.
  EXPECT_EQ(Regsvr({"/n", "/i:user", lib_}, &out), 5);
  EXPECT_NE(out.find("DllInstall"), std::string::npos) << out;
  EXPECT_NE(out.find("0x8007"), std::string::npos) << out;
  EXPECT_TRUE(ReadStore(MachineFile()).children.empty());
}

TEST_F(ComponentTest, RegsvrArgumentsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  const std::string noExports = RealPath(VELK_TEST_NOEXPORTS_LIB);
  std::ofstream(dir_ + "/text.so") << "not a library";
  // Exit 1 covers argument errors: no file, an unknown switch, /n without /i, two files, or /i
  // without a colon; 3 is a file that cannot be loaded, 4 a library lacking the entry point asked
  // for, and 0 success. Switches take / or - and any case, and /I alone is valid.
  const Case cases[] = {
      {{}, 1},
      {{"/x", lib_}, 1},
      {{"/n", lib_}, 1},  // /n needs /i
      {{lib_, lib_}, 1},
      {{"/iuser", lib_}, 1},
      {{dir_ + "/missing.so"}, 3},
      {{dir_ + "/text.so"}, 3},
      {{noExports}, 4},
      {{"/u", noExports}, 4},
      {{"/n", "/I", noExports}, 4},
      {{"/S", "-i:user", "-n", lib_}, 0},
      {{"/s", "/u", "/i:user", lib_}, 0},
  };
  // Only load failures are checked for their message as well as their code.
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Regsvr(c.args, &out), c.exit) << out;
    if (c.exit == 3) {
      EXPECT_NE(out.find("could not be loaded"), std::string::npos) << out;
    }
  }
  // Help prints the usage and loads nothing; an unknown switch names itself.
  for (const char* help : {"/?", "-?", "--help", "-h"}) {
    std::string usage;
    EXPECT_EQ(Regsvr({help}, &usage), 0) << help;
    // rfind from position 0 checks that the usage text opens the output.
    EXPECT_EQ(usage.rfind("Usage: velkregsvr", 0), 0u) << help << ": " << usage;
    EXPECT_EQ(usage.find("could not be loaded"), std::string::npos) << usage;
  }
  std::string out;
  EXPECT_EQ(Regsvr({"--bogus", lib_}, &out), 1);
  EXPECT_NE(out.find("unknown switch --bogus (velkregsvr /? lists the switches)"), std::string::npos) << out;
  // /s silences all output on success.
  ASSERT_EQ(Regsvr({"/s", lib_}, &out), 0);
  EXPECT_EQ(out, "");

  // A failing call: the registry folder lies below a file.
  std::ofstream(dir_ + "/file") << "";
  // The variable redirects the registry folder of the child process; a folder below a regular file
  // cannot be created, so DllRegisterServer fails and the tool exits with 5.
  setenv("VELK_REGISTRY_DIR", (dir_ + "/file/sub").c_str(), 1);
  EXPECT_EQ(Regsvr({lib_}, &out), 5);
  EXPECT_NE(out.find("DllRegisterServer"), std::string::npos);
  EXPECT_NE(out.find("0x8007"), std::string::npos) << out;
}

#endif  // VELKREGSVR

// Class creator that makes no object, for entries that are only registered, never created.
HRESULT NoObjects(IUnknown*, REFIID, void** ppv) {
  *ppv = nullptr;
  return E_NOTIMPL;
}

// Calls ModuleInstall inside the test process against the temporary registry, without initialising
// COM.
class ModuleInstallTest : public RegistryFolderTest {};

TEST_F(ModuleInstallTest, AFailedInstallTakesBackWhatItWrote) {
  // The second class's ProgID is longer than a key name may be, so
  // registration fails after the type library, the AppID and the first class.
  static const std::u16string longProgId(300, u'x');
  // Kept static so the span in ModuleInfo and the c_str pointer refer to storage that outlives
  // each call.
  static const ClassEntry classes[] = {
      {CLSID_TestCounter, u"VelkTest.Counter", u"Counter", &NoObjects},
      {CLSID_TestOther, longProgId.c_str(), u"Other", &NoObjects},
  };
  static const ModuleInfo info{LIBID_TestLib, u"velktestLib", APPID_TestLib, u"velktest", classes};
  // ModuleInstall installs on TRUE and uninstalls on FALSE; both stores end up empty, so the type
  // library, AppID and first class written before the failure are removed as well.
  EXPECT_EQ(ModuleInstall(info, TRUE, u"User"), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(ReadStore(UserFile()).children.empty());
  EXPECT_TRUE(ReadStore(MachineFile()).children.empty());

  // Without the bad class the same install succeeds, for the user only.
  static const ModuleInfo good{LIBID_TestLib, u"velktestLib", APPID_TestLib, u"velktest",
                               std::span<const ClassEntry>(classes, 1)};
  // "uSeR" selects the user's store too, so the comparison ignores case.
  EXPECT_EQ(ModuleInstall(good, TRUE, u"uSeR"), S_OK);
  EXPECT_FALSE(ReadStore(UserFile()).children.empty());
  EXPECT_TRUE(ReadStore(MachineFile()).children.empty());
  EXPECT_EQ(ModuleInstall(good, FALSE, u"user"), S_OK);
  EXPECT_TRUE(ReadStore(UserFile()).children.empty());
  // Any other command line means the machine's classes.
  EXPECT_EQ(ModuleInstall(good, TRUE, u"users"), S_OK);
  EXPECT_FALSE(ReadStore(MachineFile()).children.empty());
  // A null command line also means the machine's classes.
  EXPECT_EQ(ModuleInstall(good, FALSE, nullptr), S_OK);
  EXPECT_TRUE(ReadStore(MachineFile()).children.empty());
}

// The module frame without the registry: lock counts and the class factory.
TEST(ModuleTest, CanUnloadNowFollowsTheLockCount) {
  // A fresh module holds no locks, so it may unload.
  ComModule module;
  EXPECT_EQ(ModuleCanUnloadNow(module), S_OK);
  // Creating a factory adds one module lock and LockServer(TRUE) another, giving 1 and then 2.
  ClassFactory* factory = ClassFactory::Create(
      [](IUnknown*, REFIID, void** ppv) -> HRESULT {
        *ppv = nullptr;
        return E_NOTIMPL;
      },
      module);
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(module.LockCount(), 1);
  EXPECT_EQ(ModuleCanUnloadNow(module), S_FALSE);
  factory->LockServer(TRUE);
  EXPECT_EQ(module.LockCount(), 2);
  // p starts non-null so the check below shows that a refused creation clears it.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &p), E_NOTIMPL);
  int dummy = 0;
  // Aggregation with a non-IUnknown IID is refused before the creator runs.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(&dummy), IID_IDispatch, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  // Dropping the server lock and then releasing the factory brings the count back to zero, so
  // unloading is allowed again.
  factory->LockServer(FALSE);
  factory->Release();
  EXPECT_EQ(ModuleCanUnloadNow(module), S_OK);
  // ThisModule returns the same object on every call.
  EXPECT_EQ(&ThisModule(), &ThisModule());
}

}  // namespace
}  // namespace velk::test
