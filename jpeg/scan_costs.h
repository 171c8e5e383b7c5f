// The bytes a progressive scan of a picture's quantised blocks takes, counted
// from the scan's symbols instead of encoding it: the symbols (with their
// extra, sign and correction bits and the end-of-band runs) are those the
// encoder's progressive Huffman coder emits for the scan, the code lengths
// those of the optimal table it would build for exactly this scan, and the
// scan's header and Huffman table segments are added. Only the stuffed zero
// bytes after 0xFF data bytes are left out (about one byte in 256).
//
// The scan search prices its candidate layouts with this and encodes only the
// layout it keeps. Built once per conversion from the CoefficientImage (a
// compact list of every block's nonzero AC values); not shared between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "jpeg/coefficient_image.h"

class ScanCosts {
 public:
  // cinfo: the compress object that will encode the image (sampling factors,
  // DC table numbers, picture size); image: its quantised blocks.
  ScanCosts(const jpeg_compress_struct& cinfo, const CoefficientImage& image);

  // The bytes of one scan in the file: SOS segment, Huffman tables sent
  // before it, entropy-coded data (without stuffing). A scan asked for again
  // is answered from a cache.
  std::size_t Bytes(const jpeg_scan_info& scan);

 private:
  // The AC values of one component that are nonzero after a right shift by
  // `al` bits, block by block (blocks without one are left out): the zig-zag
  // index and the shifted magnitude of each, ascending per block.
  // (Sized before they are filled, and filled in place.)
  template <typename T>
  using List = std::vector<T, UninitialisedAllocator<T>>;
  struct Level {
    List<std::uint32_t> block;      // index of each listed block
    List<std::uint32_t> first;      // per listed block, then one past the end
    List<std::uint8_t> position;
    List<std::uint16_t> magnitude;
  };

  struct Component {
    int widthInBlocks = 0;
    int heightInBlocks = 0;
    int hSampling = 1;
    int vSampling = 1;
    int dcTable = 0;
    std::vector<JCOEF> dc;     // per block
    std::vector<Level> levels; // by al, made when first asked for
    std::size_t blockCount() const { return dc.size(); }
  };

  // The split of the first AC scans that the search prices for every
  // component: [1, kSplitBands] and [kSplitBands + 1, 63].
  static constexpr int kSplitBands = 2;
  struct BandBytes {
    std::size_t whole;  // [1, 63]
    std::size_t low;
    std::size_t high;
  };

  const Level& LevelOf(Component& comp, int al);
  BandBytes WholeAndSplitBandBytes(Component& comp);
  std::size_t Measure(const jpeg_scan_info& scan);
  std::size_t DcFirstBytes(const jpeg_scan_info& scan) const;
  std::size_t DcRefineBytes(const jpeg_scan_info& scan) const;
  std::size_t AcFirstBytes(Component& comp, int ss, int se, int al);
  std::size_t AcRefineBytes(Component& comp, int ss, int se, int al);

  std::vector<Component> components_;
  int mcusAcross_ = 0;
  int mcusDown_ = 0;
  struct Known {
    std::uint32_t key;
    std::size_t bytes;
  };
  std::vector<Known> known_;
};
