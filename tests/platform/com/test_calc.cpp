// The Velk.TestCalc component (see test_calc.h): the calculator, its item
// collection and the library's exports.
#include "tests/platform/com/test_calc.h"

#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/enum_variant.h"
#include "platform/com/error_report.h"
#include "platform/com/module.h"
#include "platform/com/ptr.h"

namespace {

constexpr GUID kLibId{0x6A1D2C41, 0x5B7E, 0x4F0A, {0x9C, 0x3D, 0x8E, 0x2B, 0x1F, 0x4A, 0x7C, 0x03}};
constexpr GUID kAppId{0x6A1D2C41, 0x5B7E, 0x4F0A, {0x9C, 0x3D, 0x8E, 0x2B, 0x1F, 0x4A, 0x7C, 0x04}};
constexpr LONG kCells = 10;
constexpr LONG kMaxBytes = 65536;

HRESULT CopyOut(const std::u16string& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

class CTestItem : public velk::Dispatch<CTestItem> {
 public:
  CTestItem(std::u16string name, LONG index) : name_(std::move(name)), index_(index) {}

  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::PropGet<&CTestItem::get_Name>(u"Name", DISPID_VALUE),
        velk::PropGet<&CTestItem::get_Index>(u"Index", 1),
    };
    return table;
  }

  HRESULT get_Name(BSTR* name) { return CopyOut(name_, name); }
  HRESULT get_Index(LONG* index) {
    if (index == nullptr) return E_POINTER;
    *index = index_;
    return S_OK;
  }

 private:
  std::u16string name_;
  LONG index_;
};

class CTestItems : public velk::Dispatch<CTestItems> {
 public:
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::PropGet<&CTestItems::get_Count>(u"Count", 1),
        velk::PropGet<&CTestItems::get_Item>(u"Item", DISPID_VALUE),
        velk::PropGet<&CTestItems::get__NewEnum>(u"_NewEnum", DISPID_NEWENUM),
    };
    return table;
  }

  HRESULT FinalConstruct() {
    const char16_t* names[] = {u"one", u"two", u"three"};
    for (LONG i = 0; i < 3; ++i) {
      velk::ComPtr<IDispatch> item;
      HRESULT hr = velk::NewObjectAs<CTestItem>(&item, names[i], i + 1);
      if (FAILED(hr)) return hr;
      items_.push_back(velk::Variant(item.get()));
    }
    return S_OK;
  }

  HRESULT get_Count(LONG* count) {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<LONG>(items_.size());
    return S_OK;
  }
  HRESULT get_Item(LONG index, IDispatch** item) {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    if (index < 1 || index > static_cast<LONG>(items_.size()))
      return velk::ReportComError(CLSID_VelkTestCalc, u"The item index is out of range.", DISP_E_BADINDEX);
    return velk::ComPtr<IDispatch>(items_[index - 1]->pdispVal).CopyTo(item);
  }
  HRESULT get__NewEnum(IUnknown** out) { return velk::NewEnumVariant(items_, out); }

 private:
  std::vector<velk::Variant> items_;
};

class CTestCalc : public velk::Dispatch<CTestCalc, ITestCalc> {
 public:
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::PropGet<&CTestCalc::get_Value>(u"Value", DISPID_VALUE),
        velk::PropPut<&CTestCalc::put_Value>(u"Value", DISPID_VALUE),
        velk::Method<&CTestCalc::Add>(u"Add", 1).Defaults({0.0, velk::kNoDefault}),
        velk::PropGet<&CTestCalc::get_Name>(u"Name", 2),
        velk::PropPut<&CTestCalc::put_Name>(u"Name", 2),
        velk::PropGet<&CTestCalc::get_Cell>(u"Cell", 3),
        velk::PropPut<&CTestCalc::put_Cell>(u"Cell", 3),
        velk::PropGet<&CTestCalc::get_Items>(u"Items", 4),
        velk::Method<&CTestCalc::Fail>(u"Fail", 5).Optional(1),
        velk::Method<&CTestCalc::Bytes>(u"Bytes", 6),
    };
    return table;
  }

  HRESULT get_Value(double* value) override {
    if (value == nullptr) return E_POINTER;
    *value = memory_;
    return S_OK;
  }
  HRESULT put_Value(double value) override {
    memory_ = value;
    return S_OK;
  }
  HRESULT Add(double a, double b, const VARIANT& scale, double* result) override {
    if (result == nullptr) return E_POINTER;
    double factor = 1;
    if (!(scale.vt == VT_ERROR && scale.scode == DISP_E_PARAMNOTFOUND)) {
      velk::Variant v(scale);
      HRESULT hr = v.ChangeType(VT_R8);
      if (FAILED(hr)) return hr;
      factor = v->dblVal;
    }
    *result = (a + b) * factor;
    return S_OK;
  }
  HRESULT get_Name(BSTR* name) override { return CopyOut(name_, name); }
  HRESULT put_Name(BSTR name) override {
    name_.assign(name == nullptr ? u"" : std::u16string_view(name, SysStringLen(name)));
    return S_OK;
  }
  HRESULT get_Cell(LONG index, BSTR* value) override {
    if (index < 0 || index >= kCells) return BadCell();
    return CopyOut(cells_[index], value);
  }
  HRESULT put_Cell(LONG index, BSTR value) override {
    if (index < 0 || index >= kCells) return BadCell();
    cells_[index].assign(value == nullptr ? u"" : std::u16string_view(value, SysStringLen(value)));
    return S_OK;
  }
  HRESULT get_Items(IDispatch** items) override { return velk::NewObjectAs<CTestItems>(items); }
  HRESULT Fail(BSTR text) override {
    std::u16string_view description = SysStringLen(text) > 0 ? std::u16string_view(text, SysStringLen(text))
                                                              : std::u16string_view(u"The calculator failed.");
    return velk::ReportComError(CLSID_VelkTestCalc, description, E_TESTCALC_FAILED);
  }
  HRESULT Bytes(LONG count, VARIANT* bytes) override {
    if (bytes == nullptr) return E_POINTER;
    if (count < 0 || count > kMaxBytes) return E_INVALIDARG;
    std::vector<BYTE> data(static_cast<std::size_t>(count));
    for (LONG i = 0; i < count; ++i) data[i] = static_cast<BYTE>(i & 0xFF);
    return velk::MakeByteArray(data, bytes);
  }

 private:
  HRESULT BadCell() {
    return velk::ReportComError(CLSID_VelkTestCalc, u"The cell index is out of range.", E_INVALIDARG);
  }

  double memory_ = 0;
  std::u16string name_ = u"calc";
  std::u16string cells_[kCells];
};

const velk::ClassEntry kClasses[] = {
    {CLSID_VelkTestCalc, u"Velk.TestCalc", u"TestCalc Class", &velk::ComObject<CTestCalc>::Create},
};
const velk::ModuleInfo kModule{kLibId, u"VelkTestCalcLib", kAppId, u"velktestcalc", kClasses};

}  // namespace

VELK_COM_MODULE_EXPORTS(kModule)
