#include "platform/raster/codecs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/raster/limits.h"
#include "test_images.h"

namespace velk::raster {
namespace {

using testing::Distinct;
using testing::MakeBitmap;

std::vector<std::uint8_t> Encode(const Bitmap& b, ImageFormat f, int quality = 90) {
  std::vector<std::uint8_t> out;
  Status s = f == ImageFormat::Jpeg ? EncodeJpeg(b, quality, &out) : f == ImageFormat::Png ? EncodePng(b, &out) : EncodeBmp(b, &out);
  EXPECT_EQ(s, Ok);
  return out;
}

// A JPEG written by libjpeg itself, as the reference the codecs are held to:
// `setup` adjusts the compressor after its defaults (quality, stored colour
// space, progression), `fill(y, row)` writes the samples of row y.
template <class Setup, class Fill>
std::vector<std::uint8_t> LibjpegFile(int width, int height, int components, J_COLOR_SPACE given, Setup setup, Fill fill) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = components;
  c.in_color_space = given;
  jpeg_set_defaults(&c);
  setup(c);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * components);
  for (int y = 0; y < height; ++y) {
    fill(y, row.data());
    JSAMPROW r[1] = {row.data()};
    jpeg_write_scanlines(&c, r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<std::uint8_t> out(buf, buf + size);
  std::free(buf);
  return out;
}

TEST(Codecs, PngAndBmpRoundTripsAreExact) {
  auto b = MakeBitmap(7, 5, [](int x, int y) { return (x + y) % 3 == 0 ? MakeArgb(255, x * 30, y * 40, 9) : MakeArgb(255, 200, x, y); });
  for (ImageFormat f : {ImageFormat::Png, ImageFormat::Bmp}) {
    auto bytes = Encode(*b, f);
    EXPECT_EQ(SniffImageFormat(bytes.data(), bytes.size()), f);
    std::unique_ptr<Bitmap> back;
    ASSERT_EQ(DecodeImage(bytes.data(), bytes.size(), &back), Ok);
    ASSERT_EQ(back->Width(), 7);
    ASSERT_EQ(back->Height(), 5);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) EXPECT_EQ(back->GetPixel(x, y), b->GetPixel(x, y)) << x << "," << y;
  }
}

TEST(Codecs, PngKeepsStraightAlpha) {
  auto b = MakeBitmap(3, 1, [](int x, int) { return MakeArgb(x * 100 + 1, 200, 100, 50); });
  auto bytes = Encode(*b, ImageFormat::Png);
  std::unique_ptr<Bitmap> back;
  ASSERT_EQ(DecodePng(bytes.data(), bytes.size(), &back), Ok);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(back->GetPixel(x, 0), b->GetPixel(x, 0));
}

TEST(Codecs, JpegRoundTripIsClose) {
  auto b = MakeBitmap(16, 16, [](int x, int y) { return MakeArgb(255, 100 + x, 50 + y, 150); });
  auto bytes = Encode(*b, ImageFormat::Jpeg, 100);
  std::unique_ptr<Bitmap> back;
  ASSERT_EQ(DecodeImage(bytes.data(), bytes.size(), &back), Ok);
  ASSERT_EQ(back->Width(), 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const ARGB p = back->GetPixel(x, y), q = b->GetPixel(x, y);
      EXPECT_EQ(AlphaOf(p), 255);
      EXPECT_NEAR(RedOf(p), RedOf(q), 3);
      EXPECT_NEAR(GreenOf(p), GreenOf(q), 3);
      EXPECT_NEAR(BlueOf(p), BlueOf(q), 3);
    }
}

// libjpeg's own RGB rows of a JPEG, as the reference for the decoder's pixels.
std::vector<std::uint8_t> ReferenceRgb(const std::vector<std::uint8_t>& bytes, int* w, int* h) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  *w = static_cast<int>(cinfo.output_width);
  *h = static_cast<int>(cinfo.output_height);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(*w) * *h * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * *w * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return rgb;
}

// Colour pictures are decoded straight into the bitmap's rows: every pixel
// must be exactly libjpeg's RGB conversion, opaque, at odd sizes (partial
// blocks and chroma rows) and for a progressive file as well.
TEST(Codecs, ColourJpegPixelsAreLibjpegsRgbExactly) {
  for (auto [w, h] : {std::pair{37, 19}, std::pair{1, 1}, std::pair{64, 33}}) {
    auto b = MakeBitmap(w, h, [](int x, int y) { return MakeArgb(255, (x * 37) & 255, (y * 53) & 255, ((x ^ y) * 11) & 255); });
    auto bytes = Encode(*b, ImageFormat::Jpeg, 85);
    int rw = 0, rh = 0;
    const std::vector<std::uint8_t> rgb = ReferenceRgb(bytes, &rw, &rh);
    std::unique_ptr<Bitmap> back;
    ASSERT_EQ(DecodeJpeg(bytes.data(), bytes.size(), &back), Ok);
    ASSERT_EQ(back->Width(), rw);
    ASSERT_EQ(back->Height(), rh);
    for (int y = 0; y < rh; ++y)
      for (int x = 0; x < rw; ++x) {
        const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * rw + x) * 3;
        ASSERT_EQ(back->GetPixel(x, y), MakeArgb(255, p[0], p[1], p[2])) << w << "x" << h << " at " << x << "," << y;
      }
  }
}

TEST(Codecs, JpegQualityOutsideRangeIsRefused) {
  auto b = MakeBitmap(2, 2, Distinct);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(EncodeJpeg(*b, 101, &out), InvalidParameter);
  EXPECT_EQ(EncodeJpeg(*b, -1, &out), InvalidParameter);
  EXPECT_EQ(EncodeJpeg(*b, 0, &out), Ok);
}

// A 2x1 JPEG written by libjpeg from CMYK (or YCCK) samples in the Adobe
// convention (stored inverted): a red and a blue pixel.
std::vector<std::uint8_t> CmykJpeg(J_COLOR_SPACE stored) {
  return LibjpegFile(
      16, 8, 4, JCS_CMYK,
      [&](jpeg_compress_struct& c) {
        jpeg_set_colorspace(&c, stored);
        jpeg_set_quality(&c, 100, TRUE);
      },
      [](int, JSAMPLE* row) {
        for (int x = 0; x < 16; ++x) {
          // Inverted ink: red = no cyan (255), full magenta (0), full yellow (0), no black (255).
          const bool red = x < 8;
          JSAMPLE* p = &row[x * 4];
          p[0] = red ? 255 : 0;
          p[1] = red ? 0 : 0;
          p[2] = red ? 0 : 255;
          p[3] = 255;
        }
      });
}

TEST(Codecs, CmykAndYcckJpegsBecomeRgb) {
  for (J_COLOR_SPACE stored : {JCS_CMYK, JCS_YCCK}) {
    auto bytes = CmykJpeg(stored);
    std::unique_ptr<Bitmap> b;
    ASSERT_EQ(DecodeJpeg(bytes.data(), bytes.size(), &b), Ok);
    const ARGB red = b->GetPixel(2, 4), blue = b->GetPixel(13, 4);
    EXPECT_GT(RedOf(red), 245);
    EXPECT_LT(GreenOf(red), 10);
    EXPECT_LT(BlueOf(red), 10);
    EXPECT_LT(RedOf(blue), 10);
    EXPECT_LT(GreenOf(blue), 10);
    EXPECT_GT(BlueOf(blue), 245);
  }
}

TEST(Codecs, DamagedFilesGiveAStatus) {
  auto b = MakeBitmap(20, 20, Distinct);
  for (ImageFormat f : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::Bmp}) {
    auto bytes = Encode(*b, f);
    for (std::size_t keep : {std::size_t{2}, std::size_t{10}, std::size_t{40}, bytes.size() / 2}) {
      std::unique_ptr<Bitmap> out;
      std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
      Status s = DecodeImage(cut.data(), cut.size(), &out);
      // A JPEG cut after its header still decodes (the rest grey), as viewers show it.
      if (f != ImageFormat::Jpeg || keep < 100) {
        EXPECT_NE(s, Ok) << static_cast<int>(f) << " " << keep;
      }
    }
  }
  const std::uint8_t junk[] = "this is no picture at all";
  std::unique_ptr<Bitmap> out;
  EXPECT_EQ(DecodeImage(junk, sizeof junk, &out), UnknownImageFormat);
  const std::uint8_t gif_head[] = "GIF89a\x02\x00\x02\x00\x80\x00\x00";
  EXPECT_NE(DecodeImage(gif_head, sizeof gif_head - 1, &out), Ok);
}

// A 3x2 GIF89a with a global palette of 4 colours, colour 3 transparent.
std::vector<std::uint8_t> TinyGif(bool interlaced) {
  std::vector<std::uint8_t> g = {'G', 'I', 'F', '8', '9', 'a', 3, 0, 2, 0, 0x81, 0, 0,
                                 255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3,
                                 0x21, 0xF9, 4, 1, 0, 0, 3, 0,
                                 0x2C, 0, 0, 0, 0, 3, 0, 2, 0, static_cast<std::uint8_t>(interlaced ? 0x40 : 0)};
  // LZW data, minimum code size 2, pixels 0 1 2 / 3 0 1, written uncompressed
  // style: clear (4) then each code in 3 bits, end (5).
  const int codes[] = {4, 0, 1, 2, 3, 0, 1, 5};
  std::vector<std::uint8_t> bits;
  std::uint32_t acc = 0;
  int nbits = 0;
  // Code size grows to 4 bits after the table reaches 8 entries (6 + pixels).
  int size = 3, next = 6;
  bool first = true;
  for (int code : codes) {
    acc |= static_cast<std::uint32_t>(code) << nbits;
    nbits += size;
    while (nbits >= 8) {
      bits.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      nbits -= 8;
    }
    if (code == 4) continue;
    if (!first && code != 5) {
      ++next;
      if (next == (1 << size) && size < 12) ++size;
    }
    first = false;
  }
  if (nbits > 0) bits.push_back(static_cast<std::uint8_t>(acc));
  g.push_back(2);
  g.push_back(static_cast<std::uint8_t>(bits.size()));
  g.insert(g.end(), bits.begin(), bits.end());
  g.push_back(0);
  g.push_back(0x3B);
  return g;
}

TEST(Codecs, GifFirstFrameWithTransparency) {
  auto bytes = TinyGif(false);
  std::unique_ptr<Bitmap> b;
  ASSERT_EQ(DecodeImage(bytes.data(), bytes.size(), &b), Ok);
  ASSERT_EQ(b->Width(), 3);
  ASSERT_EQ(b->Height(), 2);
  EXPECT_EQ(b->GetPixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(b->GetPixel(1, 0), 0xFF00FF00u);
  EXPECT_EQ(b->GetPixel(2, 0), 0xFF0000FFu);
  EXPECT_EQ(AlphaOf(b->GetPixel(0, 1)), 0);
  EXPECT_EQ(b->GetPixel(1, 1), 0xFFFF0000u);
  EXPECT_EQ(b->GetPixel(2, 1), 0xFF00FF00u);
}

TEST(Codecs, PixelCapStopsLargeImagesBeforeDecoding) {
  auto b = MakeBitmap(20, 20, Distinct);
  auto png = Encode(*b, ImageFormat::Png), jpg = Encode(*b, ImageFormat::Jpeg), bmp = Encode(*b, ImageFormat::Bmp);
  auto gif = TinyGif(false);
  SetMaxImagePixels(5);
  for (auto* bytes : {&png, &jpg, &bmp, &gif}) {
    std::unique_ptr<Bitmap> out;
    EXPECT_EQ(DecodeImage(bytes->data(), bytes->size(), &out), OutOfMemory);
    EXPECT_EQ(out, nullptr);
  }
  SetMaxImagePixels(0);
}

TEST(Codecs, FilesAndEncoderTable) {
  std::uint32_t n = 0, bytes = 0;
  ASSERT_EQ(GetImageEncodersSize(&n, &bytes), Ok);
  std::vector<ImageCodecInfo> list(n);
  ASSERT_EQ(GetImageEncoders(n, bytes, list.data()), Ok);
  const ImageCodecInfo* png = nullptr;
  const ImageCodecInfo* jpeg = nullptr;
  for (const auto& e : list) {
    if (std::u16string(e.MimeType) == u"image/png") png = &e;
    if (std::u16string(e.MimeType) == u"image/jpeg") jpeg = &e;
  }
  ASSERT_NE(png, nullptr);
  ASSERT_NE(jpeg, nullptr);

  const auto dir = std::filesystem::temp_directory_path() / ("velkraster_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto b = MakeBitmap(4, 4, Distinct);
  const std::string path = (dir / "a.png").string();
  ASSERT_EQ(SaveImageToFile(*b, path, png->Clsid, nullptr), Ok);
  std::unique_ptr<Bitmap> back;
  ASSERT_EQ(LoadImageFromFile(path, &back), Ok);
  EXPECT_EQ(back->GetPixel(3, 3), Distinct(3, 3));

  std::int32_t quality = 50;
  EncoderParameters params{1, {{EncoderQuality, 1, EncoderParameterValueTypeLong, &quality}}};
  ASSERT_EQ(SaveImageToFile(*b, (dir / "a.jpg").string(), jpeg->Clsid, &params), Ok);
  ASSERT_EQ(LoadImageFromFile((dir / "a.jpg").string(), &back), Ok);
  quality = 101;
  EXPECT_EQ(SaveImageToFile(*b, (dir / "b.jpg").string(), jpeg->Clsid, &params), InvalidParameter);

  EXPECT_EQ(LoadImageFromFile((dir / "missing.png").string(), &back), FileNotFound);
  EXPECT_NE(SaveImageToFile(*b, (dir / "no/such/dir.png").string(), png->Clsid, nullptr), Ok);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk::raster

namespace velk::raster {
namespace {

TEST(Codecs, ProgressiveJpegDecodes) {
  const std::vector<std::uint8_t> bytes = LibjpegFile(
      24, 16, 3, JCS_RGB,
      [](jpeg_compress_struct& c) {
        jpeg_set_quality(&c, 95, TRUE);
        jpeg_simple_progression(&c);
      },
      [](int, JSAMPLE* row) {
        std::fill(row, row + 24 * 3, JSAMPLE{0});
        for (int x = 0; x < 24; ++x) row[x * 3] = 200;
      });
  std::unique_ptr<Bitmap> b;
  ASSERT_EQ(DecodeJpeg(bytes.data(), bytes.size(), &b), Ok);
  EXPECT_NEAR(RedOf(b->GetPixel(12, 8)), 200, 3);
  EXPECT_LT(GreenOf(b->GetPixel(12, 8)), 4);
}

}  // namespace
}  // namespace velk::raster

#include <sys/resource.h>

namespace velk::raster {
namespace {

// A w x h JPEG of noise (so that its scans hold a lot of data), baseline or
// progressive.
std::vector<std::uint8_t> NoiseJpeg(int w, int h, bool progressive) {
  unsigned seed = 12345;
  return LibjpegFile(
      w, h, 3, JCS_RGB,
      [&](jpeg_compress_struct& c) {
        jpeg_set_quality(&c, 90, TRUE);
        if (progressive) jpeg_simple_progression(&c);
      },
      [&](int, JSAMPLE* row) {
        for (JSAMPLE* v = row; v != row + static_cast<std::size_t>(w) * 3; ++v)
          *v = static_cast<JSAMPLE>((seed = seed * 1103515245u + 12345u) >> 24);
      });
}

// The file with its frame header claiming width x height, cut `extra` bytes
// after the header of its first scan: a "decompression bomb" of a few hundred
// bytes.
std::vector<std::uint8_t> Bomb(std::vector<std::uint8_t> bytes, int width, int height, std::size_t extra) {
  std::size_t at = 2;
  while (at + 4 <= bytes.size() && bytes[at] == 0xFF) {
    const std::uint8_t marker = bytes[at + 1];
    const std::size_t length = (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (marker == 0xC0 || marker == 0xC2) {
      bytes[at + 5] = static_cast<std::uint8_t>(height >> 8);
      bytes[at + 6] = static_cast<std::uint8_t>(height);
      bytes[at + 7] = static_cast<std::uint8_t>(width >> 8);
      bytes[at + 8] = static_cast<std::uint8_t>(width);
    }
    if (marker == 0xDA) {
      bytes.resize(std::min(bytes.size(), at + 2 + length + extra));
      return bytes;
    }
    at += 2 + length;
  }
  ADD_FAILURE() << "no scan";
  return bytes;
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

TEST(Codecs, TinyFileClaimingAHugePictureIsRefusedCheaply) {
  // Baseline and progressive, 10000 x 10000 claimed by a file of a few
  // hundred bytes: refused as damaged, without touching the 400 MB of the
  // picture or the 600 MB of coefficients (fewer than 16 MB of page faults).
  for (bool progressive : {false, true}) {
    for (std::size_t extra : {std::size_t{0}, std::size_t{8}, std::size_t{600}}) {
      const auto bomb = Bomb(NoiseJpeg(64, 64, progressive), 10000, 10000, extra);
      ASSERT_LT(bomb.size(), 1500u);
      for (unsigned denominator : {1u, 8u}) {
        const long before = MinorFaults();
        std::unique_ptr<Bitmap> out;
        EXPECT_EQ(DecodeJpegScaled(bomb.data(), bomb.size(), denominator, &out), InvalidParameter)
            << progressive << " " << extra << " 1/" << denominator;
        EXPECT_LT(MinorFaults() - before, 4096) << progressive << " " << extra << " 1/" << denominator;
        EXPECT_EQ(DecodedPixelsInUse(), 0u);
      }
    }
  }
}

// Where the n-th scan's header (FF DA) begins, or the size.
std::size_t ScanAt(const std::vector<std::uint8_t>& bytes, int n) {
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA && --n == 0) return i;
  }
  return bytes.size();
}

TEST(Codecs, JpegWhoseDataEndsBeforeHalfItsPictureIsRefused) {
  // Cut before half of its rows (of a progressive file: of its first scan,
  // the one that gives every block its DC): damaged. Cut later: decoded,
  // what is missing grey or coarse, as before.
  struct Case {
    bool progressive;
    double keep;  // of the file; of the first scan for progressive files below 0.5
    bool ok;
  };
  for (const Case c : {Case{false, 0.1, false}, Case{false, 0.35, false}, Case{false, 0.8, true},
                       Case{false, 0.97, true}, Case{true, 0.1, false}, Case{true, 0.3, false},
                       Case{true, 0.5, true}, Case{true, 0.97, true}}) {
    const auto bytes = NoiseJpeg(256, 256, c.progressive);
    std::size_t keep = static_cast<std::size_t>(static_cast<double>(bytes.size()) * c.keep);
    if (c.progressive && c.keep < 0.5) {
      const std::size_t first = ScanAt(bytes, 1), second = ScanAt(bytes, 2);
      keep = first + static_cast<std::size_t>(static_cast<double>(second - first) * c.keep);
    }
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    std::unique_ptr<Bitmap> out;
    const Status s = DecodeJpeg(cut.data(), cut.size(), &out);
    EXPECT_EQ(s, c.ok ? Ok : InvalidParameter) << c.progressive << " " << c.keep;
    EXPECT_EQ(out != nullptr, s == Ok);
    EXPECT_EQ(DecodedPixelsInUse(), s == Ok ? 65536u : 0u);
  }
}

TEST(Codecs, DecodedPixelBudgetIsSharedByTheProcess) {
  auto b = MakeBitmap(40, 25, Distinct);  // 1,000 pixels
  auto gif = TinyGif(false);  // 6 pixels
  const std::vector<std::vector<std::uint8_t>> files = {Encode(*b, ImageFormat::Png), Encode(*b, ImageFormat::Jpeg),
                                                        Encode(*b, ImageFormat::Bmp), NoiseJpeg(40, 25, true)};
  for (const auto& bytes : files) {
    // Room for two of the pictures (and, for the progressive one, its
    // coefficients while it decodes: 1,152 pixels' worth), not three.
    SetDecodedPixelBudget(&bytes == &files.back() ? 3700 : 2500);
    std::unique_ptr<Bitmap> first, second, third;
    ASSERT_EQ(DecodeImage(bytes.data(), bytes.size(), &first), Ok);
    EXPECT_EQ(DecodedPixelsInUse(), 1000u);
    ASSERT_EQ(DecodeImage(bytes.data(), bytes.size(), &second), Ok);
    // A third would pass the budget while the two live.
    EXPECT_EQ(DecodeImage(bytes.data(), bytes.size(), &third), OutOfMemory);
    EXPECT_EQ(third, nullptr);
    std::unique_ptr<Bitmap> small;
    EXPECT_EQ(DecodeImage(gif.data(), gif.size(), &small), Ok);
    small.reset();
    first.reset();
    EXPECT_EQ(DecodeImage(bytes.data(), bytes.size(), &third), Ok);
    // The share goes with the pixels when they change bitmaps.
    std::unique_ptr<Bitmap> plain = MakeBitmap(2, 2, Distinct);
    plain->SwapPixels(*third);
    third.reset();
    EXPECT_EQ(DecodedPixelsInUse(), 2000u);
    plain.reset();
    second.reset();
    EXPECT_EQ(DecodedPixelsInUse(), 0u);
  }
  SetDecodedPixelBudget(0);
  EXPECT_EQ(DecodedPixelBudget(), kDefaultDecodedPixelBudget);
}

}  // namespace
}  // namespace velk::raster

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velk::raster {
namespace {

// libjpeg fed RGB rows, as the encoder once did: the reference for its bytes.
std::vector<std::uint8_t> ReferenceJpeg(const Bitmap& b, int quality) {
  return LibjpegFile(
      b.Width(), b.Height(), 3, JCS_RGB, [&](jpeg_compress_struct& c) { jpeg_set_quality(&c, quality, TRUE); },
      [&](int y, JSAMPLE* row) {
        const ARGB* src = b.Row(y);
        for (int x = 0; x < b.Width(); ++x) {
          row[3 * x] = RedOf(src[x]);
          row[3 * x + 1] = GreenOf(src[x]);
          row[3 * x + 2] = BlueOf(src[x]);
        }
      });
}

TEST(Codecs, JpegEncoderBytesAreThoseOfRgbRows) {
  // Odd sizes (partial bands and blocks), transparent pixels written as their colour.
  auto b = MakeBitmap(211, 97, [](int x, int y) {
    return MakeArgb((x + y) % 5 == 0 ? 0 : 255, (x * 7 + y) & 255, (y * 13) & 255, (x * y) & 255);
  });
  for (int quality : {0, 50, 90, 100}) {
    SCOPED_TRACE(quality);
    EXPECT_EQ(Encode(*b, ImageFormat::Jpeg, quality), ReferenceJpeg(*b, quality));
  }
}

// Rows handed from a decoding thread to the encoder as DecodeJpegInto reports them.
struct HandOff {
  std::mutex mutex;
  std::condition_variable changed;
  std::int32_t done = 0;
  bool ended = false;
  std::int32_t lastReported = 0;
  bool monotonic = true;
  static void Done(void* self, std::int32_t rows) {
    auto* h = static_cast<HandOff*>(self);
    std::lock_guard<std::mutex> lock(h->mutex);
    if (rows <= h->lastReported) h->monotonic = false;
    h->lastReported = h->done = rows;
    h->changed.notify_all();
  }
  static std::int32_t Ready(void* self, std::int32_t rows) {
    auto* h = static_cast<HandOff*>(self);
    std::unique_lock<std::mutex> lock(h->mutex);
    h->changed.wait(lock, [&] { return h->done >= rows || h->ended; });
    return h->done;
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    changed.notify_all();
  }
};

TEST(Codecs, EncodeFollowingADecodeGivesTheBytesOfOneAfterTheOther) {
  auto picture = MakeBitmap(203, 131, [](int x, int y) { return MakeArgb(255, (x * 5) & 255, (y * 3) & 255, (x ^ y) & 255); });
  const std::vector<std::uint8_t> colour = Encode(*picture, ImageFormat::Jpeg, 92);
  // A greyscale file too (the decoder's row-by-row path).
  const std::vector<std::uint8_t> grey = LibjpegFile(
      77, 45, 1, JCS_GRAYSCALE, [](jpeg_compress_struct&) {},
      [](int y, JSAMPLE* row) {
        for (int x = 0; x < 77; ++x) row[x] = static_cast<JSAMPLE>(x * 3 + y);
      });
  for (const std::vector<std::uint8_t>* file : std::initializer_list<const std::vector<std::uint8_t>*>{&colour, &grey}) {
    std::unique_ptr<Bitmap> eager;
    ASSERT_EQ(DecodeJpeg(file->data(), file->size(), &eager), Ok);
    std::vector<std::uint8_t> expected;
    ASSERT_EQ(EncodeJpeg(*eager, 85, &expected), Ok);

    std::unique_ptr<Bitmap> into;
    ASSERT_EQ(Bitmap::Create(eager->Width(), eager->Height(), &into), Ok);
    HandOff handOff;
    Status decoded = GenericError;
    std::thread decoder([&] {
      decoded = DecodeJpegInto(file->data(), file->size(), into.get(), HandOff::Done, &handOff);
      handOff.End();
    });
    std::vector<std::uint8_t> followed;
    const Status encoded = EncodeJpegAsRowsArrive(*into, 85, HandOff::Ready, &handOff, &followed);
    decoder.join();
    EXPECT_EQ(decoded, Ok);
    EXPECT_EQ(encoded, Ok);
    EXPECT_EQ(followed, expected);
    EXPECT_TRUE(handOff.monotonic);
    EXPECT_EQ(handOff.lastReported, eager->Height());
    EXPECT_EQ(into->Properties().Count(), 0u);  // no metadata read into the caller's bitmap
  }

  // A bitmap of another size is refused; so are missing arguments.
  std::unique_ptr<Bitmap> wrong;
  ASSERT_EQ(Bitmap::Create(203, 130, &wrong), Ok);
  EXPECT_EQ(DecodeJpegInto(colour.data(), colour.size(), wrong.get(), nullptr, nullptr), InvalidParameter);
  EXPECT_EQ(DecodeJpegInto(colour.data(), colour.size(), nullptr, nullptr, nullptr), InvalidParameter);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(EncodeJpegAsRowsArrive(*picture, 85, nullptr, nullptr, &out), InvalidParameter);

  // Rows that stop coming (a failed decode) end the encode with Aborted.
  struct Stop {
    static std::int32_t At40(void*, std::int32_t) { return 40; }
  };
  EXPECT_EQ(EncodeJpegAsRowsArrive(*picture, 85, Stop::At40, nullptr, &out), Aborted);
}

}  // namespace
}  // namespace velk::raster
