// The quality estimator against files cjpeg makes at known qualities and
// against hand-made byte streams.
#include <gtest/gtest.h>

#include <cstdio>

#include "jpeg/annex_k_tables.h"
#include "jpeg/quality_estimator.h"
#include "tests/jpeg/jpeg_test_util.h"

namespace {

using jpegtest::Bytes;
using jpegtest::TempDir;

struct Estimate {
  int code = -1;
  int ql = -7;
  int qc = -7;
};

Estimate EstimateFile(const std::string& path) {
  Estimate e;
  e.code = EstimateJpegQuality(path.c_str(), &e.ql, &e.qc);
  return e;
}

Estimate EstimateBytes(const TempDir& dir, const Bytes& bytes) {
  const std::string path = dir.Path("stream.jpg");
  jpegtest::WriteFile(path, bytes);
  return EstimateFile(path);
}

struct CjpegCase {
  const char* arguments;
  int code;
  int ql;
  int qc;
};

class EstimatorOnCjpegFiles : public ::testing::TestWithParam<CjpegCase> {};

TEST_P(EstimatorOnCjpegFiles, FindsTheQualities) {
  TempDir dir;
  const CjpegCase& c = GetParam();
  const std::string path = jpegtest::MakeJpeg(dir, "in.jpg", c.arguments);
  ASSERT_FALSE(path.empty()) << "cjpeg " << c.arguments;
  const Estimate e = EstimateFile(path);
  EXPECT_EQ(e.code, c.code);
  if (c.code == kQualityDone) {
    EXPECT_EQ(e.ql, c.ql);
    EXPECT_EQ(e.qc, c.qc);
  } else {
    EXPECT_EQ(e.ql, -7) << "outputs are written only on success";
    EXPECT_EQ(e.qc, -7);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Qualities, EstimatorOnCjpegFiles,
    ::testing::Values(CjpegCase{"-quality 25", 0, 25, 25}, CjpegCase{"-quality 30", 0, 30, 30},
                      CjpegCase{"-quality 40", 0, 40, 40}, CjpegCase{"-quality 50", 0, 50, 50},
                      CjpegCase{"-quality 60", 0, 60, 60}, CjpegCase{"-quality 70", 0, 70, 70},
                      CjpegCase{"-quality 75", 0, 75, 75}, CjpegCase{"-quality 80", 0, 80, 80},
                      CjpegCase{"-quality 85", 0, 85, 85}, CjpegCase{"-quality 90", 0, 90, 90},
                      CjpegCase{"-quality 95", 0, 95, 95}, CjpegCase{"-quality 99", 0, 98, 99},
                      CjpegCase{"-quality 100", 0, 100, 100},
                      // Separate luminance and chrominance qualities.
                      CjpegCase{"-quality 80,60", 0, 80, 60}, CjpegCase{"-quality 40,90", 0, 40, 90},
                      // Greyscale: one table only.
                      CjpegCase{"-grayscale -quality 90", 0, 90, 0},
                      // Scan layout and restart markers do not matter.
                      CjpegCase{"-progressive -quality 85", 0, 85, 85},
                      CjpegCase{"-restart 1 -quality 70", 0, 70, 70},
                      CjpegCase{"-progressive -restart 1B -quality 65", 0, 65, 65},
                      // Low qualities: baseline-limited tables estimate a little high,
                      // unlimited ones are 16-bit and refused.
                      CjpegCase{"-baseline -quality 20", 0, 20, 20}, CjpegCase{"-baseline -quality 10", 0, 12, 17},
                      CjpegCase{"-quality 10", kQualityBadTable, 0, 0}));

// Segment helpers for hand-made streams.
Bytes Marker(int code, const Bytes& payload) {
  Bytes b{0xFF, static_cast<std::uint8_t>(code), static_cast<std::uint8_t>((payload.size() + 2) >> 8),
          static_cast<std::uint8_t>((payload.size() + 2) & 0xFF)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// One 8-bit table: identifier byte then 64 values in zig-zag order.
Bytes Table(int pqTq, int value) {
  Bytes b(65, static_cast<std::uint8_t>(value));
  b[0] = static_cast<std::uint8_t>(pqTq);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSoi{0xFF, 0xD8};
const Bytes kEoi{0xFF, 0xD9};

// Reference arithmetic: the estimate of one table given in zig-zag order.
double ReferenceEstimate(const std::vector<int>& zigzag, int identifier) {
  const unsigned* reference = identifier == 0 ? AnnexK::kLuminance : AnnexK::kChrominance;
  double sum = 0;
  bool allOnes = true;
  for (int k = 0; k < 64; ++k) {
    const int v = zigzag[k];
    sum += v == 0 ? 999.99 : v * 100.0 / reference[AnnexK::kZigZagToNatural[k]];
    allOnes = allOnes && v == 1;
  }
  if (allOnes) return 100;
  const double mean = sum / 64;
  return mean <= 100 ? (200 - mean) / 2 : 5000 / mean;
}

int Rounded(double d) { return static_cast<int>(d + 0.5); }

int FlatEstimate(int identifier, int v) { return Rounded(ReferenceEstimate(std::vector<int>(64, v), identifier)); }

struct StreamCase {
  const char* name;
  Bytes bytes;
  int code;
  int ql;
  int qc;
};

class EstimatorOnStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(EstimatorOnStreams, Answers) {
  TempDir dir;
  const StreamCase& c = GetParam();
  const Estimate e = EstimateBytes(dir, c.bytes);
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.ql, c.code == 0 ? c.ql : -7);
  EXPECT_EQ(e.qc, c.code == 0 ? c.qc : -7);
}

Bytes SixteenBitTable() {
  Bytes b{0x10};  // precision 1, identifier 0, then 64 two-byte values
  for (int i = 0; i < 64; ++i) {
    b.push_back(0x01);
    b.push_back(0x00);
  }
  return b;
}

std::vector<StreamCase> StreamCases() {
  std::vector<StreamCase> cases;
  cases.push_back({"AllOnes", Concat({kSoi, Marker(0xDB, Concat({Table(0, 1), Table(1, 1)})), kEoi}), 0, 100, 100});
  cases.push_back({"NoDqt", Concat({kSoi, Marker(0xFE, {'h', 'i'}), kEoi}), 0, 0, 0});
  cases.push_back({"TwoTablesInOneSegment", Concat({kSoi, Marker(0xDB, Concat({Table(0, 50), Table(1, 30)})), kEoi}),
                   0, FlatEstimate(0, 50), FlatEstimate(1, 30)});
  cases.push_back({"LaterTableWins",
                   Concat({kSoi, Marker(0xDB, Table(0, 1)), Marker(0xDB, Table(0, 200)), kEoi}), 0,
                   FlatEstimate(0, 200), 0});
  cases.push_back({"TablesTwoAndThreeNotReported",
                   Concat({kSoi, Marker(0xDB, Concat({Table(2, 1), Table(3, 1), Table(1, 40)})), kEoi}), 0, 0,
                   FlatEstimate(1, 40)});
  cases.push_back({"ZeroValuesCountAs999", Concat({kSoi, Marker(0xDB, Table(0, 0)), kEoi}), 0, 5, 0});
  cases.push_back({"SixteenBitTable", Concat({kSoi, Marker(0xDB, SixteenBitTable()), kEoi}), kQualityBadTable, 0, 0});
  cases.push_back({"SixteenBitFlagWithEightBitLength", Concat({kSoi, Marker(0xDB, Table(0x10, 1)), kEoi}),
                   kQualityBadTable, 0, 0});
  cases.push_back({"IdentifierFour", Concat({kSoi, Marker(0xDB, Table(4, 1)), kEoi}), kQualityBadTable, 0, 0});
  cases.push_back({"RefusalDropsEarlierEstimates",
                   Concat({kSoi, Marker(0xDB, Table(0, 1)), Marker(0xDB, Table(5, 1)), kEoi}), kQualityBadTable, 0, 0});
  cases.push_back({"NotJpeg", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, kQualityNotJpeg, 0, 0});
  cases.push_back({"Empty", Bytes{}, kQualityNotJpeg, 0, 0});
  cases.push_back({"OnlySoi", kSoi, 0, 0, 0});
  {
    // Fill bytes before a marker and stuffed zeros in entropy data are skipped.
    const Bytes sos = Marker(0xDA, {1, 1, 0, 0, 63, 0});
    const Bytes entropy{0x12, 0xFF, 0x00, 0x34, 0xFF, 0x00};
    cases.push_back({"FillBytesAndStuffedZeros",
                     Concat({kSoi, Bytes{0xFF, 0xFF, 0xFF}, Marker(0xDB, Table(1, 60)), sos, entropy,
                             Bytes{0xFF, 0xFF}, Marker(0xDB, Table(0, 20)), kEoi}),
                     0, FlatEstimate(0, 20), FlatEstimate(1, 60)});
  }
  {
    // The file ends inside the table: missing values read as end-of-file values.
    Bytes cut = Concat({kSoi, Marker(0xDB, Table(0, 50))});
    cut.resize(cut.size() - 54);  // ten values left
    std::vector<int> values(64, -1);
    for (int i = 0; i < 10; ++i) values[i] = 50;
    cases.push_back({"EndsInsideTable", cut, 0, Rounded(ReferenceEstimate(values, 0)), 0});
  }
  {
    Bytes cut = Concat({kSoi, Marker(0xDB, Table(1, 50))});
    cut.resize(cut.size() - 65);  // the length is there, the table is not
    cases.push_back({"EndsBeforeTable", cut, 0, 0, 0});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Streams, EstimatorOnStreams, ::testing::ValuesIn(StreamCases()),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

TEST(Estimator, MissingFileIsCode1) {
  TempDir dir;
  const Estimate e = EstimateFile(dir.Path("nothing-here.jpg"));
  EXPECT_EQ(e.code, kQualityCannotOpen);
  EXPECT_EQ(e.ql, -7);
}

TEST(FindNextJpegMarker, SkipsFillBytesAndStuffedZeros) {
  Bytes bytes{0x00, 0x12, 0xFF, 0x00, 0x34, 0xFF, 0xFF, 0xFF, 0xD0, 0x56, 0xFF, 0xD9, 0xFF, 0x00, 0x77};
  std::FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(FindNextJpegMarker(f), 0xFFD0);
  EXPECT_EQ(FindNextJpegMarker(f), 0xFFD9);
  EXPECT_EQ(FindNextJpegMarker(f), 0);
  EXPECT_EQ(FindNextJpegMarker(f), 0);
  std::fclose(f);
}

TEST(FindNextJpegMarker, FillBytesUpToTheEndAreNoMarker) {
  Bytes bytes{0x01, 0xFF, 0xFF};
  std::FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(FindNextJpegMarker(f), 0);
  std::fclose(f);
}

}  // namespace
