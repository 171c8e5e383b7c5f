// Md5Digest: the MD5 message digest (RFC 1321) of a byte buffer, as the
// download object's entity tags use it. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

std::array<std::uint8_t, 16> Md5Digest(const void* bytes, std::size_t length);
