// Blob ("VELKUpload4.Blob"): moves binary data between files, script byte
// arrays (VT_ARRAY | VT_UI1, one dimension) and database fields (the ADO
// Field interface, upload/ado_field.h). The object holds no state; each
// method stands alone.
//
// LoadFromFile reads a file (others may read it meanwhile) into a byte
// array of the size the file had when opened. SaveToFile writes a byte array
// beside the target and then renames it into place, so that a failed save
// never leaves a cut or emptied target: without Overwrite the name gets
// "[n]" before its extension while it is taken. LoadFromAdoField and
// SaveToAdoField read a field's whole value, or append one piece to it.
//
// Apartment-threaded; no state, no locks.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/types.h"

// {CC5ECEF7-2C1D-4C3D-9727-347A9257CF0B}
inline constexpr IID IID_IBlob{0xCC5ECEF7, 0x2C1D, 0x4C3D, {0x97, 0x27, 0x34, 0x7A, 0x92, 0x57, 0xCF, 0x0B}};

// Dual interface; DISPIDs 1 to 4 in declaration order.
struct IBlob : IDispatch {
  virtual HRESULT LoadFromFile(BSTR fileName, VARIANT* result) = 0;
  virtual HRESULT SaveToFile(const VARIANT& blobData, BSTR fileName, const VARIANT& overwrite) = 0;
  virtual HRESULT LoadFromAdoField(const VARIANT& field, VARIANT* result) = 0;
  virtual HRESULT SaveToAdoField(const VARIANT& blobData, const VARIANT& field) = 0;
};

template <>
inline const IID& iid_of<IBlob>() {
  return IID_IBlob;
}

class CBlob : public velk::Dispatch<CBlob, IBlob> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  HRESULT LoadFromFile(BSTR fileName, VARIANT* result) override;
  HRESULT SaveToFile(const VARIANT& blobData, BSTR fileName, const VARIANT& overwrite) override;
  HRESULT LoadFromAdoField(const VARIANT& field, VARIANT* result) override;
  HRESULT SaveToAdoField(const VARIANT& blobData, const VARIANT& field) override;
};
