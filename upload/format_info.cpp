#include "upload/format_info.h"

#include "platform/com/out_param.h"

const velk::DispatchTable& CFormatInfo::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::PropGet<&CFormatInfo::get_Name>(u"Name", 1),
      velk::PropGet<&CFormatInfo::get_MimeType>(u"MimeType", 2),
      velk::PropGet<&CFormatInfo::get_Description>(u"Description", 3),
  };
  return table;
}

void CFormatInfo::Set(std::u16string_view name, std::u16string_view mimeType, std::u16string_view description) {
  name_ = name;
  mimeType_ = mimeType;
  description_ = description;
}

HRESULT CFormatInfo::get_Name(BSTR* value) { return velk::CopyText(name_, value); }
HRESULT CFormatInfo::get_MimeType(BSTR* value) { return velk::CopyText(mimeType_, value); }
HRESULT CFormatInfo::get_Description(BSTR* value) { return velk::CopyText(description_, value); }
