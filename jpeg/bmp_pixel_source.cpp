#include "jpeg/bmp_pixel_source.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "platform/win32/errors.h"

namespace {

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint32_t kFileHeaderSize = 14;
// The stored rows are read this many bytes at a time (at least a row): few
// reads, and each chunk is still in the cache while its rows are delivered.
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;

// A refused source: its text says why.
velk::Status Refused(const char16_t* why) { return velk::Status::Error(ERROR_INVALID_DATA, why); }
velk::Status Cut() { return velk::Status::Error(ERROR_HANDLE_EOF, u"premature end of BMP file"); }

const char16_t kNotBmp[] = u"not a BMP file";
const char16_t kBadHeader[] = u"bad BMP header";
const char16_t kBadDepth[] = u"bad BMP bit depth";
const char16_t kCompressed[] = u"compressed BMP files are not supported";
const char16_t kEmpty[] = u"empty BMP image";
const char16_t kBadPlanes[] = u"bad BMP plane count";
const char16_t kBadColourMap[] = u"bad BMP colour map";

}  // namespace

bool BmpPixelSource::ReadBytes(void* buffer, std::size_t size) {
  return std::fread(buffer, 1, size, file_) == size;
}

velk::Status BmpPixelSource::Start(j_compress_ptr cinfo) {
  std::uint8_t fileHeader[kFileHeaderSize];
  if (!ReadBytes(fileHeader, sizeof fileHeader)) return Cut();
  if (fileHeader[0] != 0x42 || fileHeader[1] != 0x4D) return Refused(kNotBmp);
  const std::uint32_t pixelOffset = Get32(fileHeader + 10);

  std::uint8_t info[64] = {};
  if (!ReadBytes(info, 4)) return Cut();
  const std::uint32_t infoSize = Get32(info);
  if (infoSize != 12 && infoSize != 40 && infoSize != 64) return Refused(kBadHeader);
  if (!ReadBytes(info + 4, infoSize - 4)) return Cut();

  std::int64_t width = 0;
  std::int64_t height = 0;
  unsigned planes = 0;
  unsigned mapEntrySize = 0;
  if (infoSize == 12) {
    width = Get16(info + 4);
    height = Get16(info + 6);
    planes = Get16(info + 8);
    bitCount_ = Get16(info + 10);
    if (bitCount_ == 8) {
      mapEntrySize = 3;
      mapSize_ = 256;
    } else if (bitCount_ != 24) {
      return Refused(kBadDepth);
    }
  } else {
    width = static_cast<std::int32_t>(Get32(info + 4));
    height = static_cast<std::int32_t>(Get32(info + 8));
    planes = Get16(info + 12);
    bitCount_ = Get16(info + 14);
    const std::uint32_t compression = Get32(info + 16);
    const auto xPixelsPerMetre = static_cast<std::int32_t>(Get32(info + 24));
    const auto yPixelsPerMetre = static_cast<std::int32_t>(Get32(info + 28));
    const std::uint32_t coloursUsed = Get32(info + 32);
    if (bitCount_ == 8) {
      mapEntrySize = 4;
    } else if (bitCount_ != 24 && bitCount_ != 32) {
      return Refused(kBadDepth);
    }
    if (compression != 0) return Refused(kCompressed);
    if (xPixelsPerMetre > 0 && yPixelsPerMetre > 0) {
      cinfo->X_density = static_cast<UINT16>(xPixelsPerMetre / 100);
      cinfo->Y_density = static_cast<UINT16>(yPixelsPerMetre / 100);
      cinfo->density_unit = 2;  // dots per centimetre
    }
    if (bitCount_ == 8) {
      if (coloursUsed > 256) return Refused(kBadColourMap);
      mapSize_ = coloursUsed == 0 ? 256 : coloursUsed;
    }
  }
  // A negative height marks a top-down bitmap, which this reader does not take.
  if (width < 1 || height < 1) return Refused(kEmpty);
  if (planes != 1) return Refused(kBadPlanes);
  width_ = static_cast<std::uint32_t>(width);
  height_ = static_cast<std::uint32_t>(height);

  if (mapEntrySize > 0) {
    colourMap_.resize(std::size_t{mapSize_} * 3);
    std::uint8_t entry[4];
    for (unsigned i = 0; i < mapSize_; ++i) {
      if (!ReadBytes(entry, mapEntrySize)) return Cut();
      colourMap_[i * 3 + 0] = entry[2];
      colourMap_[i * 3 + 1] = entry[1];
      colourMap_[i * 3 + 2] = entry[0];
    }
  }

  const std::int64_t headersEnd =
      std::int64_t{kFileHeaderSize} + infoSize + std::int64_t{mapSize_} * mapEntrySize;
  const std::int64_t gap = std::int64_t{pixelOffset} - headersEnd;
  if (gap < 0) return Refused(kBadHeader);
  for (std::int64_t i = 0; i < gap; ++i) {
    if (std::getc(file_) == EOF) return Cut();
  }

  // Width and height are below 2^32 here, so these products fit in 64 bits.
  const std::uint64_t bytesPerPixel = static_cast<std::uint64_t>(bitCount_ / 8);
  const std::uint64_t rowLength = (std::uint64_t{width_} * bytesPerPixel + 3) & ~std::uint64_t{3};
  const unsigned __int128 imageBytes = static_cast<unsigned __int128>(rowLength) * height_;
  // The pixel data must be in the file before any memory is set aside for it.
  const long position = std::ftell(file_);
  if (position < 0 || std::fseek(file_, 0, SEEK_END) != 0) return Cut();
  const long end = std::ftell(file_);
  if (end < position || std::fseek(file_, position, SEEK_SET) != 0) return Cut();
  if (imageBytes > static_cast<std::uint64_t>(end - position)) return Cut();
  if (imageBytes > std::numeric_limits<std::size_t>::max()) return Cut();

  rowLength_ = static_cast<std::size_t>(rowLength);
  pixelsAt_ = position;
  chunkRows_ = static_cast<std::uint32_t>(std::clamp<std::size_t>(kChunkBytes / rowLength_, 1, height_));
  chunk_ = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{chunkRows_} * rowLength_);
  row_.resize(std::size_t{width_} * 3);

  cinfo->image_width = width_;
  cinfo->image_height = height_;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  cinfo->data_precision = 8;
  return velk::Status::Ok();
}

// The rows are stored bottom row first: each chunk holds the stored rows just
// below those of the chunk before it, so the file is read from its end back
// towards the start of its pixel data, a chunk at a time.
bool BmpPixelSource::ReadChunkWith(std::uint32_t storedRow) {
  const std::uint32_t first = storedRow + 1 >= chunkRows_ ? storedRow + 1 - chunkRows_ : 0;
  const std::size_t bytes = std::size_t{storedRow + 1 - first} * rowLength_;
  const long at = pixelsAt_ + static_cast<long>(std::size_t{first} * rowLength_);
  if (std::fseek(file_, at, SEEK_SET) != 0 || !ReadBytes(chunk_.get(), bytes)) return false;
  chunkFirst_ = first;
  chunkEnd_ = storedRow + 1;
  return true;
}

velk::Status BmpPixelSource::GetRow(JSAMPROW* row) {
  if (nextRow_ >= height_) return Cut();
  const std::uint32_t storedRow = height_ - 1 - nextRow_;
  if ((storedRow < chunkFirst_ || storedRow >= chunkEnd_) && !ReadChunkWith(storedRow)) return Cut();
  const std::uint8_t* in = chunk_.get() + std::size_t{storedRow - chunkFirst_} * rowLength_;
  std::uint8_t* out = row_.data();
  switch (bitCount_) {
    case 8:
      for (std::uint32_t x = 0; x < width_; ++x) {
        const unsigned index = in[x];
        if (index >= mapSize_) return Refused(kBadColourMap);
        out[0] = colourMap_[index * 3 + 0];
        out[1] = colourMap_[index * 3 + 1];
        out[2] = colourMap_[index * 3 + 2];
        out += 3;
      }
      break;
    case 24:
    case 32: {
      const std::size_t step = static_cast<std::size_t>(bitCount_ / 8);
      for (std::uint32_t x = 0; x < width_; ++x) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        in += step;
        out += 3;
      }
      break;
    }
    default:
      return Refused(kBadDepth);
  }
  ++nextRow_;
  *row = row_.data();
  return velk::Status::Ok();
}
