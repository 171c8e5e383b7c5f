#include "service/pdf_server.h"

namespace PdfServer {

void CPdfVdtpCmdQuit::Execute(CVdtpConnectionRecord& record, Vdtp::CVdtpRequest& request,
                              CVdtpServerResponse& response) {
  config_.dayLog.Write("%d,C,%s,%d\r\n", record.number, "quit", static_cast<int>(request.GetBodyLength()));
  response.SetReturn(0);
}

// Listens on 127.0.0.1 only: the server admits no other peer anyway.
CAsioPdfServer::CAsioPdfServer(CPdfServerConfig& config, USHORT port)
    : CAsioVdtpServer(config, "127.0.0.1", port), pdfConfig_(config) {}

int CAsioPdfServer::IoThreadCount() const { return PdfIoThreadCount(pdfConfig_.concurrency, ProcessorCount()); }

void CAsioPdfServer::BuildCommandMap(CVdtpCommandMap& commands) {
  commands.emplace("quit", std::make_unique<CPdfVdtpCmdQuit>(pdfConfig_));
}

}  // namespace PdfServer
