#include "image/image_registry.h"

#include "image/base_image.h"

CImageRegistry& CImageRegistry::Instance() {
  static CImageRegistry registry;
  return registry;
}

void CImageRegistry::Register(ImageObj::CBaseImage* engine) {
  if (engine == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  table_.try_emplace(engine->Id(), Entry{engine, 1});
}

ImageObj::CBaseImage* CImageRegistry::Find(const std::u16string& id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = table_.find(id);
  if (it == table_.end()) return nullptr;
  ++it->second.count;
  return it->second.engine;
}

void CImageRegistry::Release(ImageObj::CBaseImage* engine) {
  if (engine == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = table_.find(engine->Id());
  if (it == table_.end()) return;
  if (--it->second.count <= 0) {
    delete it->second.engine;
    table_.erase(it);
  }
}

LONG CImageRegistry::CountOf(const std::u16string& id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = table_.find(id);
  return it == table_.end() ? 0 : it->second.count;
}
