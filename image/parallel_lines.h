// ParallelLines: runs fn(line) for every line 0..count-1, split into
// contiguous blocks over the machine's cores (at most 8 threads, and no
// thread for fewer than minPerThread lines). Each line must be computed alone, so the result does not
// depend on the split. fn must not throw.
#pragma once

#include <algorithm>
#include <thread>
#include <vector>

namespace ImageObj {

template <class Fn>
void ParallelLines(int count, const Fn& fn, int minPerThread = 64) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int threads = std::clamp(count / std::max(1, minPerThread), 1, std::min(cores, 8));
  if (threads <= 1) {
    for (int i = 0; i < count; ++i) fn(i);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  const int block = (count + threads - 1) / threads;
  auto run = [&](int t) {
    const int end = std::min(count, (t + 1) * block);
    for (int i = t * block; i < end; ++i) fn(i);
  };
  try {
    for (int t = 1; t < threads; ++t) pool.emplace_back(run, t);
  } catch (...) {
    // No thread to be had: the remaining blocks run here.
    for (int t = static_cast<int>(pool.size()) + 1; t < threads; ++t) run(t);
  }
  run(0);
  for (auto& thread : pool) thread.join();
}

}  // namespace ImageObj
