// Reference-counted objects: QueryInterface rules, reference counts and the
// module lock, the class-table creator, FinalConstruct, and IEnumVARIANT.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/enum_variant.h"
#include "platform/com/module.h"
#include "platform/com/ptr.h"

namespace {

using velk::Variant;

// IGadget derives from IDispatch, so it can be reached by name; IPlain is a bare IUnknown
// interface with no dispatch support.
struct IGadget : IDispatch {
  virtual HRESULT get_Size(LONG* size) = 0;
};
constexpr IID IID_IGadget{0x0B2B0001, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};
struct IPlain : IUnknown {
  virtual LONG Twice(LONG v) = 0;
};
constexpr IID IID_IPlain{0x0B2B0002, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};

}  // namespace

// These specializations give each interface type its IID. They sit at global scope, outside the
// anonymous namespace, because an explicit specialization must appear in the namespace of the
// primary template.
template <>
inline const IID& iid_of<IGadget>() {
  return IID_IGadget;
}
template <>
inline const IID& iid_of<IPlain>() {
  return IID_IPlain;
}

namespace {

// The tests share this counter, so each test compares it against the value it saw at its start
// rather than against an absolute number.
int g_destroyed = 0;

// The size argument drives the failure paths: -2 makes the constructor throw bad_alloc, and any
// negative size makes FinalConstruct fail. The dispatch table exposes get_Size as the property
// "Size" with dispatch id 1.
class CGadget : public velk::Dispatch<CGadget, IGadget, IPlain> {
 public:
  explicit CGadget(LONG size = 3) : size_(size) {
    if (size == -2) throw std::bad_alloc();
  }
  ~CGadget() { ++g_destroyed; }
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{velk::PropGet<&IGadget::get_Size>(u"Size", 1)};
    return table;
  }
  HRESULT get_Size(LONG* size) override {
    *size = size_;
    return S_OK;
  }
  LONG Twice(LONG v) override { return 2 * v; }
  HRESULT FinalConstruct() { return size_ < 0 ? E_INVALIDARG : S_OK; }

 private:
  LONG size_;
};

TEST(ObjectTest, QueryInterfaceFollowsTheInterfaceList) {
  velk::ComObject<CGadget>* g = nullptr;
  ASSERT_EQ(S_OK, velk::NewObject<CGadget>(&g, 5));
  velk::ComPtr<IUnknown> unk1, unk2;
  ASSERT_EQ(S_OK, g->QueryInterface(IID_IUnknown, unk1.ReceiveVoid()));
  velk::ComPtr<IPlain> plain;
  ASSERT_EQ(S_OK, g->QueryInterface(IID_IPlain, plain.ReceiveVoid()));
  EXPECT_EQ(10, plain->Twice(5));
  ASSERT_EQ(S_OK, plain->QueryInterface(IID_IUnknown, unk2.ReceiveVoid()));
  EXPECT_EQ(unk1.get(), unk2.get());  // one identity whatever interface is asked

  velk::ComPtr<IGadget> gadget;
  ASSERT_EQ(S_OK, plain.As(&gadget));
  LONG size = 0;
  gadget->get_Size(&size);
  EXPECT_EQ(5, size);
  velk::ComPtr<IDispatch> disp;
  ASSERT_EQ(S_OK, g->QueryInterface(IID_IDispatch, disp.ReceiveVoid()));
  EXPECT_EQ(static_cast<IDispatch*>(gadget.get()), disp.get());
  velk::ComPtr<ISupportErrorInfo> sei;
  ASSERT_EQ(S_OK, g->QueryInterface(IID_ISupportErrorInfo, sei.ReceiveVoid()));
  // IGadget is reported as supporting error info but IPlain is not.
  EXPECT_EQ(S_OK, sei->InterfaceSupportsErrorInfo(IID_IGadget));
  EXPECT_EQ(S_FALSE, sei->InterfaceSupportsErrorInfo(IID_IPlain));

  // Pointing the output at a live variable lets the test see that a failed query resets it to
  // null.
  void* none = &size;
  EXPECT_EQ(E_NOINTERFACE, g->QueryInterface(IID_IEnumVARIANT, &none));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(E_POINTER, g->QueryInterface(IID_IUnknown, nullptr));

  // The lower-case name still finds the "Size" property, so dispatch names are matched without
  // regard to case.
  velk::DispatchResult r = velk::DispatchDriver(disp.get()).Get(u"size");
  EXPECT_EQ(5, r.value->lVal);
  g->Release();
}

// Creating the object takes one module lock. AddRef and Release return the new counts (2, then 1),
// and only the release that reaches 0 runs the destructor and gives the lock back.
TEST(ObjectTest, LastReleaseDestroysAndUnlocksTheModule) {
  const LONG locks = velk::ThisModule().LockCount();
  const int destroyed = g_destroyed;
  velk::ComObject<CGadget>* g = nullptr;
  ASSERT_EQ(S_OK, velk::NewObject<CGadget>(&g));
  EXPECT_EQ(locks + 1, velk::ThisModule().LockCount());
  EXPECT_EQ(2u, g->AddRef());
  EXPECT_EQ(1u, g->Release());
  EXPECT_EQ(destroyed, g_destroyed);
  EXPECT_EQ(0u, g->Release());
  EXPECT_EQ(destroyed + 1, g_destroyed);
  EXPECT_EQ(locks, velk::ThisModule().LockCount());
}

TEST(ObjectTest, ClassTableCreator) {
  const LONG locks = velk::ThisModule().LockCount();
  // p points at itself, so the test can see Create clear it. outer is only a non-null fake, and
  // Create must refuse aggregation without ever calling through it.
  void* p = &p;
  IUnknown* outer = reinterpret_cast<IUnknown*>(&p);  // never called
  EXPECT_EQ(CLASS_E_NOAGGREGATION, velk::ComObject<CGadget>::Create(outer, IID_IUnknown, &p));
  EXPECT_EQ(nullptr, p);
  // The object is built and then found to lack the interface; it must be destroyed again, which
  // the unchanged lock count confirms.
  EXPECT_EQ(E_NOINTERFACE, velk::ComObject<CGadget>::Create(nullptr, IID_IClassFactory, &p));
  EXPECT_EQ(locks, velk::ThisModule().LockCount());  // the unwanted object is gone again
  ASSERT_EQ(S_OK, velk::ComObject<CGadget>::Create(nullptr, IID_IGadget, &p));
  IGadget* g = static_cast<IGadget*>(p);
  LONG size = 0;
  g->get_Size(&size);
  EXPECT_EQ(3, size);
  EXPECT_EQ(0u, g->Release());
  EXPECT_EQ(locks, velk::ThisModule().LockCount());
}

// Each owning pointer holds one module lock while it is in scope, so there are two extra locks
// inside the block. Leaving the block releases both objects and restores the count.
TEST(ObjectTest, NewObjectIntoOwningPointers) {
  const LONG locks = velk::ThisModule().LockCount();
  {
    velk::ComPtr<velk::ComObject<CGadget>> g;
    ASSERT_EQ(S_OK, velk::NewObject<CGadget>(&g, 9));
    velk::ComPtr<IDispatch> d;
    ASSERT_EQ(S_OK, velk::NewObjectAs<CGadget>(&d, 4));
    EXPECT_EQ(locks + 2, velk::ThisModule().LockCount());
    EXPECT_EQ(8, g->Twice(4));
    EXPECT_EQ(4, velk::DispatchDriver(d).Get(u"Size").value->lVal);
  }
  EXPECT_EQ(locks, velk::ThisModule().LockCount());
}

// A failing FinalConstruct runs the destructor, leaves the output null and passes its HRESULT
// through. A throwing constructor becomes E_OUTOFMEMORY without taking a module lock.
TEST(ObjectTest, FailingFinalConstructDestroysTheObject) {
  const int destroyed = g_destroyed;
  velk::ComObject<CGadget>* g = nullptr;
  EXPECT_EQ(E_INVALIDARG, velk::NewObject<CGadget>(&g, -1));
  EXPECT_EQ(nullptr, g);
  EXPECT_EQ(destroyed + 1, g_destroyed);
  IDispatch* d = nullptr;
  EXPECT_EQ(E_INVALIDARG, (velk::NewObjectAs<CGadget>(&d, -1)));
  EXPECT_EQ(nullptr, d);
  // A constructor that throws is an HRESULT, not an exception, to the caller.
  const LONG locks = velk::ThisModule().LockCount();
  EXPECT_EQ(E_OUTOFMEMORY, velk::NewObject<CGadget>(&g, -2));
  EXPECT_EQ(nullptr, g);
  EXPECT_EQ(locks, velk::ThisModule().LockCount());
}

// Calls Next in batches of chunk, collecting each lVal and clearing every fetched VARIANT. It
// stops at the first result other than S_OK, which must be S_FALSE, the result for a batch that
// comes back short or empty.
std::vector<LONG> Drain(IEnumVARIANT* e, ULONG chunk) {
  std::vector<LONG> out;
  for (;;) {
    std::vector<VARIANT> got(chunk);
    ULONG fetched = 0;
    HRESULT hr = e->Next(chunk, got.data(), &fetched);
    for (ULONG i = 0; i < fetched; ++i) {
      out.push_back(got[i].lVal);
      VariantClear(&got[i]);
    }
    if (hr != S_OK) {
      EXPECT_EQ(S_FALSE, hr);
      return out;
    }
  }
}

TEST(EnumVariantTest, NextSkipResetClone) {
  std::vector<Variant> items{Variant(1), Variant(2), Variant(3), Variant(4), Variant(5)};
  velk::ComPtr<IUnknown> unk;
  ASSERT_EQ(S_OK, velk::NewEnumVariant(items, unk.Receive()));
  items.clear();  // the enumerator holds its own copy
  velk::ComPtr<IEnumVARIANT> e;
  ASSERT_EQ(S_OK, unk.As(&e));

  // Five items in batches of 2 arrive as 2, 2 and 1; the short last batch ends the loop with
  // S_FALSE.
  EXPECT_EQ((std::vector<LONG>{1, 2, 3, 4, 5}), Drain(e.get(), 2));
  VARIANT v;
  VariantInit(&v);
  ULONG fetched = 7;
  EXPECT_EQ(S_FALSE, e->Next(1, &v, &fetched));
  EXPECT_EQ(0u, fetched);
  // Asking for a single item does not need a fetched count, so null is allowed here.
  EXPECT_EQ(S_FALSE, e->Next(1, &v, nullptr));

  ASSERT_EQ(S_OK, e->Reset());
  // Skip(3) passes over 1, 2 and 3, and the clone copies that position, so both the original and
  // the clone continue from 4.
  ASSERT_EQ(S_OK, e->Skip(3));
  velk::ComPtr<IEnumVARIANT> clone;
  ASSERT_EQ(S_OK, e->Clone(clone.Receive()));
  EXPECT_EQ((std::vector<LONG>{4, 5}), Drain(e.get(), 1));
  EXPECT_EQ((std::vector<LONG>{4, 5}), Drain(clone.get(), 3));  // its own position
  // The clone is already at the end. After Reset, skipping 6 over five items also reports S_FALSE.
  EXPECT_EQ(S_FALSE, clone->Skip(1));
  ASSERT_EQ(S_OK, clone->Reset());
  EXPECT_EQ(S_FALSE, clone->Skip(6));

  VARIANT two[2];
  // Asking for more than one item with a null fetched pointer is rejected.
  EXPECT_EQ(E_INVALIDARG, e->Next(2, two, nullptr));  // more than one needs a count
}

TEST(EnumVariantTest, EmptyCollection) {
  velk::ComPtr<IUnknown> unk;
  ASSERT_EQ(S_OK, velk::NewEnumVariant({}, unk.Receive()));
  velk::ComPtr<IEnumVARIANT> e;
  ASSERT_EQ(S_OK, unk.As(&e));
  EXPECT_TRUE(Drain(e.get(), 4).empty());
  // Skipping zero items succeeds even on an empty, exhausted enumerator.
  EXPECT_EQ(S_OK, e->Skip(0));
}

}  // namespace
