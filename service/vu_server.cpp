#include "service/vu_server.h"

namespace VuServer {

void CVuCmdQuit::Execute(CVdtpConnectionRecord& record, Vdtp::CVdtpRequest& request, CVdtpServerResponse& response) {
  config_.dayLog.Write("%d,C,%s,%d\r\n", record.number, "quit", static_cast<int>(request.GetBodyLength()));
  response.SetReturn(0);
}

// Listens on 127.0.0.1 only: the server admits no other peer anyway.
CAsioVuServer::CAsioVuServer(CVuServerConfig& config, USHORT port)
    : CAsioVdtpServer(config, "127.0.0.1", port), vuConfig_(config) {}

void CAsioVuServer::BuildCommandMap(CVdtpCommandMap& commands) {
  commands.emplace("quit", std::make_unique<CVuCmdQuit>(vuConfig_));
}

}  // namespace VuServer
