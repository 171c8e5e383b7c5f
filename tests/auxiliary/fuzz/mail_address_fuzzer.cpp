// The address parsers: the syntax test and the split into local part and
// domain, on any text (read as UTF-16 pairs of bytes and as 8-bit text).
#include <cstddef>
#include <cstdint>
#include <string>

#include "auxiliary/mail/mail_address.h"
#include "auxiliary/mail/smtp_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string wide;
  for (std::size_t i = 0; i + 1 < size; i += 2) wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  MatchesEmailPattern(wide);
  const std::string narrow(reinterpret_cast<const char*>(data), size);
  MatchesEmailPattern(std::u16string(narrow.begin(), narrow.end()));
  std::string domain, local;
  SmtpSender::SplitAddress(narrow, &domain, &local);
  if (narrow.find('@') != std::string::npos && local.size() + domain.size() + 1 != narrow.size()) __builtin_trap();
  return 0;
}
