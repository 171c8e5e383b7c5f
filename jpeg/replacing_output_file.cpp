#include "jpeg/replacing_output_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/win32/file_system.h"
#include "platform/win32/unique_fd.h"

namespace {

// Where the output finally goes: the destination, or the file a symbolic link
// there points to.
std::string ResolveTarget(const char* destination) {
  velk::FileInfo st;
  if (velk::GetFileInfo(destination, &st, false) && st.link) {
    if (std::string target = velk::ResolvedPath(destination); !target.empty()) return target;
  }
  return destination;
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::atomic<unsigned> temporaryCounter{0};

}  // namespace

bool ReplacingOutputFile::Open(const char* destination) {
  Discard();
  if (destination == nullptr || *destination == '\0') return false;
  target_ = ResolveTarget(destination);

  // The destination must be writable where it stands, as opening it for
  // writing would require: an existing folder, and no directory or
  // read-only file in its place.
  velk::FileInfo existing;
  const bool exists = velk::GetFileInfo(target_, &existing);
  if (exists) {
    if (!existing.regular || !velk::MayWrite(target_)) return false;
  }

  // The temporary name does not grow with the destination's, so any name
  // that fits its folder can be written.
  const std::string folder = FolderOf(target_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = folder + "/.velkpixtrim-" + std::to_string(velk::ProcessId()) + "-" +
                                  std::to_string(temporaryCounter.fetch_add(1)) + ".tmp";
    velk::UniqueFd fd = velk::OpenFile(candidate, velk::kOpenWrite | velk::kOpenCreate | velk::kOpenExclusive, 0666);
    if (!fd) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (exists) velk::SetFileMode(fd.get(), existing.mode);  // best effort, as a rewrite would keep it
    stream_ = fdopen(fd.get(), "wb");
    if (stream_ == nullptr) {
      fd.Reset();
      velk::DeleteFile(candidate);
      return false;
    }
    (void)fd.Release();  // the stream owns it now
    temporary_ = candidate;
    return true;
  }
  return false;
}

bool ReplacingOutputFile::Commit() {
  if (stream_ == nullptr) return false;
  const bool written = std::fflush(stream_) == 0 && !std::ferror(stream_);
  const bool closed = std::fclose(stream_) == 0;
  stream_ = nullptr;
  if (!written || !closed || velk::RenameFile(temporary_, target_) != 0) {
    velk::DeleteFile(temporary_);
    temporary_.clear();
    return false;
  }
  temporary_.clear();
  return true;
}

void ReplacingOutputFile::Discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temporary_.empty()) {
    velk::DeleteFile(temporary_);
    temporary_.clear();
  }
}
