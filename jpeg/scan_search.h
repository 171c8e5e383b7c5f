// The progressive scan layout of a picture, searched for the smallest file.
//
// Candidate layouts differ per part of the picture: the DC scans (interleaved
// with a successive-approximation refinement, or at full precision at once)
// and, for each component on its own, the AC scans (spectral splits at several
// frequencies, with zero, one or two bits held back for refinement scans).
// Every scan belongs to one part and carries its own optimal Huffman table,
// so the parts are chosen independently: each candidate is priced from its
// symbols (ScanCosts), without encoding it, and the cheapest of each part
// kept. The plain progressive layout (libjpeg's own) is a candidate of every
// part and wins ties; when the estimate prefers another layout by too little
// to be sure of it, both are encoded and the smaller file kept, so the result
// is not larger than the plain layout's file.
//
// Works on one conversion's objects; not shared between threads.
#pragma once

#include <vector>

#include "jpeg/coefficient_encoder.h"

// One scan of a script: an AC band of one component, or the DC of the first
// `components` components together, with its successive-approximation bits.
jpeg_scan_info AcScan(int component, int ss, int se, int ah, int al);
jpeg_scan_info DcScan(int components, int ah, int al);

// libjpeg's own progressive layout for the compress object's components.
// False on a codec error.
bool PlainProgression(j_compress_ptr cinfo, ScanScript* script);

// The smallest file found; false on a codec error.
bool EncodeSmallestLayout(j_compress_ptr cinfo, const CoefficientImage& image,
                          const std::vector<CarriedMarker>& markers, EncodedFile* file);

// The bytes of every scan of an encoded file (from the end of the previous
// scan's data, so tables sent before a scan count to it, to the end of its
// entropy-coded data), in file order. Empty when the file cannot be walked.
std::vector<std::size_t> ScanSizes(const unsigned char* file, std::size_t size);
inline std::vector<std::size_t> ScanSizes(const std::vector<unsigned char>& file) {
  return ScanSizes(file.data(), file.size());
}
inline std::vector<std::size_t> ScanSizes(const EncodedFile& file) { return ScanSizes(file.data(), file.size()); }
