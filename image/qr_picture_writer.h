// The image area's QR picture writer (library/qr_picture.h): draws a QR
// symbol's modules with the image engine and saves the picture as the Image4
// object saves one. The library's load hook registers it; nothing else in
// image/ knows about QR symbols. Stateless; any thread.
#pragma once

namespace ImageObj {

// Registers the image engine as the process's QR picture writer.
void RegisterQrPictureWriter();

}  // namespace ImageObj
