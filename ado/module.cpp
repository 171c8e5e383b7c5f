// libvelkado's module: the ADO objects' class table and the library's five
// exports. The objects need nothing set up when the library loads; the ODBC
// environment is made on first use (odbc.cpp).
#include "ado/ado_objects.h"
#include "platform/com/module.h"

namespace {

using namespace velk::ado;

// {5D0A3B8E-6C41-4B7F-9E0D-2F6A8C1B7E35}
constexpr GUID kLibId{0x5D0A3B8E, 0x6C41, 0x4B7F, {0x9E, 0x0D, 0x2F, 0x6A, 0x8C, 0x1B, 0x7E, 0x35}};
// {A47C2E19-03B5-4D8A-B6F1-7E9C0D2A5B48}
constexpr GUID kAppId{0xA47C2E19, 0x03B5, 0x4D8A, {0xB6, 0xF1, 0x7E, 0x9C, 0x0D, 0x2A, 0x5B, 0x48}};

const velk::ClassEntry kClasses[] = {
    {CLSID_AdoConnection, u"ADODB.Connection", u"ADODB Connection", &velk::ComObject<CAdoConnection>::Create},
    {CLSID_AdoRecordset, u"ADODB.Recordset", u"ADODB Recordset", &velk::ComObject<CAdoRecordset>::Create},
    {CLSID_AdoCommand, u"ADODB.Command", u"ADODB Command", &velk::ComObject<CAdoCommand>::Create},
    {CLSID_AdoParameter, u"ADODB.Parameter", u"ADODB Parameter", &velk::ComObject<CAdoParameter>::Create},
    {CLSID_AdoField, u"ADODB.Field", u"ADODB Field", &velk::ComObject<CAdoField>::Create},
};

const velk::ModuleInfo kModule{kLibId, u"velkadoLib", kAppId, u"velkado", kClasses};

}  // namespace

VELK_COM_MODULE_EXPORTS(kModule)
