#include "service/av_server_factory.h"

std::unique_ptr<CServiceServer> CreateAvServer(USHORT /*port*/) { return nullptr; }
