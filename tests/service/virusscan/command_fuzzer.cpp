// Fuzz target of the command-line reader: one read of the connection goes
// through the line rules, the split into tokens and the command dispatch
// (engine loading off, no upload roots, so no file is touched and no program
// started). Every read must give exactly one reply line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/av_commands.h"
#include "service/av_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AvEngine::CEmptyEngine engine;
  static AvServer::CAvCommandEnv env = [] {
    AvServer::CAvCommandEnv e;
    e.unsafeList = [] { return std::u16string(u".exe;.bat;.js;"); };
    e.uploadRoots = [] { return std::vector<std::string>{}; };
    e.archive.program.clear();
    return e;
  }();
  AvServer::CAvConnectionInfo info;
  info.engine = &engine;
  info.number = 1001;
  info.env = &env;

  const std::string read(reinterpret_cast<const char*>(data), size > AvServer::kReadBufferBytes ? AvServer::kReadBufferBytes : size);
  std::string reply;
  if (!AvServer::IsValidCommandLine(read)) {
    AvServer::FormatErrorReply(reply, AvServer::kCodeInvalidArgument);
  } else {
    const auto tokens = AvServer::SplitCommandLine(read);
    for (const auto& t : tokens) {
      if (t.size() >= AvServer::kTokenBytes) std::abort();
    }
    AvServer::DispatchCommand(reply, AvServer::GetCommandMap(), info, tokens);
  }
  if (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) std::abort();
  if (reply.rfind("OK ", 0) != 0 && reply.rfind("ERR ", 0) != 0) std::abort();
  return 0;
}
