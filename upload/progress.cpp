#include "upload/progress.h"

#include "platform/com/out_param.h"
#include "platform/com/ptr.h"
#include "platform/win32/tick.h"
#include "upload/progress_manager.h"

namespace {

HRESULT Store(LONG value, LONG* out) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

}  // namespace

const velk::DispatchTable& CProgress::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::PropGet<&CProgress::get_NewID>(u"NewID", 1),
      velk::PropGet<&CProgress::get_ID>(u"ID", 2),
      velk::PropPut<&CProgress::put_ID>(u"ID", 2),
      velk::PropGet<&CProgress::get_TotalBytes>(u"TotalBytes", 3),
      velk::PropGet<&CProgress::get_TransferBytes>(u"TransferBytes", 4),
      velk::PropGet<&CProgress::get_Percentage>(u"Percentage", 5),
      velk::PropGet<&CProgress::get_BytesPerSec>(u"BytesPerSec", 6),
      velk::PropGet<&CProgress::get_Processing>(u"Processing", 7),
      velk::Method<&CProgress::End>(u"End", 8),
  };
  return table;
}

HRESULT CProgress::get_NewID(BSTR* id) {
  if (id == nullptr) return E_POINTER;
  UploadUtil::CProgressManager* table = UploadUtil::ProgressManager();
  // NewID itself lets expired records go, at a cost that does not grow
  // with the table.
  UploadUtil::ProgressRecord record;
  table->NewID(&record);
  id_ = record.id;
  hasId_ = true;
  return velk::CopyText(id_, id);
}

HRESULT CProgress::get_ID(BSTR* id) {
  if (id == nullptr) return E_POINTER;
  if (!hasId_) {
    *id = nullptr;
    return S_OK;
  }
  return velk::CopyText(id_, id);
}

HRESULT CProgress::put_ID(BSTR id) {
  id_.assign(velk::BstrView(id));
  hasId_ = id != nullptr;
  UploadUtil::ProgressRecord record;
  if (UploadUtil::ProgressManager()->Get(id_, &record)) {
    total_ = record.total;
    transferred_ = record.transferred;
    startTick_ = record.startTick;
    processing_ = record.processing != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  }
  return S_OK;
}

HRESULT CProgress::get_TotalBytes(LONG* value) { return Store(total_, value); }
HRESULT CProgress::get_TransferBytes(LONG* value) { return Store(transferred_, value); }
HRESULT CProgress::get_Percentage(LONG* value) { return Store(Percentage(total_, transferred_), value); }
HRESULT CProgress::get_BytesPerSec(LONG* value) {
  return Store(BytesPerSec(transferred_, startTick_, GetTickCount()), value);
}

HRESULT CProgress::get_Processing(VARIANT_BOOL* value) {
  if (value == nullptr) return E_POINTER;
  *value = processing_;
  return S_OK;
}

HRESULT CProgress::End() {
  UploadUtil::ProgressRecord record;
  record.processing = 1;
  UploadUtil::ProgressManager()->Update(id_, record);
  return S_OK;
}

LONG CProgress::Percentage(LONG total, LONG transferred) {
  if (total <= 0) return 0;
  // Above 1 KiB both counts go to KiB first, so the product stays in 32 bits.
  if (total <= 1024) return transferred * 100 / total;
  return (transferred / 1024) * 100 / (total / 1024);
}

LONG CProgress::BytesPerSec(LONG transferred, DWORD startTick, DWORD now) {
  if (now == startTick) return 0;
  const DWORD perMs = static_cast<DWORD>(transferred) / (now - startTick);
  return static_cast<LONG>(perMs * 1000u);
}
