// Growable receive buffer of the TCP clients.
//
// A `CCliRecvBuffer` owns one byte array and the count of bytes received into
// it so far. `Append` grows the array geometrically by the growth percentage
// given to the constructor, so a long reply costs few copies. The capacity is
// always greater than the length: one byte after the content is always free,
// and line-protocol callers write a zero byte there to read the reply as text.
//
// Growth is computed in 64 bits and never takes the capacity above
// `kCliRecvBufferMaxCapacity`; a reply that would need more is refused by
// `Append` (false), as is memory that cannot be had.
//
// Not thread-safe: a buffer belongs to the one call that fills it.
#pragma once

#include <memory>

#include "platform/win32/types.h"

// The largest capacity a receive buffer takes (1 GiB). A peer that announces
// or sends more than this is refused instead of being allowed to exhaust memory.
constexpr DWORD kCliRecvBufferMaxCapacity = 1u << 30;

class CCliRecvBuffer {
 public:
  // initialCapacity is raised to at least 1 and lowered to the cap; a growth
  // percentage too small to grow the capacity by a whole byte is made up by
  // growing exactly to what an append needs.
  CCliRecvBuffer(DWORD initialCapacity, DWORD growthPercent);
  ~CCliRecvBuffer() = default;

  CCliRecvBuffer(const CCliRecvBuffer&) = delete;
  CCliRecvBuffer& operator=(const CCliRecvBuffer&) = delete;

  // Copies count bytes after the content. While length + count is not below
  // the capacity, the capacity grows by capacity * percentage / 100 (so an
  // append that would exactly fill the buffer grows it too). False only when
  // memory cannot be had or the cap would be passed; the content is then
  // unchanged.
  bool Append(const BYTE* bytes, DWORD count);

  BYTE* GetData() { return data_.get(); }
  const BYTE* GetData() const { return data_.get(); }
  DWORD GetLength() const { return length_; }
  DWORD GetCapacity() const { return capacity_; }
  DWORD GetGrowthPercent() const { return growthPercent_; }

 private:
  std::unique_ptr<BYTE[]> data_;
  DWORD capacity_;
  DWORD length_;
  DWORD growthPercent_;
};
