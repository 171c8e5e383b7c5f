#include "jpeg/coefficient_encoder.h"

#include <cstring>

#include "platform/raster/jpeg_guard.h"

namespace {

// The memory destination of one encoding, its buffer freed on every path.
struct MemoryDestination {
  VelkMemoryDestination dest{};
  MemoryDestination() = default;
  MemoryDestination(const MemoryDestination&) = delete;
  MemoryDestination& operator=(const MemoryDestination&) = delete;
  ~MemoryDestination() { velk_memory_destination_free(&dest); }
};

}  // namespace

bool EncodedFile::operator==(const EncodedFile& other) const {
  return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
}

bool EncodeCoefficients(j_compress_ptr cinfo, const CoefficientImage& image, const ScanScript& script,
                        const std::vector<CarriedMarker>& markers, EncodedFile* file,
                        const std::vector<VelkScanCounts>& counts) {
  if (static_cast<int>(image.components.size()) != cinfo->num_components || script.empty()) return false;
  if (!counts.empty() && counts.size() != script.size()) return false;
  const JCOEF* planes[MAX_COMPONENTS] = {};
  JDIMENSION widths[MAX_COMPONENTS] = {};
  JDIMENSION heights[MAX_COMPONENTS] = {};
  for (std::size_t ci = 0; ci < image.components.size(); ++ci) {
    planes[ci] = image.components[ci].quantised.data();
    widths[ci] = static_cast<JDIMENSION>(image.components[ci].widthInBlocks);
    heights[ci] = static_cast<JDIMENSION>(image.components[ci].heightInBlocks);
  }
  // libjpeg reads the script during the encoding only; it stays ours.
  cinfo->scan_info = script.data();
  cinfo->num_scans = static_cast<int>(script.size());
  cinfo->optimize_coding = TRUE;

  MemoryDestination buffer;
  VelkCoefficientPlanes keep;
  bool ok = velk_jpeg_memory_dest(cinfo, &buffer.dest) &&
            velk_jpeg_write_coefficient_planes(cinfo, planes, widths, heights, &keep);
  if (ok && !counts.empty()) {
    ok = velk_jpeg_give_scan_counts(cinfo, &keep, counts.data(), static_cast<int>(counts.size())) != 0;
  }
  for (std::size_t i = 0; ok && i < markers.size(); ++i) {
    ok = velk_jpeg_write_marker(cinfo, markers[i].code, markers[i].data.data(),
                                static_cast<unsigned int>(markers[i].data.size())) != 0;
  }
  ok = ok && velk_jpeg_finish_compress(cinfo);
  if (!ok) {
    // Back to a state from which the object can encode again or be destroyed.
    velk_jpeg_abort_compress(cinfo);
  }
  velk_jpeg_end_coefficient_planes(cinfo, &keep);
  cinfo->scan_info = nullptr;
  cinfo->num_scans = 0;
  cinfo->dest = nullptr;  // the destination dies with this call
  if (!ok) return false;
  // The buffer becomes the file's; the destination no longer frees it.
  file->Adopt(buffer.dest.data, buffer.dest.size);
  buffer.dest.data = nullptr;
  buffer.dest.capacity = 0;
  buffer.dest.size = 0;
  return true;
}
