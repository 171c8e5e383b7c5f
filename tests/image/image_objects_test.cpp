// The image objects through COM: libvelkupload.so and the re-encoding
// component registered by the registration tool into a private registry,
// created by ProgID and driven late-bound through IDispatch as a page does;
// plus the text forms of metadata items and the runtime's random sequence.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "image/image_metadata.h"
#include "platform/com/automation.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/raster/codecs.h"
#include "platform/win32/crt_rand.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "tests/platform/win32/pam_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace raster = velk::raster;
using velk::ComPtr;
using velk::DispatchDriver;
using velk::DispatchResult;
using velk::Variant;

std::string BuildDir() {
  // Falls back to the current directory when the variable is unset, so the tests run from the
  // build tree by default.
  const char* dir = std::getenv("VELK_BUILD_DIR");
  return dir != nullptr ? dir : ".";
}

// Runs the tool through the shell with both paths in single quotes so spaces survive; gives the
// exit status, or -1 when the tool did not exit normally, for instance on a signal.
int RegistrationTool(const std::string& switches, const std::string& library) {
  const std::string command =
      "'" + BuildDir() + "/bin/velkregsvr' " + switches + " '" + BuildDir() + "/lib/" + library + "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    // The tag and process id keep concurrent test programs and tests apart; anything left from an
    // earlier run with the same name is removed first, and the destructor removes the whole tree.
    path_ = fs::temp_directory_path() / ("velk-imageobj-" + tag + "-" + std::to_string(getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One private registry per test program, with both libraries registered (in
// memory when the system has a memory file system: registering syncs the
// store to the disk at every value).
class RegisteredLibraries : public ::testing::Environment {
 public:
  void SetUp() override {
    // Must come first: the registration tool and every later ProgID lookup read the private
    // registry through this variable.
    setenv("VELK_REGISTRY_DIR", registry_.path().c_str(), 1);
    // An ASSERT in a void function only leaves SetUp, so a failed registration is reported but the
    // tests still run.
    ASSERT_EQ(RegistrationTool("/s", "libvelkupload.so"), 0);
    ASSERT_EQ(RegistrationTool("/s", "libvelkpixtrim.so"), 0);
  }

 private:
  velk::test::TempFolder registry_{velk::test::TempFolder::InMemory{}};
};

// Registering at static initialisation sets the environment up before the first test; the pointer
// is kept only to make the call.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RegisteredLibraries);

Variant Text(const std::string& s) { return Variant::FromUtf8(s); }
// A fixed 32-bit integer, so the members see the same integer type on every platform.
Variant Int(int v) { return Variant(static_cast<std::int32_t>(v)); }

std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file leaves the stream failed and gives an empty vector.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<raster::Bitmap> Decode(const std::string& path) {
  std::unique_ptr<raster::Bitmap> bitmap;
  // A failed decode is recorded with the path but the function still returns, possibly empty, so
  // callers check the result with ASSERT_TRUE.
  EXPECT_EQ(raster::LoadImageFromFile(path, &bitmap), raster::Ok) << path;
  return bitmap;
}

long Long(const DispatchResult& r) {
  // Converting to VT_I4 lets results of any numeric type, or text holding a number, compare as
  // long; a conversion failure is recorded.
  Variant v(r.value);
  EXPECT_EQ(v.ChangeType(VT_I4), S_OK);
  return v->lVal;
}

std::string Utf8(const DispatchResult& r) {
  EXPECT_EQ(r.value.type(), VT_BSTR);
  // After recording the failure a non-text result gives an empty string, so the test goes on.
  if (r.value.type() != VT_BSTR) return {};
  return velk::Bstr::Copy(r.value->bstrVal).ToUtf8();
}

class ImageObjects : public ::testing::Test {
 protected:
  // Each test initialises COM and TearDown balances it.
  void SetUp() override { CoInitialize(nullptr); }
  void TearDown() override { CoUninitialize(); }

  // Looks the ProgID up in the private registry, then creates the object in-process asking for
  // IDispatch, the way a page binds late; failures are recorded rather than stopping the test.
  static DispatchDriver Make(const char16_t* progId) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << "not registered";
    ComPtr<IDispatch> object;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.ReceiveVoid()), S_OK);
    return DispatchDriver(object);
  }
  static DispatchDriver NewImage(int w, int h, const std::string& colour) {
    DispatchDriver image = Make(u"VELKUpload4.Image");
    // Create answers 0 on success, in the same way as Load and Save below.
    EXPECT_EQ(Long(image.Call(u"Create", {Int(w), Int(h), Text(colour)})), 0);
    return image;
  }
  static void ExpectSize(const DispatchDriver& image, int w, int h) {
    EXPECT_EQ(Long(image.Get(u"Width")), w);
    EXPECT_EQ(Long(image.Get(u"Height")), h);
  }
  // The error a member raised: the HRESULT in the exception and its text.
  static void ExpectRaised(const DispatchResult& r, HRESULT scode, const std::string& text) {
    // On a mismatch the ASSERT leaves only this helper; the description is compared on the length
    // of text alone, so a message that goes on, such as one ending in a path, still matches.
    ASSERT_EQ(r.hr, DISP_E_EXCEPTION);
    EXPECT_EQ(r.excepInfo.scode, scode);
    EXPECT_EQ(r.excepInfo.description.ToUtf8().substr(0, text.size()), text);
    // Errors name the versioned ProgID as their source, even when the object was made from the
    // unversioned one.
    EXPECT_EQ(r.excepInfo.source.ToUtf8(), "VELKUpload4.Image.1");
  }

  // The folder is named after the running test, so each test writes its own files.
  TempDir dir_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// A JPEG with an orientation item, a make and a two-pair rational item.
void WriteExifJpeg(const std::string& path, int w, int h) {
  std::unique_ptr<raster::Bitmap> b;
  ASSERT_EQ(raster::Bitmap::Create(w, h, &b), raster::Ok);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->SetPixel(x, y, raster::MakeArgb(255, (x * 3) & 255, (y * 5) & 255, (x + y) & 255));
  // Orientation 6 is what FixOrientation later turns a quarter, making the 40 x 20 picture 20 x
  // 40.
  std::uint16_t orientation = 6;
  ASSERT_EQ(b->Properties().Set({raster::PropertyTagOrientation, 2, raster::PropertyTagTypeShort, &orientation}),
            raster::Ok);
  char make[] = "Velk";
  // Five bytes: the four letters and the terminating NUL.
  ASSERT_EQ(b->Properties().Set({0x010F, 5, raster::PropertyTagTypeASCII, make}), raster::Ok);
  // Two numerator and denominator pairs, 72/1 and 1/3, 16 bytes in all, read back later as "72/1
  // 1/3".
  std::uint32_t rational[4] = {72, 1, 1, 3};
  ASSERT_EQ(b->Properties().Set({0x011A, 16, raster::PropertyTagTypeRational, rational}), raster::Ok);
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(raster::EncodeJpeg(*b, 95, &bytes), raster::Ok);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

TEST(CrtRand, FollowsTheClassicSequencePerThread) {
  velk::CrtSrand(1);
  // The first five values after seeding with 1.
  const int expected[] = {41, 18467, 6334, 26500, 19169};
  for (int v : expected) EXPECT_EQ(velk::CrtRand(), v);
  velk::CrtSrand(12345);
  const int first = velk::CrtRand();
  // Another thread keeps its own state, starting as if seeded with 1.
  int other = -1;
  // join comes before the check, so the other thread's write to other is visible here.
  std::thread([&] { other = velk::CrtRand(); }).join();
  EXPECT_EQ(other, 41);
  // Reseeding with the same seed gives the same first value again, whatever the other thread did.
  velk::CrtSrand(12345);
  EXPECT_EQ(velk::CrtRand(), first);
  for (int i = 0; i < 1000; ++i) {
    const int v = velk::CrtRand();
    // Every value stays between 0 and kCrtRandMax.
    ASSERT_GE(v, 0);
    ASSERT_LE(v, velk::kCrtRandMax);
  }
}

TEST(ExifText, TypesAndTheUtf8Test) {
  struct Case {
    std::uint16_t type;
    std::vector<std::uint8_t> bytes;
    std::u16string text;
  };
  // Each value becomes four little-endian bytes of its two's complement, so -5 gives FB FF FF FF.
  auto le32 = [](std::vector<std::int64_t> values) {
    std::vector<std::uint8_t> out;
    for (std::int64_t v : values)
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF));
    return out;
  };
  auto bytes = [](const char* s) {
    // The vector keeps the terminating NUL, as a stored text item has it.
    return std::vector<std::uint8_t>(s, s + std::strlen(s) + 1);
  };
  const Case cases[] = {
      {3, {6, 0, 9, 0}, u"6"},
      {3, {0xFF, 0xFF}, u"65535"},
      {3, {6}, u""},
      {4, le32({4000000000LL}), u"4000000000"},
      {9, le32({-5}), u"-5"},
      {5, le32({72, 1, 1, 3}), u"72/1 1/3"},
      {10, le32({-1, 2}), u"-1/2"},
      {5, {1, 0, 0, 0}, u""},
      {7, {1, 2, 3}, u""},
      {1, {1}, u""},
      {2, bytes("Velk"), u"Velk"},
      // Three 3-byte sequences: UTF-8.
      {2, bytes("\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"), u"\uD55C\uAD6D\uC5B4"},
      // A two-byte sequence fails the test: the default code page reads it.
      {2, bytes("caf\xC3\xA9"), u"caf\u00C3\u00A9"},
      // An overlong three-byte sequence fails too.
      {2, bytes("a\xE0\x80\x80"), u"a\u00E0\u20AC\u20AC"},
      // Only the text up to the first NUL counts.
      {2, {'a', 'b', 0, 'c'}, u"ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExifItemText(c.type, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())), c.text)
        << "type " << c.type;
  }
}

TEST_F(ImageObjects, VersionedProgIdsAndImageBasics) {
  // The versioned ProgIDs must resolve as well as the plain ones that Make uses.
  for (const char16_t* progId : {u"VELKUpload4.Image.1", u"VELKUpload4.ImageParam.1", u"VELKUpload4.ImageMetadata.1"}) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
  }
  DispatchDriver image = Make(u"VELKUpload4.Image");
  ExpectSize(image, 0, 0);
  const std::string id = Utf8(image.Get(u"ID"));
  // The ID is a 36-character text, different for each new object and unchanged by Create.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(Utf8(Make(u"VELKUpload4.Image").Get(u"ID")), id);

  EXPECT_EQ(Long(image.Call(u"Create", {Int(300), Int(200), Text("#FF0000")})), 0);
  ExpectSize(image, 300, 200);
  EXPECT_EQ(Utf8(image.Get(u"ID")), id);
  EXPECT_TRUE(image.Call(u"Close").ok());
  // Close leaves the object at 0 x 0.
  ExpectSize(image, 0, 0);
  // A missing file answers a nonzero code instead of raising an error.
  EXPECT_NE(Long(image.Call(u"Load", {Text(dir_.File("missing.jpg"))})), 0);
}

TEST_F(ImageObjects, SavesEachFormatAndThumbnails) {
  DispatchDriver image = NewImage(120, 80, "#0000FF");
  struct Case {
    const char* name;
    std::vector<unsigned char> magic;
  };
  const Case cases[] = {
      {"a.jpg", {0xFF, 0xD8, 0xFF}}, {"a.png", {0x89, 'P', 'N', 'G'}}, {"a.bmp", {'B', 'M'}}};
  // The file extension alone picks the format: each file starts with its format's signature and
  // decodes at 120 x 80.
  for (const Case& c : cases) {
    const std::string path = dir_.File(c.name);
    ASSERT_EQ(Long(image.Call(u"Save", {Text(path), Int(90), Variant(false)})), 0) << c.name;
    const auto bytes = ReadBytes(path);
    ASSERT_GE(bytes.size(), c.magic.size());
    EXPECT_TRUE(std::equal(c.magic.begin(), c.magic.end(), bytes.begin())) << c.name;
    auto decoded = Decode(path);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->Width(), 120);
    EXPECT_EQ(decoded->Height(), 80);
  }
  // An empty credential saves as the process.
  EXPECT_EQ(Long(image.Call(u"Save", {Text(dir_.File("b.png")), Int(90), Variant(false), Text("")})), 0);
  EXPECT_TRUE(fs::exists(dir_.File("b.png")));

  const std::string thumb = dir_.File("thumb.jpg");
  ASSERT_EQ(Long(image.Call(u"SaveThumbnail", {Text(thumb), Int(60), Int(60), Int(80)})), 0);
  auto decoded = Decode(thumb);
  ASSERT_TRUE(decoded);
  // The thumbnail fits inside 60 x 60, and the object itself stays 120 x 80.
  EXPECT_LE(decoded->Width(), 60);
  EXPECT_LE(decoded->Height(), 60);
  ExpectSize(image, 120, 80);
}

// A GIF of w x h pixels of one colour, its LZW data written as 8-bit
// literals (a clear code every 120 codes keeps the code width at 8 bits).
std::string PlainGif(int w, int h) {
  std::string gif = "GIF89a";
  // Writes a 16-bit value low byte first, as GIF stores all its numbers.
  auto u16 = [&gif](int v) {
    gif.push_back(static_cast<char>(v & 0xFF));
    gif.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  u16(w);
  u16(h);
  gif += std::string("\xF6\0\0", 3);  // a global table of 128 colours
  // Colour i is (i, 2i, 0x33), three bytes per entry; 2i wraps within a char.
  for (int i = 0; i < 128; ++i) gif += std::string{static_cast<char>(i), static_cast<char>(i * 2), 0x33};
  // The image descriptor: position 0, 0, the full size, and a zero flags byte.
  gif.push_back(',');
  u16(0);
  u16(0);
  u16(w);
  u16(h);
  gif.push_back(0);
  gif.push_back(7);  // minimum code size: clear is 128, end 129
  std::string codes;
  for (long i = 0; i < static_cast<long>(w) * h; ++i) {
    if (i % 120 == 0) codes.push_back(static_cast<char>(128));
    // Every pixel is index 5, so the picture is one colour.
    codes.push_back(5);
  }
  codes.push_back(static_cast<char>(129));
  // Data goes in sub-blocks of at most 255 bytes, each led by its length; for 1000 x 800 the
  // 800,000 pixels, 6,667 clears and the end code make 806,668 bytes, 3,164 blocks with 103 bytes
  // in the last.
  for (std::size_t at = 0; at < codes.size(); at += 255) {
    const std::string block = codes.substr(at, 255);
    gif.push_back(static_cast<char>(block.size()));
    gif += block;
  }
  // A zero-length block ends the image data, and ';' ends the file.
  gif.push_back(0);
  gif.push_back(';');
  return gif;
}

// ImageDecodeBudgetMP bounds the pixels that all loaded pictures of the
// process hold together: a load past it answers 3 (out of memory) and leaves
// the object empty, whatever the format (a JPEG decoded in full only when it
// is first drawn is refused at Load too); closing another picture makes room
// again.
TEST_F(ImageObjects, DecodeBudgetSettingLimitsLoadedPixelsTogether) {
  const std::string png = dir_.File("wide.png"), bmp = dir_.File("wide.bmp"), jpg = dir_.File("wide.jpg"),
                    gif = dir_.File("wide.gif");
  DispatchDriver made = NewImage(1000, 800, "#336699");
  // PNG, BMP and JPEG come from the engine's own Save; the GIF is written by hand below.
  for (const std::string& file : {png, bmp, jpg}) ASSERT_EQ(Long(made.Call(u"Save", {Text(file), Int(90), Variant(false)})), 0);
  made.Call(u"Close");
  {
    std::ofstream out(gif, std::ios::binary);
    out << PlainGif(1000, 800);
  }
  HKEY key = nullptr;
  // The key lives in the private registry set up by the environment.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  for (const std::string& picture : {png, bmp, gif, jpg}) {
    SCOPED_TRACE(picture);
    const DWORD one = 1;  // a million pixels: room for one 800,000-pixel picture
    // Set again on each pass because the end of the pass deletes it.
    ASSERT_EQ(RegSetValueExW(key, u"ImageDecodeBudgetMP", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
              ERROR_SUCCESS);
    // The first picture holds its pixels decoded (a PNG); the second, of the
    // format under test, finds no room for its own.
    DispatchDriver first = Make(u"VELKUpload4.Image"), second = Make(u"VELKUpload4.Image");
    EXPECT_EQ(Long(first.Call(u"Load", {Text(png)})), 0);
    ExpectSize(first, 1000, 800);
    // 800,000 held plus 800,000 more exceeds the million, so the load answers 3.
    EXPECT_EQ(Long(second.Call(u"Load", {Text(picture)})), 3);
    ExpectSize(second, 0, 0);
    EXPECT_TRUE(first.Call(u"Close").ok());
    // Closing the first picture gave its pixels back to the budget.
    EXPECT_EQ(Long(second.Call(u"Load", {Text(picture)})), 0);
    ExpectSize(second, 1000, 800);
    // What Load took, Save can write: the budget was asked at Load.
    EXPECT_EQ(Long(second.Call(u"Save", {Text(dir_.File("again.png")), Int(90), Variant(false)})), 0);
    EXPECT_TRUE(second.Call(u"Close").ok());
    // Deleting the value restores the default budget for the rest of the pass.
    RegDeleteValueW(key, u"ImageDecodeBudgetMP");
    // Without the setting, the default budget holds both.
    EXPECT_EQ(Long(first.Call(u"Load", {Text(png)})), 0);
    EXPECT_EQ(Long(second.Call(u"Load", {Text(picture)})), 0);
  }
  RegCloseKey(key);
}

// The credential kit's settings in the program's registry: the key file, and
// PAM's private configuration (which accepts nobody with its password).
class ImageCredential : public ImageObjects {
 protected:
  void SetUp() override {
    ImageObjects::SetUp();
    // Without a working PAM fixture the logon cases mean nothing, so the test stops here.
    ASSERT_TRUE(pam_.ready());
    keyFile_ = pam_.dir() + "/credential.key";
    {
      std::ofstream out(keyFile_);
      out << "00112233445566778899aabbccddeeff0011223344556677\n";
    }
    ::chmod(keyFile_.c_str(), 0600);
    SetSetting(keyFile_);
    // Opens the test folder to everyone, so a save under another account can create files there.
    fs::permissions(dir_.path(), fs::perms::all);
  }
  void TearDown() override {
    HKEY key = nullptr;
    // Removes the setting so later tests of the program do not see this key file.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
      RegDeleteValueW(key, u"CredentialKeyFile");
      RegCloseKey(key);
    }
    ImageObjects::TearDown();
  }
  static void SetSetting(const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Each byte becomes one code unit; the size passed counts the terminating null, as REG_SZ data
    // does.
    const std::u16string value(path.begin(), path.end());
    ASSERT_EQ(RegSetValueExW(key, u"CredentialKeyFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static Variant Token(const std::string& user, const std::string& password) {
    // A failed call is recorded; the returned value is handed on whatever its type.
    DispatchResult r = Make(u"VELKUpload4.Credential").Call(u"CreateEncrypted", {Text(user), Text(password)});
    EXPECT_EQ(r.hr, S_OK);
    return r.value;
  }
  static uid_t Owner(const std::string& path) {
    struct stat st {};
    // -1 when stat fails, so a missing file never matches a real user id.
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  pam_test::PamFixture pam_;
  std::string keyFile_;
};

TEST_F(ImageCredential, SavesAsTheTokensAccount) {
  // Saving under the token's account needs a root process.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  DispatchDriver image = NewImage(10, 10, "#FFFFFF");
  const Variant token = Token(pam_test::kUser, pam_test::kPassword);
  const std::string path = dir_.File("as-user.png"), thumb = dir_.File("thumb.jpg");
  ASSERT_EQ(Long(image.Call(u"Save", {Text(path), Int(90), Variant(false), token})), 0);
  ASSERT_EQ(Long(image.Call(u"SaveThumbnail", {Text(thumb), Int(5), Int(5), Int(90), token})), 0);
  // Both files belong to the fixture's user, so the save and the thumbnail each ran under the
  // token.
  EXPECT_EQ(Owner(path), pam_test::PamFixture::UserId());
  EXPECT_EQ(Owner(thumb), pam_test::PamFixture::UserId());
  // The thread is itself again afterwards.
  const std::string after = dir_.File("as-self.png");
  ASSERT_EQ(Long(image.Call(u"Save", {Text(after), Int(90), Variant(false)})), 0);
  // Owned by root again, the process's own account.
  EXPECT_EQ(Owner(after), 0u);
}

TEST_F(ImageCredential, FailedLogonsRaise621BeforeWriting) {
  DispatchDriver image = NewImage(10, 10, "#FFFFFF");
  const std::string path = dir_.File("token.png");
  // A valid token with a wrong password: the logon fails with DISP_E_EXCEPTION as the scode too.
  ExpectRaised(image.Call(u"Save", {Text(path), Int(90), Variant(false), Token(pam_test::kUser, "guess")}),
               DISP_E_EXCEPTION, "Failed to impersonate. The user name or password is incorrect.");
  // A text that is no token at all fails before any logon.
  ExpectRaised(image.Call(u"SaveThumbnail", {Text(path), Int(5), Int(5), Int(90), Text("sometoken")}), DISP_E_EXCEPTION,
               "Failed to impersonate. The data is invalid.");
  // Without the key file nothing is written either, and the text says where
  // the key was looked for.
  fs::remove(keyFile_);
  ExpectRaised(image.Call(u"Save", {Text(path), Int(90), Variant(false), Text("OCocOp9BcJg=")}), DISP_E_EXCEPTION,
               "Failed to impersonate. The credential token key file " + keyFile_);
  // None of the three failures wrote the file.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ImageObjects, DrawImageCropAndFlip) {
  DispatchDriver canvas = NewImage(300, 200, "#000000");
  DispatchDriver square = NewImage(100, 100, "#00FF00");
  // The green square covers x 100 to 199 and y 50 to 149 of the black canvas.
  EXPECT_TRUE(canvas.Call(u"DrawImage", {Variant(square.target()), Int(100), Int(50), Int(255)}).ok());
  // Centred crop: x = -1 takes both from the size.
  EXPECT_TRUE(canvas.Call(u"Crop", {Int(-1), Int(0), Int(100), Int(100), Text("#FFFFFF")}).ok());
  ExpectSize(canvas, 100, 100);
  const std::string path = dir_.File("crop.png");
  ASSERT_EQ(Long(canvas.Call(u"Save", {Text(path), Int(90), Variant(false)})), 0);
  auto b = Decode(path);
  ASSERT_TRUE(b);
  for (auto [x, y] : {std::pair{0, 0}, {99, 0}, {0, 99}, {99, 99}, {50, 50}}) EXPECT_EQ(b->GetPixel(x, y), 0xFF00FF00u);

  DispatchDriver edges = NewImage(300, 200, "#000000");
  // Zero width and height run to the right and bottom edges: 300 - 10 by 200 - 10 gives 290 x 190.
  EXPECT_TRUE(edges.Call(u"Crop", {Int(10), Int(10), Int(0), Int(0), Text("#FFFFFF")}).ok());
  ExpectSize(edges, 290, 190);
  // Negative sizes trim from the far edges: 290 - 90 by 190 - 90 gives 200 x 100.
  EXPECT_TRUE(edges.Call(u"Crop", {Int(0), Int(0), Int(-90), Int(-90), Text("#FFFFFF")}).ok());
  ExpectSize(edges, 200, 100);

  // Flip: only VARIANT_TRUE is horizontal; 1 flips vertically.
  struct Flip {
    Variant horizontal;
    int x, y;  // where the marked top-left pixel goes on a 4 x 2 image
  };
  // -1 is the value of VARIANT_TRUE, so Int(-1) flips horizontally just as true does; (0, 0) goes
  // to (3, 0) across, or to (0, 1) upside down.
  const Flip flips[] = {{Int(-1), 3, 0}, {Variant(true), 3, 0}, {Int(1), 0, 1}, {Int(0), 0, 1}};
  for (const Flip& f : flips) {
    DispatchDriver small = NewImage(4, 2, "#000000");
    DispatchDriver dot = NewImage(1, 1, "#FFFFFF");
    ASSERT_TRUE(small.Call(u"DrawImage", {Variant(dot.target()), Int(0), Int(0), Int(255)}).ok());
    ASSERT_TRUE(small.Call(u"Flip", {f.horizontal}).ok());
    // One file serves every case; each pass overwrites it.
    const std::string p = dir_.File("flip.png");
    ASSERT_EQ(Long(small.Call(u"Save", {Text(p), Int(90), Variant(false)})), 0);
    auto fb = Decode(p);
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->GetPixel(f.x, f.y), 0xFFFFFFFFu) << f.x << "," << f.y;
  }
}

TEST_F(ImageObjects, DrawImageAndSetEffectRefuseOtherObjects) {
  DispatchDriver image = NewImage(20, 20, "#000000");
  DispatchDriver param = Make(u"VELKUpload4.ImageParam");
  // A number and an ImageParam are refused with the same error as any non-Image argument.
  ExpectRaised(image.Call(u"DrawImage", {Int(5), Int(0), Int(0), Int(255)}), static_cast<HRESULT>(0x800402BD),
               "You have to specify an Image object.");
  ExpectRaised(image.Call(u"DrawImage", {Variant(param.target()), Int(0), Int(0), Int(255)}),
               static_cast<HRESULT>(0x800402BD), "You have to specify an Image object.");
  // SetEffect likewise refuses an Image object and a plain text in place of the parameters.
  ExpectRaised(image.Call(u"SetEffect", {Text("noise"), Variant(image.target())}), static_cast<HRESULT>(0x800402BE),
               "You have to specify an ImageParam object.");
  ExpectRaised(image.Call(u"SetEffect", {Text("noise"), Text("x")}), static_cast<HRESULT>(0x800402BE),
               "You have to specify an ImageParam object.");
  // A real parameter object with a name no effect has changes nothing.
  EXPECT_TRUE(image.Call(u"SetEffect", {Text("No-Such-Effect"), Variant(param.target())}).ok());
  // A script may hand the object over by reference.
  DispatchDriver green = NewImage(2, 2, "#00FF00");
  IDispatch* referenced = green.target();
  VARIANT byRef;
  VariantInit(&byRef);
  // The variant points at a local IDispatch pointer, as a script passes an object by reference;
  // the callee must follow the pointer.
  byRef.vt = VT_DISPATCH | VT_BYREF;
  byRef.ppdispVal = &referenced;
  EXPECT_TRUE(image.Call(u"DrawImage", {Variant(byRef), Int(0), Int(0), Int(255)}).ok());
  const std::string path = dir_.File("byref.png");
  ASSERT_EQ(Long(image.Call(u"Save", {Text(path), Int(90), Variant(false)})), 0);
  auto b = Decode(path);
  ASSERT_TRUE(b);
  // The 2 x 2 green picture drawn at (0, 0) covers (1, 1), while (2, 2) stays black.
  EXPECT_EQ(b->GetPixel(1, 1), 0xFF00FF00u);
  EXPECT_EQ(b->GetPixel(2, 2), 0xFF000000u);
  // Drawing an image onto itself reads from a copy.
  EXPECT_TRUE(image.Call(u"DrawImage", {Variant(image.target()), Int(5), Int(5), Int(255)}).ok());
  ExpectSize(image, 20, 20);
}

TEST_F(ImageObjects, ResizeRotateAndThumbnail) {
  DispatchDriver image = NewImage(300, 200, "#336699");
  // 300 x 200 halved to 150 x 100; the quarter turn then swaps the sides to 100 x 150.
  EXPECT_TRUE(image.Call(u"Resize", {Int(150), Int(100), Int(0)}).ok());
  ExpectSize(image, 150, 100);
  EXPECT_TRUE(image.Call(u"Rotate", {Int(90), Text("#000000")}).ok());
  ExpectSize(image, 100, 150);

  DispatchDriver thumb = NewImage(300, 200, "#336699");
  EXPECT_TRUE(thumb.Call(u"Thumbnail", {Int(100), Int(100), Int(0), Variant(true), Variant(true), Text("#FFFFFF"),
                                        Variant(false)})
                  .ok());
  // The thumbnail comes out exactly at the asked 100 x 100.
  ExpectSize(thumb, 100, 100);

  // A side of 0 with fit falls back to a resize, which keeps the proportions.
  DispatchDriver fallback = NewImage(300, 200, "#336699");
  EXPECT_TRUE(fallback.Call(u"Thumbnail", {Int(0), Int(100), Int(0), Variant(true), Variant(true), Text("#FFFFFF"),
                                           Variant(false)})
                  .ok());
  // Height 100 of a 300 x 200 picture keeps 3:2, giving 150 x 100.
  ExpectSize(fallback, 150, 100);
}

TEST_F(ImageObjects, ImageParamKeepsLowerCaseNamesInOrder) {
  DispatchDriver param = Make(u"VELKUpload4.ImageParam");
  ASSERT_TRUE(param.Call(u"Add", {Text("Radius"), Int(5)}).ok());
  // Both adds are stored under the lower-case name; lookup finds the first, 5.
  ASSERT_TRUE(param.Call(u"Add", {Text("radius"), Int(9)}).ok());
  DispatchResult r = param.Call(u"GetValue", {Text("radius")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Long(r), 5);
  // GetValue does not lower its argument, so the mixed-case name finds nothing and answers null.
  EXPECT_EQ(param.Call(u"GetValue", {Text("Radius")}).value.type(), VT_NULL);
  EXPECT_EQ(param.Call(u"GetValue", {Text("none")}).value.type(), VT_NULL);
  // Reset empties the object; the name once found now answers null.
  ASSERT_TRUE(param.Call(u"Reset").ok());
  EXPECT_EQ(param.Call(u"GetValue", {Text("radius")}).value.type(), VT_NULL);
}

TEST_F(ImageObjects, MetadataCopiesTheItems) {
  const std::string photo = dir_.File("photo.jpg");
  WriteExifJpeg(photo, 40, 20);
  DispatchDriver image = Make(u"VELKUpload4.Image");

  // Before any load the Metadata property is already an object, and it answers empty text.
  DispatchResult before = image.Get(u"Metadata");
  ASSERT_EQ(before.value.type(), VT_DISPATCH);
  DispatchDriver empty(before.value->pdispVal);
  EXPECT_EQ(Utf8(empty.Call(u"GetExifValue", {Int(274)})), "");

  ASSERT_EQ(Long(image.Call(u"Load", {Text(photo)})), 0);
  DispatchResult after = image.Get(u"Metadata");
  ASSERT_EQ(after.value.type(), VT_DISPATCH);
  DispatchDriver metadata(after.value->pdispVal);
  EXPECT_EQ(Utf8(metadata.Call(u"GetExifValue", {Int(274)})), "6");
  EXPECT_EQ(Utf8(metadata.Call(u"GetExifValue", {Int(0x010F)})), "Velk");
  EXPECT_EQ(Utf8(metadata.Call(u"GetExifValue", {Int(0x011A)})), "72/1 1/3");
  // An item the file lacks answers empty text rather than an error.
  EXPECT_EQ(Utf8(metadata.Call(u"GetExifValue", {Int(0x9999)})), "");

  // Orientation 6: a quarter turn, once.
  DispatchResult fixed = image.Call(u"FixOrientation");
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed.value.type(), VT_BOOL);
  // The first call turns the picture and answers VARIANT_TRUE; the second answers VARIANT_FALSE
  // and leaves it as it is.
  EXPECT_EQ(fixed.value->boolVal, VARIANT_TRUE);
  ExpectSize(image, 20, 40);
  EXPECT_EQ(image.Call(u"FixOrientation").value->boolVal, VARIANT_FALSE);

  // The metadata object keeps its copy after the image is closed.
  ASSERT_TRUE(image.Call(u"Close").ok());
  // The metadata object still answers after Close, while a new metadata object answers empty text.
  EXPECT_EQ(Utf8(metadata.Call(u"GetExifValue", {Int(274)})), "6");
  EXPECT_EQ(Utf8(Make(u"VELKUpload4.ImageMetadata").Call(u"GetExifValue", {Int(274)})), "");
}

// A picture with detail, as a photograph has.
void WritePhotoJpeg(const std::string& path, int w, int h, int quality) {
  std::unique_ptr<raster::Bitmap> b;
  ASSERT_EQ(raster::Bitmap::Create(w, h, &b), raster::Ok);
  std::uint32_t seed = 7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A linear congruential step from a fixed seed, so the picture is the same on every run.
      seed = seed * 1103515245u + 12345u;
      // Noise from 0 to 31 on top of the gradients gives the encoder detail to work on.
      const int n = static_cast<int>((seed >> 16) & 31);
      b->SetPixel(x, y, raster::MakeArgb(255, (x + n) & 255, (y * 2 + n) & 255, ((x ^ y) + n) & 255));
    }
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(raster::EncodeJpeg(*b, quality, &bytes), raster::Ok);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

TEST_F(ImageObjects, SaveJpegForWebIsSmallerAndLeavesNoTemporaryFile) {
  const std::string photo = dir_.File("photo.jpg");
  WritePhotoJpeg(photo, 320, 240, 95);
  DispatchDriver image = Make(u"VELKUpload4.Image");
  ASSERT_EQ(Long(image.Call(u"Load", {Text(photo)})), 0);

  TempDir temp("tmp");
  const char* oldTmp = std::getenv("TMPDIR");
  // The old value is copied now because setenv may invalidate the pointer getenv returned.
  const std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
  // TMPDIR points at an empty folder, so a temporary file left by SaveJpegForWeb would show there.
  setenv("TMPDIR", temp.path().c_str(), 1);

  const std::string plain = dir_.File("plain.jpg");
  const std::string web = dir_.File("web.jpg");
  ASSERT_EQ(Long(image.Call(u"Save", {Text(plain), Int(90), Variant(false)})), 0);
  DispatchResult r = image.Call(u"SaveJpegForWeb", {Text(web), Int(90), Variant(false)});
  ASSERT_TRUE(r.ok()) << r.excepInfo.description.ToUtf8();
  EXPECT_EQ(Long(r), 0);
  // Restores TMPDIR, unsetting it when it was unset before.
  if (oldTmp != nullptr) {
    setenv("TMPDIR", savedTmp.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }

  const auto plainBytes = ReadBytes(plain);
  const auto webBytes = ReadBytes(web);
  ASSERT_GE(webBytes.size(), 3u);
  EXPECT_EQ(webBytes[0], 0xFF);
  EXPECT_EQ(webBytes[1], 0xD8);
  // At the same quality 90 the web file comes out smaller than the plain save, at the same 320 x
  // 240 size.
  EXPECT_LT(webBytes.size(), plainBytes.size());
  auto decoded = Decode(web);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Width(), 320);
  EXPECT_EQ(decoded->Height(), 240);
  // No file is left in the temporary folder.
  EXPECT_TRUE(fs::is_empty(temp.path()));

  // Without an image the engine's save fails and its result comes back.
  DispatchDriver none = Make(u"VELKUpload4.Image");
  // An object without a picture gives back the engine's result, 8, instead of raising.
  EXPECT_EQ(Long(none.Call(u"SaveJpegForWeb", {Text(dir_.File("none.jpg")), Int(90), Variant(false)})), 8);
}

TEST_F(ImageObjects, SaveJpegForWebWithoutTheEncoderRaises707) {
  DispatchDriver image = NewImage(10, 10, "#FFFFFF");
  // Unregistering the encoder library makes creating the encoder fail.
  ASSERT_EQ(RegistrationTool("/u /s", "libvelkpixtrim.so"), 0);
  ExpectRaised(image.Call(u"SaveJpegForWeb", {Text(dir_.File("x.jpg")), Int(90), Variant(false)}),
               static_cast<HRESULT>(0x800402C3), "Cannot create a VELK.PixTrim.Encoder object.");
  // Registers it again so later tests of the program find the encoder.
  EXPECT_EQ(RegistrationTool("/s", "libvelkpixtrim.so"), 0);
}

// Checks columns x0 up to but not including x1 on every row against opaque white.
bool AllWhite(const raster::Bitmap& b, int x0, int x1) {
  for (int y = 0; y < b.Height(); ++y)
    for (int x = x0; x < x1; ++x)
      if (b.GetPixel(x, y) != 0xFFFFFFFFu) return false;
  return true;
}

TEST_F(ImageObjects, TextAndVerificationCode) {
  DispatchDriver image = NewImage(200, 40, "#FFFFFF");
  ASSERT_TRUE(image.Call(u"SetFont", {Text("DejaVu Sans"), Variant(20.0), Int(0)}).ok());
  ASSERT_TRUE(image.Call(u"SetTextRenderingHint", {Int(6)}).ok());
  ASSERT_TRUE(image.Call(u"SetTextRenderingHint", {Int(5)}).ok());
  // Rotated characters and lines, without noise.
  ASSERT_TRUE(image.Call(u"DrawVerificationCode", {Int(10), Text("AB12"), Int(5)}).ok());
  const std::string path = dir_.File("code.png");
  ASSERT_EQ(Long(image.Call(u"Save", {Text(path), Int(90), Variant(false)})), 0);
  auto b = Decode(path);
  ASSERT_TRUE(b);
  // Four 29-pixel cells from x = 10; a rotated cell reaches a little further.
  EXPECT_TRUE(AllWhite(*b, 0, 8));
  // Four 29-pixel cells from x = 10 end at 126, with the left margin white before them.
  EXPECT_FALSE(AllWhite(*b, 10, 126));
  EXPECT_TRUE(AllWhite(*b, 150, 200));
  // With noise (bit 2) the whole picture is speckled, margins included.
  DispatchDriver noisy = NewImage(200, 40, "#FFFFFF");
  ASSERT_TRUE(noisy.Call(u"DrawVerificationCode", {Int(10), Text("AB12"), Int(7)}).ok());
  // The same file is overwritten for each picture below.
  ASSERT_EQ(Long(noisy.Call(u"Save", {Text(path), Int(90), Variant(false)})), 0);
  auto n = Decode(path);
  ASSERT_TRUE(n);
  // Both margins now hold speckles.
  EXPECT_FALSE(AllWhite(*n, 0, 8));
  EXPECT_FALSE(AllWhite(*n, 150, 200));

  DispatchDriver text = NewImage(100, 40, "#FFFFFF");
  ASSERT_TRUE(text.Call(u"SetTextFormat", {Int(0), Variant(true), Variant(false), Variant(false)}).ok());
  ASSERT_TRUE(text.Call(u"DrawText", {Text("Hi"), Text("000000"), Int(0), Int(0), Int(100), Int(40)}).ok());
  ASSERT_EQ(Long(text.Call(u"Save", {Text(path), Int(90), Variant(false)})), 0);
  auto t = Decode(path);
  ASSERT_TRUE(t);
  EXPECT_FALSE(AllWhite(*t, 0, 100));
}

TEST_F(ImageObjects, UnusableFontSizesAreRefused) {
  DispatchDriver image = NewImage(50, 20, "#FFFFFF");
  // Size 0.5 is accepted by SetFont and refused only when drawing, with E_INVALIDARG.
  ASSERT_TRUE(image.Call(u"SetFont", {Text("Arial"), Variant(0.5), Int(0)}).ok());
  DispatchResult r = image.Call(u"DrawVerificationCode", {Int(0), Text("AB"), Int(7)});
  ASSERT_EQ(r.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(r.excepInfo.scode, E_INVALIDARG);
  // A size of 1e300 is refused already at SetFont.
  DispatchResult huge = image.Call(u"SetFont", {Text("Arial"), Variant(1e300), Int(0)});
  ASSERT_EQ(huge.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(huge.excepInfo.scode, E_INVALIDARG);
}

}  // namespace
