// Encodes a CoefficientImage into a JPEG file in memory with a given scan
// script: the compress object's settings (size, colour space, sampling,
// quantisation tables, JFIF or Adobe header) are used as they are, the
// Huffman tables are optimised for every scan, and the given markers follow
// the encoder's own header. The compress object keeps its settings after an
// encoding, so one object encodes the same picture as often as a search asks.
//
// Works on one conversion's objects; not shared between threads.
#pragma once

#include <string>
#include <vector>

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "jpeg/coefficient_image.h"
#include "platform/raster/jpeg_guard.h"

// A marker segment carried over from the source: its code and its data.
struct CarriedMarker {
  int code = 0;
  std::vector<JOCTET> data;
};

// One scan of a script: the components (indexes), the spectral band and the
// successive-approximation bits.
using ScanScript = std::vector<jpeg_scan_info>;

// False on a codec error, whose text is then in the compress object's error
// manager. `counts`, when not empty, holds the symbol counts of every scan of
// the script (see ScanCosts::Counts): the encoder builds its optimal tables
// from them instead of counting the symbols in a pass of its own, and the file
// is the same.
bool EncodeCoefficients(j_compress_ptr cinfo, const CoefficientImage& image, const ScanScript& script,
                        const std::vector<CarriedMarker>& markers, std::vector<unsigned char>* file,
                        const std::vector<VelkScanCounts>& counts = {});
