// ParallelLines: runs fn(line) once for every line 0..count-1 on up to
// LineThreads() threads (the machine's cores, at most 8), and no thread for
// fewer than minPerThread lines. Threads take the next unclaimed line as they
// finish one, so a core slowed by other work holds no one up. Each line must
// be computed alone, so the result does not depend on the split or the
// thread count. fn must not throw; fn(line, slot) is also told which of the
// threads 0..threads-1 runs it, for work buffers made beforehand (give their
// number as maxThreads, so that a change of the limit meanwhile cannot pass
// it).
//
// SetLineThreads changes the process-wide limit (0: the cores again); the
// tests use it to check that one thread and several give the same bytes.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

namespace ImageObj {

inline std::atomic<int>& LineThreadLimit() {
  static std::atomic<int> limit{0};
  return limit;
}

inline void SetLineThreads(int threads) { LineThreadLimit().store(std::max(0, threads)); }

inline int LineThreads() {
  const int limit = LineThreadLimit().load();
  if (limit > 0) return limit;
  return std::min(8, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

template <class Fn>
void ParallelLines(int count, const Fn& fn, int minPerThread = 64, int maxThreads = 0) {
  const int limit = maxThreads > 0 ? maxThreads : LineThreads();
  const int threads = std::clamp(count / std::max(1, minPerThread), 1, limit);
  const auto call = [&fn](int line, int slot) {
    if constexpr (std::is_invocable_v<const Fn&, int, int>) fn(line, slot);
    else fn(line);
  };
  if (threads <= 1) {
    for (int i = 0; i < count; ++i) call(i, 0);
    return;
  }
  std::atomic<int> next{0};
  auto run = [&](int slot) {
    for (int i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      call(i, slot);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (int t = 1; t < threads; ++t) pool.emplace_back(run, t);
  } catch (...) {
    // No more threads to be had: the ones started and this one share the lines.
  }
  run(0);
  for (auto& thread : pool) thread.join();
}

}  // namespace ImageObj
