#include "jpeg/scan_costs.h"

#include <algorithm>
#include <array>
#include <bit>
#include <new>

#include "jpeg/annex_k_tables.h"
#include "jpeg/entropy_rates.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Per byte of a block's natural-order mask of nonzero values (byte i: natural
// positions 8i to 8i + 7), the zig-zag positions of its set bits, as a mask.
struct ZigZagBits {
  std::uint64_t table[8][256];
};

constexpr ZigZagBits MakeZigZagBits() {
  int zigZagOf[64] = {};
  for (int k = 0; k < 64; ++k) zigZagOf[AnnexK::kZigZagToNatural[k]] = k;
  ZigZagBits bits{};
  for (int i = 0; i < 8; ++i) {
    for (int byte = 0; byte < 256; ++byte) {
      std::uint64_t mask = 0;
      for (int b = 0; b < 8; ++b) {
        if ((byte >> b & 1) != 0) mask |= std::uint64_t{1} << zigZagOf[i * 8 + b];
      }
      bits.table[i][byte] = mask;
    }
  }
  return bits;
}

constexpr ZigZagBits kZigZagBits = MakeZigZagBits();

// The nonzero AC values of a block (64 values, natural order) as a mask by
// zig-zag position: bit k for the value at position k, bit 0 never set.
std::uint64_t NonzeroAcZigZag(const JCOEF* block) {
  std::uint64_t natural = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 4; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i + 8));
    const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    natural |= static_cast<std::uint64_t>(~_mm_movemask_epi8(zeros) & 0xFFFF) << (16 * i);
  }
#else
  for (int n = 0; n < 64; ++n) natural |= static_cast<std::uint64_t>(block[n] != 0) << n;
#endif
  std::uint64_t zigZag = 0;
  for (int i = 0; i < 8; ++i) zigZag |= kZigZagBits.table[i][(natural >> (8 * i)) & 0xFF];
  return zigZag & ~std::uint64_t{1};
}

// The encoder flushes its end-of-band run at this length, and when the
// correction bits it holds back exceed what its buffer takes less a block.
constexpr int kMaxEobRun = 0x7FFF;
constexpr int kMaxHeldCorrectionBits = 1000 - 64 + 1;

// The symbols of one Huffman table in one scan and the bits sent raw beside them.
struct Symbols {
  std::array<std::uint32_t, 256> frequency{};
  std::uint64_t rawBits = 0;
  bool used = false;

  void Add(int symbol, int extraBits) {
    ++frequency[static_cast<std::size_t>(symbol)];
    rawBits += static_cast<std::uint64_t>(extraBits);
    used = true;
  }
};

// The bits of the table's symbols under their optimal code, and the bytes of
// the DHT segment that sends the code (marker, length, class and number, 16
// counts, the symbols).
void Price(const Symbols& symbols, std::uint64_t* bits, std::size_t* tableBytes) {
  if (!symbols.used) return;
  const std::array<std::uint8_t, 256> lengths = HuffmanCodeLengths(symbols.frequency);
  std::size_t count = 0;
  for (std::size_t s = 0; s < 256; ++s) {
    if (lengths[s] == 0) continue;
    ++count;
    *bits += static_cast<std::uint64_t>(symbols.frequency[s]) * lengths[s];
  }
  *bits += symbols.rawBits;
  *tableBytes += 2 + 2 + 1 + 16 + count;
}

// The SOS segment of a scan of `components` components.
std::size_t ScanHeaderBytes(int components) { return 2 + 2 + 1 + 2 * static_cast<std::size_t>(components) + 3; }

std::size_t Bytes(std::uint64_t bits) { return static_cast<std::size_t>((bits + 7) / 8); }

// A scan of `components` components whose tables code `tables` (by table
// number): its header, its tables and its symbols; the symbol counts are kept.
template <typename Counted>
void Tally(const std::array<Symbols, NUM_HUFF_TBLS>& tables, int components, Counted* counted) {
  std::uint64_t bits = 0;
  std::size_t tableBytes = 0;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    Price(tables[t], &bits, &tableBytes);
    counted->frequency[t] = tables[t].frequency;
    counted->used[t] = tables[t].used;
  }
  counted->bytes = ScanHeaderBytes(components) + tableBytes + Bytes(bits);
}

// A single-component AC scan coded with table `table`.
template <typename Counted>
void TallyAc(const Symbols& symbols, int table, Counted* counted) {
  std::array<Symbols, NUM_HUFF_TBLS> tables;
  tables[static_cast<std::size_t>(table & 3)] = symbols;
  Tally(tables, 1, counted);
}

// An end-of-band run as the encoder codes it: symbol (bits << 4), then the
// run's low bits.
void AddEobRun(Symbols& symbols, int run) {
  int bits = 0;
  while ((run >> (bits + 1)) != 0) ++bits;
  symbols.Add(bits << 4, bits);
}

}  // namespace

ScanCosts::ListStore::~ListStore() {
  for (const Buffer& buffer : buffers_) velk::FreeLargeBuffer(buffer.start, buffer.bytes);
}

// Each new buffer is at least as large as all taken before it, and once the
// lists are large, a huge page or more (see velk::AllocateLargeBuffer).
void* ScanCosts::ListStore::Take(std::size_t bytes) {
  constexpr std::size_t kAlign = 64;
  if (bytes > std::size_t(-1) / 4) throw std::bad_alloc();
  const std::size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
  if (rounded > left_) {
    std::size_t size = std::max({rounded, taken_, std::size_t{64} << 10});
    if (size >= (std::size_t{256} << 10)) size = std::max(size, std::size_t{2} << 20);
    void* start = velk::AllocateLargeBuffer(size);
    if (start == nullptr) throw std::bad_alloc();
    try {
      buffers_.push_back(Buffer{start, size});
    } catch (...) {
      velk::FreeLargeBuffer(start, size);
      throw;
    }
    next_ = static_cast<char*>(start);
    left_ = size;
  }
  void* taken = next_;
  next_ += rounded;
  left_ -= rounded;
  taken_ += rounded;
  return taken;
}

ScanCosts::ScanCosts(const jpeg_compress_struct& cinfo, const CoefficientImage& image) {
  int maxH = 1, maxV = 1;
  for (int ci = 0; ci < cinfo.num_components; ++ci) {
    maxH = std::max(maxH, cinfo.comp_info[ci].h_samp_factor);
    maxV = std::max(maxV, cinfo.comp_info[ci].v_samp_factor);
  }
  mcusAcross_ = static_cast<int>((cinfo.image_width + 8 * maxH - 1) / (8 * maxH));
  mcusDown_ = static_cast<int>((cinfo.image_height + 8 * maxV - 1) / (8 * maxV));
  components_.resize(image.components.size());
  for (std::size_t ci = 0; ci < image.components.size(); ++ci) {
    const ComponentBlocks& blocks = image.components[ci];
    Component& comp = components_[ci];
    comp.widthInBlocks = blocks.widthInBlocks;
    comp.heightInBlocks = blocks.heightInBlocks;
    comp.hSampling = cinfo.comp_info[ci].h_samp_factor;
    comp.vSampling = cinfo.comp_info[ci].v_samp_factor;
    comp.dcTable = cinfo.comp_info[ci].dc_tbl_no;
    comp.acTable = cinfo.comp_info[ci].ac_tbl_no;
    const std::size_t count = blocks.blockCount();
    comp.dc.resize(count);
    comp.levels.resize(1);
    Level& level = comp.levels[0];
    // The lists are sized by a first count, then filled in place; the first
    // pass keeps each block's nonzero positions for the second.
    List<std::uint64_t> nonzeroOf(count);
    std::size_t values = 0;
    std::size_t listed = 0;
    for (std::size_t b = 0; b < count; ++b) {
      const JCOEF* block = blocks.quantised.data() + b * 64;
      comp.dc[b] = block[0];
      const std::uint64_t nonzero = NonzeroAcZigZag(block);
      nonzeroOf[b] = nonzero;
      values += static_cast<std::size_t>(std::popcount(nonzero));
      listed += nonzero != 0;
    }
    level.position.Make(store_, values);
    level.magnitude.Make(store_, values);
    level.block.Make(store_, listed);
    level.first.Make(store_, listed + 1);
    std::uint8_t* position = level.position.data();
    std::uint16_t* magnitude = level.magnitude.data();
    std::size_t e = 0;
    std::size_t i = 0;
    for (std::size_t b = 0; b < count && i < listed; ++b) {
      const JCOEF* block = blocks.quantised.data() + b * 64;
      std::uint64_t nonzero = nonzeroOf[b];
      if (nonzero == 0) continue;
      level.block[i] = static_cast<std::uint32_t>(b);
      level.first[i++] = static_cast<std::uint32_t>(e);
      for (; nonzero != 0; nonzero &= nonzero - 1) {
        const int k = std::countr_zero(nonzero);
        const int value = block[AnnexK::kZigZagToNatural[k]];
        position[e] = static_cast<std::uint8_t>(k);
        magnitude[e++] = static_cast<std::uint16_t>(value < 0 ? -value : value);
      }
    }
    level.first[i] = static_cast<std::uint32_t>(e);
  }
}

namespace {

// Sizes a level's lists to the values and blocks of the level it is made
// from (at most what it will hold).
template <typename Store, typename Level>
void SizeAsFrom(Store& store, const Level& from, Level* next) {
  next->position.Make(store, from.position.size());
  next->magnitude.Make(store, from.magnitude.size());
  next->block.Make(store, from.block.size());
  next->first.Make(store, from.block.size() + 1);
}

// Cuts a level's lists to the `values` and `listed` blocks it holds.
template <typename Level>
void CutTo(std::size_t values, std::size_t listed, Level* level) {
  level->first[listed] = static_cast<std::uint32_t>(values);
  level->position.Cut(values);
  level->magnitude.Cut(values);
  level->block.Cut(listed);
  level->first.Cut(listed + 1);
}

}  // namespace

const ScanCosts::Level& ScanCosts::LevelOf(Component& comp, int al) {
  if (al >= 2 && comp.levels.size() == 1) {
    // The levels of bits 1 and 2 in one pass over the values of bit 0: the
    // same lists as made one from the other.
    const Level& from = comp.levels[0];
    Level one;
    Level two;
    SizeAsFrom(store_, from, &one);
    SizeAsFrom(store_, from, &two);
    std::uint8_t* position1 = one.position.data();
    std::uint16_t* magnitude1 = one.magnitude.data();
    std::uint8_t* position2 = two.position.data();
    std::uint16_t* magnitude2 = two.magnitude.data();
    const std::uint8_t* position = from.position.data();
    const std::uint16_t* magnitude = from.magnitude.data();
    std::size_t e1 = 0;
    std::size_t e2 = 0;
    std::size_t listed1 = 0;
    std::size_t listed2 = 0;
    for (std::size_t i = 0; i < from.block.size(); ++i) {
      const std::size_t before1 = e1;
      const std::size_t before2 = e2;
      const std::uint32_t end = from.first[i + 1];
      for (std::uint32_t f = from.first[i]; f < end; ++f) {
        const std::uint8_t k = position[f];
        const int value1 = magnitude[f] >> 1;
        const int value2 = magnitude[f] >> 2;
        position1[e1] = k;
        magnitude1[e1] = static_cast<std::uint16_t>(value1);
        e1 += value1 != 0;
        position2[e2] = k;
        magnitude2[e2] = static_cast<std::uint16_t>(value2);
        e2 += value2 != 0;
      }
      if (e1 == before1) continue;  // then none at bit 2 either
      one.block[listed1] = from.block[i];
      one.first[listed1++] = static_cast<std::uint32_t>(before1);
      if (e2 == before2) continue;
      two.block[listed2] = from.block[i];
      two.first[listed2++] = static_cast<std::uint32_t>(before2);
    }
    CutTo(e1, listed1, &one);
    CutTo(e2, listed2, &two);
    comp.levels.push_back(std::move(one));
    comp.levels.push_back(std::move(two));
  }
  while (static_cast<int>(comp.levels.size()) <= al) {
    const Level& from = comp.levels.back();
    Level next;
    // At most what the level above holds; cut to what was kept.
    SizeAsFrom(store_, from, &next);
    std::uint8_t* position = next.position.data();
    std::uint16_t* magnitude = next.magnitude.data();
    std::size_t e = 0;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < from.block.size(); ++i) {
      const std::size_t before = e;
      for (std::uint32_t f = from.first[i]; f < from.first[i + 1]; ++f) {
        const int value = from.magnitude[f] >> 1;
        // Written always, kept only when not zero: no branch on the value.
        position[e] = from.position[f];
        magnitude[e] = static_cast<std::uint16_t>(value);
        e += value != 0;
      }
      if (e == before) continue;
      next.block[listed] = from.block[i];
      next.first[listed++] = static_cast<std::uint32_t>(before);
    }
    CutTo(e, listed, &next);
    comp.levels.push_back(std::move(next));
  }
  return comp.levels[static_cast<std::size_t>(al)];
}

namespace {

std::uint32_t ScanKey(std::uint32_t components, int ss, int se, int ah, int al) {
  return components << 20 | static_cast<std::uint32_t>(ss & 63) << 14 | static_cast<std::uint32_t>(se & 63) << 8 |
         static_cast<std::uint32_t>(ah & 15) << 4 | static_cast<std::uint32_t>(al & 15);
}

}  // namespace

std::size_t ScanCosts::Bytes(const jpeg_scan_info& scan) { return Count(scan).bytes; }

VelkScanCounts ScanCosts::Counts(const jpeg_scan_info& scan) {
  const Counted& counted = Count(scan);
  VelkScanCounts counts{};
  for (std::size_t t = 0; t < counted.used.size(); ++t) {
    if (counted.used[t]) counts.table[t] = counted.frequency[t].data();
  }
  return counts;
}

const ScanCosts::Counted& ScanCosts::Count(const jpeg_scan_info& scan) {
  std::uint32_t components = 0;
  for (int i = 0; i < scan.comps_in_scan; ++i) components |= 1u << (scan.component_index[i] & 7);
  const std::uint32_t key = ScanKey(components, scan.Ss, scan.Se, scan.Ah, scan.Al);
  for (const Counted& known : known_) {
    if (known.key == key) return known;
  }
  // The whole band and its two halves split after the second value are priced
  // together, in one pass over the component's values.
  if (scan.comps_in_scan == 1 && scan.Ah == 0 && scan.Al == 0 &&
      ((scan.Ss == 1 && (scan.Se == 63 || scan.Se == kSplitBands)) || (scan.Ss == kSplitBands + 1 && scan.Se == 63))) {
    const std::size_t ci = static_cast<std::size_t>(scan.component_index[0]);
    BandCounts bands;
    WholeAndSplitBands(components_[ci], &bands);
    bands.whole.key = ScanKey(components, 1, 63, 0, 0);
    bands.low.key = ScanKey(components, 1, kSplitBands, 0, 0);
    bands.high.key = ScanKey(components, kSplitBands + 1, 63, 0, 0);
    known_.push_back(bands.whole);
    known_.push_back(bands.low);
    known_.push_back(bands.high);
    return known_[known_.size() - (scan.Se == kSplitBands ? 2 : scan.Ss == 1 ? 3 : 1)];
  }
  Counted& counted = known_.emplace_back();
  counted.key = key;
  Measure(scan, &counted);
  return counted;
}

void ScanCosts::Measure(const jpeg_scan_info& scan, Counted* counted) {
  if (scan.Ss == 0) {
    if (scan.Ah == 0) {
      DcFirst(scan, counted);
    } else {
      DcRefine(scan, counted);
    }
    return;
  }
  Component& comp = components_[static_cast<std::size_t>(scan.component_index[0])];
  if (scan.Ah == 0) {
    AcFirst(comp, scan.Ss, scan.Se, scan.Al, counted);
  } else {
    AcRefine(comp, scan.Ss, scan.Se, scan.Al, counted);
  }
}

// The DC values in the order the scan sends them: block by block for one
// component, MCU by MCU when interleaved, where the blocks that pad an MCU
// beyond the component's edge repeat the value before them (a zero difference).
void ScanCosts::DcFirst(const jpeg_scan_info& scan, Counted* counted) const {
  std::array<Symbols, NUM_HUFF_TBLS> tables;
  const int al = scan.Al;
  auto code = [&](int table, int value, int& previous) {
    const int shifted = value >> al;  // arithmetic, as the encoder shifts
    const int category = MagnitudeCategory(shifted - previous);
    tables[static_cast<std::size_t>(table & 3)].Add(category, category);
    previous = shifted;
  };
  if (scan.comps_in_scan == 1) {
    const Component& comp = components_[static_cast<std::size_t>(scan.component_index[0])];
    int previous = 0;
    for (JCOEF value : comp.dc) code(comp.dcTable, value, previous);
  } else {
    int previous[MAX_COMPS_IN_SCAN] = {};
    for (int my = 0; my < mcusDown_; ++my) {
      for (int mx = 0; mx < mcusAcross_; ++mx) {
        for (int i = 0; i < scan.comps_in_scan; ++i) {
          const Component& comp = components_[static_cast<std::size_t>(scan.component_index[i])];
          for (int by = 0; by < comp.vSampling; ++by) {
            for (int bx = 0; bx < comp.hSampling; ++bx) {
              const int row = my * comp.vSampling + by;
              const int column = mx * comp.hSampling + bx;
              if (row < comp.heightInBlocks && column < comp.widthInBlocks) {
                code(comp.dcTable, comp.dc[static_cast<std::size_t>(row) * comp.widthInBlocks + column], previous[i]);
              } else {
                tables[static_cast<std::size_t>(comp.dcTable & 3)].Add(0, 0);
              }
            }
          }
        }
      }
    }
  }
  Tally(tables, scan.comps_in_scan, counted);
}

// One raw bit per block sent, padding blocks included.
void ScanCosts::DcRefine(const jpeg_scan_info& scan, Counted* counted) const {
  std::uint64_t bits = 0;
  for (int i = 0; i < scan.comps_in_scan; ++i) {
    const Component& comp = components_[static_cast<std::size_t>(scan.component_index[i])];
    if (scan.comps_in_scan == 1) {
      bits += static_cast<std::uint64_t>(comp.widthInBlocks) * static_cast<std::uint64_t>(comp.heightInBlocks);
    } else {
      bits += static_cast<std::uint64_t>(mcusAcross_) * static_cast<std::uint64_t>(mcusDown_) *
              static_cast<std::uint64_t>(comp.hSampling * comp.vSampling);
    }
  }
  counted->bytes = ScanHeaderBytes(scan.comps_in_scan) + ::Bytes(bits);
}

namespace {

// The end-of-band run of a scan: blocks whose band ends in zeros lengthen it;
// it is sent before the next symbol, when it reaches its maximum, and at the
// end of the scan. `flushed` runs whenever it is sent.
template <typename Flushed>
class EobRun {
 public:
  EobRun(Symbols& symbols, Flushed flushed) : symbols_(symbols), flushed_(flushed) {}

  void Add(std::size_t blocks) {
    while (blocks > 0) {
      const std::size_t room = static_cast<std::size_t>(kMaxEobRun - run_);
      if (blocks < room) {
        run_ += static_cast<int>(blocks);
        return;
      }
      blocks -= room;
      run_ = kMaxEobRun;
      Flush();
    }
  }
  void Flush() {
    if (run_ == 0) return;
    AddEobRun(symbols_, run_);
    run_ = 0;
    flushed_();
  }
  int length() const { return run_; }

 private:
  Symbols& symbols_;
  Flushed flushed_;
  int run_ = 0;
};

}  // namespace

// The first scan of a band: each value shifted right by al that is not zero
// is a symbol (zeros before it, its category) with its bits; a block whose
// band ends in zeros lengthens the end-of-band run.
void ScanCosts::AcFirst(Component& comp, int ss, int se, int al, Counted* counted) {
  const Level& level = LevelOf(comp, al);
  Symbols symbols;
  EobRun eob(symbols, [] {});
  std::size_t next = 0;  // the first block not yet counted
  for (std::size_t i = 0; i < level.block.size(); ++i) {
    eob.Add(level.block[i] - next);
    next = level.block[i] + std::size_t{1};
    int last = ss - 1;
    for (std::uint32_t e = level.first[i]; e < level.first[i + 1]; ++e) {
      const int k = level.position[e];
      if (k < ss) continue;
      if (k > se) break;
      eob.Flush();
      int run = k - last - 1;
      for (; run > 15; run -= 16) symbols.Add(0xF0, 0);
      const int category = MagnitudeCategory(level.magnitude[e]);
      symbols.Add(run << 4 | category, category);
      last = k;
    }
    if (last < se) eob.Add(1);
  }
  eob.Add(comp.blockCount() - next);
  eob.Flush();
  TallyAc(symbols, comp.acTable, counted);
}

// AcFirst for the bands [1, 63], [1, s] and [s + 1, 63] with al = 0 and
// s = kSplitBands, in one pass: the symbols of the values up to s are those of
// both [1, 63] and [1, s]; those of the values after the first one beyond s in
// a block are those of both [1, 63] and [s + 1, 63]. Only that first value's
// run (from the block's last value up to s, or from s) and each band's own
// end-of-band runs differ, and are counted apart.
void ScanCosts::WholeAndSplitBands(Component& comp, BandCounts* bands) {
  constexpr int s = kSplitBands;
  const Level& level = LevelOf(comp, 0);
  Symbols lowShared;   // of [1, 63] and [1, s]
  Symbols highShared;  // of [1, 63] and [s + 1, 63]
  Symbols wholeOwn, lowOwn, highOwn;
  EobRun wholeEob(wholeOwn, [] {});
  EobRun lowEob(lowOwn, [] {});
  EobRun highEob(highOwn, [] {});
  std::size_t next = 0;
  for (std::size_t i = 0; i < level.block.size(); ++i) {
    const std::size_t gap = level.block[i] - next;
    wholeEob.Add(gap);
    lowEob.Add(gap);
    highEob.Add(gap);
    next = level.block[i] + std::size_t{1};
    // A listed block has a value in [1, 63]: the whole band sends a symbol.
    wholeEob.Flush();
    std::uint32_t e = level.first[i];
    const std::uint32_t end = level.first[i + 1];
    int last = 0;
    for (; e < end && level.position[e] <= s; ++e) {
      const int k = level.position[e];
      lowEob.Flush();
      const int category = MagnitudeCategory(level.magnitude[e]);
      lowShared.Add((k - last - 1) << 4 | category, category);
      last = k;
    }
    if (last < s) lowEob.Add(1);
    if (e == end) {
      wholeEob.Add(1);
      highEob.Add(1);
      continue;
    }
    {
      const int k = level.position[e];
      const int category = MagnitudeCategory(level.magnitude[e]);
      int run = k - last - 1;
      for (; run > 15; run -= 16) wholeOwn.Add(0xF0, 0);
      wholeOwn.Add(run << 4 | category, category);
      highEob.Flush();
      run = k - s - 1;
      for (; run > 15; run -= 16) highOwn.Add(0xF0, 0);
      highOwn.Add(run << 4 | category, category);
      last = k;
      ++e;
    }
    for (; e < end; ++e) {
      const int k = level.position[e];
      int run = k - last - 1;
      for (; run > 15; run -= 16) highShared.Add(0xF0, 0);
      const int category = MagnitudeCategory(level.magnitude[e]);
      highShared.Add(run << 4 | category, category);
      last = k;
    }
    if (last < 63) {
      wholeEob.Add(1);
      highEob.Add(1);
    }
  }
  const std::size_t rest = comp.blockCount() - next;
  wholeEob.Add(rest);
  wholeEob.Flush();
  lowEob.Add(rest);
  lowEob.Flush();
  highEob.Add(rest);
  highEob.Flush();
  auto join = [](const Symbols& own, const Symbols& a, const Symbols* b) {
    Symbols all = own;
    for (std::size_t x = 0; x < 256; ++x) {
      all.frequency[x] += a.frequency[x] + (b != nullptr ? b->frequency[x] : 0);
    }
    all.rawBits += a.rawBits + (b != nullptr ? b->rawBits : 0);
    all.used = own.used || a.used || (b != nullptr && b->used);
    return all;
  };
  TallyAc(join(wholeOwn, lowShared, &highShared), comp.acTable, &bands->whole);
  TallyAc(join(lowOwn, lowShared, nullptr), comp.acTable, &bands->low);
  TallyAc(join(highOwn, highShared, nullptr), comp.acTable, &bands->high);
}

// A refinement scan of a band for bit al: values that become nonzero at this
// bit are symbols (zeros before them, category 1) with a sign bit; values
// nonzero before send one raw correction bit each, held back until the next
// symbol or the end-of-band run that follows them (which is also sent when
// the bits it holds would overflow the encoder's buffer). Runs of 16 zeros
// are coded only up to the block's last newly nonzero value.
void ScanCosts::AcRefine(Component& comp, int ss, int se, int al, Counted* counted) {
  const Level& level = LevelOf(comp, al);
  Symbols symbols;
  int heldInRun = 0;
  EobRun eob(symbols, [&heldInRun] { heldInRun = 0; });
  // Every value of the band sends one raw bit (a sign or a correction), so
  // they are counted by block; so are the runs of 16 zeros.
  std::uint64_t rawBits = 0;
  std::uint32_t zeroRuns = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < level.block.size(); ++i) {
    eob.Add(level.block[i] - next);
    next = level.block[i] + std::size_t{1};
    std::uint32_t begin = level.first[i];
    std::uint32_t end = level.first[i + 1];
    while (begin < end && level.position[begin] < ss) ++begin;
    while (end > begin && level.position[end - 1] > se) --end;
    rawBits += end - begin;
    // The newly nonzero values (magnitude 1), collected without a branch:
    // for each, its position less the values of the band before it, so that
    // the zeros between two of them are the difference of theirs (the values
    // nonzero before this bit take no place in a run).
    int reach[64];
    int count = 0;
    std::uint32_t lastNewEntry = end;
    for (std::uint32_t e = begin; e < end; ++e) {
      const bool isNew = level.magnitude[e] == 1;
      reach[count] = level.position[e] - static_cast<int>(e - begin);
      count += isNew;
      lastNewEntry = isNew ? e : lastNewEntry;
    }
    if (count > 0) {
      eob.Flush();
      symbols.used = true;
      int previous = ss;
      for (int c = 0; c < count; ++c) {
        const int zeros = reach[c] - previous;
        previous = reach[c];
        zeroRuns += static_cast<std::uint32_t>(zeros >> 4);
        ++symbols.frequency[static_cast<std::size_t>((zeros & 15) << 4 | 0x01)];
      }
    }
    // After the last new value the band's zeros and correction bits go with
    // the end-of-band run.
    const int lastNew = count > 0 ? level.position[lastNewEntry] : ss - 1;
    if (lastNew < se) {
      heldInRun += static_cast<int>(count > 0 ? end - 1 - lastNewEntry : end - begin);
      eob.Add(1);
      if (heldInRun > kMaxHeldCorrectionBits) eob.Flush();
    }
  }
  eob.Add(comp.blockCount() - next);
  eob.Flush();
  symbols.frequency[0xF0] += zeroRuns;
  symbols.rawBits += rawBits;
  TallyAc(symbols, comp.acTable, counted);
}
