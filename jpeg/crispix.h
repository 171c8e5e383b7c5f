// CCCrispix, the class behind "VELK.PixTrim.Encoder" (its interface is in
// crispix_interface.h).
//
// Every method answers S_OK and puts a result code (ReencodeResult) into its
// return value; none raises a COM error. The object has no state: every call
// stands alone, so two objects, or two threads, may convert at the same time.
// Apartment-threaded, no locks.
#pragma once

#include "jpeg/crispix_interface.h"
#include "platform/com/dispatch.h"

class CCCrispix : public velk::Dispatch<CCCrispix, ICCrispix> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  HRESULT ConvertJpegForWeb(BSTR srcJpegName, BSTR dstJpegName, LONG quality, BOOL saveMetaData,
                            LONG* pRetVal) override;
  HRESULT ConvertJpegForWeb2(BSTR srcJpegName, BSTR dstJpegName, LONG quality4Luminance, LONG quality4Chrominance,
                             BOOL saveMetaData, LONG* pRetVal) override;
  HRESULT ApproximateQuality(BSTR srcJpegName, VARIANT* quality4Luminance, VARIANT* quality4Chrominance,
                             LONG* pRetVal) override;

 private:
  // The late-bound form of ApproximateQuality: the dispatch layer hands over
  // the caller's own argument VARIANTs; a script passes its variables as
  // references (VT_BYREF | VT_VARIANT), which are followed and written through.
  HRESULT ApproximateQualityByReference(BSTR srcJpegName, VARIANT* quality4Luminance, VARIANT* quality4Chrominance,
                                        LONG* pRetVal);
};
