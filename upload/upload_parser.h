// The streaming multipart/form-data parser of Upload4: it takes the request
// body in pieces as they arrive, writes the bytes of each file part straight
// into a temporary file in the upload folder ("_UPLOAD_<thread>_<n>_<random>.TMP", or
// "_SPLIT_UPLOAD_<id>.TMP" for a part that carries "X-SplitFile:"), keeps the
// bytes of each text part in memory, and reads the width and height of BMP,
// GIF, JPEG and PNG parts when they are closed. File bytes go out in writes
// aligned to kFileWriteBytes in the file, so up to that many wait in the
// parser until the next piece, the end of the part, or the parser's end.
//
// Ownership: the parser owns its part records. The temporary files are closed
// when the parser goes, but stay on disk: from then on they belong to the
// Upload4 object, which moves them away (Form.Save) or deletes them. After a
// failure the caller calls DeleteTempFiles.
//
// Limits on what a hostile body can make us hold: the working window
// (kParserWindowBytes; a part-header line longer than about 4 KB does not fit
// and is refused), the boundary line (kMaxBoundaryBytes), the number of parts
// (kMaxPartCount), the bytes of one text part (kMaxTextValueBytes) and of all
// text parts together (SetMaxTextBytes, kDefaultMaxTextBytes unless the
// upload sets another). File sizes and body lengths are 64-bit.
//
// Each "_UPLOAD_" file is created new, never through a link, under a name
// with 32 random bits (nobody can take the coming names in advance), moving
// to the next name when one is taken; a split
// file that exists already must belong to the process's account.
//
// Thread-safety: a parser belongs to one Start call on one thread. Only the
// temporary-file counter is shared, raised atomically.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"
#include "shared/tokenizer.h"
#include "platform/win32/file_system.h"

namespace UploadUtil {

inline constexpr std::size_t kParserWindowBytes = 36864;
inline constexpr std::size_t kParserPieceBytes = 32768;  // the most one step takes in
inline constexpr std::size_t kParserKeepBytes = 2048;    // fewer than this wait for the next piece
// File bodies reach the disk in writes that start and end on multiples of
// this in the file (see FeedFileBody).
inline constexpr std::size_t kFileWriteBytes = 131072;
inline constexpr std::size_t kMaxBoundaryBytes = 255;
inline constexpr std::size_t kMaxPartCount = 10000;
inline constexpr std::size_t kMaxTextValueBytes = 32u << 20;
// The text bytes of all parts of one body, unless the upload sets another
// bound (Upload4.MaxTextBytes). Each text byte costs about three in memory
// once the form holds it (the part's bytes, then its UTF-16 value).
inline constexpr std::size_t kDefaultMaxTextBytes = 64u << 20;
inline constexpr std::size_t kHeaderTokenBytes = 1024;  // 1,023 bytes and a NUL
inline constexpr std::size_t kMaxPartNameChars = 254;
inline constexpr std::size_t kMaxClientPathBytes = 780;
inline constexpr std::size_t kMaxContentTypeChars = 127;
// Taken temporary names skipped before a file part fails with ERROR_FILE_EXISTS.
inline constexpr int kTempNameAttempts = 1000;

enum ImageType : int { kImageNone = 0, kImageBmp = 1, kImageGif = 2, kImageJpeg = 3, kImagePng = 4 };

// One part of the body (one Content-Disposition header line).
struct CUploadPart {
  bool isFile = false;         // the header had a filename parameter (also an empty one)
  std::u16string name;         // from the thread's 8-bit code page, at most 254 characters
  std::string clientPath;      // the filename parameter as sent, at most 780 bytes
  std::string clientFileName;  // after the last "\" or "/" of the client path
  std::u16string tempPath;     // empty for a text part and for filename=""
  LONGLONG fileSize = 0;       // size of the temporary file when closed
  std::u16string contentType;  // lower-cased, at most 127 characters
  std::string value;           // the body of a text part
  int imageType = kImageNone;
  int imageHeight = 0;
  int imageWidth = 0;
  bool split = false;           // moved to a split file by "X-SplitFile:"
  bool splitCompleted = false;  // "X-SplitFile-Completed: true"
  velk::FileHandle file;                   // open while the part body is written
  // The bytes written to the file so far, from its start; -1 once a write
  // failed (then only the file itself knows). Not kept for a split file,
  // which may hold earlier requests' bytes.
  LONGLONG written = 0;
  bool completed = false;       // a delimiter closed the part

  // Appends bytes to the text value; false when the value would exceed
  // kMaxTextValueBytes.
  bool AppendValue(const char* bytes, std::size_t length);
};

class CUploadParser {
 public:
  // uploadPath: the folder of the temporary files.
  explicit CUploadParser(std::u16string uploadPath);
  ~CUploadParser();
  CUploadParser(const CUploadParser&) = delete;
  CUploadParser& operator=(const CUploadParser&) = delete;

  // Adds a piece of the body and consumes what it can. The last call passes
  // final = true (and usually no bytes) and consumes everything left. False
  // once a failure is recorded (error()).
  bool Feed(const BYTE* bytes, std::size_t length, bool final);

  // Closes every part and deletes its temporary file (also a split file with
  // what earlier requests appended to it).
  void DeleteTempFiles();

  // The bytes all text parts may hold together; text beyond them fails the
  // body with ERROR_NOT_ENOUGH_MEMORY, as a value past kMaxTextValueBytes does.
  void SetMaxTextBytes(std::size_t bytes) { maxTextBytes_ = bytes; }

  // The Win32 code of the first failure, 0 while none; ERROR_INVALID_DATA
  // always and only for a body that breaks the multipart rules.
  DWORD error() const { return error_; }
  // The closing delimiter was seen; later pieces are ignored.
  bool done() const { return done_; }
  std::string_view boundary() const { return boundary_; }
  const std::vector<std::unique_ptr<CUploadPart>>& parts() const { return parts_; }

  // Cuts the CR LF before the delimiter from a file part's temporary file
  // (lineEndWritten false: it never went there), stores its size, closes it,
  // reads an image's size; marks the part completed.
  static void ClosePart(CUploadPart& part, bool lineEndWritten = true);
  // Sets the image type from the content type and reads width and height.
  static void ReadImageSize(CUploadPart& part);

 private:
  bool FeedPiece(const BYTE* bytes, std::size_t length, bool final);
  // The body of a file part without a delimiter in sight: written straight
  // from the caller's bytes instead of through the window. False when the
  // piece needs the full treatment.
  bool FeedFileBody(const BYTE* bytes, std::size_t length);
  // Writes the bytes FeedFileBody held back to their file.
  void FlushHeld();
  // The first place in (data, data + size) where the boundary starts a line
  // (right after an LF, which is in the range too), or null.
  const BYTE* FindDelimiter(const BYTE* data, std::size_t size) const;
  char* ReadLine();
  void ParseHeaderLine(char* line);
  void ParseDisposition(CTokenizer& tokens);
  void OpenHeadPart(CUploadPart& part, CTokenizer& tokens);  // the new part's names and file
  // A part's head begins: no part for its lines until its Content-Disposition.
  void StartHead() {
    state_ = 1;
    headPart_ = nullptr;
    early_.clear();
  }
  void ParseSplitFile(const char* id);
  void OpenSplitFile(CUploadPart& part, std::u16string path);
  // Creates the part's "_UPLOAD_" file under the next free counter; 0 or the Win32 error.
  DWORD CreateUploadFile(CUploadPart& part);
  void Release(const BYTE* bytes, std::size_t length);
  void SetError(DWORD code) {
    if (error_ == 0) error_ = code;
  }
  // After a write of size bytes to the part's file: counts them, or on an
  // error (e) leaves the file's length unknown and keeps the error.
  void Wrote(CUploadPart& part, DWORD e, std::size_t size) {
    if (e != 0) {
      part.written = -1;
      SetError(e);
    } else if (part.written >= 0) {
      part.written += static_cast<LONGLONG>(size);
    }
  }
  CUploadPart* Current() { return parts_.empty() ? nullptr : parts_.back().get(); }

  std::u16string uploadPath_;
  int state_ = 0;
  std::string boundary_;
  std::string lineBoundary_;  // LF and the boundary: what FindDelimiter looks for
  std::unique_ptr<BYTE[]> window_;
  std::size_t read_ = 0;  // unconsumed bytes lie in [read_, end_)
  std::size_t end_ = 0;
  DWORD error_ = 0;
  bool done_ = false;
  // The bytes before a delimiter were released but the bytes after it had not
  // arrived yet: the delimiter now starts at read_ and closes the part.
  bool delimiterPending_ = false;
  // File bytes of heldFor_ that FeedFileBody checked but held back so that
  // its writes end on a kFileWriteBytes boundary; they go to the file at
  // fileEnd_. Every other path writes them first (FlushHeld).
  std::unique_ptr<BYTE[]> held_;
  std::size_t heldSize_ = 0;
  CUploadPart* heldFor_ = nullptr;
  LONGLONG fileEnd_ = 0;
  std::vector<std::unique_ptr<CUploadPart>> parts_;
  // The part the head being read opened (its Content-Disposition), and the
  // head's lines for it that came before that line (at most
  // kEarlyHeaderLines; a head has one of each at most).
  static constexpr std::size_t kEarlyHeaderLines = 8;
  CUploadPart* headPart_ = nullptr;
  std::vector<std::string> early_;
  std::size_t maxTextBytes_ = kDefaultMaxTextBytes;
  std::size_t textBytes_ = 0;  // held by all text parts
};

}  // namespace UploadUtil
