#include "upload/file_ops.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file_system.h"
#include "platform/win32/utf.h"
#include "upload/format_path.h"

namespace UploadUtil {
namespace {

// The numbers n of the entries named prefix + "[n]" + extension in folder,
// sorted, as the series writes them ("%d": no sign, no leading zero). Names
// are compared as the system keeps them, byte for byte.
std::vector<int> NumbersInUse(const std::string& folder, const std::string& prefix, const std::string& extension) {
  std::vector<int> numbers;
  for (const std::string& entry : velk::FolderEntries(folder)) {
    if (entry.size() < prefix.size() + extension.size() + 3) continue;
    if (entry.compare(0, prefix.size(), prefix) != 0 || entry[prefix.size()] != '[') continue;
    if (entry.compare(entry.size() - extension.size(), extension.size(), extension) != 0) continue;
    if (entry[entry.size() - extension.size() - 1] != ']') continue;
    const std::string_view digits(entry.data() + prefix.size() + 1, entry.size() - prefix.size() - extension.size() - 2);
    if (digits.empty() || digits.size() > 10 || digits[0] == '0') continue;
    long long n = 0;
    bool decimal = true;
    for (const char c : digits) {
      if (c < '0' || c > '9') {
        decimal = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (decimal && n <= INT_MAX) numbers.push_back(static_cast<int>(n));
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

bool Taken(DWORD error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

// stem + extension, or stem + "[n]" + extension for n > 0; false when longer
// than MAX_PATH. Joined whole: a NUL stays in the name, which the move then
// refuses, rather than cutting it short to another file's name.
bool SeriesName(const std::u16string& stem, int n, const std::u16string& extension, std::u16string* name) {
  *name = stem;
  if (n > 0) {
    *name += u'[';
    for (const char c : std::to_string(n)) *name += static_cast<char16_t>(c);
    *name += u']';
  }
  *name += extension;
  return name->size() <= static_cast<std::size_t>(MAX_PATH);
}

}  // namespace

DWORD ClaimNumberedName(std::u16string_view stemView, std::u16string_view extensionView, const NameClaim& claim,
                        std::u16string* name) {
  const std::u16string stem(stemView);
  const std::u16string extension(extensionView);
  std::u16string candidate;
  if (!SeriesName(stem, 0, extension, &candidate)) return ERROR_FILENAME_EXCED_RANGE;
  *name = candidate;
  DWORD error = claim(*name);
  if (!Taken(error)) return error;

  // The numbers already used, from one listing of the folder the numbered
  // names land in (none when the extension itself holds a folder).
  std::vector<int> used;
  if (extension.find(u'/') == std::u16string::npos) {
    const std::size_t slash = stem.find_last_of(u'/');
    const std::u16string folder =
        slash == std::u16string::npos ? u"." : slash == 0 ? u"/" : stem.substr(0, slash);
    const std::u16string prefix = slash == std::u16string::npos ? stem : stem.substr(slash + 1);
    used = NumbersInUse(velk::Utf16ToUtf8(folder), velk::Utf16ToUtf8(prefix), velk::Utf16ToUtf8(extension));
  }
  auto next = used.begin();
  for (int n = 1;; ++n) {
    while (next != used.end() && *next < n) ++next;
    if (next != used.end() && *next == n) {
      if (n == INT_MAX) return error;
      continue;
    }
    if (!SeriesName(stem, n, extension, &candidate)) return ERROR_FILENAME_EXCED_RANGE;
    *name = candidate;
    error = claim(*name);
    // Taken meanwhile (another saver, or a file the listing did not show yet):
    // the next free number.
    if (!Taken(error) || n == INT_MAX) return error;
  }
}

unsigned TempNameNonce() {
  thread_local std::random_device source;
  return static_cast<unsigned>(source());
}

DWORD OpenToReaders(std::u16string_view path) {
  velk::UniqueFd fd =
      velk::OpenFile(velk::Utf16ToUtf8(path), velk::kOpenRead | velk::kOpenNoFollow | velk::kOpenNonBlocking);
  if (!fd) return Win32FromErrno(errno);
  velk::FileInfo info;
  if (!velk::GetFileInfo(fd.get(), &info) || !info.regular) return ERROR_ACCESS_DENIED;
  const int error = velk::SetFileMode(fd.get(), velk::DefaultFileMode());
  return error == 0 ? 0 : Win32FromErrno(error);
}

DWORD MoveFileNumbered(std::u16string_view from, std::u16string_view folderView, std::u16string_view nameView,
                       bool overwrite, std::u16string* target) {
  // The saved file is read as any file the process makes (by the web
  // server, a scanner running as another account); a failure here leaves it
  // private, which is no reason to lose the upload.
  OpenToReaders(from);
  const std::u16string folder(folderView);
  const std::u16string name(nameView);
  const std::size_t dot = name.rfind(u'.');
  const std::u16string base = dot == std::u16string::npos ? name : name.substr(0, dot);
  const std::u16string extension = dot == std::u16string::npos ? std::u16string() : name.substr(dot);
  WCHAR path[MAX_PATH + 1];
  if (FormatPath(path, u"%s/%s", folder.c_str(), name.c_str()) < 0) return ERROR_FILENAME_EXCED_RANGE;
  *target = path;
  if (overwrite) return velk::MoveFileReplace(from, *target);
  return ClaimNumberedName(
      folder + u"/" + base, extension,
      [from](const std::u16string& name) { return velk::MoveFileNoReplace(from, name); }, target);
}

}  // namespace UploadUtil
