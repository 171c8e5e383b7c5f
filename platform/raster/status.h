// Result numbers of the raster layer.
//
// The image engine hands these numbers straight to scripts, so they keep the
// values that the Windows imaging API gives the same failures. Plain integers
// (not an enum class) so that callers can return them as the 32-bit results
// they are. Thread-safe: constants only.
#pragma once

namespace velk::raster {

enum Status : int {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedVersion = 17,
  NotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
};

}  // namespace velk::raster
