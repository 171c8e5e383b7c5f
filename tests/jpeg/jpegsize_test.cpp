// The re-encoder's size techniques: trellis quantisation and the scan search.
// Their files decode cleanly, carry exactly the scaled Annex K tables, stay
// above a PSNR floor per quality, handle every edge size, and the search never
// keeps a file larger than the plain progressive layout. Also the pieces they
// are built from: the DCT, the Huffman code lengths and the scan walk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "platform/raster/jpeg_guard.h"
#include "jpeg/coefficient_encoder.h"
#include "jpeg/coefficient_image.h"
#include "jpeg/dct.h"
#include "jpeg/entropy_rates.h"
#include "jpeg/quality_ratings.h"
#include "jpeg/reencoder.h"
#include "jpeg/scan_costs.h"
#include "jpeg/scan_search.h"
#include "jpeg/trellis.h"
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

// A JPEG re-encoded at the quality it was saved at: its values lie near the
// steps again, so rounding alone would keep the picture almost exactly, and
// the trellis weighs its error against that (TrellisSettings::roundingError)
// instead of spending it to save bits. Against the first file's own pixels.
TEST(SizeTechniques, ReencodingAtTheSavedQualityKeepsThePicture) {
  TempDir dir;
  const std::string src = WriteBmpSource(dir, "src.bmp", jpegtest::MakePicture(256, 160));
  for (int quality : {75, 85}) {
    const std::string first = dir.Path("first.jpg");
    const std::string second = dir.Path("second.jpg");
    ASSERT_GT(Encode(src, first, quality, kSearchOnly), 0);
    ASSERT_GT(Encode(first, second, quality, kBoth), 0);
    Picture saved, again;
    ASSERT_TRUE(jpegtest::DecodeJpeg(first, &saved));
    ASSERT_TRUE(jpegtest::DecodeJpeg(second, &again));
    // 53 and 63 dB when every block's error counted alike; 77 and 72 now.
    EXPECT_GE(jpegtest::Psnr(saved, again), 65.0) << "quality " << quality;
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

// The scan search prices layouts with ScanCosts instead of encoding them:
// every scan of several layouts (DC and AC, first and refinement scans, split
// bands, interleaved DC with padding blocks) takes exactly the counted bytes
// in the encoder's file, plus only the zero bytes stuffed after 0xFF.
struct CostCase {
  const char* name;
  int width;
  int height;
  int components;
  int quality;
};

constexpr CostCase kCostCases[] = {{"colour", 203, 131, 3, 90},
                                   {"coarse", 64, 40, 3, 30},
                                   {"fine", 257, 193, 3, 100},
                                   {"grey", 77, 45, 1, 75},
                                   {"cmyk", 45, 37, 4, 85}};

// A compress object set up for a case's picture, and its quantised blocks.
void PrepareCostCase(const CostCase& c, jpeg_compress_struct* cinfo, CoefficientImage* image) {
  const Picture picture = jpegtest::MakePicture(c.width, c.height, c.components);
  cinfo->image_width = static_cast<JDIMENSION>(c.width);
  cinfo->image_height = static_cast<JDIMENSION>(c.height);
  cinfo->input_components = c.components;
  cinfo->in_color_space = c.components == 3 ? JCS_RGB : c.components == 4 ? JCS_CMYK : JCS_GRAYSCALE;
  ASSERT_TRUE(velk_jpeg_set_defaults(cinfo));
  const std::string qualities = std::to_string(c.quality) + "," + std::to_string(c.quality);
  ASSERT_TRUE(SetQualityRatings(cinfo, qualities.c_str(), false));
  ASSERT_TRUE(CanTransformPicture(*cinfo));
  RoundingQuantiser rounding;
  *image = TransformPicture(*cinfo, std::vector<JSAMPLE>(picture.pixels.begin(), picture.pixels.end()), rounding);
}

// The plain layout, one of full-precision bands split after the second
// value, and one holding two bits back in every part.
std::vector<ScanScript> CostScripts(jpeg_compress_struct* cinfo, int components) {
  std::vector<ScanScript> scripts(3);
  EXPECT_TRUE(PlainProgression(cinfo, &scripts[0]));
  scripts[1].push_back(DcScan(components, 0, 0));
  scripts[2].push_back(DcScan(components, 0, 2));
  for (int ci = 0; ci < components; ++ci) {
    scripts[1].push_back(AcScan(ci, 1, 2, 0, 0));
    scripts[1].push_back(AcScan(ci, 3, 63, 0, 0));
    scripts[2].push_back(AcScan(ci, 1, 63, 0, 2));
  }
  scripts[2].push_back(DcScan(components, 2, 1));
  scripts[2].push_back(DcScan(components, 1, 0));
  for (int ci = 0; ci < components; ++ci) {
    scripts[2].push_back(AcScan(ci, 1, 63, 2, 1));
    scripts[2].push_back(AcScan(ci, 1, 63, 1, 0));
  }
  return scripts;
}

// Runs check on each cost case, its compressor made ready and its scans
// priced; the scripts are CostScripts'.
template <typename Check>
void ForEachCostCase(Check check) {
  for (const CostCase& c : kCostCases) {
    jpeg_compress_struct cinfo{};
    VelkJpegError error{};
    cinfo.err = velk_jpeg_error_init(&error);
    ASSERT_TRUE(velk_jpeg_create_compress(&cinfo));
    CoefficientImage image;
    PrepareCostCase(c, &cinfo, &image);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << c.name;
    ScanCosts costs(cinfo, image);
    check(c, cinfo, image, costs, CostScripts(&cinfo, c.components));
    velk_jpeg_destroy_compress(&cinfo);
  }
}

TEST(ScanCosts, CountEveryScanAsTheEncoderWritesIt) {
  ForEachCostCase([](const CostCase& c, jpeg_compress_struct& cinfo, const CoefficientImage& image,
                     ScanCosts& costs, const std::vector<ScanScript>& scripts) {
    for (std::size_t s = 0; s < scripts.size(); ++s) {
      EncodedFile file;
      ASSERT_TRUE(EncodeCoefficients(&cinfo, image, scripts[s], {}, &file)) << c.name << " script " << s;
      const std::vector<std::size_t> sizes = ScanSizes(file);
      ASSERT_EQ(sizes.size(), scripts[s].size()) << c.name << " script " << s;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::size_t counted = costs.Bytes(scripts[s][i]);
        EXPECT_GE(sizes[i], counted) << c.name << " script " << s << " scan " << i;
        EXPECT_LE(sizes[i], counted + counted / 32 + 2) << c.name << " script " << s << " scan " << i;
      }
    }
  });
}

// The encoder builds its tables from the symbols ScanCosts counts, without a
// counting pass of its own: the file is the one it makes when it counts them
// itself, scan for scan. Counts that differ give other tables, so they are
// what the encoder used.
TEST(ScanCosts, CountTheSymbolsTheEncoderCounts) {
  ForEachCostCase([](const CostCase& c, jpeg_compress_struct& cinfo, const CoefficientImage& image,
                     ScanCosts& costs, const std::vector<ScanScript>& scripts) {
    for (std::size_t s = 0; s < scripts.size(); ++s) {
      std::vector<VelkScanCounts> counts;
      for (const jpeg_scan_info& scan : scripts[s]) counts.push_back(costs.Counts(scan));
      EncodedFile counted;
      EncodedFile file;
      ASSERT_TRUE(EncodeCoefficients(&cinfo, image, scripts[s], {}, &file)) << c.name << " script " << s;
      ASSERT_TRUE(EncodeCoefficients(&cinfo, image, scripts[s], {}, &counted, counts)) << c.name << " script " << s;
      EXPECT_TRUE(counted == file) << c.name << " script " << s;

      // The rarest symbol of the last scan's table made the most frequent.
      const VelkScanCounts& last = counts.back();
      const auto table = std::find_if(std::begin(last.table), std::end(last.table),
                                      [](const unsigned int* t) { return t != nullptr; });
      ASSERT_NE(table, std::end(last.table)) << c.name << " script " << s;
      std::array<unsigned int, 256> changed{};
      std::copy(*table, *table + 256, changed.begin());
      std::size_t rarest = 256;
      unsigned int most = 0;
      for (std::size_t x = 0; x < 256; ++x) {
        if (changed[x] != 0 && (rarest == 256 || changed[x] < changed[rarest])) rarest = x;
        most = std::max(most, changed[x]);
      }
      changed[rarest] = 4 * most + 4;
      std::vector<VelkScanCounts> other = counts;
      other.back().table[table - std::begin(last.table)] = changed.data();
      ASSERT_TRUE(EncodeCoefficients(&cinfo, image, scripts[s], {}, &counted, other)) << c.name << " script " << s;
      EXPECT_FALSE(counted == file) << c.name << " script " << s;
    }
    // A script and counts of other lengths are refused.
    EncodedFile file;
    EXPECT_FALSE(EncodeCoefficients(&cinfo, image, scripts[0], {}, &file, {VelkScanCounts{}}));
  });
}

// Chrominance error weighs by the pixels one of its samples covers (times
// 1.25); luminance and components of other colour spaces weigh 1.
TEST(ComponentErrorWeights, FollowTheSamplingOfTheChrominance) {
  struct WeightCase {
    const char* name;
    J_COLOR_SPACE input;
    int components;
    int h;  // luminance sampling factors
    int v;
    float chroma;
  };
  for (const WeightCase& c : {WeightCase{"4:2:0", JCS_RGB, 3, 2, 2, 5.0f}, WeightCase{"4:2:2", JCS_RGB, 3, 2, 1, 2.5f},
                              WeightCase{"4:4:4", JCS_RGB, 3, 1, 1, 1.25f}, WeightCase{"grey", JCS_GRAYSCALE, 1, 1, 1, 1.0f},
                              WeightCase{"cmyk", JCS_CMYK, 4, 1, 1, 1.0f}}) {
    jpeg_compress_struct cinfo{};
    VelkJpegError error{};
    cinfo.err = velk_jpeg_error_init(&error);
    ASSERT_TRUE(velk_jpeg_create_compress(&cinfo));
    cinfo.input_components = c.components;
    cinfo.in_color_space = c.input;
    ASSERT_TRUE(velk_jpeg_set_defaults(&cinfo));
    cinfo.comp_info[0].h_samp_factor = c.h;
    cinfo.comp_info[0].v_samp_factor = c.v;
    const std::array<float, 4> weights = ComponentErrorWeights(cinfo);
    EXPECT_EQ(weights[0], 1.0f) << c.name;
    for (int ci = 1; ci < c.components; ++ci) EXPECT_EQ(weights[static_cast<std::size_t>(ci)], c.chroma) << c.name << " " << ci;
    velk_jpeg_destroy_compress(&cinfo);
  }
}

}  // namespace
