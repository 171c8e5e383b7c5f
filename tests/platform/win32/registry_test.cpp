// The registry functions over the file stores: values of every type, names
// without regard to case, the Win32 results, the HKCR merge, persistence and
// two processes writing at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/win32/errors.h"
#include "tests/support/registry_folder.h"

namespace velk::test {
namespace {

using registry::Node;

class RegistryTest : public RegistryFolderTest {
 protected:
  HKEY Create(HKEY root, const std::u16string& path, DWORD* disposition = nullptr, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, sam, nullptr, &h, disposition), ERROR_SUCCESS);
    return h;
  }
};

std::vector<BYTE> Bytes(std::u16string_view s) {
  std::vector<BYTE> b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

// A string value's data: the text and one NUL.
std::vector<BYTE> Sz(std::u16string text) {
  text.push_back(u'\0');
  return Bytes(text);
}

struct ValueCase {
  const char16_t* name;
  DWORD type;
  std::vector<BYTE> data;
};

// Every form the file knows, and data that fits none of the text forms.
std::vector<ValueCase> ValueCases() {
  return {
      {u"", REG_SZ, Sz(u"default text")},
      {u"Text", REG_SZ, Sz(u"a \"quoted\" \\ back\tslash \u00e9\u4e2d \U0001F600 %41")},
      {u"Expand", REG_EXPAND_SZ, Sz(u"%HOME%/x")},
      {u"Multi", REG_MULTI_SZ, Bytes(std::u16string_view(u"one\0two\0\0", 9))},
      {u"Dword", REG_DWORD, {0x2a, 0, 0, 0x80}},
      {u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 0xff}},
      {u"Binary", REG_BINARY, {0, 1, 0xfe, 0xff}},
      {u"EmptyBinary", REG_BINARY, {}},
      {u"SzWithoutNul", REG_SZ, Bytes(u"abc")},
      {u"SzOddLength", REG_SZ, {0x41, 0, 0x42}},
      {u"SzEmbeddedNul", REG_SZ, Bytes(std::u16string_view(u"a\0b\0", 4))},
      {u"LoneSurrogate", REG_SZ, Bytes(std::u16string_view(u"\xD800x\0", 3))},
      {u"ShortDword", REG_DWORD, {1, 2}},
      {u"None", REG_NONE, {}},
      {u"OtherType", 0x1234, {9, 8, 7}},
      {u"Name \"with\" \\ quotes\n", REG_SZ, Sz(u"v")},
  };
}

TEST_F(RegistryTest, ValuesOfEveryTypeRoundTripThroughTheFile) {
  HKEY h = Create(HKEY_LOCAL_MACHINE, u"Software\\Velk\\Values");
  for (const ValueCase& c : ValueCases()) {
    EXPECT_EQ(RegSetValueExW(h, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())), ERROR_SUCCESS);
  }
  RegCloseKey(h);

  // Read back from a fresh parse of the file, as another process would.
  Node root = ReadStore(MachineFile());
  Node* key = root.Child(u"Software")->Child(u"Velk")->Child(u"Values");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->values.size(), ValueCases().size());
  for (const ValueCase& c : ValueCases()) {
    const registry::Value* v = key->FindValue(c.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(v->data, c.data);
  }
  // And through the API, after the store re-reads the file.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\VELK\\values", 0, KEY_READ, &h), ERROR_SUCCESS);
  for (const ValueCase& c : ValueCases()) {
    DWORD type = 0;
    BYTE buf[128];
    DWORD cb = sizeof buf;
    ASSERT_EQ(RegQueryValueExW(h, c.name, nullptr, &type, buf, &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + cb), c.data);
  }
  RegCloseKey(h);
}

TEST_F(RegistryTest, NamesMatchWithoutRegardToCaseAndKeepTheirFirstSpelling) {
  DWORD disposition = 0;
  HKEY h = Create(HKEY_CURRENT_USER, u"Software\\MixedCase\\Ä", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(h, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
  RegCloseKey(h);

  h = Create(HKEY_CURRENT_USER, u"SOFTWARE\\mixedcase\\ä", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  DWORD got = 0, cb = 4;
  EXPECT_EQ(RegQueryValueExW(h, u"VALUE", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &cb), ERROR_SUCCESS);
  EXPECT_EQ(got, 1u);
  const DWORD two = 2;
  ASSERT_EQ(RegSetValueExW(h, u"vALUE", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4), ERROR_SUCCESS);
  char16_t name[32];
  DWORD cch = 32;
  ASSERT_EQ(RegEnumValueW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Value");
  EXPECT_EQ(RegEnumValueW(h, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(h);

  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software", 0, KEY_READ, &h), ERROR_SUCCESS);
  cch = 32;
  ASSERT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"MixedCase");
  EXPECT_EQ(cch, 9u);
  RegCloseKey(h);
}

TEST_F(RegistryTest, EnumerationListsSubkeysByNameAndValuesInOrder) {
  for (const char16_t* k : {u"Root\\b", u"Root\\C", u"Root\\a"}) RegCloseKey(Create(HKEY_LOCAL_MACHINE, k));
  HKEY h = Create(HKEY_LOCAL_MACHINE, u"Root");
  for (const char16_t* v : {u"z", u"y", u"x"}) ASSERT_EQ(RegSetValueExW(h, v, 0, REG_BINARY, nullptr, 0), 0);
  std::vector<std::u16string> keys, values;
  char16_t name[16];
  for (DWORD i = 0;; ++i) {
    DWORD cch = 16;
    LSTATUS e = RegEnumKeyExW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(e, ERROR_SUCCESS);
    keys.push_back(name);
  }
  for (DWORD i = 0;; ++i) {
    DWORD cch = 16;
    LSTATUS e = RegEnumValueW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(e, ERROR_SUCCESS);
    values.push_back(name);
  }
  RegCloseKey(h);
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"a", u"b", u"C"}));
  EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"y", u"x"}));
}

TEST_F(RegistryTest, FailuresGiveTheWin32Codes) {
  HKEY h = Create(HKEY_LOCAL_MACHINE, u"Codes\\Child");
  RegCloseKey(h);
  h = Create(HKEY_LOCAL_MACHINE, u"Codes");
  const std::u16string text = u"twelve chars";
  ASSERT_EQ(RegSetValueExW(h, u"s", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), 26), 0);

  HKEY out = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Codes\\Missing", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(RegQueryValueExW(h, u"missing", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);

  BYTE small[8];
  DWORD cb = sizeof small;
  EXPECT_EQ(RegQueryValueExW(h, u"s", nullptr, nullptr, small, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 26u);
  cb = 0;
  EXPECT_EQ(RegQueryValueExW(h, u"s", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 26u);

  char16_t name[4];
  DWORD cch = 4;
  EXPECT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);  // "Child"
  cch = 16;
  EXPECT_EQ(RegEnumKeyExW(h, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Codes"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Codes\\Nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(h, u"nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(nullptr, u"s", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);

  HKEY readOnly = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Codes", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(readOnly, u"s", 0, REG_SZ, small, 2), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(readOnly, u"s"), ERROR_ACCESS_DENIED);
  RegCloseKey(readOnly);

  // A handle to a key that was deleted through another handle.
  HKEY child = nullptr;
  ASSERT_EQ(RegOpenKeyExW(h, u"Child", 0, KEY_ALL_ACCESS, &child), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(h, u"Child"), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(child, u"x", 0, REG_BINARY, nullptr, 0), 1018);  // ERROR_KEY_DELETED
  RegCloseKey(child);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Codes"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(h, u"s", nullptr, nullptr, nullptr, &cb), 1018);
  RegCloseKey(h);
}

TEST_F(RegistryTest, GetValueChecksTheTypeAndTerminatesStrings) {
  HKEY h = Create(HKEY_CURRENT_USER, u"Get");
  const DWORD n = 7;
  ASSERT_EQ(RegSetValueExW(h, u"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4), 0);
  ASSERT_EQ(RegSetValueExW(h, u"bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"abc"), 6), 0);  // no NUL
  const std::u16string expand = u"%VELK_TEST_EXPAND%/file";
  ASSERT_EQ(RegSetValueExW(h, u"e", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expand.c_str()),
                           static_cast<DWORD>((expand.size() + 1) * 2)),
            0);
  RegCloseKey(h);
  setenv("VELK_TEST_EXPAND", "/opt/x", 1);

  DWORD got = 0, cb = 4, type = 0;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Get", u"n", RRF_RT_REG_DWORD, &type, &got, &cb), ERROR_SUCCESS);
  EXPECT_EQ(got, 7u);
  char16_t buf[64];
  cb = sizeof buf;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Get", u"n", RRF_RT_REG_SZ, nullptr, buf, &cb), 1630);  // unsupported type
  cb = sizeof buf;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Get", u"bare", RRF_RT_REG_SZ, &type, buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(cb, 8u);
  cb = sizeof buf;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Get", u"e", RRF_RT_REG_SZ, &type, buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(buf), u"/opt/x/file");
  cb = sizeof buf;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Missing", u"e", RRF_RT_ANY, &type, buf, &cb), ERROR_FILE_NOT_FOUND);
  unsetenv("VELK_TEST_EXPAND");
}

TEST_F(RegistryTest, GetTextReadsAWholeTextValueOfAnyLength) {
  HKEY h = Create(HKEY_LOCAL_MACHINE, u"Text");
  const std::u16string longText(5000, u'x');
  ASSERT_EQ(RegSetValueExW(h, u"long", 0, REG_SZ, reinterpret_cast<const BYTE*>(longText.c_str()),
                           static_cast<DWORD>((longText.size() + 1) * 2)),
            0);
  ASSERT_EQ(RegSetValueExW(h, u"bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"abc"), 6), 0);  // no NUL
  const DWORD n = 7;
  ASSERT_EQ(RegSetValueExW(h, u"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4), 0);
  RegCloseKey(h);

  EXPECT_EQ(velk::RegGetText(HKEY_LOCAL_MACHINE, u"Text", u"long"), longText);
  EXPECT_EQ(velk::RegGetText(HKEY_LOCAL_MACHINE, u"Text", u"bare"), u"abc");
  EXPECT_EQ(velk::RegGetText(HKEY_LOCAL_MACHINE, u"Text", u"n"), std::nullopt);
  EXPECT_EQ(velk::RegGetText(HKEY_LOCAL_MACHINE, u"Text", u"missing"), std::nullopt);
  EXPECT_EQ(velk::RegGetText(HKEY_LOCAL_MACHINE, u"NoSuchKey", u"long"), std::nullopt);
}

TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelow) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Tree\\a\\b\\c"));
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Tree\\d"));
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Tree", 0, KEY_ALL_ACCESS, &h), 0);
  EXPECT_EQ(RegDeleteTreeW(h, nullptr), ERROR_SUCCESS);  // empties the key, keeps it
  char16_t name[8];
  DWORD cch = 8;
  EXPECT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(h);
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Tree\\a\\b"));
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Tree"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Tree", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(ReadStore(MachineFile()).children.empty());
}

TEST_F(RegistryTest, ClassesRootReadsTheUserOverTheMachine) {
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Both", u"X", u"machine"), 0);
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Both", u"Y", u"machine"), 0);
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, u"Software\\Classes\\Both", u"X", u"user"), 0);
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, u"Software\\Classes\\UserOnly", nullptr, u"u"), 0);
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\MachineOnly", nullptr, u"m"), 0);

  std::u16string v;
  ASSERT_TRUE(GetString(HKEY_CLASSES_ROOT, u"Both", u"X", &v));
  EXPECT_EQ(v, u"user");
  ASSERT_TRUE(GetString(HKEY_CLASSES_ROOT, u"Both", u"Y", &v));
  EXPECT_EQ(v, u"machine");
  ASSERT_TRUE(GetString(HKEY_CLASSES_ROOT, u"UserOnly", nullptr, &v));
  ASSERT_TRUE(GetString(HKEY_CLASSES_ROOT, u"MachineOnly", nullptr, &v));

  std::vector<std::u16string> keys;
  char16_t name[32];
  for (DWORD i = 0;; ++i) {
    DWORD cch = 32;
    if (RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != 0) break;
    keys.push_back(name);
  }
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"Both", u"MachineOnly", u"UserOnly"}));

  // Writes land where the key lives: the user's copy first, else the machine's.
  ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, u"Both", u"Z", u"via hkcr"), 0);
  ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, u"MachineOnly", u"Z", u"via hkcr"), 0);
  ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, u"NewKey", nullptr, u"via hkcr"), 0);
  EXPECT_TRUE(GetString(HKEY_CURRENT_USER, u"Software\\Classes\\Both", u"Z", &v));
  EXPECT_FALSE(GetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Both", u"Z", &v));
  EXPECT_TRUE(GetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\MachineOnly", u"Z", &v));
  EXPECT_TRUE(GetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\NewKey", nullptr, &v));
  EXPECT_FALSE(GetString(HKEY_CURRENT_USER, u"Software\\Classes\\NewKey", nullptr, &v));
}

TEST_F(RegistryTest, RootKeysExistInAnEmptyRegistry) {
  for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(root, u"", 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
    char16_t name[8];
    DWORD cch = 8;
    EXPECT_EQ(RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegQueryValueExW(h, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    RegCloseKey(h);
  }
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(h, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
  RegCloseKey(h);
  Node machine = ReadStore(MachineFile());
  ASSERT_NE(machine.Child(u"Software"), nullptr);
  EXPECT_NE(machine.Child(u"Software")->Child(u"Classes")->FindValue(u"v"), nullptr);
}

TEST_F(RegistryTest, ChangesOfAnotherProcessAreSeen) {
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Shared", u"a", u"parent"), 0);
  std::u16string v;
  ASSERT_TRUE(GetString(HKEY_LOCAL_MACHINE, u"Shared", u"a", &v));  // cached now
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = SetString(HKEY_LOCAL_MACHINE, u"Shared", u"a", u"child") == 0 &&
              SetString(HKEY_LOCAL_MACHINE, u"Shared", u"b", u"child") == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(GetString(HKEY_LOCAL_MACHINE, u"Shared", u"a", &v));
  EXPECT_EQ(v, u"child");
  ASSERT_TRUE(GetString(HKEY_LOCAL_MACHINE, u"Shared", u"b", &v));
  EXPECT_EQ(v, u"child");
}

// Within a look the files are looked at once: this process's own changes
// are seen at once, another process's from the next look on.
TEST_F(RegistryTest, ALookSeesItsOwnChangesAtOnceAndAnotherProcesssNextTime) {
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Shared", u"a", u"parent"), 0);
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, u"Software\\Classes\\Shared", u"u", u"parent"), 0);
  std::u16string v;
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested);
    {
      velk::RegistryLook look;
      std::optional<velk::RegistryLook> inner;
      if (nested) inner.emplace();
      ASSERT_TRUE(GetString(HKEY_CLASSES_ROOT, u"Shared", u"u", &v));
      ASSERT_TRUE(GetString(HKEY_LOCAL_MACHINE, u"Shared", u"a", &v));
      const std::u16string before = v;
      ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Shared", u"mine", before), 0);
      ASSERT_TRUE(GetString(HKEY_LOCAL_MACHINE, u"Shared", u"mine", &v));
      EXPECT_EQ(v, before);
      inner.reset();
      pid_t pid = fork();
      if (pid == 0) {
        const std::u16string next = nested ? u"second" : u"first";
        bool ok = SetString(HKEY_LOCAL_MACHINE, u"Shared", u"a", next) == 0 &&
                  SetString(HKEY_CURRENT_USER, u"Software\\Classes\\Shared", u"u", next) == 0;
        _exit(ok ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_EQ(WEXITSTATUS(status), 0);
      // A change of its own within the look reads the file as it is now.
      ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Shared", u"mine", u"again"), 0);
      ASSERT_TRUE(GetString(HKEY_LOCAL_MACHINE, u"Shared", u"a", &v));
      EXPECT_EQ(v, nested ? u"second" : u"first");
    }
    ASSERT_TRUE(GetString(HKEY_CLASSES_ROOT, u"Shared", u"u", &v));
    EXPECT_EQ(v, nested ? u"second" : u"first");
    {
      velk::RegistryLook look;
      ASSERT_TRUE(GetString(HKEY_CLASSES_ROOT, u"Shared", u"u", &v));
      EXPECT_EQ(v, nested ? u"second" : u"first");
    }
  }
}

int OpenDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) count += entry.is_symlink() ? 1 : 0;
  return count;
}

// A process that reads or writes its settings holds no descriptor for them
// afterwards, and still sees a file rewritten in place with its size and
// modification time unchanged.
TEST_F(RegistryTest, StoresKeepNoDescriptorOpenAndSeeEveryRewrite) {
  std::u16string v;
  EXPECT_FALSE(GetString(HKEY_LOCAL_MACHINE, u"Settings", u"a", &v));  // no file yet
  const int before = OpenDescriptors();
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Settings", u"a", u"one"), 0);
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, u"Settings", u"a", u"own"), 0);
  ASSERT_TRUE(GetString(HKEY_LOCAL_MACHINE, u"Settings", u"a", &v));
  GetString(HKEY_CLASSES_ROOT, u"Settings", u"a", &v);  // both stores at once
  EXPECT_EQ(OpenDescriptors(), before);

  // Another writer rewrites the file in place: same inode, size and modification time.
  const std::string text = ReadFile(MachineFile());
  std::string changed = text;
  const size_t at = changed.find("one");
  ASSERT_NE(at, std::string::npos);
  changed.replace(at, 3, "two");
  struct stat st {};
  ASSERT_EQ(stat(MachineFile().c_str(), &st), 0);
  {
    std::ofstream out(MachineFile(), std::ios::binary | std::ios::trunc);
    out << changed;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, MachineFile().c_str(), times, 0), 0);
  ASSERT_TRUE(GetString(HKEY_LOCAL_MACHINE, u"Settings", u"a", &v));
  EXPECT_EQ(v, u"two");
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(RegistryTest, ProcessesAndThreadsWritingAtOnceLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kThreads = 2;
  constexpr int kValues = 25;
  auto writeSome = [](int who) {
    bool ok = true;
    for (int i = 0; i < kValues; ++i) {
      std::string name = "w" + std::to_string(who) + "_" + std::to_string(i);
      std::u16string wname(name.begin(), name.end());
      ok = ok && SetString(HKEY_LOCAL_MACHINE, u"Race\\" + wname.substr(0, 2), wname.c_str(), u"x") == 0;
    }
    return ok;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      bool ok = true;
      std::vector<std::thread> threads;
      std::vector<int> results(kThreads);
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { results[t] = writeSome(p * kThreads + t); });
      for (auto& t : threads) t.join();
      for (int r : results) ok = ok && r;
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Node root = ReadStore(MachineFile());
  Node* race = root.Child(u"Race");
  ASSERT_NE(race, nullptr);
  size_t total = 0;
  for (const auto& [name, child] : race->children) total += child->values.size();
  EXPECT_EQ(total, static_cast<size_t>(kProcesses * kThreads * kValues));
}

TEST_F(RegistryTest, AStoreThatCannotBeReadWhollyIsNeverWrittenOver) {
  const std::string text =
      "; velk registry 1\n[Good]\n\"a\"=sz:\"kept\"\nthis line is broken\n[Other]\n@=dword:0000000g\n";
  std::ofstream(MachineFile()) << text;
  std::u16string v;
  ASSERT_TRUE(GetString(HKEY_LOCAL_MACHINE, u"Good", u"a", &v));
  EXPECT_EQ(v, u"kept");
  EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, u"Good", u"b", u"new"), 1015);  // ERROR_REGISTRY_CORRUPT
  EXPECT_EQ(ReadFile(MachineFile()), text);
}

TEST_F(RegistryTest, StoresLieInTheFolderFromTheEnvironment) {
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"M", nullptr, u"m"), 0);
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, u"U", nullptr, u"u"), 0);
  EXPECT_NE(ReadStore(MachineFile()).Child(u"M"), nullptr);
  EXPECT_EQ(ReadStore(MachineFile()).Child(u"U"), nullptr);
  EXPECT_NE(ReadStore(UserFile()).Child(u"U"), nullptr);
}

TEST_F(RegistryTest, AMissingFolderIsCreatedOnTheFirstWrite) {
  std::string nested = dir_ + "/a/b";
  setenv("VELK_REGISTRY_DIR", nested.c_str(), 1);
  std::u16string v;
  EXPECT_FALSE(GetString(HKEY_LOCAL_MACHINE, u"K", nullptr, &v));
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, u"K", nullptr, u"v"), 0);
  EXPECT_NE(ReadStore(nested + "/machine.dat").Child(u"K"), nullptr);
}

}  // namespace
}  // namespace velk::test
