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

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <vector>

#include <jpeglib.h>

#include "jpeg/coefficient_image.h"
#include "platform/raster/jpeg_guard.h"

class ScanCosts {
 public:
  // cinfo: the compress object that will encode the image (sampling factors,
  // DC table numbers, picture size); image: its quantised blocks.
  ScanCosts(const jpeg_compress_struct& cinfo, const CoefficientImage& image);

  // The bytes of one scan in the file: SOS segment, Huffman tables sent
  // before it, entropy-coded data (without stuffing). A scan asked for again
  // is answered from a cache.
  std::size_t Bytes(const jpeg_scan_info& scan);

  // The symbols of the scan's Huffman tables, counted as the encoder counts
  // them before it builds its optimal tables (see velk_jpeg_give_scan_counts);
  // none for a DC refinement scan. They live as long as this object.
  VelkScanCounts Counts(const jpeg_scan_info& scan);

 private:
  // The AC values of one component that are nonzero after a right shift by
  // `al` bits, block by block (blocks without one are left out): the zig-zag
  // index and the shifted magnitude of each, ascending per block.
  // (Sized before they are filled, and filled in place.)
  template <typename T>
  using List = std::vector<T, UninitialisedAllocator<T>>;

  // Where the level lists live: a few large buffers taken in turn and freed
  // with this object. A buffer of its own per list would be fresh memory each
  // time, and its first touch a page fault per page.
  class ListStore {
   public:
    ListStore() = default;
    ListStore(const ListStore&) = delete;
    ListStore& operator=(const ListStore&) = delete;
    ~ListStore();
    // `bytes` uninitialised, aligned for any list; throws std::bad_alloc.
    void* Take(std::size_t bytes);

   private:
    struct Buffer {
      void* start;
      std::size_t bytes;
    };
    std::vector<Buffer> buffers_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t taken_ = 0;
  };

  // A list in the store: made once at its largest, then cut to what it holds.
  template <typename T>
  class StoredList {
   public:
    void Make(ListStore& store, std::size_t n) {
      data_ = static_cast<T*>(store.Take(n * sizeof(T)));
      size_ = n;
    }
    void Cut(std::size_t n) { size_ = n < size_ ? n : size_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

   private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
  };

  struct Level {
    StoredList<std::uint32_t> block;      // index of each listed block
    StoredList<std::uint32_t> first;      // per listed block, then one past the end
    StoredList<std::uint8_t> position;
    StoredList<std::uint16_t> magnitude;
  };

  struct Component {
    int widthInBlocks = 0;
    int heightInBlocks = 0;
    int hSampling = 1;
    int vSampling = 1;
    int dcTable = 0;
    int acTable = 0;
    std::vector<JCOEF> dc;     // per block
    std::vector<Level> levels; // by al, made when first asked for
    std::size_t blockCount() const { return dc.size(); }
  };

  // The split of the first AC scans that the search prices for every
  // component: [1, kSplitBands] and [kSplitBands + 1, 63].
  static constexpr int kSplitBands = 2;
  // A priced scan: its bytes and its tables' symbol counts by table number.
  struct Counted {
    std::uint32_t key = 0;
    std::size_t bytes = 0;
    std::array<std::array<std::uint32_t, 256>, NUM_HUFF_TBLS> frequency{};
    std::array<bool, NUM_HUFF_TBLS> used{};
  };
  struct BandCounts {
    Counted whole;  // [1, 63]
    Counted low;
    Counted high;
  };

  const Level& LevelOf(Component& comp, int al);
  const Counted& Count(const jpeg_scan_info& scan);
  void WholeAndSplitBands(Component& comp, BandCounts* bands);
  void Measure(const jpeg_scan_info& scan, Counted* counted);
  void DcFirst(const jpeg_scan_info& scan, Counted* counted) const;
  void DcRefine(const jpeg_scan_info& scan, Counted* counted) const;
  void AcFirst(Component& comp, int ss, int se, int al, Counted* counted);
  void AcRefine(Component& comp, int ss, int se, int al, Counted* counted);

  ListStore store_;  // before the components, whose lists live in it
  std::vector<Component> components_;
  int mcusAcross_ = 0;
  int mcusDown_ = 0;
  std::deque<Counted> known_;  // not moved as it grows: Counts points into it
};
