// The destination of a conversion, written to a temporary file in the
// destination's folder and renamed over the destination only when the whole
// output has been written. A failed conversion therefore leaves no partial
// file and leaves an existing destination as it was; a destination that is
// the source itself (same file, whatever the path) is replaced only after the
// source has been read to its end.
//
// A destination that is a symbolic link is written through: the link's target
// is replaced, as writing to the link would have done. The new file takes the
// mode of the file it replaces, or 0666 less the umask. One conversion's
// object; not shared between threads.
#pragma once

#include <cstdio>
#include <string>

class ReplacingOutputFile {
 public:
  ReplacingOutputFile() = default;
  ReplacingOutputFile(const ReplacingOutputFile&) = delete;
  ReplacingOutputFile& operator=(const ReplacingOutputFile&) = delete;
  ~ReplacingOutputFile() { Discard(); }

  // Creates the temporary file. False when the destination could not be
  // opened for writing (missing folder, a folder in its place, no permission).
  bool Open(const char* destination);
  std::FILE* stream() const { return stream_; }

  // Flushes, closes and renames over the destination. False (and the
  // temporary file removed) when any of that fails.
  bool Commit();
  // Closes and removes the temporary file; nothing happens to the destination.
  void Discard();

 private:
  std::string target_;
  std::string temporary_;
  std::FILE* stream_ = nullptr;
};
