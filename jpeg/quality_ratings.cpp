#include "jpeg/quality_ratings.h"

#include <cstring>

#include "jpeg/annex_k_tables.h"
#include "platform/raster/jpeg_guard.h"

bool ParseQualityRatings(const char* text, int (&scaleFactors)[4]) {
  int value = 75;
  for (int& slot : scaleFactors) {
    if (text != nullptr && *text != '\0') {
      char next = ',';
      const int fields = std::sscanf(text, "%d%c", &value, &next);
      if (fields < 1 || next != ',') return false;
      slot = jpeg_quality_scaling(value);
      const char* comma = std::strchr(text, ',');
      text = comma == nullptr ? nullptr : comma + 1;
    } else {
      slot = jpeg_quality_scaling(value);
    }
  }
  return true;
}

bool SetQualityRatings(j_compress_ptr cinfo, const char* text, bool forceBaseline) {
  int scaleFactors[4];
  if (!ParseQualityRatings(text, scaleFactors)) return false;
  return velk_jpeg_add_quant_table(cinfo, 0, AnnexK::kLuminance, scaleFactors[0], forceBaseline) &&
         velk_jpeg_add_quant_table(cinfo, 1, AnnexK::kChrominance, scaleFactors[1], forceBaseline);
}
