#include "service/av_engine.h"

#include <cstdarg>
#include <cstdio>

#include "service/day_log.h"
#include "service/server_config.h"

namespace AvEngine {

void CEngineEnv::Log(const char* format, ...) const {
  if (dayLog == nullptr) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n >= 0) dayLog->Write("%s", text);
}

std::shared_ptr<const CAvSettings> CEngineEnv::Settings() const {
  if (settings) {
    if (auto current = settings()) return current;
  }
  static const auto defaults = std::make_shared<const CAvSettings>();
  return defaults;
}

}  // namespace AvEngine
