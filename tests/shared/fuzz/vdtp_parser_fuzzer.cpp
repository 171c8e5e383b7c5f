// Feeds arbitrary received bytes to the Vdtp message-length rule and parser:
// neither may read outside the bytes, the parsed body must lie inside them,
// and the answers must agree with the limits the message states.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "shared/vdtp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(Vdtp::kVdtpMaxHeaderBlock) * 2) return 0;
  const LONG count = static_cast<LONG>(size);

  // An exact-size copy, so that the sanitizer sees any read past the end.
  std::unique_ptr<BYTE[]> bytes(new BYTE[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(bytes.get(), data, size);

  const LONG expected = Vdtp::CVdtp::GetMessageLength(bytes.get(), count);
  if (expected != 0 && expected != Vdtp::kVdtpRefused && expected < 4) std::abort();
  if (expected > Vdtp::kVdtpMaxBodyLength + Vdtp::kVdtpMaxHeaderBlock) std::abort();

  Vdtp::CVdtp message(reinterpret_cast<char*>(bytes.get()), count);
  if (message.IsValid()) {
    const BYTE* body = message.GetBody();
    const LONG length = message.GetBodyLength();
    if (length < 0 || (length > 0 && (body < bytes.get() || body + length > bytes.get() + size))) std::abort();
    if (message.GetHeaders().count("Length") != 1) std::abort();
    for (const auto& [name, value] : message.GetHeaders()) {
      if (name.size() > static_cast<std::size_t>(Vdtp::kVdtpMaxNameLength)) std::abort();
      if (value.size() > static_cast<std::size_t>(Vdtp::kVdtpMaxValueLength)) std::abort();
    }
    // What was read can be written again; the writer's wire form is always
    // complete by the receivers' rule.
    Vdtp::CVdtp copy;
    for (const auto& [name, value] : message.GetHeaders()) {
      if (name != "Length") copy.SetHeader(name, value);
    }
    copy.SetBody(body, length);
    LONG written = 0;
    const char* wire = copy.Serialize(written);
    if (wire == nullptr || written < 4) std::abort();
    const LONG total = Vdtp::CVdtp::GetMessageLength(reinterpret_cast<const BYTE*>(wire), written);
    if (written - length <= Vdtp::kVdtpMaxHeaderBlock && total != written) std::abort();
  }
  return 0;
}
