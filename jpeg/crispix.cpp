#include "jpeg/crispix.h"

#include <new>
#include <string>

#include "jpeg/quality_estimator.h"
#include "jpeg/reencoder.h"
#include "platform/com/automation.h"
#include "platform/com/out_param.h"
#include "platform/win32/utf.h"

namespace {

// File paths travel as UTF-8 below the COM boundary.
std::string PathOf(BSTR name) {
  if (name == nullptr) return {};
  return velk::Utf16ToUtf8(velk::BstrView(name));
}

// Only VARIANT_TRUE itself asks for the markers.
bool MarkersAsked(BOOL saveMetaData) { return saveMetaData == VARIANT_TRUE; }

}  // namespace

const velk::DispatchTable& CCCrispix::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::Method<&CCCrispix::ConvertJpegForWeb>(u"ConvertJpegForWeb", 1),
      velk::Method<&CCCrispix::ConvertJpegForWeb2>(u"ConvertJpegForWeb2", 2),
      velk::Method<&CCCrispix::ApproximateQualityByReference>(u"ApproximateQuality", 3),
  };
  return table;
}

HRESULT CCCrispix::ConvertJpegForWeb(BSTR srcJpegName, BSTR dstJpegName, LONG quality, BOOL saveMetaData,
                                     LONG* pRetVal) {
  if (pRetVal == nullptr) return E_POINTER;
  try {
    const std::string source = PathOf(srcJpegName);
    const std::string destination = PathOf(dstJpegName);
    int luminance = quality;
    int chrominance = quality;
    if (quality < 0) {
      int ql = 0;
      int qc = 0;
      const int estimated = EstimateJpegQuality(source.c_str(), &ql, &qc);
      if (estimated != kQualityDone) {
        *pRetVal = estimated;
        return S_OK;
      }
      luminance = ql;
      chrominance = qc > 0 ? qc : ql;
    }
    *pRetVal = ReencodeJpegFile(source.c_str(), destination.c_str(), luminance, chrominance,
                                MarkersAsked(saveMetaData));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CCCrispix::ConvertJpegForWeb2(BSTR srcJpegName, BSTR dstJpegName, LONG quality4Luminance,
                                      LONG quality4Chrominance, BOOL saveMetaData, LONG* pRetVal) {
  if (pRetVal == nullptr) return E_POINTER;
  if (quality4Luminance < 0 || quality4Chrominance < 0) {
    *pRetVal = kReencodeNegativeQuality;
    return S_OK;
  }
  try {
    const std::string source = PathOf(srcJpegName);
    const std::string destination = PathOf(dstJpegName);
    const int chrominance = quality4Chrominance == 0 ? quality4Luminance : quality4Chrominance;
    *pRetVal = ReencodeJpegFile(source.c_str(), destination.c_str(), quality4Luminance, chrominance,
                                MarkersAsked(saveMetaData));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CCCrispix::ApproximateQuality(BSTR srcJpegName, VARIANT* quality4Luminance, VARIANT* quality4Chrominance,
                                      LONG* pRetVal) {
  if (pRetVal == nullptr) return E_POINTER;
  try {
    int ql = 0;
    int qc = 0;
    if (EstimateJpegQuality(PathOf(srcJpegName).c_str(), &ql, &qc) != kQualityDone) {
      *pRetVal = kReencodeNotRecognised;  // any estimator failure
      return S_OK;
    }
    velk::StoreOutVariant(quality4Luminance, velk::Variant(ql));
    velk::StoreOutVariant(quality4Chrominance, velk::Variant(qc));
    *pRetVal = kReencodeDone;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CCCrispix::ApproximateQualityByReference(BSTR srcJpegName, VARIANT* quality4Luminance,
                                                 VARIANT* quality4Chrominance, LONG* pRetVal) {
  return ApproximateQuality(srcJpegName, velk::ReferencedVariant(quality4Luminance), velk::ReferencedVariant(quality4Chrominance),
                            pRetVal);
}
