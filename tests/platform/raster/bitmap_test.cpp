#include "platform/raster/bitmap.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/raster/limits.h"
#include "test_images.h"

namespace velk::raster {
namespace {

using testing::Distinct;
using testing::MakeBitmap;

TEST(Bitmap, CreateIsTransparentAndMemoryOrderIsBgra) {
  std::unique_ptr<Bitmap> b;
  ASSERT_EQ(Bitmap::Create(3, 2, &b), Ok);
  EXPECT_EQ(b->GetPixel(2, 1), 0u);
  b->SetPixel(0, 0, 0x80112233u);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(b->Pixels());
  EXPECT_EQ(bytes[0], 0x33);  // blue
  EXPECT_EQ(bytes[1], 0x22);
  EXPECT_EQ(bytes[2], 0x11);
  EXPECT_EQ(bytes[3], 0x80);  // alpha
}

TEST(Bitmap, RejectsBadSizesAndHonoursThePixelCap) {
  std::unique_ptr<Bitmap> b;
  EXPECT_EQ(Bitmap::Create(0, 5, &b), InvalidParameter);
  EXPECT_EQ(Bitmap::Create(5, -1, &b), InvalidParameter);
  EXPECT_EQ(Bitmap::Create(0x7FFFFFFF, 0x7FFFFFFF, &b), OutOfMemory);
  SetMaxImagePixels(100);
  EXPECT_EQ(Bitmap::Create(10, 11, &b), OutOfMemory);
  EXPECT_EQ(Bitmap::Create(10, 10, &b), Ok);
  SetMaxImagePixels(0);
  EXPECT_EQ(MaxImagePixels(), kDefaultMaxImagePixels);
}

TEST(Bitmap, CreateFromScan0ConvertsFormats) {
  const std::uint8_t rgb24[] = {1, 2, 3, 4, 5, 6, 0, 0};  // two pixels, padded stride 8
  std::unique_ptr<Bitmap> b;
  ASSERT_EQ(Bitmap::CreateFromScan0(2, 1, 8, PixelFormat24bppRGB, rgb24, &b), Ok);
  EXPECT_EQ(b->GetPixel(0, 0), 0xFF030201u);
  EXPECT_EQ(b->GetPixel(1, 0), 0xFF060504u);
  const std::uint8_t pargb[] = {0x40, 0x20, 0x10, 0x80};
  ASSERT_EQ(Bitmap::CreateFromScan0(1, 1, 4, PixelFormat32bppPARGB, pargb, &b), Ok);
  EXPECT_EQ(b->GetPixel(0, 0), 0x80204080u);
  const std::uint8_t rgb32[] = {9, 8, 7, 0};
  ASSERT_EQ(Bitmap::CreateFromScan0(1, 1, 4, PixelFormat32bppRGB, rgb32, &b), Ok);
  EXPECT_EQ(b->GetPixel(0, 0), 0xFF070809u);
  EXPECT_EQ(Bitmap::CreateFromScan0(2, 1, 4, PixelFormat32bppARGB, pargb, &b), InvalidParameter);
}

TEST(Bitmap, LockBitsRowByRow) {
  auto b = MakeBitmap(4, 3, Distinct);
  BitmapData data;
  ASSERT_EQ(b->LockBits(Rect{0, 1, 4, 1}, ImageLockModeRead, PixelFormat32bppARGB, &data), Ok);
  EXPECT_EQ(data.Width, 4u);
  EXPECT_EQ(data.Height, 1u);
  EXPECT_EQ(static_cast<ARGB*>(data.Scan0)[2], Distinct(2, 1));
  BitmapData second;
  EXPECT_EQ(b->LockBits(Rect{0, 0, 4, 1}, ImageLockModeRead, PixelFormat32bppARGB, &second), WrongState);
  EXPECT_EQ(b->UnlockBits(&data), Ok);
  EXPECT_EQ(b->LockBits(Rect{0, 0, 5, 1}, ImageLockModeRead, PixelFormat32bppARGB, &data), InvalidParameter);
  EXPECT_EQ(b->LockBits(Rect{0, 0, 4, 1}, ImageLockModeRead, PixelFormat24bppRGB, &data), NotImplemented);

  // A caller's buffer is written back at unlock.
  ARGB mine[2] = {0x11111111u, 0x22222222u};
  data.Scan0 = mine;
  data.Stride = 8;
  ASSERT_EQ(b->LockBits(Rect{1, 2, 2, 1}, ImageLockModeWrite | ImageLockModeUserInputBuf, PixelFormat32bppARGB, &data), Ok);
  ASSERT_EQ(b->UnlockBits(&data), Ok);
  EXPECT_EQ(b->GetPixel(1, 2), 0x11111111u);
  EXPECT_EQ(b->GetPixel(2, 2), 0x22222222u);
  EXPECT_EQ(b->GetPixel(3, 2), Distinct(3, 2));
}

TEST(Bitmap, CloneAreaCopiesExactly) {
  auto b = MakeBitmap(5, 4, Distinct);
  std::unique_ptr<Bitmap> c;
  ASSERT_EQ(b->CloneArea(Rect{1, 2, 3, 2}, &c), Ok);
  ASSERT_EQ(c->Width(), 3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(c->GetPixel(x, y), Distinct(x + 1, y + 2));
  EXPECT_EQ(b->CloneArea(Rect{3, 0, 3, 1}, &c), InvalidParameter);
  EXPECT_EQ(b->CloneArea(Rect{0, 0, 0, 1}, &c), InvalidParameter);
}

}  // namespace
}  // namespace velk::raster
