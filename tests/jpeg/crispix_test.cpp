// The component through COM: registered into a private registry, created by
// ProgID, called through its vtable and late-bound through IDispatch.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <thread>

#include "jpeg/crispix.h"
#include "jpeg/reencoder.h"
#include "platform/com/automation.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "tests/jpeg/encoder_registration.h"
#include "tests/jpeg/jpeg_test_util.h"

namespace {

using jpegtest::Bytes;
using jpegtest::JpegLayout;
using jpegtest::TempDir;
using velk::Bstr;
using velk::ComPtr;
using velk::Variant;

// gtest takes ownership of the environment and runs its SetUp before any test, so the registration
// behind the ProgID lookups in CreateEncoder is in place for every test in this file, including
// the ones that do not use the fixture.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new jpegtest::RegisteredEncoder);

// Resolves the version-independent ProgID and creates the object in process. It uses EXPECT rather
// than ASSERT because ASSERT cannot return a value, so on failure it returns an empty pointer that
// each caller checks.
ComPtr<ICCrispix> CreateEncoder() {
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"VELK.PixTrim.Encoder", &clsid), S_OK);
  ComPtr<ICCrispix> encoder;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ICCrispix, encoder.ReceiveVoid()), S_OK);
  return encoder;
}

class Crispix : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own COM initialisation on the test thread; TearDown undoes it.
    CoInitialize(nullptr);
    encoder_ = CreateEncoder();
    ASSERT_TRUE(encoder_);
  }
  void TearDown() override {
    // The object is released before CoUninitialize, so no interface outlives the COM runtime that
    // made it.
    encoder_.Reset();
    CoUninitialize();
  }

  LONG Convert(const std::string& src, const std::string& dst, LONG quality, BOOL save = VARIANT_FALSE) {
    // -99 is only a starting value; the call is expected to overwrite it through its last
    // argument, and the HRESULT is checked separately from this result code.
    LONG result = -99;
    EXPECT_EQ(encoder_->ConvertJpegForWeb(Bstr::FromUtf8(src).get(), Bstr::FromUtf8(dst).get(), quality, save,
                                          &result),
              S_OK);
    return result;
  }
  LONG Convert2(const std::string& src, const std::string& dst, LONG ql, LONG qc, BOOL save = VARIANT_FALSE) {
    LONG result = -99;
    EXPECT_EQ(encoder_->ConvertJpegForWeb2(Bstr::FromUtf8(src).get(), Bstr::FromUtf8(dst).get(), ql, qc, save,
                                           &result),
              S_OK);
    return result;
  }

  // Checks the two quantisation table slots of the output against ScaledTable for ql and qc.
  // ASSERT inside this void helper ends only the helper, not the calling test.
  void ExpectTables(const std::string& path, int ql, int qc) {
    JpegLayout layout;
    ASSERT_TRUE(jpegtest::ParseJpeg(jpegtest::ReadFile(path), &layout));
    EXPECT_EQ(layout.sofMarker, 0xFFC2);
    EXPECT_EQ(layout.tables[0], jpegtest::ScaledTable(0, ql));
    EXPECT_EQ(layout.tables[1], jpegtest::ScaledTable(1, qc));
  }

  TempDir dir_;
  ComPtr<ICCrispix> encoder_;
};

TEST_F(Crispix, RegistrationNamesTheClass) {
  CLSID clsid{};
  // The versioned ProgID must resolve to the same CLSID, and the reverse lookup must give back
  // exactly that versioned name.
  ASSERT_EQ(CLSIDFromProgID(u"VELK.PixTrim.Encoder.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_CCrispix);
  LPOLESTR progId = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_CCrispix, &progId), S_OK);
  EXPECT_EQ(std::u16string(progId), u"VELK.PixTrim.Encoder.1");
  // ProgIDFromCLSID allocates the string with the task allocator, so it is freed here.
  CoTaskMemFree(progId);
  ComPtr<IDispatch> dispatch;
  // The vtable interface must also answer for IDispatch, which the late-bound test drives.
  EXPECT_EQ(encoder_->QueryInterface(IID_IDispatch, dispatch.ReceiveVoid()), S_OK);
}

TEST_F(Crispix, ConvertJpegForWebWithAQuality) {
  const std::string src = jpegtest::MakeJpeg(dir_, "src.jpg", "-quality 95");
  EXPECT_EQ(Convert(src, dir_.Path("out.jpg"), 85), kReencodeDone);
  ExpectTables(dir_.Path("out.jpg"), 85, 85);
}

TEST_F(Crispix, ConvertJpegForWebEstimatesTheSourceQualities) {
  const std::string separate = jpegtest::MakeJpeg(dir_, "separate.jpg", "-quality 80,60");
  // A quality of -1 asks the encoder to estimate the source's own qualities: a source made at
  // 80,60 is re-encoded with tables for 80 and 60.
  EXPECT_EQ(Convert(separate, dir_.Path("a.jpg"), -1), kReencodeDone);
  ExpectTables(dir_.Path("a.jpg"), 80, 60);
  // One table for every component: no chrominance estimate, so 92 for both.
  const std::string single = jpegtest::MakeJpeg(dir_, "single.jpg", "-quality 92 -qslots 0,0,0");
  EXPECT_EQ(Convert(single, dir_.Path("b.jpg"), -1), kReencodeDone);
  ExpectTables(dir_.Path("b.jpg"), 92, 92);
}

TEST_F(Crispix, ConvertJpegForWebPassesEstimatorFailuresOn) {
  const std::string png = dir_.Path("in.png");
  jpegtest::WriteFile(png, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  // Estimator failures come back as result codes with S_OK, and the output files checked below are
  // never created.
  EXPECT_EQ(Convert(png, dir_.Path("a.jpg"), -1), kReencodeNotRecognised);
  const std::string sixteen = jpegtest::MakeJpeg(dir_, "sixteen.jpg", "-quality 5");
  EXPECT_EQ(Convert(sixteen, dir_.Path("b.jpg"), -1), kReencodeBadQuantTable);
  EXPECT_EQ(Convert(dir_.Path("missing.jpg"), dir_.Path("c.jpg"), -1), kReencodeSourceNotOpened);
  EXPECT_FALSE(jpegtest::FileExists(dir_.Path("a.jpg")));
  EXPECT_FALSE(jpegtest::FileExists(dir_.Path("b.jpg")));
  // With a quality given, the same PNG reaches the re-encoder: also 3.
  EXPECT_EQ(Convert(png, dir_.Path("d.jpg"), 80), kReencodeNotRecognised);
}

TEST_F(Crispix, ConvertJpegForWeb2Qualities) {
  const std::string src = jpegtest::MakeJpeg(dir_, "src.jpg", "-quality 95");
  // A chrominance quality of 0 means "same as luminance": 80,0 gives tables for 80,80.
  // Out-of-range values are clamped, so 0,0 gives 1,1 and 150,150 gives 100,100, while any
  // negative quality is refused before e.jpg is written.
  EXPECT_EQ(Convert2(src, dir_.Path("a.jpg"), 80, 0), kReencodeDone);
  ExpectTables(dir_.Path("a.jpg"), 80, 80);
  EXPECT_EQ(Convert2(src, dir_.Path("b.jpg"), 75, 55), kReencodeDone);
  ExpectTables(dir_.Path("b.jpg"), 75, 55);
  EXPECT_EQ(Convert2(src, dir_.Path("c.jpg"), 0, 0), kReencodeDone);
  ExpectTables(dir_.Path("c.jpg"), 1, 1);
  EXPECT_EQ(Convert2(src, dir_.Path("d.jpg"), 150, 150), kReencodeDone);
  ExpectTables(dir_.Path("d.jpg"), 100, 100);
  EXPECT_EQ(Convert2(src, dir_.Path("e.jpg"), 80, -1), kReencodeNegativeQuality);
  EXPECT_EQ(Convert2(src, dir_.Path("e.jpg"), -3, 80), kReencodeNegativeQuality);
  EXPECT_FALSE(jpegtest::FileExists(dir_.Path("e.jpg")));
}

TEST_F(Crispix, ResultCodesForFiles) {
  const std::string src = jpegtest::MakeJpeg(dir_, "src.jpg", "-quality 90");
  EXPECT_EQ(Convert(dir_.Path("missing.jpg"), dir_.Path("a.jpg"), 80), kReencodeSourceNotOpened);
  // The destination sits in a folder that does not exist, so only the output open fails.
  EXPECT_EQ(Convert(src, dir_.Path("no-folder/a.jpg"), 80), kReencodeDestinationNotOpened);
  Bytes cut = jpegtest::ReadFile(src);
  // Keeping only the first half of a valid JPEG makes decoding fail partway; the partly written
  // output must not be left behind.
  cut.resize(cut.size() / 2);
  jpegtest::WriteFile(dir_.Path("cut.jpg"), cut);
  EXPECT_EQ(Convert(dir_.Path("cut.jpg"), dir_.Path("b.jpg"), 80), kReencodeCodecFailed);
  EXPECT_FALSE(jpegtest::FileExists(dir_.Path("b.jpg")));
}

TEST_F(Crispix, OnlyVariantTrueCopiesMarkers) {
  const std::string plain = jpegtest::MakeJpeg(dir_, "plain.jpg", "-quality 90");
  const std::string src = dir_.Path("meta.jpg");
  // Adds a segment with marker 0xFFFE right after SOI, the comment that hasComment looks for in
  // each output.
  jpegtest::WriteFile(src, jpegtest::InsertAfterSoi(jpegtest::ReadFile(plain), {{0xFFFE, {'h', 'e', 'l', 'l', 'o'}}}));
  auto hasComment = [](const std::string& path) {
    JpegLayout layout;
    EXPECT_TRUE(jpegtest::ParseJpeg(jpegtest::ReadFile(path), &layout));
    for (const auto& s : layout.segments) {
      if (s.marker == 0xFFFE) return true;
    }
    return false;
  };
  EXPECT_EQ(Convert(src, dir_.Path("true.jpg"), 80, VARIANT_TRUE), kReencodeDone);
  EXPECT_TRUE(hasComment(dir_.Path("true.jpg")));
  // Only VARIANT_TRUE (-1) counts as true: a BOOL of 1 does not copy the markers.
  EXPECT_EQ(Convert(src, dir_.Path("one.jpg"), 80, 1), kReencodeDone);
  EXPECT_FALSE(hasComment(dir_.Path("one.jpg")));
  EXPECT_EQ(Convert2(src, dir_.Path("two.jpg"), 80, 0, VARIANT_TRUE), kReencodeDone);
  EXPECT_TRUE(hasComment(dir_.Path("two.jpg")));
}

TEST_F(Crispix, ApproximateQuality) {
  const std::string src = jpegtest::MakeJpeg(dir_, "src.jpg", "-quality 80,60");
  // The output starts as a string, so the call has to clear the old value before it stores a
  // VT_I4.
  Variant ql(u"some text");  // cleared and replaced
  Variant qc;
  LONG result = -99;
  ASSERT_EQ(encoder_->ApproximateQuality(Bstr::FromUtf8(src).get(), ql.AsInput(), qc.AsInput(), &result), S_OK);
  EXPECT_EQ(result, kReencodeDone);
  ASSERT_EQ(ql.type(), VT_I4);
  ASSERT_EQ(qc.type(), VT_I4);
  EXPECT_EQ(ql->lVal, 80);
  EXPECT_EQ(qc->lVal, 60);
  // Null outputs are skipped.
  EXPECT_EQ(encoder_->ApproximateQuality(Bstr::FromUtf8(src).get(), nullptr, nullptr, &result), S_OK);
  EXPECT_EQ(result, kReencodeDone);
}

// Unlike ConvertJpegForWeb, a missing file here also reports kReencodeNotRecognised. Both failures
// leave each output with its previous type and value.
TEST_F(Crispix, ApproximateQualityFailuresLeaveTheOutputs) {
  const std::string png = dir_.Path("in.png");
  jpegtest::WriteFile(png, {0x89, 'P', 'N', 'G'});
  for (const std::string& path : {dir_.Path("missing.jpg"), png}) {
    Variant ql(7);
    Variant qc(u"kept");
    LONG result = -99;
    ASSERT_EQ(encoder_->ApproximateQuality(Bstr::FromUtf8(path).get(), ql.AsInput(), qc.AsInput(), &result), S_OK);
    EXPECT_EQ(result, kReencodeNotRecognised);
    EXPECT_EQ(ql.type(), VT_I4);
    EXPECT_EQ(ql->lVal, 7);
    ASSERT_EQ(qc.type(), VT_BSTR);
    EXPECT_EQ(std::u16string(qc->bstrVal), u"kept");
  }
}

TEST_F(Crispix, LateBoundCallsAsAScriptMakesThem) {
  const std::string src = jpegtest::MakeJpeg(dir_, "src.jpg", "-quality 90");
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(encoder_->QueryInterface(IID_IDispatch, dispatch.ReceiveVoid()), S_OK);
  velk::DispatchDriver driver(dispatch);

  DISPID id = 0;
  // The name is looked up in lower case and still resolves to dispid 2, so lookup ignores case.
  ASSERT_EQ(driver.GetIdOfName(u"convertjpegforweb2", &id), S_OK);
  EXPECT_EQ(id, 2);
  // A script's True is a VT_BOOL; it reaches the BOOL parameter as -1.
  auto r = driver.Call(u"ConvertJpegForWeb2", {Variant::FromUtf8(src), Variant::FromUtf8(dir_.Path("a.jpg")),
                                               Variant(70), Variant(u"50"), Variant(true)});
  ASSERT_TRUE(r.ok()) << std::hex << r.hr;
  ASSERT_EQ(r.value.type(), VT_I4);
  EXPECT_EQ(r.value->lVal, kReencodeDone);
  ExpectTables(dir_.Path("a.jpg"), 70, 50);

  r = driver.Call(u"ConvertJpegForWeb", {Variant::FromUtf8(src), Variant::FromUtf8(dir_.Path("b.jpg")), Variant(-1),
                                         Variant(false)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->lVal, kReencodeDone);
  // -1 estimates the single source quality 90, which is used for both tables.
  ExpectTables(dir_.Path("b.jpg"), 90, 90);

  // The two outputs are the script's variables, passed by reference.
  VARIANT ql;
  VARIANT qc;
  VariantInit(&ql);
  VariantInit(&qc);
  Variant refL;
  // Each output is wrapped as VT_BYREF|VT_VARIANT pointing at a plain VARIANT, so the results are
  // written straight into ql and qc.
  refL.AsInput()->vt = VT_BYREF | VT_VARIANT;
  refL.AsInput()->pvarVal = &ql;
  Variant refC;
  refC.AsInput()->vt = VT_BYREF | VT_VARIANT;
  refC.AsInput()->pvarVal = &qc;
  r = driver.Call(u"ApproximateQuality", {Variant::FromUtf8(src), refL, refC});
  ASSERT_TRUE(r.ok()) << std::hex << r.hr;
  EXPECT_EQ(r.value->lVal, kReencodeDone);
  ASSERT_EQ(ql.vt, VT_I4);
  ASSERT_EQ(qc.vt, VT_I4);
  EXPECT_EQ(ql.lVal, 90);
  EXPECT_EQ(qc.lVal, 90);

  // A reference to nothing is skipped like a null output; a value passed
  // directly is accepted and the call still succeeds.
  refL.AsInput()->pvarVal = nullptr;
  r = driver.Call(u"ApproximateQuality", {Variant::FromUtf8(src), refL, Variant(5)});
  ASSERT_TRUE(r.ok()) << std::hex << r.hr;
  EXPECT_EQ(r.value->lVal, kReencodeDone);
  // The same by-reference variant is passed as both outputs; the file is missing, so neither is
  // written.
  r = driver.Call(u"ApproximateQuality", {Variant::FromUtf8(dir_.Path("missing.jpg")), refC, refC});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->lVal, kReencodeNotRecognised);
}

TEST(CrispixModule, CanUnloadOnlyWhenNothingIsAlive) {
  CoInitialize(nullptr);
  {
    ComPtr<ICCrispix> encoder = CreateEncoder();
    ASSERT_TRUE(encoder);
    // The library CoCreateInstance loaded, found again without loading it.
    const std::string library = jpegtest::BuildDir() + "/lib/libvelkpixtrim.so";
    // RTLD_NOLOAD returns a handle only if CoCreateInstance already loaded the library; it adds a
    // reference that dlclose below drops.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(handle, "DllCanUnloadNow"));
    ASSERT_NE(canUnload, nullptr);
    // While the object lives the module refuses to unload (S_FALSE); once the last reference is
    // released it answers S_OK.
    EXPECT_EQ(canUnload(), S_FALSE);
    encoder.Reset();
    EXPECT_EQ(canUnload(), S_OK);
    dlclose(handle);
  }
  CoUninitialize();
}

TEST(CrispixThreads, SixteenObjectsConvertAtOnce) {
  TempDir dir;
  const std::string src = jpegtest::MakeJpeg(dir, "src.jpg", "-quality 92", 160, 120);
  constexpr int kThreads = 16;
  LONG results[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread initialises COM, makes its own object and writes only its own slot of results,
    // so no two threads share an object or a result. The capture is by reference, with t copied.
    threads.emplace_back([&, t] {
      CoInitialize(nullptr);
      {
        ComPtr<ICCrispix> encoder = CreateEncoder();
        if (encoder) {
          // A chroma quality of 0 follows luminance, so the thread's luminance table should match
          // 60 + t.
          encoder->ConvertJpegForWeb2(Bstr::FromUtf8(src).get(),
                                      Bstr::FromUtf8(dir.Path("out-" + std::to_string(t) + ".jpg")).get(), 60 + t, 0,
                                      VARIANT_TRUE, &results[t]);
        } else {
          // A thread that cannot create an object records -1, which fails the check below for that
          // thread.
          results[t] = -1;
        }
      }
      // The inner scope has already released the encoder before COM is uninitialised on this
      // thread.
      CoUninitialize();
    });
  }
  // Results and files are read only after every thread has joined.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], kReencodeDone) << t;
    JpegLayout layout;
    ASSERT_TRUE(jpegtest::ParseJpeg(jpegtest::ReadFile(dir.Path("out-" + std::to_string(t) + ".jpg")), &layout));
    EXPECT_EQ(layout.tables[0], jpegtest::ScaledTable(0, 60 + t)) << t;
  }
}

}  // namespace
