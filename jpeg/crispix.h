// ICCrispix, the dual interface of the re-encoding component, and CCCrispix,
// the class behind "VELK.PixTrim.Encoder".
//
// Every method answers S_OK and puts a result code (ReencodeResult) into its
// return value; none raises a COM error. The object has no state: every call
// stands alone, so two objects, or two threads, may convert at the same time.
// Apartment-threaded, no locks.
#pragma once

#include "jpeg/crispix_ids.h"
#include "platform/com/dispatch.h"

// The vtable order is fixed: ConvertJpegForWeb, ConvertJpegForWeb2,
// ApproximateQuality, after the IDispatch members.
struct ICCrispix : IDispatch {
  virtual HRESULT ConvertJpegForWeb(BSTR srcJpegName, BSTR dstJpegName, LONG quality, BOOL saveMetaData,
                                    LONG* pRetVal) = 0;
  virtual HRESULT ConvertJpegForWeb2(BSTR srcJpegName, BSTR dstJpegName, LONG quality4Luminance,
                                     LONG quality4Chrominance, BOOL saveMetaData, LONG* pRetVal) = 0;
  virtual HRESULT ApproximateQuality(BSTR srcJpegName, VARIANT* quality4Luminance, VARIANT* quality4Chrominance,
                                     LONG* pRetVal) = 0;
};

template <>
inline const IID& iid_of<ICCrispix>() {
  return IID_ICCrispix;
}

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
