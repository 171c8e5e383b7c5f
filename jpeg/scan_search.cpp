#include "jpeg/scan_search.h"

#include <algorithm>
#include <cstdint>

#include "platform/raster/jpeg_guard.h"
#include "jpeg/scan_costs.h"

namespace {

// AC scans of one component: the first scans send the bands [1, split] and
// [split + 1, 63] (or [1, 63] when split is 0) with `held` low bits held back;
// one refinement scan per held bit follows.
struct AcLayout {
  int split;
  int held;
};

// DC scans: all components in one scan, with or without one bit held back.
struct DcLayout {
  int held;
};

// The first entry of each list is libjpeg's plain layout for that part; the
// others are those that photographs choose (splits at 5 and 8, or two held
// bits for chrominance, win too seldom to be worth pricing).
constexpr AcLayout kMainLayouts[] = {{5, 2}, {0, 0}, {2, 0}, {0, 1}};
constexpr AcLayout kChromaLayouts[] = {{0, 1}, {0, 0}, {2, 0}};
constexpr DcLayout kDcLayouts[] = {{1}, {0}};

bool IsChroma(const jpeg_compress_struct& cinfo, int ci) { return cinfo.jpeg_color_space == JCS_YCbCr && ci > 0; }

int LayoutCount(const jpeg_compress_struct& cinfo, int ci) {
  return IsChroma(cinfo, ci) ? static_cast<int>(std::size(kChromaLayouts)) : static_cast<int>(std::size(kMainLayouts));
}

AcLayout LayoutOf(const jpeg_compress_struct& cinfo, int ci, int index) {
  return IsChroma(cinfo, ci) ? kChromaLayouts[index] : kMainLayouts[index];
}

// A whole script: DC first scans, every component's first AC scans, the DC
// refinement, then the AC refinements from the highest bit down.
ScanScript BuildScript(int components, const DcLayout& dc, const std::vector<AcLayout>& ac) {
  ScanScript script;
  script.push_back(DcScan(components, 0, dc.held));
  for (int ci = 0; ci < components; ++ci) {
    const AcLayout& layout = ac[static_cast<std::size_t>(ci)];
    if (layout.split == 0) {
      script.push_back(AcScan(ci, 1, 63, 0, layout.held));
    } else {
      script.push_back(AcScan(ci, 1, layout.split, 0, layout.held));
      script.push_back(AcScan(ci, layout.split + 1, 63, 0, layout.held));
    }
  }
  if (dc.held > 0) {
    script.push_back(DcScan(components, dc.held, 0));
  }
  for (int bit = 2; bit >= 1; --bit) {
    for (int ci = 0; ci < components; ++ci) {
      if (ac[static_cast<std::size_t>(ci)].held >= bit) script.push_back(AcScan(ci, 1, 63, bit, bit - 1));
    }
  }
  return script;
}

// The estimated bytes of one part's scans under a layout (see ScanCosts).
std::size_t DcLayoutBytes(ScanCosts& costs, int components, const DcLayout& layout) {
  std::size_t bytes = costs.Bytes(DcScan(components, 0, layout.held));
  if (layout.held > 0) bytes += costs.Bytes(DcScan(components, layout.held, 0));
  return bytes;
}

std::size_t AcLayoutBytes(ScanCosts& costs, int component, const AcLayout& layout) {
  std::size_t bytes = 0;
  if (layout.split == 0) {
    bytes += costs.Bytes(AcScan(component, 1, 63, 0, layout.held));
  } else {
    bytes += costs.Bytes(AcScan(component, 1, layout.split, 0, layout.held));
    bytes += costs.Bytes(AcScan(component, layout.split + 1, 63, 0, layout.held));
  }
  for (int bit = layout.held; bit >= 1; --bit) bytes += costs.Bytes(AcScan(component, 1, 63, bit, bit - 1));
  return bytes;
}

// The estimate leaves out the zero bytes stuffed after 0xFF data bytes, about
// one byte in 256 of either file, more in scans of many raw bits; between two
// layouts of one picture their count differs by well under 0.1 % of the file.
// A layout that the estimate prefers by less than this margin is encoded
// beside the plain one, and the smaller file kept.
std::size_t EstimateMargin(std::size_t bytes) { return 64 + bytes / 1024; }

// The part a scan belongs to: the AC scans of component c are part c, the DC
// scans part `components`.
int PartOf(const jpeg_scan_info& scan, int components) { return scan.Ss == 0 ? components : scan.component_index[0]; }

// The encoded bytes of the scans of `script` (whose file `sizes` measured,
// see ScanSizes) that belong to the parts marked in `parts`; false when the
// sizes do not match the script.
bool PartBytes(const ScanScript& script, const std::vector<std::size_t>& sizes, const std::vector<bool>& parts,
               int components, std::size_t* bytes) {
  if (sizes.size() != script.size()) return false;
  *bytes = 0;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (parts[static_cast<std::size_t>(PartOf(script[i], components))]) *bytes += sizes[i];
  }
  return true;
}

// The symbol counts of every scan of a script, for the encoder.
std::vector<VelkScanCounts> CountsOf(ScanCosts& costs, const ScanScript& script) {
  std::vector<VelkScanCounts> counts;
  counts.reserve(script.size());
  for (const jpeg_scan_info& scan : script) counts.push_back(costs.Counts(scan));
  return counts;
}

}  // namespace

jpeg_scan_info AcScan(int component, int ss, int se, int ah, int al) {
  jpeg_scan_info scan{};
  scan.comps_in_scan = 1;
  scan.component_index[0] = component;
  scan.Ss = ss;
  scan.Se = se;
  scan.Ah = ah;
  scan.Al = al;
  return scan;
}

jpeg_scan_info DcScan(int components, int ah, int al) {
  jpeg_scan_info scan{};
  scan.comps_in_scan = components;
  for (int ci = 0; ci < components; ++ci) scan.component_index[ci] = ci;
  scan.Ah = ah;
  scan.Al = al;
  return scan;
}

std::vector<std::size_t> ScanSizes(const unsigned char* file, std::size_t size) {
  std::vector<std::size_t> sizes;
  std::size_t pos = 2;
  std::size_t chunkStart = 0;
  bool inScans = false;
  if (size < 4 || file[0] != 0xFF || file[1] != 0xD8) return {};
  while (pos + 4 <= size) {
    if (file[pos] != 0xFF) return {};
    const int marker = file[pos + 1];
    if (marker == 0xD9) break;  // EOI
    const std::size_t length = static_cast<std::size_t>(file[pos + 2]) << 8 | file[pos + 3];
    if (length < 2 || pos + 2 + length > size) return {};
    if (!inScans && (marker == 0xC4 || marker == 0xDA)) {
      inScans = true;
      chunkStart = pos;
    }
    pos += 2 + length;
    if (marker != 0xDA) continue;
    // Entropy-coded data runs to the next marker that is neither a stuffed
    // zero nor a restart marker.
    while (pos + 1 < size) {
      if (file[pos] == 0xFF && file[pos + 1] != 0x00 && (file[pos + 1] < 0xD0 || file[pos + 1] > 0xD7)) break;
      ++pos;
    }
    sizes.push_back(pos - chunkStart);
    chunkStart = pos;
  }
  return sizes;
}

bool PlainProgression(j_compress_ptr cinfo, ScanScript* script) {
  if (!velk_jpeg_simple_progression(cinfo)) return false;
  script->assign(cinfo->scan_info, cinfo->scan_info + cinfo->num_scans);
  cinfo->scan_info = nullptr;
  cinfo->num_scans = 0;
  return true;
}

bool EncodeSmallestLayout(j_compress_ptr cinfo, const CoefficientImage& image,
                          const std::vector<CarriedMarker>& markers, EncodedFile* file) {
  ScanScript plain;
  if (!PlainProgression(cinfo, &plain)) return false;
  const int components = cinfo->num_components;
  // The interleaved DC scan takes at most four components; libjpeg's plain
  // layout is then the only candidate.
  if (components > 4) return EncodeCoefficients(cinfo, image, plain, markers, file);

  // Per part, the layout of the fewest estimated bytes; the first of each
  // list is the plain layout's and wins ties.
  ScanCosts costs(*cinfo, image);
  std::size_t plainBytes = 0;
  std::size_t bestBytes = 0;
  std::vector<AcLayout> ac;
  DcLayout dc = kDcLayouts[0];
  bool allPlain = true;
  std::vector<bool> differs(static_cast<std::size_t>(components) + 1, false);
  std::vector<std::size_t> plainPartBytes(static_cast<std::size_t>(components) + 1, 0);
  for (int ci = 0; ci <= components; ++ci) {
    const int count = ci < components ? LayoutCount(*cinfo, ci) : static_cast<int>(std::size(kDcLayouts));
    std::size_t least = SIZE_MAX;
    int chosen = 0;
    for (int index = 0; index < count; ++index) {
      const std::size_t bytes = ci < components ? AcLayoutBytes(costs, ci, LayoutOf(*cinfo, ci, index))
                                                : DcLayoutBytes(costs, components, kDcLayouts[index]);
      if (index == 0) {
        plainBytes += bytes;
        plainPartBytes[static_cast<std::size_t>(ci)] = bytes;
      }
      if (bytes < least) {
        least = bytes;
        chosen = index;
      }
    }
    bestBytes += least;
    allPlain = allPlain && chosen == 0;
    differs[static_cast<std::size_t>(ci)] = chosen != 0;
    if (ci < components) {
      ac.push_back(LayoutOf(*cinfo, ci, chosen));
    } else {
      dc = kDcLayouts[chosen];
    }
  }
  // The encoder builds its tables from the symbols counted here.
  if (allPlain) return EncodeCoefficients(cinfo, image, plain, markers, file, CountsOf(costs, plain));
  const ScanScript best = BuildScript(components, dc, ac);
  if (!EncodeCoefficients(cinfo, image, best, markers, file, CountsOf(costs, best))) return false;
  if (plainBytes - bestBytes > EstimateMargin(plainBytes)) return true;
  // Too close to call from the estimate. Every scan is coded on its own (its
  // own tables, byte-aligned), so the two files differ only in the scans of
  // the parts whose layouts differ. The estimate of a scan falls short of its
  // bytes by the stuffed zeros only: when those parts of the file kept are
  // smaller than their estimate under the plain layout, the plain file is
  // larger still. Else those scans of the plain layout are encoded alone
  // (with a DC scan, which libjpeg needs in every script) and weighed against
  // the same parts of the file kept. Only when the plain layout is not larger
  // there is its whole file made, the smaller kept.
  std::size_t bestPartBytes = 0;
  const bool measured = PartBytes(best, ScanSizes(*file), differs, components, &bestPartBytes);
  std::size_t plainEstimate = 0;
  for (std::size_t part = 0; part < differs.size(); ++part) {
    if (differs[part]) plainEstimate += plainPartBytes[part];
  }
  if (measured && bestPartBytes < plainEstimate) return true;
  ScanScript plainParts;
  for (const jpeg_scan_info& scan : plain) {
    const bool firstDc = scan.Ss == 0 && scan.Ah == 0;
    if (differs[static_cast<std::size_t>(PartOf(scan, components))] || firstDc) plainParts.push_back(scan);
  }
  EncodedFile candidate;
  std::size_t plainMeasured = 0;
  if (!EncodeCoefficients(cinfo, image, plainParts, {}, &candidate, CountsOf(costs, plainParts))) return false;
  if (measured && PartBytes(plainParts, ScanSizes(candidate), differs, components, &plainMeasured) &&
      plainMeasured > bestPartBytes) {
    return true;
  }
  if (!EncodeCoefficients(cinfo, image, plain, markers, &candidate, CountsOf(costs, plain))) return false;
  if (candidate.size() <= file->size()) file->swap(candidate);
  return true;
}
