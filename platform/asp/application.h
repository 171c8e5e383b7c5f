// The Application intrinsic: one store of named values for the whole site,
// shared by every page. Names are case-insensitive. Values are plain data
// (empty, null, boolean, number, text, and dates and arrays as VARIANTs),
// never objects of one page's engine.
//
// Thread-safety: every member may be called from any page thread; the values
// sit behind mutex_. Lock/Unlock give one page exclusive use across several
// calls (as Application.Lock does); a page's lock is dropped when it ends.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/com/types.h"

namespace velk::asp {

struct AppEmpty {
  bool operator==(const AppEmpty&) const = default;
};
struct AppNull {
  bool operator==(const AppNull&) const = default;
};
// A date (VT_DATE) or an array (VT_ARRAY): a copy of the VARIANT, never
// changed once stored (readers take copies of it).
struct AppVariant {
  std::shared_ptr<const VARIANT> value;
  bool operator==(const AppVariant& other) const { return value == other.value; }
};
// A copy of v (a date or an array) to store; empty on failure (out of memory).
AppVariant MakeAppVariant(const VARIANT& v);
using AppValue = std::variant<AppEmpty, AppNull, bool, double, std::string, AppVariant>;

class AspApplication {
 public:
  AppValue Get(const std::string& name) const;
  void Set(const std::string& name, AppValue value);
  void Remove(const std::string& name);
  void RemoveAll();
  std::vector<std::string> Names() const;

  // Lock waits while another thread holds the lock; nested calls count.
  void Lock();
  void Unlock();
  // Drops this thread's lock, however deep; the host calls it when a page ends.
  void ReleaseIfHeld();

 private:
  static std::string Key(const std::string& name);

  mutable std::mutex mutex_;
  std::condition_variable unlocked_;
  std::map<std::string, std::pair<std::string, AppValue>> values_;  // upper-cased name -> (name, value)
  std::thread::id owner_;
  int depth_ = 0;
};

}  // namespace velk::asp
