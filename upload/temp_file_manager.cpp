#include "upload/temp_file_manager.h"

#include <string_view>

#include "platform/com/dispatch.h"
#include "upload/vu_client.h"

namespace {

class CTempFileMgr : public velk::Dispatch<CTempFileMgr, ITempFileMgr> {
 public:
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::Method<&CTempFileMgr::AddFile>(u"AddFile", 1),
        velk::Method<&CTempFileMgr::DiscardFile>(u"DiscardFile", 2),
    };
    return table;
  }

  HRESULT AddFile(BSTR FilePath, LONG lifetimeMin, VARIANT_BOOL* result) override {
    if (result == nullptr) return E_POINTER;
    // TRUE only for a registration the service took: a refused one (a path
    // outside its roots, a lifetime below a minute) would never be deleted,
    // and an unreachable service answers FALSE as it always did.
    VuClient::CVuSession session;
    const auto registration = session.AddFileChecked(velk::BstrView(FilePath), lifetimeMin);
    *result = registration == VuClient::CVuSession::Registration::kAccepted ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  HRESULT DiscardFile(BSTR FilePath, VARIANT_BOOL* result) override {
    if (result == nullptr) return E_POINTER;
    VuClient::CVuSession session;
    *result = session.DiscardFile(velk::BstrView(FilePath)) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
};

}  // namespace

HRESULT CreateTempFileMgr(IUnknown* outer, REFIID riid, void** ppv) {
  return velk::ComObject<CTempFileMgr>::Create(outer, riid, ppv);
}
