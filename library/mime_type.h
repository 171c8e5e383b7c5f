// The mime-type table: file extensions (with their dot) mapped to MIME
// types, read once per process from "mimetype.config" beside the component
// library. Used for the content type of downloads and of mail attachments.
//
// mimetype.config: text lines of up to 2,047 bytes; each line's first word
// (words end at blanks, CR and LF; a tab does not end a word) is the
// extension with its dot, the second the MIME type, further words are
// ignored, a line without two words is skipped. Words are read in the
// thread's 8-bit code page. An extension of more than 14 characters or a
// type of more than 255 does not fit and its line is skipped; the first line
// of an extension (compared without regard to case) wins. ".*" stands for
// every other extension; "application/octet-stream" unless the file names it.
//
// The table is made once (thread-safe) and is read-only afterwards: any
// thread may look types up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace UploadUtil {

class CMimeType {
 public:
  static constexpr std::size_t kBucketCount = 389;
  static constexpr std::size_t kMaxExtension = 14;
  static constexpr std::size_t kMaxType = 255;

  // The process's table, read on first use from mimetype.config beside the
  // library.
  static const CMimeType& Instance();

  // A table read from the file at path (a missing file gives the ".*" entry
  // alone).
  explicit CMimeType(const std::u16string& path);
  virtual ~CMimeType() = default;

  // The type of the extension (with its dot), else the type of ".*".
  std::u16string GetMimeType(std::u16string_view extension) const;

 private:
  struct Entry {
    std::u16string extension;
    std::u16string type;
  };
  static std::size_t BucketOf(std::u16string_view key);
  const Entry* Find(std::u16string_view extension) const;
  void Add(std::u16string extension, std::u16string type);

  // Each bucket lists its entries newest first.
  std::vector<std::vector<Entry>> buckets_;
};

}  // namespace UploadUtil
