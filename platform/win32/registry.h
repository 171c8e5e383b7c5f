// The registry: a file-backed tree of keys and typed values with a machine
// view and a per-user view, reached through the Win32 registry functions.
//
// Locations: the machine store is /etc/velk/registry.dat and the per-user
// store $XDG_CONFIG_HOME/velk/registry.dat (~/.config when unset); the
// environment variable VELK_REGISTRY_DIR puts both in that folder
// (machine.dat and user.dat), which is how tests and scripts/run keep their
// registrations apart from the machine's.
//
// HKEY_CLASSES_ROOT reads the user's Software\Classes over the machine's
// Software\Classes and writes to the machine's, as Windows does;
// HKEY_CURRENT_USER\Software\Classes is the per-user half.
//
// HKEY_CLASSES_ROOT merges the two halves key by key: a key exists when either
// half has it, subkeys are listed from both, a value is the user's when the
// user's key has it. A change through HKCR goes to the half that has the key
// (the user's first); a new key goes where its nearest existing ancestor
// lives, and directly below HKCR to the machine's.
//
// The files are text, one line per key and per value, described in
// registry_file.h; a folder that is missing is made at the first change.
//
// Thread-safe; processes share the files safely (an flock on "<file>.lock",
// and every change re-writes the whole file to a temporary file that is
// fsynced and renamed over it), and a reader sees another process's writes at
// its next call (its next look, RegistryLook, when it reads within one). A
// file that cannot be read completely is never written over (changes fail
// with ERROR_REGISTRY_CORRUPT, 1015).
// Functions return Win32 error codes (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND,
// ERROR_MORE_DATA, ERROR_ACCESS_DENIED, ERROR_KEY_DELETED for a handle whose
// key was deleted meanwhile, ...). A handle opened with KEY_READ cannot change
// values (ERROR_ACCESS_DENIED). Key and value names are compared without
// regard to case.
#pragma once

#include <optional>
#include <string>

#include "platform/win32/types.h"

struct VelkRegKey;
using HKEY = VelkRegKey*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

HKEY velk_predefined_key(std::uintptr_t which);
#define HKEY_CLASSES_ROOT velk_predefined_key(0x80000000u)
#define HKEY_CURRENT_USER velk_predefined_key(0x80000001u)
#define HKEY_LOCAL_MACHINE velk_predefined_key(0x80000002u)

constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, void* lpSecurityAttributes, PHKEY phkResult, DWORD* lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
// String values are stored and returned as UTF-16 with their NUL, as on Windows.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData);
LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, DWORD* pdwType, void* pvData,
                     DWORD* pcbData);
constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);   // only a key without subkeys
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);  // the key and everything below it
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved, LPWSTR lpClass,
                      DWORD* lpcchClass, void* lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData);

namespace velk {

// The text of a REG_SZ or REG_EXPAND_SZ value (expanded), up to its first NUL;
// valueName null for the key's default value. Nothing when the key or value
// is missing or is not text.
std::optional<std::u16string> RegGetText(HKEY root, LPCWSTR subKey, LPCWSTR valueName);

// The files of the machine and the per-user stores as the next call would
// use them (VELK_REGISTRY_DIR taken into account).
std::string RegistryMachineFile();
std::string RegistryUserFile();

// One look at the registry: while an object of this class lives on a thread,
// the registry calls of that thread look at each store file on disk once, at
// their first use of it, instead of once per call; the reads of one lookup
// (a ProgID, its CLSID, the class's server) then cost one stat a file. Changes
// made in this process are seen at once as always; another process's change
// written meanwhile is seen from the next look (or call outside one) on. Looks
// nest: the outermost one counts.
class RegistryLook {
 public:
  RegistryLook();
  ~RegistryLook();
  RegistryLook(const RegistryLook&) = delete;
  RegistryLook& operator=(const RegistryLook&) = delete;
};

}  // namespace velk
