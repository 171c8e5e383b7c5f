// ReencodeJpegFile: the output's layout and tables, the marker copy, the BMP
// reader, every result code, the safe destination handling and concurrent use.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "jpeg/reencoder.h"
#include "tests/jpeg/jpeg_test_util.h"

namespace {

using jpegtest::Bytes;
using jpegtest::JpegLayout;
using jpegtest::Picture;
using jpegtest::Segment;
using jpegtest::TempDir;

int Reencode(const std::string& src, const std::string& dst, int ql, int qc, bool copyMarkers = false) {
  return ReencodeJpegFile(src.c_str(), dst.c_str(), ql, qc, copyMarkers);
}

JpegLayout Layout(const std::string& path) {
  JpegLayout layout;
  EXPECT_TRUE(jpegtest::ParseJpeg(jpegtest::ReadFile(path), &layout)) << path;
  return layout;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Ascii(const Segment& s, std::size_t n) {
  return std::string(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(std::min(n, s.data.size())));
}

int CountJfif(const JpegLayout& layout) {
  return static_cast<int>(std::count_if(layout.segments.begin(), layout.segments.end(), [](const Segment& s) {
    return s.marker == 0xFFE0 && s.data.size() >= 5 && std::memcmp(s.data.data(), "JFIF", 5) == 0;
  }));
}

// --- Output layout and tables ------------------------------------------------

struct QualityCase {
  int ql;
  int qc;
  int appliedL;   // the quality whose table must appear
  int appliedC;
  double psnrFloor;
};

class ReencodeQualities : public ::testing::TestWithParam<QualityCase> {};

TEST_P(ReencodeQualities, WritesProgressiveJpegWithTheScaledTables) {
  TempDir dir;
  const QualityCase& c = GetParam();
  const std::string src = jpegtest::MakeJpeg(dir, "src.jpg", "-quality 95", 120, 80);
  ASSERT_FALSE(src.empty());
  const std::string dst = dir.Path("out.jpg");
  ASSERT_EQ(Reencode(src, dst, c.ql, c.qc), kReencodeDone);

  const JpegLayout layout = Layout(dst);
  EXPECT_EQ(layout.sofMarker, 0xFFC2) << "progressive frame";
  EXPECT_GT(layout.scanCount, 1);
  EXPECT_EQ(layout.tables[0], jpegtest::ScaledTable(0, c.appliedL));
  EXPECT_EQ(layout.tables[1], jpegtest::ScaledTable(1, c.appliedC));

  Picture original, output;
  ASSERT_TRUE(jpegtest::DecodeJpeg(src, &original));
  ASSERT_TRUE(jpegtest::DecodeJpeg(dst, &output));
  EXPECT_GE(jpegtest::Psnr(original, output), c.psnrFloor);
}

INSTANTIATE_TEST_SUITE_P(Tables, ReencodeQualities,
                         ::testing::Values(QualityCase{85, 85, 85, 85, 34}, QualityCase{80, 60, 80, 60, 32},
                                           QualityCase{95, 95, 95, 95, 38}, QualityCase{50, 50, 50, 50, 28},
                                           // 0 or less acts as 1: 16-bit tables.
                                           QualityCase{0, 0, 1, 1, 0}, QualityCase{-20, 5, 1, 5, 0},
                                           // Above 100 acts as 100: tables of ones.
                                           QualityCase{150, 150, 100, 100, 45}, QualityCase{10, 90, 10, 90, 20}));

TEST(Reencode, GreyscaleSourceStaysGreyscale) {
  TempDir dir;
  const std::string src = jpegtest::MakeJpeg(dir, "grey.jpg", "-grayscale -quality 90", 64, 48, 1);
  ASSERT_FALSE(src.empty());
  const std::string dst = dir.Path("out.jpg");
  ASSERT_EQ(Reencode(src, dst, 80, 80), kReencodeDone);
  Picture original, output;
  ASSERT_TRUE(jpegtest::DecodeJpeg(src, &original));
  ASSERT_TRUE(jpegtest::DecodeJpeg(dst, &output));
  EXPECT_EQ(output.components, 1);
  EXPECT_EQ(Layout(dst).sofMarker, 0xFFC2);
  EXPECT_GE(jpegtest::Psnr(original, output), 32);
}

TEST(Reencode, ProgressiveAndRestartSourcesDecode) {
  TempDir dir;
  for (const char* args : {"-progressive -quality 90", "-restart 2 -quality 90", "-sample 1x1 -quality 90"}) {
    const std::string src = jpegtest::MakeJpeg(dir, "src.jpg", args, 70, 50);
    ASSERT_FALSE(src.empty());
    const std::string dst = dir.Path("out.jpg");
    ASSERT_EQ(Reencode(src, dst, 85, 85), kReencodeDone) << args;
    Picture original, output;
    ASSERT_TRUE(jpegtest::DecodeJpeg(src, &original));
    ASSERT_TRUE(jpegtest::DecodeJpeg(dst, &output));
    EXPECT_GE(jpegtest::Psnr(original, output), 32) << args;
  }
}

// --- Marker copy ---------------------------------------------------------------

std::vector<Segment> MetadataSegments() {
  Segment exif{0xFFE1, {}};
  const char exifHead[] = "Exif\0\0MM\0*";
  exif.data.assign(exifHead, exifHead + sizeof exifHead - 1);
  for (int i = 0; i < 300; ++i) exif.data.push_back(static_cast<std::uint8_t>(i * 7));
  Segment comment{0xFFFE, {'a', ' ', 'c', 'o', 'm', 'm', 'e', 'n', 't'}};
  Segment icc{0xFFE2, {}};
  const char iccHead[] = "ICC_PROFILE\0\1\1";
  icc.data.assign(iccHead, iccHead + sizeof iccHead - 1);
  icc.data.resize(icc.data.size() + 500, 0x42);
  Segment iptc{0xFFED, {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0, 1, 2, 3}};
  Segment big{0xFFEB, Bytes(65533, 0x11)};  // the largest segment there can be
  return {exif, comment, icc, iptc, big};
}

TEST(ReencodeMarkers, CopiesMetadataByteForByteAndWritesOneJfif) {
  TempDir dir;
  const std::string plain = jpegtest::MakeJpeg(dir, "plain.jpg", "-quality 90");
  ASSERT_FALSE(plain.empty());
  // cjpeg's own JFIF APP0 follows the inserted segments, so the source has one too.
  const std::vector<Segment> metadata = MetadataSegments();
  const std::string src = dir.Path("meta.jpg");
  jpegtest::WriteFile(src, jpegtest::InsertAfterSoi(jpegtest::ReadFile(plain), metadata));
  ASSERT_EQ(CountJfif(Layout(src)), 1);

  const std::string dst = dir.Path("out.jpg");
  ASSERT_EQ(Reencode(src, dst, 80, 80, true), kReencodeDone);
  const JpegLayout layout = Layout(dst);
  EXPECT_EQ(CountJfif(layout), 1);
  ASSERT_FALSE(layout.segments.empty());
  EXPECT_EQ(layout.segments[0].marker, 0xFFE0) << "the encoder's JFIF header comes first";

  std::vector<Segment> copied;
  for (const Segment& s : layout.segments) {
    if ((s.marker >= 0xFFE0 && s.marker <= 0xFFEF && !(s.marker == 0xFFE0 && Ascii(s, 4) == "JFIF")) ||
        s.marker == 0xFFFE) {
      copied.push_back(s);
    }
  }
  ASSERT_EQ(copied.size(), metadata.size());
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    EXPECT_EQ(copied[i].marker, metadata[i].marker) << i;
    EXPECT_TRUE(copied[i].data == metadata[i].data) << "segment " << i << " differs";
  }
  Picture output;
  EXPECT_TRUE(jpegtest::DecodeJpeg(dst, &output));
}

TEST(ReencodeMarkers, NothingIsCopiedWhenNotAsked) {
  TempDir dir;
  const std::string plain = jpegtest::MakeJpeg(dir, "plain.jpg", "-quality 90");
  const std::string src = dir.Path("meta.jpg");
  jpegtest::WriteFile(src, jpegtest::InsertAfterSoi(jpegtest::ReadFile(plain), MetadataSegments()));
  const std::string dst = dir.Path("out.jpg");
  ASSERT_EQ(Reencode(src, dst, 80, 80, false), kReencodeDone);
  const JpegLayout layout = Layout(dst);
  for (const Segment& s : layout.segments) {
    EXPECT_FALSE(s.marker == 0xFFFE || (s.marker >= 0xFFE1 && s.marker <= 0xFFEF)) << std::hex << s.marker;
  }
  EXPECT_EQ(CountJfif(layout), 1);
}

TEST(ReencodeMarkers, AJfifLookalikeThatIsNotJfifIsKept) {
  TempDir dir;
  const std::string plain = jpegtest::MakeJpeg(dir, "plain.jpg", "-quality 90");
  const Segment jfxx{0xFFE0, {'J', 'F', 'X', 'X', 0, 0x10}};
  const std::string src = dir.Path("meta.jpg");
  jpegtest::WriteFile(src, jpegtest::InsertAfterSoi(jpegtest::ReadFile(plain), {jfxx}));
  const std::string dst = dir.Path("out.jpg");
  ASSERT_EQ(Reencode(src, dst, 80, 80, true), kReencodeDone);
  const JpegLayout layout = Layout(dst);
  EXPECT_EQ(CountJfif(layout), 1);
  EXPECT_EQ(std::count_if(layout.segments.begin(), layout.segments.end(),
                          [&](const Segment& s) { return s.marker == 0xFFE0 && s.data == jfxx.data; }),
            1);
}

TEST(ReencodeMarkers, ACmykSourceKeepsOneAdobeMarker) {
  TempDir dir;
  const std::string src = dir.Path("cmyk.jpg");
  ASSERT_TRUE(jpegtest::EncodeJpeg(jpegtest::MakePicture(40, 30, 4), 95, src));
  JpegLayout before = Layout(src);
  auto adobeCount = [](const JpegLayout& layout) {
    return std::count_if(layout.segments.begin(), layout.segments.end(),
                         [](const Segment& s) { return s.marker == 0xFFEE && Ascii(s, 5) == "Adobe"; });
  };
  ASSERT_EQ(adobeCount(before), 1);
  const std::string dst = dir.Path("out.jpg");
  ASSERT_EQ(Reencode(src, dst, 85, 85, true), kReencodeDone);
  const JpegLayout after = Layout(dst);
  EXPECT_EQ(adobeCount(after), 1) << "the encoder writes its own Adobe marker; the source's is not copied";
  EXPECT_EQ(CountJfif(after), 0);
  Picture original, output;
  ASSERT_TRUE(jpegtest::DecodeJpeg(src, &original));
  ASSERT_TRUE(jpegtest::DecodeJpeg(dst, &output));
  EXPECT_EQ(output.components, 4);
  EXPECT_GE(jpegtest::Psnr(original, output), 32);
}

// --- Result codes and the destination --------------------------------------

TEST(ReencodeResults, MissingSourceIs1) {
  TempDir dir;
  EXPECT_EQ(Reencode(dir.Path("missing.jpg"), dir.Path("out.jpg"), 80, 80), kReencodeSourceNotOpened);
  EXPECT_TRUE(FolderEntries(dir.path()).empty());
}

TEST(ReencodeResults, UnwritableDestinationIs2) {
  TempDir dir;
  const std::string src = jpegtest::MakeJpeg(dir, "src.jpg", "-quality 90");
  EXPECT_EQ(Reencode(src, dir.Path("no-folder/out.jpg"), 80, 80), kReencodeDestinationNotOpened);
  ASSERT_EQ(mkdir(dir.Path("a-folder").c_str(), 0755), 0);
  EXPECT_EQ(Reencode(src, dir.Path("a-folder"), 80, 80), kReencodeDestinationNotOpened);
  EXPECT_TRUE(FolderEntries(dir.Path("a-folder")).empty());
}

TEST(ReencodeResults, UnrecognisedSourceIs3AndWritesNothing) {
  TempDir dir;
  const std::string png = dir.Path("in.png");
  jpegtest::WriteFile(png, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0});
  const std::string empty = dir.Path("empty.jpg");
  jpegtest::WriteFile(empty, {});
  EXPECT_EQ(Reencode(png, dir.Path("out.jpg"), 80, 80), kReencodeNotRecognised);
  EXPECT_EQ(Reencode(empty, dir.Path("out.jpg"), 80, 80), kReencodeNotRecognised);
  EXPECT_FALSE(jpegtest::FileExists(dir.Path("out.jpg")));
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"empty.jpg", "in.png"}));
}

TEST(ReencodeResults, CorruptJpegIs6AndKeepsTheDestination) {
  TempDir dir;
  const std::string src = dir.Path("bad.jpg");
  jpegtest::WriteFile(src, {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x03, 0x99, 0xFF, 0xD9});
  const std::string dst = dir.Path("out.jpg");
  jpegtest::WriteFile(dst, {'o', 'l', 'd'});
  EXPECT_EQ(Reencode(src, dst, 80, 80), kReencodeCodecFailed);
  EXPECT_EQ(jpegtest::ReadFile(dst), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"bad.jpg", "out.jpg"}));
}

class TruncatedSource : public ::testing::TestWithParam<const char*> {};

TEST_P(TruncatedSource, IsReportedNotPaddedWithGrey) {
  TempDir dir;
  const std::string whole = jpegtest::MakeJpeg(dir, "whole.jpg", GetParam(), 160, 120);
  ASSERT_FALSE(whole.empty());
  Bytes bytes = jpegtest::ReadFile(whole);
  for (const double keep : {0.5, 0.9}) {
    const std::string src = dir.Path("cut.jpg");
    Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * keep));
    jpegtest::WriteFile(src, cut);
    const std::string dst = dir.Path("out.jpg");
    EXPECT_EQ(Reencode(src, dst, 80, 80), kReencodeCodecFailed) << keep;
    EXPECT_FALSE(jpegtest::FileExists(dst));
    EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"cut.jpg", "whole.jpg", "whole.jpg.pnm"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TruncatedSource, ::testing::Values("-quality 90", "-progressive -quality 90"));

// The process's peak virtual size in KiB (VmPeak), 0 when unknown.
long long PeakVirtualKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmPeak:", 0) == 0) return std::atoll(line.c_str() + 7);
  }
  return 0;
}

// A few KiB whose header claims a picture of 16000 x 16000 is refused without
// the decoder first allocating the ~770 MB coefficient array a progressive (or
// component-per-scan) file of that size needs. Run in a child, whose peak
// virtual size starts at what it holds when forked.
class FarTooShortSource : public ::testing::TestWithParam<const char*> {};

TEST_P(FarTooShortSource, IsRefusedBeforeItsPictureIsAllocated) {
  TempDir dir;
  const std::string small = jpegtest::MakeJpeg(dir, "small.jpg", GetParam(), 64, 64);
  ASSERT_FALSE(small.empty());
  Bytes bytes = jpegtest::ReadFile(small);
  bool patched = false;
  for (std::size_t i = 2; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2 || bytes[i + 1] == 0xCA)) {  // SOF0, 2, 10
      bytes[i + 5] = 16000 >> 8;  // height
      bytes[i + 6] = 16000 & 0xFF;
      bytes[i + 7] = 16000 >> 8;  // width
      bytes[i + 8] = 16000 & 0xFF;
      patched = true;
      break;
    }
  }
  ASSERT_TRUE(patched);
  const std::string src = dir.Path("huge.jpg");
  jpegtest::WriteFile(src, bytes);
  const std::string dst = dir.Path("out.jpg");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const long long before = PeakVirtualKib();
    const int result = Reencode(src, dst, 80, 80);
    const long long grown = PeakVirtualKib() - before;
    _exit(result != kReencodeCodecFailed ? 1 : before == 0 ? 2 : grown > (256 << 10) ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused, 2: no VmPeak, 3: the picture's size was allocated";
  EXPECT_FALSE(jpegtest::FileExists(dst));
}

INSTANTIATE_TEST_SUITE_P(Layouts, FarTooShortSource,
                         ::testing::Values("-progressive -quality 90", "-quality 90",
                                           "-progressive -arithmetic -quality 90"));

TEST(ReencodeDestination, TheSourceItselfIsReplacedOnlyOnSuccess) {
  TempDir dir;
  const std::string src = jpegtest::MakeJpeg(dir, "self.jpg", "-quality 95");
  Picture before;
  ASSERT_TRUE(jpegtest::DecodeJpeg(src, &before));
  // The same file under another name: the check is by file, not by text.
  ASSERT_EQ(Reencode(src, dir.path() + "/./self.jpg", 80, 80), kReencodeDone);
  EXPECT_EQ(Layout(src).sofMarker, 0xFFC2);
  Picture after;
  ASSERT_TRUE(jpegtest::DecodeJpeg(src, &after));
  EXPECT_GE(jpegtest::Psnr(before, after), 32);

  // A truncated source written over itself stays as it was.
  const std::string cutPath = dir.Path("cut.jpg");
  Bytes cut = jpegtest::ReadFile(src);
  cut.resize(cut.size() / 2);
  jpegtest::WriteFile(cutPath, cut);
  EXPECT_EQ(Reencode(cutPath, cutPath, 80, 80), kReencodeCodecFailed);
  EXPECT_EQ(jpegtest::ReadFile(cutPath), cut);
  // And through a hard link.
  ASSERT_EQ(link(cutPath.c_str(), dir.Path("link.jpg").c_str()), 0);
  EXPECT_EQ(Reencode(cutPath, dir.Path("link.jpg"), 80, 80), kReencodeCodecFailed);
  EXPECT_EQ(jpegtest::ReadFile(cutPath), cut);
  EXPECT_EQ(FolderEntries(dir.path()),
            (std::vector<std::string>{"cut.jpg", "link.jpg", "self.jpg", "self.jpg.pnm"}));
}

TEST(ReencodeDestination, ASymbolicLinkIsWrittenThrough) {
  TempDir dir;
  const std::string src = jpegtest::MakeJpeg(dir, "src.jpg", "-quality 90");
  const std::string target = dir.Path("target.jpg");
  jpegtest::WriteFile(target, {'o', 'l', 'd'});
  ASSERT_EQ(symlink("target.jpg", dir.Path("link.jpg").c_str()), 0);
  ASSERT_EQ(Reencode(src, dir.Path("link.jpg"), 80, 80), kReencodeDone);
  char buffer[64] = {};
  ASSERT_GT(readlink(dir.Path("link.jpg").c_str(), buffer, sizeof buffer - 1), 0);
  EXPECT_STREQ(buffer, "target.jpg");
  EXPECT_EQ(Layout(target).sofMarker, 0xFFC2);
}

// --- BMP sources -------------------------------------------------------------

struct BmpKind {
  const char* name;
  jpegtest::BmpOptions options;
  int width = 67;  // odd: padded rows
  int height = 45;
};

class BmpSources : public ::testing::TestWithParam<BmpKind> {};

TEST_P(BmpSources, AreReadTopRowFirst) {
  TempDir dir;
  const jpegtest::BmpOptions& o = GetParam().options;
  const BmpKind& kind = GetParam();
  Picture picture = jpegtest::MakePicture(kind.width, kind.height);
  if (o.bitCount == 8) {
    // Through a grey colour map: what comes out is grey.
    for (std::size_t i = 0; i < picture.pixels.size(); i += 3) {
      picture.pixels[i + 1] = picture.pixels[i + 2] = picture.pixels[i];
    }
  }
  const std::string src = dir.Path("in.bmp");
  jpegtest::WriteFile(src, jpegtest::MakeBmp(picture, o));
  const std::string dst = dir.Path("out.jpg");
  ASSERT_EQ(Reencode(src, dst, 95, 95, true), kReencodeDone);
  Picture output;
  ASSERT_TRUE(jpegtest::DecodeJpeg(dst, &output));
  EXPECT_EQ(output.width, kind.width);
  EXPECT_EQ(output.height, kind.height);
  EXPECT_EQ(output.components, 3);
  EXPECT_GE(jpegtest::Psnr(picture, output), 33);
  EXPECT_EQ(Layout(dst).sofMarker, 0xFFC2);
}

jpegtest::BmpOptions Bmp(int infoSize, int bitCount) {
  jpegtest::BmpOptions o;
  o.infoSize = infoSize;
  o.bitCount = bitCount;
  return o;
}

INSTANTIATE_TEST_SUITE_P(HeaderKinds, BmpSources,
                         ::testing::Values(BmpKind{"Os2_8", Bmp(12, 8)}, BmpKind{"Os2_24", Bmp(12, 24)},
                                           BmpKind{"Win_8", Bmp(40, 8)}, BmpKind{"Win_24", Bmp(40, 24)},
                                           BmpKind{"Win_32", Bmp(40, 32)}, BmpKind{"Os2v2_8", Bmp(64, 8)},
                                           BmpKind{"Os2v2_24", Bmp(64, 24)}, BmpKind{"Os2v2_32", Bmp(64, 32)},
                                           // Taller than the rows the reader holds at once.
                                           BmpKind{"Tall_8", Bmp(40, 8), 1031, 701},
                                           BmpKind{"Tall_24", Bmp(40, 24), 331, 1201},
                                           BmpKind{"Tall_32", Bmp(40, 32), 97, 3001}),
                         [](const ::testing::TestParamInfo<BmpKind>& info) { return info.param.name; });

TEST(BmpSource, PixelsPerMetreBecomeDotsPerCentimetre) {
  TempDir dir;
  jpegtest::BmpOptions o = Bmp(40, 24);
  o.pixelsPerMetreX = 3780;
  o.pixelsPerMetreY = 11811;
  const std::string src = dir.Path("in.bmp");
  jpegtest::WriteFile(src, jpegtest::MakeBmp(jpegtest::MakePicture(16, 16), o));
  const std::string dst = dir.Path("out.jpg");
  ASSERT_EQ(Reencode(src, dst, 80, 80), kReencodeDone);
  const JpegLayout layout = Layout(dst);
  ASSERT_FALSE(layout.segments.empty());
  const Bytes& jfif = layout.segments[0].data;
  ASSERT_GE(jfif.size(), 12u);
  EXPECT_EQ(jfif[7], 2);                   // dots per centimetre
  EXPECT_EQ(jfif[8] << 8 | jfif[9], 37);   // 3780 / 100
  EXPECT_EQ(jfif[10] << 8 | jfif[11], 118);
}

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct BadBmp {
  const char* name;
  Bytes bytes;
};

class MalformedBmp : public ::testing::TestWithParam<BadBmp> {};

TEST_P(MalformedBmp, IsRefusedAndWritesNothing) {
  TempDir dir;
  const std::string src = dir.Path("in.bmp");
  jpegtest::WriteFile(src, GetParam().bytes);
  EXPECT_EQ(Reencode(src, dir.Path("out.jpg"), 80, 80), kReencodeCodecFailed);
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"in.bmp"}));
}

std::vector<BadBmp> BadBmps() {
  const Picture picture = jpegtest::MakePicture(20, 10);
  std::vector<BadBmp> cases;
  auto with = [&](const char* name, jpegtest::BmpOptions o) { cases.push_back({name, jpegtest::MakeBmp(picture, o)}); };
  {
    // 16 colours, but the pixels use indices up to 255.
    jpegtest::BmpOptions o = Bmp(40, 8);
    o.coloursUsed = 16;
    with("IndexOutsideColourMap", o);
  }
  {
    cases.push_back({"TooManyColours", jpegtest::MakeBmp(picture, Bmp(40, 8))});
    Put32(cases.back().bytes, 46, 300);
  }
  {
    jpegtest::BmpOptions o = Bmp(40, 24);
    o.topDown = true;
    with("TopDown", o);
  }
  {
    jpegtest::BmpOptions o = Bmp(40, 24);
    o.compression = 1;
    with("Compressed", o);
  }
  {
    jpegtest::BmpOptions o = Bmp(40, 24);
    o.planes = 2;
    with("TwoPlanes", o);
  }
  with("SixteenBits", Bmp(40, 16));
  with("FourBits", Bmp(12, 4));
  {
    Bytes b = jpegtest::MakeBmp(picture, Bmp(40, 24));
    Put32(b, 14, 108);
    cases.push_back({"V4Header", b});
  }
  {
    Bytes b = jpegtest::MakeBmp(picture, Bmp(40, 24));
    Put32(b, 18, 0x7FFFFFFF);
    Put32(b, 22, 0x7FFFFFFF);
    cases.push_back({"HugeSizesSmallFile", b});
  }
  {
    Bytes b = jpegtest::MakeBmp(picture, Bmp(40, 32));
    Put32(b, 18, 0x40000001);  // 4 x width wraps around in 32 bits
    cases.push_back({"RowLengthOverflow", b});
  }
  {
    Bytes b = jpegtest::MakeBmp(picture, Bmp(12, 24));
    b[18] = b[19] = b[20] = b[21] = 0xFF;  // 65535 x 65535
    cases.push_back({"Os2HugeSizes", b});
  }
  {
    Bytes b = jpegtest::MakeBmp(picture, Bmp(40, 24));
    Put32(b, 18, 0);
    cases.push_back({"ZeroWidth", b});
  }
  {
    Bytes b = jpegtest::MakeBmp(picture, Bmp(40, 8));
    Put32(b, 10, 20);  // the pixel data would start inside the header
    cases.push_back({"PixelsInsideHeader", b});
  }
  {
    Bytes b = jpegtest::MakeBmp(picture, Bmp(40, 24));
    b.resize(b.size() - 5);
    cases.push_back({"ShortPixelData", b});
  }
  {
    Bytes b = jpegtest::MakeBmp(picture, Bmp(40, 24));
    b.resize(30);
    cases.push_back({"ShortHeader", b});
  }
  {
    Bytes b = jpegtest::MakeBmp(picture, Bmp(40, 24));
    b[1] = 'A';
    cases.push_back({"NotBM", b});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Refusals, MalformedBmp, ::testing::ValuesIn(BadBmps()),
                         [](const ::testing::TestParamInfo<BadBmp>& info) { return info.param.name; });

// --- Concurrency ---------------------------------------------------------------

TEST(ReencodeThreads, SixteenConversionsAtOnceMatchOneAlone) {
  TempDir dir;
  const std::string src = jpegtest::MakeJpeg(dir, "src.jpg", "-quality 92", 200, 150);
  const std::string bmp = dir.Path("src.bmp");
  jpegtest::WriteFile(bmp, jpegtest::MakeBmp(jpegtest::MakePicture(90, 70), Bmp(40, 24)));
  ASSERT_EQ(Reencode(src, dir.Path("ref-jpg.jpg"), 70, 50, true), kReencodeDone);
  ASSERT_EQ(Reencode(bmp, dir.Path("ref-bmp.jpg"), 70, 50, true), kReencodeDone);
  const Bytes refJpg = jpegtest::ReadFile(dir.Path("ref-jpg.jpg"));
  const Bytes refBmp = jpegtest::ReadFile(dir.Path("ref-bmp.jpg"));

  constexpr int kThreads = 16;
  int results[kThreads][4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        const bool fromBmp = (t + round) % 2 == 1;
        const std::string out = dir.Path("out-" + std::to_string(t) + "-" + std::to_string(round));
        results[t][round] = Reencode(fromBmp ? bmp : src, out, 70, 50, true);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < 4; ++round) {
      ASSERT_EQ(results[t][round], kReencodeDone);
      const bool fromBmp = (t + round) % 2 == 1;
      EXPECT_TRUE(jpegtest::ReadFile(dir.Path("out-" + std::to_string(t) + "-" + std::to_string(round))) ==
                  (fromBmp ? refBmp : refJpg));
    }
  }
}

}  // namespace
