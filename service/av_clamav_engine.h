// The ClamAV engine: keeps a clamd running for the life of the engine and
// asks it over TCP on 127.0.0.1 at zk_clamdport, one connection per call.
//
// At load the engine writes clamd's configuration into its ClamAV folder
// (listen on 127.0.0.1 at zk_clamdport only, stay in the foreground, the
// signature folder "db" beside it), starts freshclam once to refresh the
// signatures (unless updates are turned off) and starts clamd. The
// maintenance thread restarts a clamd that died and starts freshclam again
// every three hours; at unload clamd gets SHUTDOWN and 3 seconds before it is
// terminated.
//
// CClamdClient is one short connection to clamd; each call makes its own.
// Thread-safety: Scan and GetVersion on any number of io threads; Load,
// Monitor, Update and Unload on one thread at a time (see av_engine.h).
#pragma once

#include <string>

#include "service/av_engine.h"
#include "service/av_engine_process.h"
#include "shared/client_tcpip.h"

namespace AvEngine {

class CClamdClient : public CClientTcpIp {
 public:
  static constexpr DWORD kDefaultTimeoutMs = 3000;

  explicit CClamdClient(USHORT port);
  ~CClamdClient() override;

  // A reply is complete with its first byte.
  bool IsComplete(const BYTE* data, DWORD length) override;

  // Sends SHUTDOWN; failures are ignored.
  void Shutdown();
  // The VERSION reply without CR and LF at its ends; false on any error.
  bool GetVersion(std::string& text);
  // The SCAN reply for path; a time-out gives "<path>: TIMEOUT"; false on any
  // other error. waitMs 0: the default time-out.
  bool Scan(const std::string& path, DWORD waitMs, std::string& reply);

 private:
  bool Ask(const std::string& command, DWORD waitMs, std::string& reply);

  USHORT clamdPort_;
};

// The status word and name of a clamd reply "<path>: <name> FOUND".
void ParseScanReply(const std::string& reply, ScanResult& result);

class CClamAvEngine : public CBaseEngine {
 public:
  explicit CClamAvEngine(CEngineEnv env);
  ~CClamAvEngine() override;

  bool Load() override;
  void Unload() override;
  bool GetVersion(std::string& text) override;
  bool Scan(const std::u16string& path, ScanResult& result) override;
  void Update() override;
  void Monitor() override;

  // The configuration file clamd is started with.
  std::string ConfigPath() const;
  std::string SignatureFolder() const;

 private:
  void WriteConfig();
  void StartClamd();
  void StopClamd(bool send);
  USHORT ClamdPort() const;

  CEngineEnv env_;
  CEngineProcess clamd_;
  CEngineProcess freshclam_;
};

}  // namespace AvEngine
