// ImageObj::CBaseImage: the raster engine behind every image object and the
// QR images.
//
// The engine owns one 32-bit ARGB bitmap (or none) and the metadata items of
// the file it was loaded from, held as one block whose value pointers point
// into the block. A loaded JPEG keeps its file bytes and a 1/8-size decode
// (which reads every scan, so a damaged file fails at Load as before) instead
// of its full pixels: the first operation that needs pixels decodes them, and
// one that draws the whole picture at most half its size in both directions
// (thumbnails, resizes) draws from the smallest DCT-scaled decode (1/2, 1/4,
// 1/8) still at least twice the size it draws, so the result stays as sharp.
// A JPEG save of a picture not yet decoded decodes it on a second thread while
// the encoder follows it row by row (the same bytes as decode, then encode)
// when a processor is idle; on a host with none the two take turns and cost
// more CPU than one after the other, so the save decodes first.
// Operations that replace the picture build a new bitmap and
// swap it in only when the new one could be made, so a failure leaves the
// image as it was. Results are the raster layer's status numbers; the
// engine's own are 2 (unsupported), 3 (conversion failed) and 8 (no image).
// Thread-safety: none; an engine is used by one thread at a time (its page's
// apartment). Engines are shared through std::shared_ptr; CImageRegistry finds
// them by id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/types.h"
#include "platform/raster/bitmap.h"
#include "platform/raster/property_item.h"
#include "platform/win32/types.h"

namespace ImageObj {

using velk::raster::ARGB;

// What DrawText reads.
struct TextSettings {
  std::u16string fontName;
  FLOAT fontSize = 12.0f;  // points
  INT fontStyle = 0;       // 1 bold, 2 italic, 4 underline, 8 strikeout
  INT alignment = 0;       // 0 near, 1 centre, 2 far
  bool wrap = true;
  bool vertical = false;
  bool rightToLeft = false;
};

// Results of the engine's own checks.
inline constexpr INT kImageOk = 0;
inline constexpr INT kImageUnsupported = 2;
inline constexpr INT kImageConversionFailed = 3;
inline constexpr INT kImageNone = 8;

class CBaseImage {
 public:
  CBaseImage();
  virtual ~CBaseImage();
  CBaseImage(const CBaseImage&) = delete;
  CBaseImage& operator=(const CBaseImage&) = delete;

  // 36 lower-case hexadecimal characters with hyphens, fixed for life.
  const std::u16string& Id() const { return id_; }

  // The bitmap (null when there is none), for owners that draw on it directly;
  // a loaded JPEG is decoded first.
  velk::raster::Bitmap* GetBitmap() { return Pixels(); }
  const velk::raster::Bitmap* GetBitmap() const { return Pixels(); }
  INT Width() const { return width_; }
  INT Height() const { return height_; }
  bool HasAlpha() const { return hasAlpha_; }
  UINT PropertyCount() const { return propertyCount_; }
  UINT PropertySize() const { return propertySize_; }
  // The item block (null when there is none or it could not be allocated).
  const velk::raster::PropertyItem* PropertyItems() const {
    return reinterpret_cast<const velk::raster::PropertyItem*>(propertyBlock_.get());
  }

  INT Load(const WCHAR* fileName);
  INT Create(INT width, INT height, ARGB colour);
  void Close();
  INT Save(const WCHAR* fileName, INT quality, bool keepMetadata);
  // The encoded image is appended to *stream.
  INT SaveToStream(std::vector<BYTE>* stream, const WCHAR* type, INT quality, bool keepMetadata);
  INT SaveThumbnail(INT width, INT height, const WCHAR* fileName, INT quality);
  INT Resize(INT width, INT height, INT method, bool noEnlarge);
  INT Thumbnail(INT width, INT height, bool whiteSpace, INT method, ARGB background);
  void Rotate(INT degrees, ARGB background);
  void Crop(INT x, INT y, INT width, INT height, ARGB background);
  INT FlipHorizontal();
  INT FlipVertical();
  bool FixOrientation();
  void DrawLine(INT x1, INT y1, INT x2, INT y2, ARGB colour, FLOAT penWidth);
  void DrawImage(const CBaseImage* other, INT x, INT y, INT alpha);
  void DrawText(const TextSettings& settings, const WCHAR* text, FLOAT x, FLOAT y, FLOAT width, FLOAT height,
                ARGB colour, INT renderingHint);

 private:
  enum class Target { Jpeg, Png, Bmp, None };
  // Whether there is a picture, decoded or not.
  bool HasImage() const { return bitmap_ || !encoded_.empty(); }
  // The full pixels, decoding a loaded JPEG first; null when there are none.
  velk::raster::Bitmap* Pixels() const;
  // The whole picture for a draw into a drawWidth x drawHeight area: a
  // DCT-scaled decode when that is at least twice the area in both
  // directions, otherwise the full pixels; null when there is none.
  const velk::raster::Bitmap* SourceFor(std::int64_t drawWidth, std::int64_t drawHeight) const;
  void FreeImage();
  void Replace(std::unique_ptr<velk::raster::Bitmap> bitmap);
  INT Encode(Target target, INT quality, bool keepMetadata, std::vector<BYTE>* out);
  // Whether an encode to `target` decodes the loaded JPEG itself (see Encode).
  bool DecodesWhileEncoding(Target target) const { return target == Target::Jpeg && !bitmap_ && !encoded_.empty(); }
  INT EncodeWhileDecoding(INT quality, bool withItems, std::vector<BYTE>* out);
  // The encoder a type word names ("jpg", "jpeg", "png" or "bmp", any case).
  static Target TargetOfType(std::u16string_view word);
  // The encoder a file name's extension names; None when it names none.
  static Target TargetOfFile(const WCHAR* fileName);
  INT ConvertToArgb(std::unique_ptr<velk::raster::Bitmap> source);

  std::u16string id_;
  // The decoded pixels; null while a loaded JPEG waits in encoded_.
  mutable std::unique_ptr<velk::raster::Bitmap> bitmap_;
  mutable std::vector<BYTE> encoded_;                     // the JPEG file until it is decoded in full
  mutable std::unique_ptr<velk::raster::Bitmap> scaled_;  // its last scaled decode
  mutable unsigned scaledDenominator_ = 0;
  INT width_ = 0;
  INT height_ = 0;
  bool hasAlpha_ = false;
  UINT propertyCount_ = 0;
  UINT propertySize_ = 0;
  std::unique_ptr<std::uint64_t[]> propertyBlock_;  // 8-byte aligned item block
};

// Whether a JPEG save of a loaded picture not yet decoded runs the decode on a
// second thread beside the encoder: Auto when a processor is idle at the
// save (velk::raster::IdleProcessorNow), or Always, or Never. Process-wide;
// the tests set it to check that both ways write the same bytes.
enum class SaveOverlap { Auto, Always, Never };
void SetSaveOverlap(SaveOverlap overlap);

// The CLSID of the encoder for a MIME type ("image/jpeg", ...); false when
// there is none.
bool GetEncoderClsid(const WCHAR* mimeType, CLSID* clsid);

// Interpolation for a caller's method number: 0 high-quality bicubic,
// 1 high-quality bilinear, 2 nearest neighbour, anything else bilinear.
velk::raster::InterpolationMode InterpolationForMethod(INT method);

}  // namespace ImageObj
