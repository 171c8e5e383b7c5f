// CImageRegistry: the process-wide table from an engine's id text to the
// engine, so that one image object can find the engine of another that a
// script hands over as a plain dispatch pointer.
//
// Engines are shared through std::shared_ptr: each image object holds its
// own engine, and Find() hands out a further share for as long as a drawing
// call needs it. The registry itself holds only weak references, so an engine
// goes when its last holder does, also when a drawing call ends with an
// exception; entries of engines gone are dropped as new ones come.
// Thread-safety: one mutex serialises every operation.
#pragma once

#include <map>
#include <memory>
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

  // Makes the engine findable under its id; an id whose engine is still
  // there stays as it is. A null engine does nothing.
  void Register(const std::shared_ptr<ImageObj::CBaseImage>& engine);
  // A share of the engine with that id; null when absent or gone.
  std::shared_ptr<ImageObj::CBaseImage> Find(const std::u16string& id);

  // How many hold the engine of an id (0 when absent or gone), for tests and
  // diagnostics.
  LONG CountOf(const std::u16string& id);

 private:
  std::mutex lock_;
  std::map<std::u16string, std::weak_ptr<ImageObj::CBaseImage>> table_;
};
