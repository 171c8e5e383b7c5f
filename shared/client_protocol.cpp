#include "shared/client_protocol.h"

#include <cstring>

CClientProtocol::CClientProtocol() : terminator_{'\r', '\n'}, terminatorLength_(2) {}

CClientProtocol::~CClientProtocol() = default;

bool CClientProtocol::IsComplete(const BYTE* data, DWORD length) {
  if (terminatorLength_ < 1 || data == nullptr || length < static_cast<DWORD>(terminatorLength_)) return false;
  return std::memcmp(data + length - terminatorLength_, terminator_, static_cast<std::size_t>(terminatorLength_)) == 0;
}

bool CClientProtocol::SetTerminator(const BYTE* bytes, LONG length) {
  if (length < 0 || length > kMaxTerminatorLength || (length > 0 && bytes == nullptr)) return false;
  if (length > 0) std::memcpy(terminator_, bytes, static_cast<std::size_t>(length));
  terminatorLength_ = length;
  return true;
}
