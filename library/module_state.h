// velk::ModuleState: the one process-wide state of the component library,
// and the one way its process-wide tables are made and reached: the progress
// table (upload/), the data cache (auxiliary/datacache) and the logon-token
// pool (library/credential) are its parts.
// The kit knows none of their types: an area asks for the part of its type,
// Part<T>(), and gets the one instance, made with T's default constructor on
// first use. The library's load hook makes the parts in a fixed order and its
// unload hook frees them all, the last made first (Clear); a program that
// links the objects without the library (the tests) gets each part on first
// use, and the parts then live until the process ends.
//
// Thread-safe: a mutex guards the table of parts, never a part's own work.
// A part is made outside that mutex (so its constructor may ask for other
// parts); two threads racing to make the same part keep the first one made.
// A reference from Part<T>() stays valid until Clear or Drop<T>(), which run
// when no object of the library is left (the unload hook) or in a test.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace velk {

class ModuleState {
 public:
  // The process's state; never destroyed (its parts are freed by Clear).
  static ModuleState& Instance();

  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;

  // The part of type T, made on first use.
  template <class T>
  T& Part() {
    if (void* part = Find(KeyOf<T>())) return *static_cast<T*>(part);
    return *static_cast<T*>(Keep(KeyOf<T>(), Holder(new T(), [](void* p) { delete static_cast<T*>(p); })));
  }
  // Frees the part of type T, if it was made; the next Part<T>() makes a new one.
  template <class T>
  void Drop() {
    DropKey(KeyOf<T>());
  }
  // Frees every part, the last made first.
  void Clear();

 private:
  using Holder = std::unique_ptr<void, void (*)(void*)>;
  struct Slot {
    const void* key;
    Holder part;
  };

  ModuleState() = default;
  // One address per part type: the type's key.
  template <class T>
  static const void* KeyOf() {
    static const char key = 0;
    return &key;
  }
  void* Find(const void* key);
  // Stores part under key unless another thread stored one first; the part
  // kept under key.
  void* Keep(const void* key, Holder part);
  void DropKey(const void* key);

  std::mutex lock_;
  std::vector<Slot> parts_;  // in the order they were made
};

}  // namespace velk
