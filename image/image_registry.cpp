#include "image/image_registry.h"

#include "image/base_image.h"

CImageRegistry& CImageRegistry::Instance() {
  static CImageRegistry registry;
  return registry;
}

void CImageRegistry::Register(const std::shared_ptr<ImageObj::CBaseImage>& engine) {
  if (engine == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  std::erase_if(table_, [](const auto& entry) { return entry.second.expired(); });
  table_.try_emplace(engine->Id(), engine);
}

std::shared_ptr<ImageObj::CBaseImage> CImageRegistry::Find(const std::u16string& id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : it->second.lock();
}

LONG CImageRegistry::CountOf(const std::u16string& id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = table_.find(id);
  return it == table_.end() ? 0 : static_cast<LONG>(it->second.use_count());
}
