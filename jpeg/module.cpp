// libvelkpixtrim.so: the module of the re-encoding component and its five
// exports. One class, "VELK.PixTrim.Encoder" (versioned "VELK.PixTrim.Encoder.1"),
// apartment-threaded, described by the type library velkpixtrimLib 1.0.
#include "jpeg/crispix.h"
#include "platform/com/module.h"

namespace {

struct CvelkpixtrimModule {
  static constexpr velk::ClassEntry kClasses[] = {
      {CLSID_CCrispix, kCrispixProgId, u"CCrispix Class", &velk::ComObject<CCCrispix>::Create},
  };
  static const velk::ModuleInfo& Info() {
    static const velk::ModuleInfo info{LIBID_velkpixtrimLib, u"velkpixtrimLib", APPID_velkpixtrim, u"velkpixtrim",
                                       kClasses};
    return info;
  }
};

}  // namespace

VELK_COM_MODULE_EXPORTS(CvelkpixtrimModule::Info())
