// JpegFileRecord: one JPEG file of the batch tool's list. The scan thread
// makes it, the main dialog's list owns it (through shared pointers, so that
// a record still travelling in a queued event or a worker's queue outlives a
// cleared list), and the encode workers fill in the result.
//
// Threads: the scan thread fills in the file's fields before it hands the
// record over; the main dialog sets `index` when it adds the row, before any
// worker sees the record; afterwards only `done` and `newSize` change. A
// worker stores `newSize` and then `done` (release); a reader that sees
// `done` (acquire) sees the size.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct JpegFileRecord {
  int index = -1;              // row in the main list; -1 until the row exists
  std::string fullPath;        // the file's path (UTF-8, as the file system gives it)
  std::string relativeName;    // the path below the scanned folder, beginning with "/"
  std::uint64_t sourceSize = 0;
  int luminanceQuality = 0;    // estimate of quantisation table 0
  int chrominanceQuality = 0;  // estimate of table 1; 0 when the file has none
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> newSize{0};  // 0 until done

  // Records a finished conversion: the size first, then the flag.
  void MarkDone(std::uint64_t size) {
    newSize.store(size, std::memory_order_relaxed);
    done.store(true, std::memory_order_release);
  }
  bool IsDone() const { return done.load(std::memory_order_acquire); }
  // The re-encoded size, or 0 while the file is not done.
  std::uint64_t NewSize() const { return IsDone() ? newSize.load(std::memory_order_relaxed) : 0; }
};
