#include "platform/win32/crt_rand.h"

#include <cstdint>

namespace velk {

namespace {
thread_local std::uint32_t t_holdRand = 1;
}  // namespace

void CrtSrand(UINT seed) { t_holdRand = seed; }

int CrtRand() {
  t_holdRand = t_holdRand * 214013u + 2531011u;
  return static_cast<int>((t_holdRand >> 16) & 0x7FFF);
}

}  // namespace velk
