#include "library/module_state.h"

namespace velk {

ModuleState& ModuleState::Instance() {
  // Never destroyed: objects of the library may still be released while the
  // process exits, and the unload hook frees the parts at the right time.
  static ModuleState* const state = new ModuleState();
  return *state;
}

void* ModuleState::Find(const void* key) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const Slot& slot : parts_)
    if (slot.key == key) return slot.part.get();
  return nullptr;
}

void* ModuleState::Keep(const void* key, Holder part) {
  Holder spare(nullptr, part.get_deleter());
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Slot& slot : parts_)
      if (slot.key == key) {
        spare = std::move(part);  // another thread made it first
        return slot.part.get();
      }
    parts_.push_back(Slot{key, std::move(part)});
    return parts_.back().part.get();
  }
}

void ModuleState::DropKey(const void* key) {
  Holder gone(nullptr, [](void*) {});
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = parts_.begin(); it != parts_.end(); ++it)
      if (it->key == key) {
        gone = std::move(it->part);
        parts_.erase(it);
        break;
      }
  }
  // Freed outside the lock: a part's destructor may ask for other parts.
}

void ModuleState::Clear() {
  std::vector<Slot> parts;
  {
    std::lock_guard<std::mutex> guard(lock_);
    parts.swap(parts_);
  }
  while (!parts.empty()) parts.pop_back();
}

}  // namespace velk
