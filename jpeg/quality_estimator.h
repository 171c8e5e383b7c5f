// Guesses the IJG quality settings (1 to 100) a JPEG file was made with, for
// its luminance and its chrominance table, from the quantisation tables of its
// DQT segments alone: nothing is decoded. The walk reads the whole file byte by
// byte through the stream's buffer, entropy-coded data included, and treats
// every marker it meets the same way (also RSTn and EOI, which carry no length).
//
// Used by the re-encoding component (quality -1, ApproximateQuality) and built
// into the batch tool, which reads result 0 as true and anything else as false.
// No shared state: any number of threads may estimate at once.
#pragma once

#include <cstdio>

// Result codes of the estimator.
enum JpegQualityResult : int {
  kQualityDone = 0,
  kQualityCannotOpen = 1,     // the file cannot be opened for reading
  kQualityNotJpeg = 3,        // the file does not begin with FF D8
  kQualityBadTable = 4,       // a DQT segment was refused
};

// The next marker of the stream as 0xFF00 + its code, or 0 at the end of the
// file. Fill bytes (runs of 0xFF) are skipped, and so is a stuffed zero (FF 00).
int FindNextJpegMarker(std::FILE* file);

// Estimates from a file (path in UTF-8). *ql and *qc (the rounded estimates of
// tables 0 and 1, 0 when the file has no such table) are written only on
// result 0.
int EstimateJpegQuality(const char* path, int* ql, int* qc);

// The same walk on a stream that is already open and positioned at its start;
// the caller keeps ownership of the stream.
int EstimateJpegQualityFromStream(std::FILE* file, int* ql, int* qc);
