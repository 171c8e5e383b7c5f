#include "jpeg/scan_costs.h"

#include <array>

#include "jpeg/annex_k_tables.h"
#include "jpeg/entropy_rates.h"

namespace {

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

// An end-of-band run as the encoder codes it: symbol (bits << 4), then the
// run's low bits.
void AddEobRun(Symbols& symbols, int run) {
  int bits = 0;
  while ((run >> (bits + 1)) != 0) ++bits;
  symbols.Add(bits << 4, bits);
}

}  // namespace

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
    const std::size_t count = blocks.blockCount();
    comp.dc.resize(count);
    comp.first.resize(count + 1);
    for (std::size_t b = 0; b < count; ++b) {
      const JCOEF* block = blocks.quantised.data() + b * 64;
      comp.dc[b] = block[0];
      comp.first[b] = static_cast<std::uint32_t>(comp.position.size());
      for (int k = 1; k < 64; ++k) {
        const int value = block[AnnexK::kZigZagToNatural[k]];
        if (value == 0) continue;
        comp.position.push_back(static_cast<std::uint8_t>(k));
        comp.magnitude.push_back(static_cast<std::uint16_t>(value < 0 ? -value : value));
      }
    }
    comp.first[count] = static_cast<std::uint32_t>(comp.position.size());
  }
}

std::size_t ScanCosts::Bytes(const jpeg_scan_info& scan) const {
  if (scan.Ss == 0) return scan.Ah == 0 ? DcFirstBytes(scan) : DcRefineBytes(scan);
  const Component& comp = components_[static_cast<std::size_t>(scan.component_index[0])];
  return scan.Ah == 0 ? AcFirstBytes(comp, scan.Ss, scan.Se, scan.Al) : AcRefineBytes(comp, scan.Ss, scan.Se, scan.Al);
}

// The DC values in the order the scan sends them: block by block for one
// component, MCU by MCU when interleaved, where the blocks that pad an MCU
// beyond the component's edge repeat the value before them (a zero difference).
std::size_t ScanCosts::DcFirstBytes(const jpeg_scan_info& scan) const {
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
  std::uint64_t bits = 0;
  std::size_t tableBytes = 0;
  for (const Symbols& table : tables) Price(table, &bits, &tableBytes);
  return ScanHeaderBytes(scan.comps_in_scan) + tableBytes + ::Bytes(bits);
}

// One raw bit per block sent, padding blocks included.
std::size_t ScanCosts::DcRefineBytes(const jpeg_scan_info& scan) const {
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
  return ScanHeaderBytes(scan.comps_in_scan) + ::Bytes(bits);
}

// The first scan of a band: each value shifted right by al that is not zero
// is a symbol (zeros before it, its category) with its bits; a block whose
// band ends in zeros extends the end-of-band run, which is sent before the
// next symbol, at its maximum, or at the end of the scan.
std::size_t ScanCosts::AcFirstBytes(const Component& comp, int ss, int se, int al) const {
  Symbols symbols;
  int eobRun = 0;
  const std::size_t count = comp.dc.size();
  for (std::size_t b = 0; b < count; ++b) {
    int last = ss - 1;
    for (std::uint32_t e = comp.first[b]; e < comp.first[b + 1]; ++e) {
      const int k = comp.position[e];
      if (k < ss) continue;
      if (k > se) break;
      const int value = comp.magnitude[e] >> al;
      if (value == 0) continue;
      if (eobRun > 0) {
        AddEobRun(symbols, eobRun);
        eobRun = 0;
      }
      int run = k - last - 1;
      for (; run > 15; run -= 16) symbols.Add(0xF0, 0);
      const int category = MagnitudeCategory(value);
      symbols.Add(run << 4 | category, category);
      last = k;
    }
    if (last < se && ++eobRun == kMaxEobRun) {
      AddEobRun(symbols, eobRun);
      eobRun = 0;
    }
  }
  if (eobRun > 0) AddEobRun(symbols, eobRun);
  std::uint64_t bits = 0;
  std::size_t tableBytes = 0;
  Price(symbols, &bits, &tableBytes);
  return ScanHeaderBytes(1) + tableBytes + ::Bytes(bits);
}

// A refinement scan of a band for bit al: values that become nonzero at this
// bit are symbols (zeros before them, category 1) with a sign bit; values
// nonzero before send one raw correction bit each, held back until the next
// symbol or the end-of-band run that follows them. Runs of 16 zeros are coded
// only up to the block's last newly nonzero value.
std::size_t ScanCosts::AcRefineBytes(const Component& comp, int ss, int se, int al) const {
  Symbols symbols;
  int eobRun = 0;
  int heldInRun = 0;  // correction bits waiting for the end-of-band run
  const std::size_t count = comp.dc.size();
  auto flushRun = [&] {
    if (eobRun == 0) return;
    AddEobRun(symbols, eobRun);
    eobRun = 0;
    heldInRun = 0;
  };
  for (std::size_t b = 0; b < count; ++b) {
    std::uint32_t begin = comp.first[b];
    const std::uint32_t end = comp.first[b + 1];
    while (begin < end && comp.position[begin] < ss) ++begin;
    int lastNew = ss - 1;
    for (std::uint32_t e = begin; e < end && comp.position[e] <= se; ++e) {
      if ((comp.magnitude[e] >> al) == 1) lastNew = comp.position[e];
    }
    int run = 0;
    int held = 0;
    int previous = ss - 1;
    for (std::uint32_t e = begin; e < end && comp.position[e] <= se; ++e) {
      const int k = comp.position[e];
      const int value = comp.magnitude[e] >> al;
      if (value == 0) continue;
      run += k - previous - 1;
      previous = k;
      while (run > 15 && k <= lastNew) {
        flushRun();
        symbols.Add(0xF0, 0);
        run -= 16;
        symbols.rawBits += static_cast<std::uint64_t>(held);
        held = 0;
      }
      if (value > 1) {
        ++held;
        continue;
      }
      flushRun();
      symbols.Add(0x01 | run << 4, 1);
      symbols.rawBits += static_cast<std::uint64_t>(held);
      held = 0;
      run = 0;
    }
    run += se - previous;
    if (run > 0 || held > 0) {
      ++eobRun;
      heldInRun += held;
      symbols.rawBits += static_cast<std::uint64_t>(held);
      if (eobRun == kMaxEobRun || heldInRun > kMaxHeldCorrectionBits) flushRun();
    }
  }
  flushRun();
  std::uint64_t bits = 0;
  std::size_t tableBytes = 0;
  Price(symbols, &bits, &tableBytes);
  return ScanHeaderBytes(1) + tableBytes + ::Bytes(bits);
}
