#include "service/pdf_server.h"

namespace PdfServer {

// Listens on 127.0.0.1 only: the server admits no other peer anyway.
CAsioPdfServer::CAsioPdfServer(CPdfServerConfig& config, USHORT port)
    : CAsioVdtpServer(config, "127.0.0.1", port), pdfConfig_(config) {}

int CAsioPdfServer::IoThreadCount() const { return PdfIoThreadCount(pdfConfig_.concurrency, ProcessorCount()); }

void CAsioPdfServer::BuildCommandMap(CVdtpCommandMap& commands) {
  commands.emplace("quit", std::make_unique<CPdfVdtpCmdQuit>(pdfConfig_.dayLog));
}

}  // namespace PdfServer
