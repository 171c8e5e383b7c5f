// BMP reader over the header sizes, depths and compressions files carry.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/raster/codecs.h"

namespace velk::raster {
namespace {

struct Writer {
  std::vector<std::uint8_t> b;
  void U8(unsigned v) { b.push_back(static_cast<std::uint8_t>(v)); }
  void U16(unsigned v) { U8(v & 0xFF); U8(v >> 8); }
  void U32(std::uint32_t v) { U16(v & 0xFFFF); U16(v >> 16); }
};

// File header + info header of `header_size` bytes (40-byte layout prefix,
// zero padding for the rest) + extra (masks/palette) + pixel bytes.
std::vector<std::uint8_t> Bmp(std::uint32_t header_size, std::int32_t w, std::int32_t h, unsigned bpp,
                              std::uint32_t compression, const std::vector<std::uint8_t>& extra,
                              const std::vector<std::uint8_t>& pixels, const std::vector<std::uint32_t>& v4_masks = {}) {
  Writer x;
  const std::uint32_t off = 14 + header_size + static_cast<std::uint32_t>(extra.size());
  x.U8('B'); x.U8('M'); x.U32(off + static_cast<std::uint32_t>(pixels.size())); x.U32(0); x.U32(off);
  const std::size_t start = x.b.size();
  x.U32(header_size);
  if (header_size == 12) {
    x.U16(static_cast<unsigned>(w)); x.U16(static_cast<unsigned>(h)); x.U16(1); x.U16(bpp);
  } else {
    x.U32(static_cast<std::uint32_t>(w)); x.U32(static_cast<std::uint32_t>(h)); x.U16(1); x.U16(bpp);
    if (header_size >= 20) x.U32(compression);
    while (x.b.size() < start + 40 && x.b.size() < start + header_size) x.U8(0);
    for (std::uint32_t m : v4_masks) x.U32(m);
    while (x.b.size() < start + header_size) x.U8(0);
  }
  x.b.insert(x.b.end(), extra.begin(), extra.end());
  x.b.insert(x.b.end(), pixels.begin(), pixels.end());
  return x.b;
}

struct Case {
  const char* name;
  std::vector<std::uint8_t> file;
  std::vector<ARGB> expect;  // 2 x 2, top row first
};

std::vector<Case> Cases() {
  const std::uint32_t R = 0xFFFF0000u, G = 0xFF00FF00u, B = 0xFF0000FFu, W = 0xFFFFFFFFu;
  // Pixel rows bottom-up: bottom row (B, W), top row (R, G).
  const std::vector<std::uint8_t> px24 = {255, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0};
  const std::vector<std::uint8_t> pal4 = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};  // R G B W
  const std::vector<std::uint8_t> pal3 = {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255};
  std::vector<Case> c;
  c.push_back({"core 24", Bmp(12, 2, 2, 24, 0, {}, px24), {R, G, B, W}});
  c.push_back({"info 24", Bmp(40, 2, 2, 24, 0, {}, px24), {R, G, B, W}});
  std::vector<std::uint8_t> top_down(px24.begin() + 8, px24.end());
  top_down.insert(top_down.end(), px24.begin(), px24.begin() + 8);
  c.push_back({"top-down 24", Bmp(40, 2, -2, 24, 0, {}, top_down), {R, G, B, W}});
  c.push_back({"info 8 palette", Bmp(40, 2, 2, 8, 0, pal4, {2, 3, 0, 0, 0, 1, 0, 0}), {R, G, B, W}});
  c.push_back({"core 8 palette", Bmp(12, 2, 2, 8, 0, pal3, {2, 0, 0, 0, 0, 1, 0, 0}), {R, G, B, R}});
  c.push_back({"info 4 palette", Bmp(40, 2, 2, 4, 0, pal4, {0x23, 0, 0, 0, 0x01, 0, 0, 0}), {R, G, B, W}});
  c.push_back({"info 1 palette", Bmp(40, 2, 2, 1, 0, {0, 0, 255, 0, 255, 255, 255, 0}, {0x40, 0, 0, 0, 0x80, 0, 0, 0}),
               {W, R, R, W}});
  // 16 bits 5-5-5: R = 0x7C00, G = 0x03E0, B = 0x001F, W = 0x7FFF.
  c.push_back({"info 16 555", Bmp(40, 2, 2, 16, 0, {}, {0x1F, 0x00, 0xFF, 0x7F, 0x00, 0x7C, 0xE0, 0x03}), {R, G, B, W}});
  // 16 bits 5-6-5 through bit fields after a 40-byte header.
  Writer m;
  m.U32(0xF800); m.U32(0x07E0); m.U32(0x001F);
  c.push_back({"info 16 565 bitfields", Bmp(40, 2, 2, 16, 3, m.b, {0x1F, 0x00, 0xFF, 0xFF, 0x00, 0xF8, 0xE0, 0x07}), {R, G, B, W}});
  // 32 bits with an alpha mask in a V4 (108) and a V5 (124) header.
  Writer p32;
  for (std::uint32_t v : {0x400000FFu, 0xFFFFFFFFu, 0x80FF0000u, 0xFF00FF00u}) p32.U32(v);
  const std::vector<std::uint32_t> masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  const std::vector<ARGB> with_alpha = {0x80FF0000u, 0xFF00FF00u, 0x400000FFu, W};
  c.push_back({"v4 32 alpha", Bmp(108, 2, 2, 32, 3, {}, p32.b, masks), with_alpha});
  c.push_back({"v5 32 alpha", Bmp(124, 2, 2, 32, 3, {}, p32.b, masks), with_alpha});
  c.push_back({"v3 56 32 alpha", Bmp(56, 2, 2, 32, 3, {}, p32.b, masks), with_alpha});
  // Plain 32 bits: the fourth byte is not alpha.
  c.push_back({"info 32 rgb", Bmp(40, 2, 2, 32, 0, {}, p32.b), {R, G, B, W}});
  // OS/2 2.x 64-byte header, 24 bits.
  c.push_back({"os2 64", Bmp(64, 2, 2, 24, 0, {}, px24), {R, G, B, W}});
  // RLE8: bottom row "run of 1 x idx2, run of 1 x idx3", top row absolute? use runs.
  c.push_back({"rle8", Bmp(40, 2, 2, 8, 1, pal4, {1, 2, 1, 3, 0, 0, 1, 0, 1, 1, 0, 1}), {R, G, B, W}});
  c.push_back({"rle4", Bmp(40, 2, 2, 4, 2, pal4, {2, 0x23, 0, 0, 2, 0x01, 0, 1}), {R, G, B, W}});
  return c;
}

TEST(BmpReader, HeaderVariants) {
  for (const Case& c : Cases()) {
    std::unique_ptr<Bitmap> b;
    ASSERT_EQ(DecodeBmp(c.file.data(), c.file.size(), &b), Ok) << c.name;
    ASSERT_EQ(b->Width(), 2) << c.name;
    ASSERT_EQ(b->Height(), 2) << c.name;
    EXPECT_EQ(b->GetPixel(0, 0), c.expect[0]) << c.name;
    EXPECT_EQ(b->GetPixel(1, 0), c.expect[1]) << c.name;
    EXPECT_EQ(b->GetPixel(0, 1), c.expect[2]) << c.name;
    EXPECT_EQ(b->GetPixel(1, 1), c.expect[3]) << c.name;
  }
}

TEST(BmpReader, MalformedFilesGiveAStatus) {
  const std::vector<std::uint8_t> px24(16, 0);
  struct Bad {
    const char* name;
    std::vector<std::uint8_t> file;
  };
  std::vector<Bad> bad = {
      {"zero width", Bmp(40, 0, 2, 24, 0, {}, px24)},
      {"zero height", Bmp(40, 2, 0, 24, 0, {}, px24)},
      {"odd depth", Bmp(40, 2, 2, 7, 0, {}, px24)},
      {"short pixels", Bmp(40, 2, 2, 24, 0, {}, {1, 2, 3})},
      {"unknown compression", Bmp(40, 2, 2, 24, 9, {}, px24)},
      {"rle8 at 24 bits", Bmp(40, 2, 2, 24, 1, {}, px24)},
      {"header too long", Bmp(40, 2, 2, 24, 0, {}, {})},
      {"huge", Bmp(40, 0x7FFFFFFF, 0x7FFFFFFF, 24, 0, {}, px24)},
      {"min height", Bmp(40, 1, static_cast<std::int32_t>(0x80000000u), 24, 0, {}, px24)},
  };
  bad[6].file[14] = 200;  // header size beyond the file
  for (const Bad& b : bad) {
    std::unique_ptr<Bitmap> out;
    EXPECT_NE(DecodeBmp(b.file.data(), b.file.size(), &out), Ok) << b.name;
    EXPECT_EQ(out, nullptr) << b.name;
  }
  // Every prefix of a good file is handled.
  const auto good = Cases()[3].file;
  for (std::size_t n = 0; n < good.size(); ++n) {
    std::unique_ptr<Bitmap> out;
    DecodeBmp(good.data(), n, &out);
  }
}

TEST(BmpReader, RleRunsPastTheEdgeAreClipped) {
  const std::vector<std::uint8_t> pal = {0, 0, 255, 0};
  // A run of 200 pixels into a 2-pixel row, then a delta far away.
  auto f = Bmp(40, 2, 2, 8, 1, pal, {200, 0, 0, 2, 250, 250, 0, 1});
  std::unique_ptr<Bitmap> b;
  ASSERT_EQ(DecodeBmp(f.data(), f.size(), &b), Ok);
  EXPECT_EQ(b->GetPixel(1, 1), 0xFFFF0000u);
}

}  // namespace
}  // namespace velk::raster
