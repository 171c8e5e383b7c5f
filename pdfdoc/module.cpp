// libvelkpdfc.so: the module of the PDF document component and its five
// exports. Three classes, "VELK.PdfDocument", "VELK.PdfDocHeader" and
// "VELK.PdfDocEncryptor" (each also versioned with ".1"), apartment-threaded,
// described by the type library velkpdfcLib 1.0.
#include "pdfdoc/pdf_document.h"
#include "platform/com/module.h"

namespace {

struct CvelkpdfcModule {
  static constexpr velk::ClassEntry kClasses[] = {
      {CLSID_PdfDocument, kPdfDocumentProgId, u"PdfDocument Class", &velk::ComObject<CPdfDocument>::Create},
      {CLSID_PdfDocHeader, kPdfDocHeaderProgId, u"PdfDocHeader Class", &velk::ComObject<CPdfDocHeader>::Create},
      {CLSID_PdfDocEncryptor, kPdfDocEncryptorProgId, u"PdfDocEncryptor Class",
       &velk::ComObject<CPdfDocEncryptor>::Create},
  };
  static const velk::ModuleInfo& Info() {
    static const velk::ModuleInfo info{LIBID_velkpdfcLib, u"velkpdfcLib", APPID_velkpdfc, u"velkpdfc", kClasses};
    return info;
  }
};

}  // namespace

VELK_COM_MODULE_EXPORTS(CvelkpdfcModule::Info())
