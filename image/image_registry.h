// CImageRegistry: the process-wide table from an engine's id text to the
// engine and a reference count.
//
// It lets one image object find the engine of another that a script hands
// over as a plain dispatch pointer, and it decides when an engine is deleted:
// Register() adds with count 1, Find() raises the count, Release() lowers it
// and deletes the engine at 0. The registry owns the engines it holds only in
// that sense; engines still registered when the registry ends are not deleted.
// Thread-safety: one mutex serialises every operation, including the deletion
// at count 0.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/win32/types.h"

namespace ImageObj {
class CBaseImage;
}

class CImageRegistry {
 public:
  // The process instance, made on first use.
  static CImageRegistry& Instance();

  CImageRegistry() = default;
  ~CImageRegistry() = default;
  CImageRegistry(const CImageRegistry&) = delete;
  CImageRegistry& operator=(const CImageRegistry&) = delete;

  // Adds the engine under its id with count 1; an id already present stays.
  void Register(ImageObj::CBaseImage* engine);
  // The engine with that id, its count raised by 1; null when absent.
  ImageObj::CBaseImage* Find(const std::u16string& id);
  // Lowers the engine's count; deletes it and drops the entry at 0. A null
  // engine or an id not present does nothing.
  void Release(ImageObj::CBaseImage* engine);

  // The count of an id (0 when absent), for tests and diagnostics.
  LONG CountOf(const std::u16string& id);

 private:
  struct Entry {
    ImageObj::CBaseImage* engine;
    LONG count;
  };
  std::mutex lock_;
  std::map<std::u16string, Entry> table_;
};
