// The re-encoder's size techniques: trellis quantisation and the scan search.
// Their files decode cleanly, carry exactly the scaled Annex K tables, stay
// above a PSNR floor per quality, handle every edge size, and the search never
// keeps a file larger than the plain progressive layout. Also the pieces they
// are built from: the DCT, the Huffman code lengths and the scan walk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <numeric>

#include "jpeg/dct.h"
#include "jpeg/entropy_rates.h"
#include "jpeg/reencoder.h"
#include "jpeg/scan_search.h"
#include "tests/jpeg/jpeg_test_util.h"

namespace {

using jpegtest::Bytes;
using jpegtest::JpegLayout;
using jpegtest::Picture;
using jpegtest::TempDir;

// A lossless source: the picture as a 24-bit BMP.
std::string WriteBmpSource(const TempDir& dir, const std::string& name, const Picture& picture) {
  const std::string path = dir.Path(name);
  jpegtest::WriteFile(path, jpegtest::MakeBmp(picture, jpegtest::BmpOptions{}));
  return path;
}

long long Encode(const std::string& src, const std::string& dst, int quality, const ReencodeOptions& options) {
  if (ReencodeJpegFileWithOptions(src.c_str(), dst.c_str(), quality, quality, false, options) != kReencodeDone) {
    return -1;
  }
  return static_cast<long long>(jpegtest::ReadFile(dst).size());
}

constexpr ReencodeOptions kBoth{true, true};
constexpr ReencodeOptions kTrellisOnly{true, false};
constexpr ReencodeOptions kSearchOnly{false, true};
constexpr ReencodeOptions kNeither{false, false};

// --- Output of the default re-encoder per quality ----------------------------

struct FloorCase {
  int quality;
  double psnrFloor;  // against the lossless source
};

class SizeTechniquesByQuality : public ::testing::TestWithParam<FloorCase> {};

TEST_P(SizeTechniquesByQuality, DecodeWithTheScaledTablesAboveAPsnrFloor) {
  TempDir dir;
  const FloorCase& c = GetParam();
  const Picture picture = jpegtest::MakePicture(200, 136);
  const std::string src = WriteBmpSource(dir, "src.bmp", picture);
  const std::string dst = dir.Path("out.jpg");
  ASSERT_EQ(ReencodeJpegFile(src.c_str(), dst.c_str(), c.quality, c.quality, false), kReencodeDone);

  JpegLayout layout;
  ASSERT_TRUE(jpegtest::ParseJpeg(jpegtest::ReadFile(dst), &layout));
  EXPECT_EQ(layout.sofMarker, 0xFFC2);
  EXPECT_GT(layout.scanCount, 1);
  EXPECT_EQ(layout.tables[0], jpegtest::ScaledTable(0, c.quality));
  EXPECT_EQ(layout.tables[1], jpegtest::ScaledTable(1, c.quality));

  Picture output;
  ASSERT_TRUE(jpegtest::DecodeJpeg(dst, &output)) << "libjpeg reports an error or a warning";
  EXPECT_GE(jpegtest::Psnr(picture, output), c.psnrFloor);
}

INSTANTIATE_TEST_SUITE_P(Qualities, SizeTechniquesByQuality,
                         ::testing::Values(FloorCase{50, 35}, FloorCase{60, 36}, FloorCase{70, 37},
                                           FloorCase{80, 37.5}, FloorCase{90, 39}, FloorCase{95, 40}),
                         [](const auto& info) { return "q" + std::to_string(info.param.quality); });

// --- Every combination of the techniques, on every picture shape -------------

struct ShapeCase {
  const char* name;
  int width;
  int height;
  int components;  // 3 colour (BMP source), 1 grey or 4 CMYK (JPEG sources)
};

class SizeTechniquesByShape : public ::testing::TestWithParam<ShapeCase> {};

std::string MakeSource(const TempDir& dir, const ShapeCase& c, Picture* picture) {
  *picture = jpegtest::MakePicture(c.width, c.height, c.components);
  if (c.components == 3) return WriteBmpSource(dir, "src.bmp", *picture);
  const std::string path = dir.Path("src.jpg");
  if (!jpegtest::EncodeJpeg(*picture, 100, path)) return {};
  // The source itself is what the re-encoder starts from.
  if (!jpegtest::DecodeJpeg(path, picture)) return {};
  return path;
}

TEST_P(SizeTechniquesByShape, EveryCombinationDecodesToThePicture) {
  TempDir dir;
  const ShapeCase& c = GetParam();
  Picture picture;
  const std::string src = MakeSource(dir, c, &picture);
  ASSERT_FALSE(src.empty());
  for (const ReencodeOptions& options : {kBoth, kTrellisOnly, kSearchOnly, kNeither}) {
    const std::string dst = dir.Path("out.jpg");
    ASSERT_GT(Encode(src, dst, 85, options), 0) << options.trellisQuantisation << options.scanSearch;
    Picture output;
    ASSERT_TRUE(jpegtest::DecodeJpeg(dst, &output));
    EXPECT_EQ(output.width, c.width);
    EXPECT_EQ(output.height, c.height);
    EXPECT_EQ(output.components, c.components);
    // A wrong edge, colour or block order falls far below this.
    EXPECT_GE(jpegtest::Psnr(picture, output), 35)
        << options.trellisQuantisation << options.scanSearch;
  }
}

TEST_P(SizeTechniquesByShape, TheSearchNeverKeepsALargerFileThanThePlainLayout) {
  TempDir dir;
  const ShapeCase& c = GetParam();
  Picture picture;
  const std::string src = MakeSource(dir, c, &picture);
  ASSERT_FALSE(src.empty());
  for (int quality : {30, 50, 75, 90, 98}) {
    const long long plain = Encode(src, dir.Path("plain.jpg"), quality, kTrellisOnly);
    const long long searched = Encode(src, dir.Path("searched.jpg"), quality, kBoth);
    ASSERT_GT(plain, 0);
    ASSERT_GT(searched, 0);
    EXPECT_LE(searched, plain) << "quality " << quality;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SizeTechniquesByShape,
                         ::testing::Values(ShapeCase{"colour", 160, 120, 3}, ShapeCase{"odd", 37, 23, 3},
                                           ShapeCase{"pixel", 1, 1, 3}, ShapeCase{"column", 3, 70, 3},
                                           ShapeCase{"grey", 90, 61, 1}, ShapeCase{"cmyk", 41, 33, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SizeTechniques, TrellisQuantisationSavesBytes) {
  TempDir dir;
  const std::string src = WriteBmpSource(dir, "src.bmp", jpegtest::MakePicture(256, 160));
  for (int quality : {50, 80, 95}) {
    const long long rounded = Encode(src, dir.Path("a.jpg"), quality, kSearchOnly);
    const long long trellis = Encode(src, dir.Path("b.jpg"), quality, kBoth);
    ASSERT_GT(rounded, 0);
    EXPECT_LT(trellis, rounded) << "quality " << quality;
  }
}

// ImageMagick (Debian's imagemagick, /usr/bin/convert) decodes every kind of
// output without a word on stderr, to the picture libjpeg decodes.
TEST(SizeTechniques, ImageMagickDecodesTheOutput) {
  const char* convert = "/usr/bin/convert";
  if (access(convert, X_OK) != 0) GTEST_SKIP() << "ImageMagick is not installed";
  TempDir dir;
  for (const ShapeCase& c : {ShapeCase{"colour", 90, 70, 3}, ShapeCase{"grey", 33, 17, 1}}) {
    Picture picture;
    const std::string src = MakeSource(dir, c, &picture);
    ASSERT_FALSE(src.empty());
    const std::string dst = dir.Path("out.jpg");
    ASSERT_GT(Encode(src, dst, 75, kBoth), 0);
    const std::string ppm = dir.Path("out.ppm");
    const std::string errors = dir.Path("stderr.txt");
    const std::string command = std::string(convert) + " '" + dst + "' -depth 8 ppm:'" + ppm + "' 2>'" + errors + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << c.name;
    EXPECT_TRUE(jpegtest::ReadFile(errors).empty()) << c.name;

    // P6, width, height, 255, then RGB samples.
    const Bytes file = jpegtest::ReadFile(ppm);
    const std::string text(file.begin(), file.end());
    int width = 0, height = 0, maxValue = 0, headerLength = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "P6 %d %d %d%n", &width, &height, &maxValue, &headerLength), 3);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    Picture decoded;
    ASSERT_TRUE(jpegtest::DecodeJpeg(dst, &decoded));
    Picture magick;
    magick.width = width;
    magick.height = height;
    magick.components = 3;
    magick.pixels.assign(file.begin() + headerLength + 1, file.end());
    if (decoded.components == 1) {
      Picture rgb = decoded;
      rgb.components = 3;
      rgb.pixels.clear();
      for (auto v : decoded.pixels) rgb.pixels.insert(rgb.pixels.end(), {v, v, v});
      decoded = rgb;
    }
    EXPECT_GE(jpegtest::Psnr(decoded, magick), 40) << c.name;
  }
}

// --- Pieces ------------------------------------------------------------------

TEST(ForwardDct, IsOrthonormal) {
  // A flat block has only DC (8 x mean); the transform keeps the energy.
  float flat[64];
  float out[64];
  for (float& v : flat) v = 10;
  ForwardDct8x8(flat, out);
  EXPECT_NEAR(out[0], 80, 1e-4);
  for (int k = 1; k < 64; ++k) EXPECT_NEAR(out[k], 0, 1e-4);

  float samples[64];
  double energyIn = 0, energyOut = 0;
  for (int i = 0; i < 64; ++i) {
    samples[i] = static_cast<float>((i * 37) % 101 - 50);
    energyIn += samples[i] * samples[i];
  }
  ForwardDct8x8(samples, out);
  for (float v : out) energyOut += static_cast<double>(v) * v;
  EXPECT_NEAR(energyIn, energyOut, energyIn * 1e-5);
}

TEST(HuffmanCodeLengths, FormAPrefixCodeOfAtMost16Bits) {
  std::array<std::uint32_t, 256> frequencies{};
  // Fibonacci-like frequencies make the unlimited code deeper than 16.
  std::uint32_t a = 1, b = 1;
  for (int s = 0; s < 30; ++s) {
    frequencies[static_cast<std::size_t>(s)] = a;
    const std::uint32_t next = a + b;
    a = b;
    b = next;
  }
  frequencies[200] = 7;
  const auto lengths = HuffmanCodeLengths(frequencies);
  double kraft = 0;
  for (int s = 0; s < 256; ++s) {
    const int length = lengths[static_cast<std::size_t>(s)];
    EXPECT_EQ(length == 0, frequencies[static_cast<std::size_t>(s)] == 0) << s;
    EXPECT_LE(length, 16);
    if (length > 0) kraft += std::ldexp(1.0, -length);
  }
  EXPECT_LT(kraft, 1.0) << "one code point stays free, as the encoder's tables keep it";
  EXPECT_LE(lengths[29], lengths[0]) << "the most frequent symbol never gets a longer code";
}

TEST(ScanSizes, CountEveryScanOfAFile) {
  TempDir dir;
  const std::string src = WriteBmpSource(dir, "src.bmp", jpegtest::MakePicture(64, 48));
  const std::string dst = dir.Path("out.jpg");
  ASSERT_GT(Encode(src, dst, 80, kTrellisOnly), 0);
  const Bytes file = jpegtest::ReadFile(dst);
  JpegLayout layout;
  ASSERT_TRUE(jpegtest::ParseJpeg(file, &layout));
  const std::vector<std::size_t> sizes = ScanSizes(std::vector<unsigned char>(file.begin(), file.end()));
  ASSERT_EQ(static_cast<int>(sizes.size()), layout.scanCount);
  const std::size_t total = std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
  EXPECT_LT(total, file.size());
  EXPECT_GT(total, file.size() / 2);
  EXPECT_TRUE(ScanSizes({0x00, 0x01, 0x02}).empty());
}

}  // namespace
