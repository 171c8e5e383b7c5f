// The batch tool's result texts: the size text and compression rate of the
// list, and the CSV report of all rows.
//
// The report, byte by byte: the UTF-8 byte-order mark EF BB BF; the header
// line "파일 이름,품질,원본크기,최적화크기,압축률,결과" (the report's format,
// the same in every UI language); then one line per row in row order with the
// relative name, the luminance estimate, the source size, the new size (0
// when not done), the rate ("%5.2f" of 100 - new x 100 / source) and the
// result word OK, OVERSIZE or FAIL. Lines end in CR LF. A field that holds a
// comma, a double quote, CR or LF is quoted, its quotes doubled (RFC 4180).
// Sizes are unsigned 64-bit decimals.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batchtool/jpeg_file_record.h"
#include "platform/win32/types.h"

// Below 1024: the byte count and "B"; below 1 MiB "%3.1fK"; else "%3.1fM".
std::string FormatFileSize(std::uint64_t size);

// 100 - newSize x 100 / sourceSize; 0 for an empty source (nothing to save).
double CompressionRate(std::uint64_t sourceSize, std::uint64_t newSize);

// "OK" (done, smaller), "OVERSIZE" (done, not smaller) or "FAIL" (not done).
const char* ResultWord(const JpegFileRecord& record);

// One CSV field, quoted when it must be.
std::string CsvField(std::string_view text);

// The whole report for the rows, in order.
std::string CsvReport(const std::vector<std::shared_ptr<JpegFileRecord>>& rows);

enum class CsvSaveResult {
  kSaved,
  kNotCreated,   // the file could not be created; nothing written
  kWriteFailed,  // created, but not all bytes reached the disk
};
// Creates or truncates `path` and writes the report; *error takes the Win32
// number of a failure.
CsvSaveResult SaveCsvReport(const std::string& path, const std::vector<std::shared_ptr<JpegFileRecord>>& rows,
                            DWORD* error);
