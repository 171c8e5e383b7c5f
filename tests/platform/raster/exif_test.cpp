#include "platform/raster/exif.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/raster/codecs.h"
#include "test_images.h"

namespace velk::raster {
namespace {

PropertyList::Item Make(std::uint32_t id, std::uint16_t type, std::vector<std::uint8_t> value) {
  PropertyList::Item i;
  i.id = id;
  i.type = type;
  i.value = std::move(value);
  return i;
}

template <typename T>
std::vector<std::uint8_t> Host(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

PropertyList Sample() {
  PropertyList l;
  l.Append(Make(0x010F, PropertyTagTypeASCII, {'C', 'a', 'm', 0}));                       // make, inline
  l.Append(Make(0x0110, PropertyTagTypeASCII, {'M', 'o', 'd', 'e', 'l', ' ', 'X', 0}));  // model, offset
  l.Append(Make(PropertyTagOrientation, PropertyTagTypeShort, Host<std::uint16_t>({6})));
  l.Append(Make(0x011A, PropertyTagTypeRational, Host<std::uint32_t>({72, 1})));
  l.Append(Make(0x829A, PropertyTagTypeRational, Host<std::uint32_t>({1, 250})));  // exposure (Exif IFD)
  l.Append(Make(0x9201, PropertyTagTypeSRational, Host<std::int32_t>({-3, 2})));
  l.Append(Make(0xA002, PropertyTagTypeLong, Host<std::uint32_t>({0x12345678})));
  l.Append(Make(0x9286, PropertyTagTypeUndefined, {1, 2, 3, 4, 5, 6, 7}));
  l.Append(Make(0x0002, PropertyTagTypeRational, Host<std::uint32_t>({37, 1, 30, 1, 1234, 100})));  // GPS latitude
  l.Append(Make(0x0001, PropertyTagTypeASCII, {'N', 0}));
  l.Append(Make(0x9204, PropertyTagTypeSLONG, Host<std::int32_t>({-7, 9})));
  l.Append(Make(0x0000, PropertyTagTypeByte, {2, 2, 0, 0}));
  return l;
}

void ExpectSameItems(const PropertyList& a, const PropertyList& b) {
  ASSERT_EQ(a.Count(), b.Count());
  for (const auto& item : a.Items()) {
    const auto* other = b.Find(item.id);
    ASSERT_NE(other, nullptr) << std::hex << item.id;
    EXPECT_EQ(other->type, item.type) << std::hex << item.id;
    EXPECT_EQ(other->value, item.value) << std::hex << item.id;
  }
}

TEST(Exif, WriteThenReadGivesTheSameItems) {
  const PropertyList in = Sample();
  std::vector<std::uint8_t> block;
  ASSERT_EQ(WriteExif(in, &block), Ok);
  ASSERT_TRUE(IsExifBlock(block.data(), block.size()));
  PropertyList out;
  ASSERT_EQ(ReadExif(block.data(), block.size(), &out), Ok);
  ExpectSameItems(in, out);
}

// A big-endian ("MM") block written by hand: IFD0 with orientation 8, a
// two-value SHORT, a rational at an offset, and an Exif IFD with one LONG.
std::vector<std::uint8_t> BigEndianBlock() {
  std::vector<std::uint8_t> b = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
  auto u16 = [&](unsigned v) { b.push_back(v >> 8); b.push_back(v & 0xFF); };
  auto u32 = [&](std::uint32_t v) { u16(v >> 16); u16(v & 0xFFFF); };
  // IFD0 at 8: 4 entries -> 2 + 48 + 4 = 54 bytes, data at 62.
  u16(4);
  u16(0x0112); u16(3); u32(1); u16(8); u16(0);
  u16(0x0212); u16(3); u32(2); u16(2); u16(1);
  u16(0x011A); u16(5); u32(1); u32(62);
  u16(0x8769); u16(4); u32(1); u32(70);
  u32(0);
  u32(300); u32(2);  // at 62: 300/2
  // Exif IFD at 70.
  u16(1);
  u16(0xA002); u16(4); u32(1); u32(0x01020304);
  u32(0);
  return b;
}

TEST(Exif, ReadsBigEndianIntoHostOrder) {
  const auto block = BigEndianBlock();
  PropertyList out;
  ASSERT_EQ(ReadExif(block.data(), block.size(), &out), Ok);
  ASSERT_EQ(out.Count(), 4u);
  EXPECT_EQ(out.Find(PropertyTagOrientation)->value, Host<std::uint16_t>({8}));
  EXPECT_EQ(out.Find(0x0212)->value, Host<std::uint16_t>({2, 1}));
  EXPECT_EQ(out.Find(0x011A)->value, Host<std::uint32_t>({300, 2}));
  EXPECT_EQ(out.Find(0xA002)->value, Host<std::uint32_t>({0x01020304}));
  EXPECT_EQ(out.Find(PropertyTagExifIFD), nullptr);  // pointers are followed, not kept

  // And back out little-endian, read again: the same items.
  std::vector<std::uint8_t> again;
  ASSERT_EQ(WriteExif(out, &again), Ok);
  PropertyList round;
  ASSERT_EQ(ReadExif(again.data(), again.size(), &round), Ok);
  ExpectSameItems(out, round);
}

TEST(Exif, DamagedBlocksAreSafe) {
  auto block = BigEndianBlock();
  // An Exif pointer back to IFD0 (a loop) and an offset past the end.
  auto looped = block;
  looped[14 + 2 + 36 + 8 + 3] = 8;
  auto outside = block;
  outside[14 + 2 + 24 + 8 + 2] = 0x7F;
  for (const auto* b : {&looped, &outside}) {
    PropertyList out;
    EXPECT_EQ(ReadExif(b->data(), b->size(), &out), Ok);
    EXPECT_LE(out.Count(), 4u);
  }
  for (std::size_t n = 0; n < block.size(); ++n) {
    PropertyList out;
    ReadExif(block.data(), n, &out);
  }
  const std::uint8_t not_tiff[] = {'E', 'x', 'i', 'f', 0, 0, 'X', 'X', 0, 42, 0, 0, 0, 8};
  PropertyList out;
  EXPECT_EQ(ReadExif(not_tiff, sizeof not_tiff, &out), InvalidParameter);
}

TEST(Exif, TooLargeForOneSegmentIsRefused) {
  PropertyList l;
  l.Append(Make(0x9286, PropertyTagTypeUndefined, std::vector<std::uint8_t>(70000, 1)));
  std::vector<std::uint8_t> block;
  EXPECT_EQ(WriteExif(l, &block), ValueOverflow);
  auto b = testing::MakeBitmap(2, 2, testing::Distinct);
  b->Properties() = l;
  std::vector<std::uint8_t> jpeg;
  EXPECT_EQ(EncodeJpeg(*b, 80, &jpeg), ValueOverflow);
}

TEST(Exif, JpegCarriesItemsThroughEncodeAndDecode) {
  auto b = testing::MakeBitmap(8, 8, testing::Distinct);
  b->Properties() = Sample();
  std::vector<std::uint8_t> jpeg;
  ASSERT_EQ(EncodeJpeg(*b, 80, &jpeg), Ok);
  std::unique_ptr<Bitmap> back;
  ASSERT_EQ(DecodeJpeg(jpeg.data(), jpeg.size(), &back), Ok);
  ExpectSameItems(b->Properties(), back->Properties());
}

TEST(PropertyList, GetAllMakesOneBlockWithInnerPointers) {
  const PropertyList l = Sample();
  std::uint32_t bytes = 0, count = 0;
  l.GetSize(&bytes, &count);
  ASSERT_EQ(count, l.Count());
  std::vector<std::uint64_t> storage((bytes + 7) / 8);
  auto* items = reinterpret_cast<PropertyItem*>(storage.data());
  EXPECT_EQ(l.GetAll(bytes - 1, count, items), InvalidParameter);
  ASSERT_EQ(l.GetAll(bytes, count, items), Ok);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(storage.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto* v = static_cast<const std::uint8_t*>(items[i].value);
    EXPECT_GE(v, begin);
    EXPECT_LE(v + items[i].length, begin + bytes);
    EXPECT_EQ(std::vector<std::uint8_t>(v, v + items[i].length), l.Items()[i].value);
  }
  PropertyList copy;
  for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(copy.Set(items[i]), Ok);
  ExpectSameItems(l, copy);
}

}  // namespace
}  // namespace velk::raster
