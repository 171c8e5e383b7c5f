// The SMTP reply reader: the completeness test and the reply code of any
// received bytes, fed through a buffer as the client reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auxiliary/mail/smtp_session.h"
#include "shared/cli_recv_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CCliRecvBuffer buffer(256, 100);
  // Fed in pieces of 7 bytes, testing after each as the client does.
  for (std::size_t at = 0; at < size; at += 7) {
    const std::size_t n = size - at < 7 ? size - at : 7;
    if (!buffer.Append(data + at, static_cast<DWORD>(n))) return 0;
    if (SmtpSender::IsSmtpReplyComplete(buffer.GetData(), buffer.GetLength())) break;
  }
  const std::string_view reply(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
  const LONG code = SmtpSender::SmtpReplyCode(reply);
  if (code < 0 || code > 999) __builtin_trap();
  SmtpSender::IsSmtpReplyComplete(data, static_cast<DWORD>(size));
  return 0;
}
