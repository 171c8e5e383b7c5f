// The Win32 registry functions over the two file-backed stores (registry.h).
//
// Each store file is read into a tree (registry_file.h) and re-read whenever
// the file on disk is no longer the one that was read: its device, inode,
// size and modification and change times are kept from the read and compared
// with the path's. Nothing stays open between calls (a process that only
// reads its settings holds no descriptor for them); a file put in place by
// another process has a new change time even when it got the inode of the old
// one. Within a look (velk::RegistryLook) a file is compared once, at the
// look's first use of it. A change takes the store's lock file with flock,
// re-reads the file if it changed, applies the change, writes the whole tree
// to a temporary file in the same folder, fsyncs it and renames it over the
// store:
// two processes changing the registry at once each see the other's change,
// and a reader sees either the old or the new file, never a torn one.
//
// A store file that cannot be read completely (edited by hand, say) is read
// as far as it goes, but is never written over: changes fail with
// ERROR_REGISTRY_CORRUPT until it is repaired.
#include "platform/win32/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file_system.h"
#include "platform/win32/registry_file.h"
#include "platform/win32/unique_fd.h"
#include "platform/win32/utf.h"

using velk::registry::Node;
using velk::registry::Value;

namespace {

constexpr DWORD kErrorKeyDeleted = 1018;       // ERROR_KEY_DELETED
constexpr DWORD kErrorRegistryCorrupt = 1015;  // ERROR_REGISTRY_CORRUPT
constexpr DWORD kErrorUnsupportedType = 1630;  // ERROR_UNSUPPORTED_TYPE
constexpr DWORD kErrorDatatypeMismatch = 1629; // ERROR_DATATYPE_MISMATCH

constexpr REGSAM kQueryValue = 0x0001;
constexpr REGSAM kSetValue = 0x0002;
constexpr REGSAM kCreateSubKey = 0x0004;
constexpr REGSAM kEnumerateSubKeys = 0x0008;

// Windows' limits on names: a key name of 255 characters, a value name of 16,383.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

constexpr DWORD kNoExpand = 0x10000000;  // RRF_NOEXPAND

std::u16string_view View(LPCWSTR s) { return s ? std::u16string_view(s) : std::u16string_view(); }

// ---------------------------------------------------------------------------
// A store: one file, its tree and the file it was read from.

// The look (velk::RegistryLook) this thread is in: 0 for none, otherwise a
// number no other look of the process has had.
thread_local std::uint64_t tLook = 0;
thread_local int tLookDepth = 0;
std::atomic<std::uint64_t> gLastLook{0};

class Store {
 public:
  Store(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}

  std::mutex mu;  // guards everything below and the tree; held across a whole API call

  Node& Root() { return root_; }

  // Re-reads the file when it changed since it was read. Within a look that
  // has looked at the file already it is taken as it is, unless `always`.
  DWORD Refresh(bool always = false) {
    if (!always && tLook != 0 && loaded_ && lookedIn_ == tLook) return ERROR_SUCCESS;
    lookedIn_ = 0;
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return Win32FromErrno(errno);
      Forget();
      root_ = Node();
      corrupt_ = false;
      loaded_ = true;
      lookedIn_ = tLook;
      return ERROR_SUCCESS;
    }
    if (loaded_ && held_ && SameFile(st, *held_)) {
      lookedIn_ = tLook;
      return ERROR_SUCCESS;
    }
    velk::UniqueFd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Win32FromErrno(errno);
    struct stat fst;
    std::string text;
    if (fstat(fd.get(), &fst) != 0 || !ReadAll(fd.get(), &text)) return Win32FromErrno(errno);
    Node fresh;
    corrupt_ = !velk::registry::ParseRegistryText(text, &fresh);
    root_ = std::move(fresh);
    held_ = fst;
    loaded_ = true;
    lookedIn_ = tLook;
    return ERROR_SUCCESS;
  }

  // Applies `change` to the newest tree under the store's file lock and writes
  // the result. `change` returns a Win32 code and sets *changed when it altered
  // the tree; it must leave the tree alone when it fails.
  DWORD Commit(const std::function<DWORD(Node&, bool*)>& change) {
    DWORD e = MakeFolder();
    if (e != ERROR_SUCCESS) return e;
    std::string lockPath = path_ + ".lock";
    velk::UniqueFd lockFd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode_));
    if (!lockFd) return Win32FromErrno(errno);
    while (flock(lockFd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Win32FromErrno(errno);
    }
    e = Refresh(true);  // under the lock, the file as it is now
    if (e == ERROR_SUCCESS && corrupt_) e = kErrorRegistryCorrupt;
    if (e == ERROR_SUCCESS) {
      bool changed = false;
      e = change(root_, &changed);
      if (e == ERROR_SUCCESS && changed) {
        e = WriteOut();
        if (e != ERROR_SUCCESS) {
          Forget();  // the tree no longer matches the file: read it again next time
          loaded_ = false;
        }
      }
    }
    lockFd.Reset();  // releases the flock
    return e;
  }

 private:
  static bool ReadAll(int fd, std::string* out) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return true;
      out->append(buf, static_cast<size_t>(n));
    }
  }

  std::string Folder() const {
    size_t slash = path_.rfind('/');
    return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path_.substr(0, slash));
  }

  DWORD MakeFolder() const {
    std::string folder = Folder();
    for (size_t i = 1; i <= folder.size(); ++i) {
      if (i == folder.size() || folder[i] == '/') {
        std::string part = folder.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Win32FromErrno(errno);
      }
    }
    return ERROR_SUCCESS;
  }

  DWORD WriteOut() {
    std::string text = velk::registry::FormatRegistryText(root_);
    std::string tmp = path_ + ".XXXXXX";
    velk::UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return Win32FromErrno(errno);
    auto fail = [&]() {
      DWORD e = Win32FromErrno(errno);
      fd.Reset();
      unlink(tmp.c_str());
      return e;
    };
    if (fchmod(fd.get(), mode_) != 0 || !velk::WriteAll(fd.get(), text.data(), text.size()) || fsync(fd.get()) != 0) return fail();
    if (rename(tmp.c_str(), path_.c_str()) != 0) return fail();
    if (velk::UniqueFd dirFd(open(Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dirFd) fsync(dirFd.get());
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return fail();
    held_ = st;
    loaded_ = true;
    return ERROR_SUCCESS;
  }

  void Forget() { held_.reset(); }

  static bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  const std::string path_;
  const mode_t mode_;
  Node root_;
  bool loaded_ = false;
  bool corrupt_ = false;
  std::optional<struct stat> held_;  // the file root_ was read from, as it was then
  std::uint64_t lookedIn_ = 0;       // the look that last looked at the file (0: none)
};

std::string EnvDir(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

std::string MachinePath() {
  std::string dir = EnvDir("VELK_REGISTRY_DIR");
  return dir.empty() ? std::string("/etc/velk/registry.dat") : dir + "/machine.dat";
}

std::string UserPath() {
  std::string dir = EnvDir("VELK_REGISTRY_DIR");
  if (!dir.empty()) return dir + "/user.dat";
  std::string config = EnvDir("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') {
    std::string home = EnvDir("HOME");
    if (home.empty()) {
      if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir ? pw->pw_dir : "";
    }
    config = home + "/.config";
  }
  return config + "/velk/registry.dat";
}

// Stores live for the process; a store is found by its path each time, so a
// change of VELK_REGISTRY_DIR (between tests) takes effect at the next call.
Store* StoreAt(const std::string& path, mode_t mode) {
  static std::mutex* mu = new std::mutex;
  static auto* stores = new std::map<std::string, std::unique_ptr<Store>>;
  std::lock_guard<std::mutex> lock(*mu);
  auto& slot = (*stores)[path];
  if (!slot) slot = std::make_unique<Store>(path, mode);
  return slot.get();
}

Store* MachineStore() { return StoreAt(MachinePath(), 0644); }
Store* UserStore() { return StoreAt(UserPath(), 0600); }

}  // namespace

velk::RegistryLook::RegistryLook() {
  if (tLookDepth++ == 0) tLook = gLastLook.fetch_add(1, std::memory_order_relaxed) + 1;
}

velk::RegistryLook::~RegistryLook() {
  if (--tLookDepth == 0) tLook = 0;
}

std::string velk::RegistryMachineFile() { return MachinePath(); }
std::string velk::RegistryUserFile() { return UserPath(); }

// ---------------------------------------------------------------------------
// Key handles

enum class KeyKind { Machine, User, ClassesRoot };

struct VelkRegKey {
  static constexpr std::uint32_t kMagic = 0x4B474552;  // "REGK"
  std::uint32_t magic = kMagic;
  KeyKind kind;
  std::vector<std::u16string> path;  // below the kind's root
  REGSAM sam;
  bool predefined;
};

HKEY velk_predefined_key(std::uintptr_t which) {
  static VelkRegKey classesRoot{VelkRegKey::kMagic, KeyKind::ClassesRoot, {}, KEY_ALL_ACCESS, true};
  static VelkRegKey currentUser{VelkRegKey::kMagic, KeyKind::User, {}, KEY_ALL_ACCESS, true};
  static VelkRegKey localMachine{VelkRegKey::kMagic, KeyKind::Machine, {}, KEY_ALL_ACCESS, true};
  switch (which) {
    case 0x80000000u: return &classesRoot;
    case 0x80000001u: return &currentUser;
    case 0x80000002u: return &localMachine;
    default: return nullptr;
  }
}

namespace {

using Path = std::vector<std::u16string>;

bool ValidKey(HKEY k) { return k && k->magic == VelkRegKey::kMagic; }

// Splits "a\b\c" into its names; empty names (doubled or outer separators) are skipped.
bool SplitPath(LPCWSTR sub, Path* out) {
  std::u16string_view s = View(sub);
  while (!s.empty()) {
    size_t sep = s.find(u'\\');
    std::u16string_view name = s.substr(0, sep);
    if (!name.empty()) {
      if (name.size() > kMaxKeyName) return false;
      out->emplace_back(name);
    }
    s.remove_prefix(sep == std::u16string_view::npos ? s.size() : sep + 1);
  }
  return true;
}

// One store seen through a key: the store and where the key's root lies in it.
struct Layer {
  Store* store;
  Path prefix;
};

// HKCR is the user's Software\Classes over the machine's; other roots are one store.
std::vector<Layer> LayersOf(KeyKind kind) {
  Path classes{u"Software", u"Classes"};
  switch (kind) {
    case KeyKind::Machine: return {{MachineStore(), {}}};
    case KeyKind::User: return {{UserStore(), {}}};
    case KeyKind::ClassesRoot: return {{UserStore(), classes}, {MachineStore(), classes}};
  }
  return {};
}

Node* Walk(Node* node, const Path& a, const Path& b) {
  for (const Path* p : {&a, &b}) {
    for (const auto& name : *p) {
      if (!node) return nullptr;
      node = node->Child(name);
    }
  }
  return node;
}

Path Join(const Path& a, const Path& b) {
  Path out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Runs `fn` with every layer of `kind` locked and freshly read.
DWORD WithLayers(KeyKind kind, const std::function<DWORD(std::vector<Layer>&)>& fn) {
  std::vector<Layer> layers = LayersOf(kind);
  std::unique_lock<std::mutex> first(layers[0].store->mu, std::defer_lock);
  std::unique_lock<std::mutex> second;
  if (layers.size() == 2 && layers[1].store != layers[0].store) {
    second = std::unique_lock<std::mutex>(layers[1].store->mu, std::defer_lock);
    std::lock(first, second);
  } else {
    first.lock();
    if (layers.size() == 2) layers.pop_back();  // both views name one file
  }
  for (Layer& l : layers) {
    DWORD e = l.store->Refresh();
    if (e != ERROR_SUCCESS) return e;
  }
  return fn(layers);
}

// The first layer in which the key at `path` exists, or null.
Layer* FindLayer(std::vector<Layer>& layers, const Path& path) {
  for (Layer& l : layers) {
    if (Walk(&l.store->Root(), l.prefix, path)) return &l;
  }
  return nullptr;
}

// Whether the key a handle names still exists (predefined roots always do).
bool HandleAlive(HKEY k, std::vector<Layer>& layers) {
  return k->predefined || k->path.empty() || FindLayer(layers, k->path);
}

HKEY NewHandle(KeyKind kind, Path path, REGSAM sam) {
  auto* k = new VelkRegKey;
  k->kind = kind;
  k->path = std::move(path);
  k->sam = sam;
  k->predefined = false;
  return k;
}

// Copies value data out as RegQueryValueEx does.
DWORD CopyOut(DWORD type, const std::vector<BYTE>& data, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  if (lpType) *lpType = type;
  if (!lpcbData) return ERROR_SUCCESS;
  DWORD size = static_cast<DWORD>(data.size());
  if (lpData) {
    if (*lpcbData < size) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(lpData, data.data(), size);
  }
  *lpcbData = size;
  return ERROR_SUCCESS;
}

DWORD CopyName(const std::u16string& name, LPWSTR buf, DWORD* cch) {
  if (!buf || !cch) return ERROR_INVALID_PARAMETER;
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::memcpy(buf, name.data(), name.size() * sizeof(char16_t));
  buf[name.size()] = 0;
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

Node* MakePath(Node* node, const Path& a, const Path& b, bool* created) {
  *created = false;
  for (const Path* p : {&a, &b}) {
    for (const auto& name : *p) {
      bool made = false;
      node = node->MakeChild(name, &made);
      *created = made;  // only the last step tells whether the key itself is new
    }
  }
  return node;
}

// The full path of lpSubKey below an open key, for RegOpenKeyEx and
// RegCreateKeyEx: ERROR_SUCCESS, or why the handle or the name is refused
// (*phkResult is cleared first either way).
DWORD SubKeyPath(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult, Path* full) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (!ValidKey(hKey)) return ERROR_INVALID_HANDLE;
  Path sub;
  if (!SplitPath(lpSubKey, &sub)) return ERROR_INVALID_PARAMETER;
  *full = Join(hKey->path, sub);
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  Path full;
  if (const DWORD e = SubKeyPath(hKey, lpSubKey, phkResult, &full); e != ERROR_SUCCESS) return e;
  return WithLayers(hKey->kind, [&](std::vector<Layer>& layers) -> DWORD {
    if (!HandleAlive(hKey, layers)) return kErrorKeyDeleted;
    if (!full.empty() && !FindLayer(layers, full)) return ERROR_FILE_NOT_FOUND;
    *phkResult = NewHandle(hKey->kind, full, samDesired);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired, void*,
                        PHKEY phkResult, DWORD* lpdwDisposition) {
  Path full;
  if (const DWORD e = SubKeyPath(hKey, lpSubKey, phkResult, &full); e != ERROR_SUCCESS) return e;
  return WithLayers(hKey->kind, [&](std::vector<Layer>& layers) -> DWORD {
    if (!HandleAlive(hKey, layers)) return kErrorKeyDeleted;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    if (!FindLayer(layers, full)) {
      if (!(hKey->sam & kCreateSubKey)) return ERROR_ACCESS_DENIED;
      // A new key goes where its nearest existing ancestor below the root
      // lives: the user's classes when that ancestor is theirs, else the
      // machine's (so a key made directly under HKCR is the machine's).
      Path ancestor = full;
      Layer* target = nullptr;
      while (!target && ancestor.size() > 1) {
        ancestor.pop_back();
        target = FindLayer(layers, ancestor);
      }
      if (!target) target = &layers.back();
      DWORD e = target->store->Commit([&](Node& root, bool* changed) {
        bool created;
        MakePath(&root, target->prefix, full, &created);
        *changed = true;
        return ERROR_SUCCESS;
      });
      if (e != ERROR_SUCCESS) return e;
      disposition = REG_CREATED_NEW_KEY;
    }
    if (lpdwDisposition) *lpdwDisposition = disposition;
    *phkResult = NewHandle(hKey->kind, full, samDesired);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (!ValidKey(hKey)) return ERROR_INVALID_HANDLE;
  if (hKey->predefined) return ERROR_SUCCESS;
  hKey->magic = 0;
  delete hKey;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  if (!ValidKey(hKey)) return ERROR_INVALID_HANDLE;
  if (!(hKey->sam & kSetValue)) return ERROR_ACCESS_DENIED;
  if (!lpData && cbData) return ERROR_NOACCESS;
  std::u16string_view name = View(lpValueName);
  if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  std::vector<BYTE> data(lpData, lpData + (lpData ? cbData : 0));
  return WithLayers(hKey->kind, [&](std::vector<Layer>& layers) -> DWORD {
    Layer* l = FindLayer(layers, hKey->path);
    const bool isRoot = hKey->path.empty();  // a root key exists even before its first write
    if (!l && isRoot) l = &layers.back();
    if (!l) return kErrorKeyDeleted;
    return l->store->Commit([&](Node& root, bool* changed) -> DWORD {
      bool created;
      Node* node = isRoot ? MakePath(&root, l->prefix, hKey->path, &created) : Walk(&root, l->prefix, hKey->path);
      if (!node) return kErrorKeyDeleted;
      node->SetValue(name, dwType, data);
      *changed = true;
      return ERROR_SUCCESS;
    });
  });
}

namespace {

// Calls found(layer, value) for the first layer, in look-up order, whose key
// at hKey's path holds the value name, and answers what it answers; without
// one, ERROR_FILE_NOT_FOUND, or the deleted-key error when no layer has the
// key any more.
template <class Found>
DWORD WithValueLayer(HKEY hKey, std::vector<Layer>& layers, std::u16string_view name, Found found) {
  bool alive = hKey->predefined || hKey->path.empty();
  for (Layer& l : layers) {
    Node* node = Walk(&l.store->Root(), l.prefix, hKey->path);
    if (!node) continue;
    alive = true;
    if (const Value* v = node->FindValue(name)) return found(l, *v);
  }
  return alive ? ERROR_FILE_NOT_FOUND : kErrorKeyDeleted;
}

}  // namespace

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD*, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  if (!ValidKey(hKey)) return ERROR_INVALID_HANDLE;
  if (!(hKey->sam & kQueryValue)) return ERROR_ACCESS_DENIED;
  std::u16string_view name = View(lpValueName);
  return WithLayers(hKey->kind, [&](std::vector<Layer>& layers) -> DWORD {
    return WithValueLayer(hKey, layers, name,
                          [&](Layer&, const Value& v) { return CopyOut(v.type, v.data, lpType, lpData, lpcbData); });
  });
}

LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, DWORD* pdwType, void* pvData,
                     DWORD* pcbData) {
  if ((dwFlags & RRF_RT_ANY) == 0 || (pvData && !pcbData)) return ERROR_INVALID_PARAMETER;
  HKEY key = hkey;
  HKEY opened = nullptr;
  if (lpSubKey && *lpSubKey) {
    LSTATUS e = RegOpenKeyExW(hkey, lpSubKey, 0, KEY_READ, &opened);
    if (e != ERROR_SUCCESS) return e;
    key = opened;
  }
  DWORD type = 0, size = 0;
  LSTATUS e = RegQueryValueExW(key, lpValue, nullptr, &type, nullptr, &size);
  std::vector<BYTE> data(size);
  while (e == ERROR_SUCCESS) {
    DWORD got = static_cast<DWORD>(data.size());
    e = RegQueryValueExW(key, lpValue, nullptr, &type, data.data(), &got);
    if (e == ERROR_MORE_DATA) {  // changed between the two reads
      data.resize(got);
      e = ERROR_SUCCESS;
      continue;
    }
    data.resize(got);
    break;
  }
  if (opened) RegCloseKey(opened);
  if (e != ERROR_SUCCESS) return e;

  bool isText = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
  if (isText) {
    // Strings come back NUL-terminated (two NULs for a list) even when stored without.
    if (data.size() % 2) data.push_back(0);
    auto endsWithNul = [&](size_t at) {
      return data.size() >= 2 * at && data[data.size() - 2 * at] == 0 && data[data.size() - 2 * at + 1] == 0;
    };
    if (!endsWithNul(1)) data.insert(data.end(), {0, 0});
    if (type == REG_MULTI_SZ && data.size() > 2 && !endsWithNul(2)) data.insert(data.end(), {0, 0});
  }
  if (type == REG_EXPAND_SZ && !(dwFlags & kNoExpand)) {
    std::u16string text(data.size() / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    text.resize(text.find(u'\0'));
    std::u16string expanded;
    size_t i = 0;
    while (i < text.size()) {
      size_t close = text[i] == u'%' ? text.find(u'%', i + 1) : std::u16string::npos;
      if (close != std::u16string::npos && close > i + 1) {
        std::string name = velk::Utf16ToUtf8(text.substr(i + 1, close - i - 1));
        if (const char* v = std::getenv(name.c_str())) {
          expanded += velk::Utf8ToUtf16(v);
          i = close + 1;
          continue;
        }
      }
      expanded.push_back(text[i++]);
    }
    expanded.push_back(u'\0');
    data.assign(reinterpret_cast<const BYTE*>(expanded.data()),
                reinterpret_cast<const BYTE*>(expanded.data() + expanded.size()));
    type = REG_SZ;
  }

  DWORD allowed = 0;
  switch (type) {
    case REG_NONE: allowed = 0x01; break;
    case REG_SZ: allowed = RRF_RT_REG_SZ; break;
    case REG_EXPAND_SZ: allowed = 0x04; break;
    case REG_BINARY: allowed = 0x08; break;
    case REG_DWORD: allowed = RRF_RT_REG_DWORD; break;
    case REG_MULTI_SZ: allowed = 0x20; break;
    case REG_QWORD: allowed = 0x40; break;
    default: allowed = 0; break;
  }
  if (!(dwFlags & allowed)) return kErrorUnsupportedType;
  if ((type == REG_DWORD && data.size() != 4) || (type == REG_QWORD && data.size() != 8))
    return kErrorDatatypeMismatch;
  return CopyOut(type, data, pdwType, static_cast<BYTE*>(pvData), pcbData);
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  if (!ValidKey(hKey)) return ERROR_INVALID_HANDLE;
  if (!(hKey->sam & kSetValue)) return ERROR_ACCESS_DENIED;
  std::u16string_view name = View(lpValueName);
  return WithLayers(hKey->kind, [&](std::vector<Layer>& layers) -> DWORD {
    return WithValueLayer(hKey, layers, name, [&](Layer& l, const Value&) {
      return l.store->Commit([&](Node& root, bool* changed) -> DWORD {
        Node* n = Walk(&root, l.prefix, hKey->path);
        *changed = n && n->DeleteValue(name);
        return *changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
      });
    });
  });
}

namespace {

// Deletes the key at `path` (tree: with everything below; otherwise only when
// it has no subkeys). An empty path with `tree` empties the key instead.
LSTATUS DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
  if (!ValidKey(hKey)) return ERROR_INVALID_HANDLE;
  Path sub;
  if (!SplitPath(lpSubKey, &sub)) return ERROR_INVALID_PARAMETER;
  Path full = Join(hKey->path, sub);
  bool emptyOnly = sub.empty() && tree;
  if (full.empty() && !emptyOnly) return ERROR_ACCESS_DENIED;  // a root key stays
  return WithLayers(hKey->kind, [&](std::vector<Layer>& layers) -> DWORD {
    if (!HandleAlive(hKey, layers)) return kErrorKeyDeleted;
    Layer* l = FindLayer(layers, full);
    if (!l) return ERROR_FILE_NOT_FOUND;
    return l->store->Commit([&](Node& root, bool* changed) -> DWORD {
      Node* node = Walk(&root, l->prefix, full);
      if (!node) return ERROR_FILE_NOT_FOUND;
      if (emptyOnly) {
        *changed = !node->children.empty() || !node->values.empty();
        node->children.clear();
        node->values.clear();
        return ERROR_SUCCESS;
      }
      if (!tree && !node->children.empty()) return ERROR_ACCESS_DENIED;
      Path parentPath = full;
      std::u16string name = parentPath.back();
      parentPath.pop_back();
      Node* parent = Walk(&root, l->prefix, parentPath);
      parent->children.erase(velk::registry::FoldName(name));
      *changed = true;
      return ERROR_SUCCESS;
    });
  });
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return DeleteKey(hKey, lpSubKey, false);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) { return DeleteKey(hKey, lpSubKey, true); }

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD*, LPWSTR lpClass,
                      DWORD* lpcchClass, void* lpftLastWriteTime) {
  if (!ValidKey(hKey)) return ERROR_INVALID_HANDLE;
  if (!(hKey->sam & kEnumerateSubKeys)) return ERROR_ACCESS_DENIED;
  return WithLayers(hKey->kind, [&](std::vector<Layer>& layers) -> DWORD {
    if (!HandleAlive(hKey, layers)) return kErrorKeyDeleted;
    // The merged view lists each name once, in the user's spelling when both have it.
    std::map<std::u16string, std::u16string> names;
    for (Layer& l : layers) {
      if (Node* node = Walk(&l.store->Root(), l.prefix, hKey->path)) {
        for (const auto& [folded, child] : node->children) names.emplace(folded, child->name);
      }
    }
    if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
    auto it = names.begin();
    std::advance(it, dwIndex);
    DWORD e = CopyName(it->second, lpName, lpcchName);
    if (e != ERROR_SUCCESS) return e;
    if (lpClass && lpcchClass && *lpcchClass) {
      lpClass[0] = 0;
      *lpcchClass = 0;
    }
    if (lpftLastWriteTime) std::memset(lpftLastWriteTime, 0, 8);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD*, DWORD* lpType,
                      BYTE* lpData, DWORD* lpcbData) {
  if (!ValidKey(hKey)) return ERROR_INVALID_HANDLE;
  if (!(hKey->sam & kQueryValue)) return ERROR_ACCESS_DENIED;
  return WithLayers(hKey->kind, [&](std::vector<Layer>& layers) -> DWORD {
    if (!HandleAlive(hKey, layers)) return kErrorKeyDeleted;
    // The user's values first, in their order, then the machine's that the user lacks.
    std::vector<const Value*> list;
    std::vector<const Node*> seen;
    for (Layer& l : layers) {
      Node* node = Walk(&l.store->Root(), l.prefix, hKey->path);
      if (!node) continue;
      for (const Value& v : node->values) {
        bool shadowed = false;
        for (const Node* s : seen) shadowed = shadowed || s->FindValue(v.name);
        if (!shadowed) list.push_back(&v);
      }
      seen.push_back(node);
    }
    if (dwIndex >= list.size()) return ERROR_NO_MORE_ITEMS;
    const Value* v = list[dwIndex];
    DWORD e = CopyName(v->name, lpValueName, lpcchValueName);
    if (e != ERROR_SUCCESS) return e;
    return CopyOut(v->type, v->data, lpType, lpData, lpcbData);
  });
}

std::optional<std::u16string> velk::RegGetText(HKEY root, LPCWSTR subKey, LPCWSTR valueName) {
  // The size asked first may grow before the read; the loop reads again then.
  DWORD size = 0;
  LSTATUS e = RegGetValueW(root, subKey, valueName, RRF_RT_REG_SZ, nullptr, nullptr, &size);
  std::u16string text;
  while (e == ERROR_SUCCESS) {
    text.assign(size / sizeof(char16_t) + 1, u'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(char16_t));
    e = RegGetValueW(root, subKey, valueName, RRF_RT_REG_SZ, nullptr, text.data(), &got);
    if (e != ERROR_MORE_DATA) break;
    size = got;
    e = ERROR_SUCCESS;
  }
  if (e != ERROR_SUCCESS) return std::nullopt;
  text.resize(text.find(u'\0'));
  return text;
}
