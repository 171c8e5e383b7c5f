#include "image/image_metadata.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/win32/codepage.h"

namespace {

using velk::raster::PropertyItem;

// Whether the bytes (up to the first NUL) read as UTF-8. Two-byte sequences
// fail at once, so text in a double-byte code page is not mistaken for UTF-8;
// the answer is yes as soon as three multi-byte sequences have been seen.
bool LooksLikeUtf8(const std::uint8_t* bytes, std::size_t size) {
  int sequences = 0;
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0xC0) {
      ++i;
      continue;
    }
    int length = 0;
    for (std::uint8_t mask = 0x80; mask != 0 && (lead & mask) != 0; mask >>= 1) ++length;
    if (length == 2) return false;
    for (int k = 1; k < length; ++k) {
      if (i + k >= size) return false;
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    }
    if (length == 3) {
      const unsigned value = ((lead & 0x0Fu) << 12) | ((bytes[i + 1] & 0x3Fu) << 6) | (bytes[i + 2] & 0x3Fu);
      if (value < 0x800) return false;
    }
    if (++sequences >= 3) return true;
    i += static_cast<std::size_t>(length);
  }
  return sequences > 0;
}

std::u16string DecodeAscii(const std::uint8_t* value, std::uint32_t length) {
  std::size_t size = 0;
  while (size < length && value[size] != 0) ++size;
  if (size == 0) return {};
  const UINT codePage = LooksLikeUtf8(value, size) ? CP_UTF8 : CP_ACP;
  const LPCSTR source = reinterpret_cast<LPCSTR>(value);
  const int needed = MultiByteToWideChar(codePage, 0, source, static_cast<int>(size), nullptr, 0);
  if (needed <= 0) return {};
  std::u16string text(static_cast<std::size_t>(needed), u'\0');
  const int written = MultiByteToWideChar(codePage, 0, source, static_cast<int>(size), text.data(), needed);
  text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return text;
}

template <class T>
T Read(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class CImageMetadata : public velk::Dispatch<CImageMetadata, IImageMetadata> {
 public:
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::Method<&CImageMetadata::GetExifValue>(u"GetExifValue", 1),
    };
    return table;
  }

  HRESULT GetExifValue(LONG tag, BSTR* pRetVal) override {
    if (pRetVal == nullptr) return E_POINTER;
    *pRetVal = nullptr;
    try {
      std::u16string text;
      for (const Item& item : items_) {
        if (item.id == static_cast<std::uint32_t>(tag)) {
          text = ExifItemText(item.type, item.value.data(), static_cast<std::uint32_t>(item.value.size()));
          break;
        }
      }
      *pRetVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      return *pRetVal == nullptr ? E_OUTOFMEMORY : S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  void CopyItems(const PropertyItem* items, UINT count) {
    items_.reserve(count);
    for (UINT i = 0; i < count; ++i) {
      Item copy;
      copy.id = items[i].id;
      copy.type = items[i].type;
      if (items[i].value != nullptr && items[i].length > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(items[i].value);
        copy.value.assign(bytes, bytes + items[i].length);
      }
      items_.push_back(std::move(copy));
    }
  }

 private:
  struct Item {
    std::uint32_t id = 0;
    std::uint16_t type = 0;
    std::vector<std::uint8_t> value;
  };
  std::vector<Item> items_;
};

}  // namespace

std::u16string ExifItemText(std::uint16_t type, const std::uint8_t* value, std::uint32_t length) {
  using namespace velk::raster;
  if (value == nullptr) length = 0;
  switch (type) {
    case PropertyTagTypeASCII:
      return DecodeAscii(value, length);
    case PropertyTagTypeShort:
      if (length < 2) return {};
      return Ascii(std::to_string(Read<std::uint16_t>(value)));
    case PropertyTagTypeLong:
      if (length < 4) return {};
      return Ascii(std::to_string(Read<std::uint32_t>(value)));
    case PropertyTagTypeSLONG:
      if (length < 4) return {};
      return Ascii(std::to_string(Read<std::int32_t>(value)));
    case PropertyTagTypeRational:
    case PropertyTagTypeSRational: {
      std::string text;
      for (std::uint32_t at = 0; at + 8 <= length; at += 8) {
        if (!text.empty()) text += ' ';
        if (type == PropertyTagTypeRational) {
          text += std::to_string(Read<std::uint32_t>(value + at)) + "/" +
                  std::to_string(Read<std::uint32_t>(value + at + 4));
        } else {
          text += std::to_string(Read<std::int32_t>(value + at)) + "/" +
                  std::to_string(Read<std::int32_t>(value + at + 4));
        }
      }
      return Ascii(text);
    }
    default:
      return {};
  }
}

HRESULT CreateImageMetadata(IUnknown* outer, REFIID riid, void** ppv) {
  return velk::ComObject<CImageMetadata>::Create(outer, riid, ppv);
}

HRESULT NewImageMetadata(const PropertyItem* items, UINT count, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  velk::ComObject<CImageMetadata>* object = nullptr;
  HRESULT hr = velk::NewObject<CImageMetadata>(&object);
  if (FAILED(hr)) return hr;
  try {
    if (items != nullptr) object->CopyItems(items, count);
  } catch (const std::bad_alloc&) {
    object->Release();
    return E_OUTOFMEMORY;
  }
  *out = static_cast<IImageMetadata*>(object);
  return S_OK;
}
