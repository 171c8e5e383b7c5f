// ICCrispix, the dual interface of the re-encoding component "VELK.PixTrim.Encoder",
// with its identities: all that a client (the image objects, the batch tool)
// needs to create the component by CLSID and call it.
#pragma once

#include "jpeg/crispix_ids.h"
#include "platform/com/types.h"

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
