#include "jpeg/replacing_output_file.h"
#include "platform/win32/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// Where the output finally goes: the destination, or the file a symbolic link
// there points to.
std::string ResolveTarget(const char* destination) {
  struct stat st {};
  if (lstat(destination, &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = realpath(destination, nullptr)) {
      std::string target = resolved;
      std::free(resolved);
      return target;
    }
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
  struct stat existing {};
  const bool exists = stat(target_.c_str(), &existing) == 0;
  if (exists) {
    if (!S_ISREG(existing.st_mode) || access(target_.c_str(), W_OK) != 0) return false;
  }

  // The temporary name does not grow with the destination's, so any name
  // that fits its folder can be written.
  const std::string folder = FolderOf(target_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = folder + "/.velkpixtrim-" + std::to_string(getpid()) + "-" +
                                  std::to_string(temporaryCounter.fetch_add(1)) + ".tmp";
    velk::UniqueFd fd(open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (exists) fchmod(fd.get(), existing.st_mode & 07777);  // best effort, as a rewrite would keep it
    stream_ = fdopen(fd.get(), "wb");
    if (stream_ == nullptr) {
      fd.Reset();
      unlink(candidate.c_str());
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
  if (!written || !closed || std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    unlink(temporary_.c_str());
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
    unlink(temporary_.c_str());
    temporary_.clear();
  }
}
