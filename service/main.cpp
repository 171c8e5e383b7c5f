// velkservice: the utility service program. Options: -install, -remove
// (with -silent: no message), -debug (console run), --config PATH (another
// ini file); none of these: the service's run under systemd. The program
// always ends with exit code 0.
#include <iostream>

#include "platform/win32/strings.h"
#include "service/cmd_parameters.h"
#include "service/nt_service.h"
#include "service/server_config.h"
#include "service/service_strings.h"

int main(int argc, char** argv) {
  CCmdParameters parameters;
  if (!parameters.Parse(argc, argv)) return 0;
  CNtService::BlockStopSignals();

  const std::string config = parameters.Value("--config");
  const bool silent = parameters.Has("-silent");
  if (parameters.Has("-install")) {
    const char16_t* description = LoadStringFromTable(ServiceStringTable(), IDS_SERVICE_DESCRIPTION);
    std::string extra;
    if (!config.empty()) extra = "--config \"" + CServicePaths::ForProgram(config).iniPath + "\"";
    CNtService::Install(description != nullptr ? description : u"", silent, extra);
  } else if (parameters.Has("-remove")) {
    CNtService::Remove(silent);
  } else {
    CAvNtService service(CServicePaths::ForProgram(config));
    if (parameters.Has("-debug")) {
      service.RunConsole(std::cin);
    } else {
      service.ServiceMain();
    }
  }
  return 0;
}
