#include "jpeg/scan_search.h"

#include <algorithm>
#include <cstdint>

#include "jpeg/codec_guard.h"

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

// The first entry of each list is libjpeg's plain layout for that part.
constexpr AcLayout kMainLayouts[] = {{5, 2}, {0, 0}, {2, 0}, {8, 0}, {0, 1}, {5, 1}};
constexpr AcLayout kChromaLayouts[] = {{0, 1}, {0, 0}, {2, 0}, {5, 0}, {0, 2}, {2, 1}};
constexpr DcLayout kDcLayouts[] = {{1}, {0}};

bool IsChroma(const jpeg_compress_struct& cinfo, int ci) { return cinfo.jpeg_color_space == JCS_YCbCr && ci > 0; }

int LayoutCount(const jpeg_compress_struct& cinfo, int ci) {
  return IsChroma(cinfo, ci) ? static_cast<int>(std::size(kChromaLayouts)) : static_cast<int>(std::size(kMainLayouts));
}

AcLayout LayoutOf(const jpeg_compress_struct& cinfo, int ci, int index) {
  return IsChroma(cinfo, ci) ? kChromaLayouts[index] : kMainLayouts[index];
}

jpeg_scan_info Scan(int component, int ss, int se, int ah, int al) {
  jpeg_scan_info scan{};
  scan.comps_in_scan = 1;
  scan.component_index[0] = component;
  scan.Ss = ss;
  scan.Se = se;
  scan.Ah = ah;
  scan.Al = al;
  return scan;
}

// A whole script: DC first scans, every component's first AC scans, the DC
// refinement, then the AC refinements from the highest bit down.
ScanScript BuildScript(int components, const DcLayout& dc, const std::vector<AcLayout>& ac) {
  ScanScript script;
  jpeg_scan_info dcScan{};
  dcScan.comps_in_scan = components;
  for (int ci = 0; ci < components; ++ci) dcScan.component_index[ci] = ci;
  dcScan.Al = dc.held;
  script.push_back(dcScan);
  for (int ci = 0; ci < components; ++ci) {
    const AcLayout& layout = ac[static_cast<std::size_t>(ci)];
    if (layout.split == 0) {
      script.push_back(Scan(ci, 1, 63, 0, layout.held));
    } else {
      script.push_back(Scan(ci, 1, layout.split, 0, layout.held));
      script.push_back(Scan(ci, layout.split + 1, 63, 0, layout.held));
    }
  }
  if (dc.held > 0) {
    dcScan.Ah = dc.held;
    dcScan.Al = 0;
    script.push_back(dcScan);
  }
  for (int bit = 2; bit >= 1; --bit) {
    for (int ci = 0; ci < components; ++ci) {
      if (ac[static_cast<std::size_t>(ci)].held >= bit) script.push_back(Scan(ci, 1, 63, bit, bit - 1));
    }
  }
  return script;
}

// Which part of the picture a scan carries: the component of an AC scan, or
// `components` for the DC scans.
int PartOf(const jpeg_scan_info& scan, int components) { return scan.Ss == 0 ? components : scan.component_index[0]; }

// Per part, the bytes its scans took in a file encoded with `script`.
bool PartSizes(const std::vector<unsigned char>& file, const ScanScript& script, int components,
               std::vector<std::size_t>* sizes) {
  const std::vector<std::size_t> scans = ScanSizes(file);
  if (scans.size() != script.size()) return false;
  sizes->assign(static_cast<std::size_t>(components) + 1, 0);
  for (std::size_t i = 0; i < scans.size(); ++i) (*sizes)[static_cast<std::size_t>(PartOf(script[i], components))] += scans[i];
  return true;
}

}  // namespace

std::vector<std::size_t> ScanSizes(const std::vector<unsigned char>& file) {
  std::vector<std::size_t> sizes;
  std::size_t pos = 2;
  std::size_t chunkStart = 0;
  bool inScans = false;
  if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8) return {};
  while (pos + 4 <= file.size()) {
    if (file[pos] != 0xFF) return {};
    const int marker = file[pos + 1];
    if (marker == 0xD9) break;  // EOI
    const std::size_t length = static_cast<std::size_t>(file[pos + 2]) << 8 | file[pos + 3];
    if (length < 2 || pos + 2 + length > file.size()) return {};
    if (!inScans && (marker == 0xC4 || marker == 0xDA)) {
      inScans = true;
      chunkStart = pos;
    }
    pos += 2 + length;
    if (marker != 0xDA) continue;
    // Entropy-coded data runs to the next marker that is neither a stuffed
    // zero nor a restart marker.
    while (pos + 1 < file.size()) {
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
                          const std::vector<CarriedMarker>& markers, std::vector<unsigned char>* file) {
  ScanScript plain;
  if (!PlainProgression(cinfo, &plain)) return false;
  const int components = cinfo->num_components;
  // The interleaved DC scan takes at most four components; libjpeg's plain
  // layout is then the only candidate.
  if (components > 4) return EncodeCoefficients(cinfo, image, plain, markers, file);

  int encodings = static_cast<int>(std::size(kDcLayouts));
  for (int ci = 0; ci < components; ++ci) encodings = std::max(encodings, LayoutCount(*cinfo, ci));

  // best[part]: the bytes and layout index of the best candidate so far.
  std::vector<std::size_t> bestBytes(static_cast<std::size_t>(components) + 1, SIZE_MAX);
  std::vector<int> bestLayout(static_cast<std::size_t>(components) + 1, 0);
  std::vector<unsigned char> candidate;
  std::vector<std::size_t> sizes;
  for (int e = 0; e < encodings; ++e) {
    // Encoding 0 is libjpeg's own script, so the plain file is one of those compared.
    ScanScript script;
    std::vector<int> chosen(static_cast<std::size_t>(components) + 1);
    if (e == 0) {
      script = plain;
    } else {
      std::vector<AcLayout> ac;
      for (int ci = 0; ci < components; ++ci) {
        chosen[static_cast<std::size_t>(ci)] = e % LayoutCount(*cinfo, ci);
        ac.push_back(LayoutOf(*cinfo, ci, chosen[static_cast<std::size_t>(ci)]));
      }
      chosen[static_cast<std::size_t>(components)] = e % static_cast<int>(std::size(kDcLayouts));
      script = BuildScript(components, kDcLayouts[chosen[static_cast<std::size_t>(components)]], ac);
    }
    if (!EncodeCoefficients(cinfo, image, script, markers, &candidate)) return false;
    if (PartSizes(candidate, script, components, &sizes)) {
      for (std::size_t part = 0; part < sizes.size(); ++part) {
        if (sizes[part] < bestBytes[part]) {
          bestBytes[part] = sizes[part];
          bestLayout[part] = chosen[part];
        }
      }
    }
    if (e == 0 || candidate.size() < file->size()) file->swap(candidate);
  }

  bool allPlain = true;
  for (int layout : bestLayout) allPlain = allPlain && layout == 0;
  if (allPlain) return true;  // the plain file (or a smaller candidate) is kept
  std::vector<AcLayout> ac;
  for (int ci = 0; ci < components; ++ci) ac.push_back(LayoutOf(*cinfo, ci, bestLayout[static_cast<std::size_t>(ci)]));
  const ScanScript best = BuildScript(components, kDcLayouts[bestLayout[static_cast<std::size_t>(components)]], ac);
  if (!EncodeCoefficients(cinfo, image, best, markers, &candidate)) return false;
  if (candidate.size() < file->size()) file->swap(candidate);
  return true;
}
