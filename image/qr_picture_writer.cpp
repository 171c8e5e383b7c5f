/*
 * Draws a QR symbol as a square picture, each dark module a prescaler-by-prescaler square of ink
 * on the background colour, and saves it to a file or as PNG bytes. CQrPictureWriter implements
 * the library's writer interface, and RegisterQrPictureWriter hands the library one shared
 * instance.
 */
#include "image/qr_picture_writer.h"

#include "image/base_image.h"
#include "image/color_text.h"
#include "library/qr_picture.h"
#include "platform/raster/draw.h"

namespace ImageObj {

namespace {

class CQrPictureWriter final : public velk::QrPictureWriter {
 public:
  int Write(const velk::QrModules& symbol, int prescaler, const char16_t* pixelColor, const char16_t* bgColor,
            const char16_t* fileName, std::vector<std::uint8_t>* png) override {
    CBaseImage image;
    // The product is taken in long long so that it cannot overflow before the 32767 check; for
    // example, width 25 at prescaler 8 gives a side of 200.
    const long long side = static_cast<long long>(symbol.width) * prescaler;
    // A scale that gives no picture, or too large a one, leaves the engine
    // without an image: saving then reports it.
    if (prescaler > 0 && side <= 32767 &&
        image.Create(static_cast<INT>(side), static_cast<INT>(side), ParseColor(bgColor)) == kImageOk &&
        image.GetBitmap() != nullptr) {
      const velk::raster::ARGB ink = ParseColor(pixelColor);
      // Modules are row-major, and only bit 0 of each byte marks ink.
      for (int row = 0; row < symbol.width; ++row)
        for (int col = 0; col < symbol.width; ++col)
          if ((symbol.data[row * symbol.width + col] & 1) != 0)
            velk::raster::FillRectangle(*image.GetBitmap(),
                                        velk::raster::Rect{col * prescaler, row * prescaler, prescaler, prescaler},
                                        ink, velk::raster::CompositingModeSourceCopy);
    }
    // A file name, when given, wins over the PNG buffer; both paths save at quality 95.
    return fileName != nullptr ? image.Save(fileName, 95, false) : image.SaveToStream(png, u"png", 95, false);
  }
};

}  // namespace

void RegisterQrPictureWriter() { velk::RegisterQrPictureWriter(std::make_shared<CQrPictureWriter>()); }

}  // namespace ImageObj
