// Progress ("VELKUpload4.Progress"): a page's view of one record of the
// progress table. NewID makes a fresh id; putting ID copies that record into
// the object, whose properties then read only the copy (a polling page puts
// the id again, or makes a new object, for each reading). End zeroes the
// record's counts.
//
// Apartment-threaded: one page thread; the table guards itself.
#pragma once

#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/types.h"

inline constexpr GUID IID_IProgress{0x89A7D71B, 0x072A, 0x4B32, {0xBF, 0xD8, 0x12, 0x67, 0xD2, 0x30, 0x2D, 0x6A}};

struct IProgress : IDispatch {
  virtual HRESULT get_NewID(BSTR* id) = 0;
  virtual HRESULT get_ID(BSTR* id) = 0;
  virtual HRESULT put_ID(BSTR id) = 0;
  virtual HRESULT get_TotalBytes(LONG* value) = 0;
  virtual HRESULT get_TransferBytes(LONG* value) = 0;
  virtual HRESULT get_Percentage(LONG* value) = 0;
  virtual HRESULT get_BytesPerSec(LONG* value) = 0;
  virtual HRESULT get_Processing(VARIANT_BOOL* value) = 0;
  virtual HRESULT End() = 0;
};

template <>
inline const IID& iid_of<IProgress>() {
  return IID_IProgress;
}

class CProgress : public velk::Dispatch<CProgress, IProgress> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  HRESULT get_NewID(BSTR* id) override;
  HRESULT get_ID(BSTR* id) override;
  HRESULT put_ID(BSTR id) override;
  HRESULT get_TotalBytes(LONG* value) override;
  HRESULT get_TransferBytes(LONG* value) override;
  HRESULT get_Percentage(LONG* value) override;
  HRESULT get_BytesPerSec(LONG* value) override;
  HRESULT get_Processing(VARIANT_BOOL* value) override;
  HRESULT End() override;

  // The two computations on a snapshot, 32-bit as the pages have always seen them.
  static LONG Percentage(LONG total, LONG transferred);
  static LONG BytesPerSec(LONG transferred, DWORD startTick, DWORD now);

 private:
  bool hasId_ = false;
  std::u16string id_;
  LONG total_ = 0;
  LONG transferred_ = 0;
  DWORD startTick_ = 0;
  VARIANT_BOOL processing_ = VARIANT_FALSE;
};
