// FormCollection ("VELKUpload4.FormCollection"): the fields of one upload by
// name (compared without regard to case, at most 255 characters), each a
// Forms of the items sent under that name, in the order the names first
// arrived. Upload4.Start fills it; it only grows.
//
// Holds one reference to each Forms. Apartment-threaded: one page thread.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"
#include "upload/form_interfaces.h"
#include "upload/forms.h"
#include "upload/upload_parser.h"

class CFormCollection : public velk::Dispatch<CFormCollection, IFormCollection> {
 public:
  static constexpr std::size_t kMaxNameChars = 255;

  static const velk::DispatchTable& DispatchMembers();

  // A text field; the value is moved in (the upload's one copy of it).
  HRESULT AddItem(std::u16string_view name, std::u16string value);
  // The values of the text fields AddItem added, in that order, each
  // followed by a blank (Upload4's AllFormValues), made when asked for.
  std::u16string TextValues() const;
  // A file part of the parser, under the part's name, with the converted
  // short file name and client path.
  HRESULT AddFileItem(const UploadUtil::CUploadPart& part, std::u16string_view fileName, std::u16string_view uploadPath,
                      std::u16string_view clientPath);
  // Copy of the item at a 0-based index (VT_DISPATCH), VT_EMPTY outside.
  velk::Variant GetItemAt(std::size_t index) const;
  std::size_t size() const { return items_.size(); }
  CForms* at(std::size_t index) const { return items_[index].get(); }

  HRESULT get_Count(LONG* count) override;
  HRESULT get_Item(BSTR index, VARIANT* item) override;
  HRESULT get__NewEnum(IUnknown** out) override;

 private:
  static std::u16string Key(std::u16string_view name);
  // The Forms of name, made and indexed when new; null when it cannot be made.
  CForms* FormsOf(std::u16string_view name);

  std::vector<velk::ComPtr<velk::ComObject<CForms>>> items_;
  std::unordered_map<std::u16string, std::size_t> index_;
  std::vector<const CForm*> texts_;  // held by items_, which only grow
};
