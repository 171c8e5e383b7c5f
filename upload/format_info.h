// FormatInfo ("VELKUpload4.FormatInfo"): what the format detector answers
// for a file: the format's name, MIME type and description, all empty when
// the object is made. GuessFormat fills them; scripts only read them.
//
// Apartment-threaded: one page thread, no locks.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/dispatch.h"
#include "platform/com/types.h"

// {4FAABE5A-DD06-43D9-8F16-D397E9312BC9}
inline constexpr IID IID_IFormatInfo{0x4FAABE5A, 0xDD06, 0x43D9, {0x8F, 0x16, 0xD3, 0x97, 0xE9, 0x31, 0x2B, 0xC9}};

// Dual interface; DISPIDs 1 to 3 in declaration order.
struct IFormatInfo : IDispatch {
  virtual HRESULT get_Name(BSTR* value) = 0;
  virtual HRESULT get_MimeType(BSTR* value) = 0;
  virtual HRESULT get_Description(BSTR* value) = 0;
};

template <>
inline const IID& iid_of<IFormatInfo>() {
  return IID_IFormatInfo;
}

class CFormatInfo : public velk::Dispatch<CFormatInfo, IFormatInfo> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  void Set(std::u16string_view name, std::u16string_view mimeType, std::u16string_view description);
  const std::u16string& name() const { return name_; }

  HRESULT get_Name(BSTR* value) override;
  HRESULT get_MimeType(BSTR* value) override;
  HRESULT get_Description(BSTR* value) override;

 private:
  std::u16string name_;
  std::u16string mimeType_;
  std::u16string description_;
};
