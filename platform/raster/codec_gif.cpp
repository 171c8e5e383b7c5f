// GIF through giflib: the first image of the file, placed on its logical
// screen (transparent elsewhere), with the transparent colour of its graphic
// control block. Later frames are not read, so an animation costs one frame.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <gif_lib.h>

#include "platform/raster/codecs.h"
#include "platform/raster/limits.h"

namespace velk::raster {
namespace {

struct MemoryReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
};

int ReadFromMemory(GifFileType* gif, GifByteType* buf, int len) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  if (len < 0) return 0;
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), r->size - r->at);
  std::memcpy(buf, r->data + r->at, n);
  r->at += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

}  // namespace

Status DecodeGif(const std::uint8_t* data, std::size_t size, std::unique_ptr<Bitmap>* out) {
  if (data == nullptr || out == nullptr || size > kMaxImageFileBytes) return InvalidParameter;
  MemoryReader reader{data, size, 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, ReadFromMemory, &error));
  if (!gif) return InvalidParameter;
  if (!SizeAllowed(gif->SWidth, gif->SHeight)) return gif->SWidth <= 0 || gif->SHeight <= 0 ? InvalidParameter : OutOfMemory;
  int transparent = -1;
  try {
    for (;;) {
      GifRecordType record;
      if (DGifGetRecordType(gif.get(), &record) != GIF_OK) return InvalidParameter;
      if (record == TERMINATE_RECORD_TYPE) return InvalidParameter;  // no image at all
      if (record == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* ext = nullptr;
        if (DGifGetExtension(gif.get(), &code, &ext) != GIF_OK) return InvalidParameter;
        if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
          GraphicsControlBlock gcb;
          DGifExtensionToGCB(ext[0], ext + 1, &gcb);
          transparent = gcb.TransparentColor;
        }
        while (ext != nullptr) {
          if (DGifGetExtensionNext(gif.get(), &ext) != GIF_OK) return InvalidParameter;
        }
        continue;
      }
      if (record != IMAGE_DESC_RECORD_TYPE) continue;
      if (DGifGetImageDesc(gif.get()) != GIF_OK) return InvalidParameter;
      const GifImageDesc& desc = gif->Image;
      const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
      if (map == nullptr || desc.Width <= 0 || desc.Height <= 0 || !SizeAllowed(desc.Width, desc.Height)) {
        return InvalidParameter;
      }
      std::unique_ptr<Bitmap> bitmap;
      if (Status s = Bitmap::CreateDecoded(gif->SWidth, gif->SHeight, &bitmap); s != Ok) return s;
      std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
      // Interlaced images arrive in four passes over the rows.
      std::vector<int> order;
      order.reserve(static_cast<std::size_t>(desc.Height));
      if (desc.Interlace) {
        const int starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass) {
          for (int y = starts[pass]; y < desc.Height; y += steps[pass]) order.push_back(y);
        }
      } else {
        for (int y = 0; y < desc.Height; ++y) order.push_back(y);
      }
      for (int y : order) {
        if (DGifGetLine(gif.get(), line.data(), desc.Width) != GIF_OK) return InvalidParameter;
        const int screen_y = desc.Top + y;
        if (screen_y < 0 || screen_y >= gif->SHeight) continue;
        ARGB* row = bitmap->Row(screen_y);
        for (int x = 0; x < desc.Width; ++x) {
          const int screen_x = desc.Left + x;
          if (screen_x < 0 || screen_x >= gif->SWidth) continue;
          const int index = line[static_cast<std::size_t>(x)];
          if (index == transparent || index >= map->ColorCount) continue;
          const GifColorType& c = map->Colors[index];
          row[screen_x] = MakeArgb(255, c.Red, c.Green, c.Blue);
        }
      }
      *out = std::move(bitmap);
      return Ok;
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
}

}  // namespace velk::raster
