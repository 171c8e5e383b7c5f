#include "auxiliary/mail_address.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>

#include "platform/win32/utf.h"

namespace {

constexpr char kPattern[] = R"(\w+([-+.']\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*)";
// Bounds the backtracking of one test (PCRE2's default is ten million).
constexpr uint32_t kMatchLimit = 200000;

struct CompiledPattern {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  CompiledPattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // No UTF or UCP: \w stays ASCII, and any byte sequence can be matched.
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &error,
                         &offset, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (context != nullptr) pcre2_set_match_limit(context, kMatchLimit);
  }
  ~CompiledPattern() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

}  // namespace

bool MatchesEmailPattern(std::u16string_view text) {
  static const CompiledPattern pattern;
  if (pattern.code == nullptr || pattern.context == nullptr) return false;
  const std::string subject = velk::Utf16ToUtf8(text);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(pattern.code, nullptr), &pcre2_match_data_free);
  if (!data) return false;
  const int result = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                                 data.get(), pattern.context);
  return result >= 0;
}
