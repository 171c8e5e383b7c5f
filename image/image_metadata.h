// ImageMetadata ("VELKUpload4.ImageMetadata"): the EXIF values of an image as
// texts, made by Image4.Metadata.
//
// The object keeps its own copy of the image's metadata items, taken when it
// is made, so a later Load, Close or release of the image does not touch it;
// created by ProgID it holds none. Apartment threaded: one page thread, no
// locks.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/types.h"
#include "platform/raster/property_item.h"
#include "library/library_guids.h"

// {25DA53F2-ACE2-4F30-8807-63F4C6815424}
inline constexpr IID IID_IImageMetadata{
    0x25DA53F2, 0xACE2, 0x4F30, {0x88, 0x07, 0x63, 0xF4, 0xC6, 0x81, 0x54, 0x24}};

// Dual interface; DISPID 1.
struct IImageMetadata : IDispatch {
  // The text of the first item with that tag id; empty when there is none or
  // its type has no text form.
  virtual HRESULT GetExifValue(LONG tag, BSTR* pRetVal) = 0;
};

template <>
inline const IID& iid_of<IImageMetadata>() {
  return IID_IImageMetadata;
}

// The creator for the library's class table (an empty object).
HRESULT CreateImageMetadata(IUnknown* outer, REFIID riid, void** ppv);

// A new object holding a copy of count items (items may be null when count is
// 0), handed out as IDispatch with one reference.
HRESULT NewImageMetadata(const velk::raster::PropertyItem* items, UINT count, IDispatch** out);

// The text form of one item, as GetExifValue gives it.
std::u16string ExifItemText(std::uint16_t type, const std::uint8_t* value, std::uint32_t length);
