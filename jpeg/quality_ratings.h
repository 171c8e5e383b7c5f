// Installs the quantisation tables of a conversion: the Annex K luminance and
// chrominance tables, each scaled by the IJG quality scale of its own quality.
//
// The qualities arrive as a text, "luminance,chrominance" ("%d,%d"), read into
// four table slots; a slot without a value of its own repeats the last value
// read. The scale factors live on the stack of the call: concurrent conversions
// never share them.
#pragma once

#include <cstdio>

#include <jpeglib.h>

// The scale factors (percent of the Annex K values) the text asks for, per
// table slot 0 to 3. False when the text does not parse.
bool ParseQualityRatings(const char* text, int (&scaleFactors)[4]);

// Parses `text` and installs table 0 (luminance) and table 1 (chrominance).
// With forceBaseline false, entries are clamped to 1..32767, so very low
// qualities give 16-bit tables. False when the text is refused or libjpeg
// reports an error (its text is then in the compress object's error manager).
bool SetQualityRatings(j_compress_ptr cinfo, const char* text, bool forceBaseline);
