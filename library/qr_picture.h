// The picture of a QR symbol, drawn by whichever area draws images: the
// one-time passwords (auxiliary/otp) make the symbol and hand its modules to
// the QrPictureWriter that the image area (image/qr_picture_writer.h)
// registers when the library loads, so the products never include image/.
// A program that links the products without the library registers the
// writer itself (or gets kQrPictureNoWriter).
//
// The registered writer is shared through std::shared_ptr: a drawing keeps
// its share while it runs, so registering another (or none) meanwhile is
// safe. Thread-safe; a writer is called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace velk {

// A square symbol of width x width modules, row by row; a module is dark
// when bit 0 of its byte is set.
struct QrModules {
  int width = 0;
  const unsigned char* data = nullptr;
};

// The status a drawing gives when no writer is registered (the image
// engine's "no image").
inline constexpr int kQrPictureNoWriter = 8;

class QrPictureWriter {
 public:
  QrPictureWriter() = default;
  QrPictureWriter(const QrPictureWriter&) = delete;
  QrPictureWriter& operator=(const QrPictureWriter&) = delete;
  virtual ~QrPictureWriter() = default;

  // Draws the symbol prescaler pixels a module, no quiet zone, dark modules
  // in pixelColor on bgColor (colour texts as the image objects read them),
  // and saves it to fileName when that is not null, else as PNG bytes into
  // *png. The image engine's status (0 = done).
  virtual int Write(const QrModules& symbol, int prescaler, const char16_t* pixelColor, const char16_t* bgColor,
                    const char16_t* fileName, std::vector<std::uint8_t>* png) = 0;
};

// Makes writer the one drawings use (null: none).
void RegisterQrPictureWriter(std::shared_ptr<QrPictureWriter> writer);
// A share of the registered writer; null when none is.
std::shared_ptr<QrPictureWriter> FindQrPictureWriter();

}  // namespace velk
