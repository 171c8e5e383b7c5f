// The engines that run a command-line scanner once per request: Avast's
// ashCmd and Microsoft Antimalware's (or Windows Defender's) MpCmdRun, each
// found once at load through the registry (HKEY_LOCAL_MACHINE) and read by
// the output lines it prints.
//
// Scanners are started from argument vectors, so a file name cannot add
// arguments; each run has its own process and pipe. A scanner gets 25 seconds
// after its output ends before it is terminated.
//
// Thread-safety: Scan and GetVersion on any number of io threads; the scanner
// path is written only by Load, before the server accepts connections.
#pragma once

#include <string>
#include <vector>

#include "service/av_engine.h"

namespace AvEngine {

// Runs args, collecting its standard output and error into output. True when
// some output came and the program ended within 25 s of closing its output.
bool CEngineCommandRunner(const CEngineEnv& env, const std::vector<std::string>& args, std::string& output);

// The lines of a scanner's output (split at CR and LF, empty lines dropped).
std::vector<std::string> OutputLines(const std::string& output);

class CAvastEngine : public CBaseEngine {
 public:
  explicit CAvastEngine(CEngineEnv env) : env_(std::move(env)) {}
  bool Load() override;
  void Unload() override {}
  bool GetVersion(std::string& text) override;
  bool Scan(const std::u16string& path, ScanResult& result) override;
  void Update() override {}
  void Monitor() override {}

  const std::string& ScannerPath() const { return scanner_; }
  // The verdict of a scan's output.
  static void ParseScanOutput(const std::string& output, ScanResult& result, std::string* errorLine);
  static std::string ParseVersionOutput(const std::string& output);

 private:
  CEngineEnv env_;
  std::string scanner_;
};

class CMseEngine : public CBaseEngine {
 public:
  explicit CMseEngine(CEngineEnv env) : env_(std::move(env)) {}
  bool Load() override;
  void Unload() override {}
  bool GetVersion(std::string& text) override;
  bool Scan(const std::u16string& path, ScanResult& result) override;
  void Update() override {}
  void Monitor() override {}

  const std::string& ScannerPath() const { return scanner_; }
  static void ParseScanOutput(const std::string& output, ScanResult& result);

 private:
  CEngineEnv env_;
  std::string scanner_;
};

}  // namespace AvEngine
