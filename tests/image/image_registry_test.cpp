#include "image/image_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>

#include "image/base_image.h"

namespace {

// Counts deletions so the test can see when the registry deletes an engine.
int g_deleted = 0;
class CountedImage : public ImageObj::CBaseImage {
 public:
  ~CountedImage() override { ++g_deleted; }
};

TEST(ImageRegistry, CountsFindsAndDeletesAtZero) {
  CImageRegistry registry;
  g_deleted = 0;
  auto a = std::make_shared<CountedImage>();
  auto b = std::make_shared<CountedImage>();
  registry.Register(a);
  registry.Register(b);
  registry.Register(a);  // already present: unchanged
  EXPECT_EQ(registry.CountOf(a->Id()), 1);

  // One object drawing the other: a share held around the call.
  {
    std::shared_ptr<ImageObj::CBaseImage> found = registry.Find(b->Id());
    ASSERT_EQ(found, b);
    EXPECT_EQ(registry.CountOf(b->Id()), 2);
  }
  EXPECT_EQ(registry.CountOf(b->Id()), 1);
  EXPECT_EQ(g_deleted, 0);

  EXPECT_EQ(registry.Find(u"no-such-id"), nullptr);
  registry.Register(nullptr);

  const std::u16string a_id = a->Id();
  a.reset();
  b.reset();
  EXPECT_EQ(g_deleted, 2);
  EXPECT_EQ(registry.CountOf(a_id), 0);
  EXPECT_EQ(registry.Find(a_id), nullptr);
}

TEST(ImageRegistry, EngineOutlivesItsObjectWhileInUse) {
  CImageRegistry& registry = CImageRegistry::Instance();
  g_deleted = 0;
  auto engine = std::make_shared<CountedImage>();
  const std::u16string id = engine->Id();
  registry.Register(engine);                                        // its object is made
  std::shared_ptr<ImageObj::CBaseImage> in_use = registry.Find(id);  // another object draws it
  engine.reset();                                                   // its object goes away
  EXPECT_EQ(g_deleted, 0);
  EXPECT_EQ(in_use->Id(), id);
  in_use.reset();                                                   // the drawing call ends
  EXPECT_EQ(g_deleted, 1);
  EXPECT_EQ(registry.CountOf(id), 0);
}

// A drawing call that ends with an exception still gives its share back.
TEST(ImageRegistry, AnExceptionInADrawingCallLeaksNoEngine) {
  CImageRegistry& registry = CImageRegistry::Instance();
  g_deleted = 0;
  auto engine = std::make_shared<CountedImage>();
  const std::u16string id = engine->Id();
  registry.Register(engine);
  EXPECT_THROW(
      {
        std::shared_ptr<ImageObj::CBaseImage> source = registry.Find(id);
        engine.reset();
        throw std::bad_alloc();
      },
      std::bad_alloc);
  EXPECT_EQ(g_deleted, 1);
  EXPECT_EQ(registry.CountOf(id), 0);
}

// Entries of engines gone are dropped as new engines are registered.
TEST(ImageRegistry, GoneEnginesLeaveNoEntries) {
  CImageRegistry registry;
  std::u16string first;
  for (int i = 0; i < 3; ++i) {
    auto engine = std::make_shared<ImageObj::CBaseImage>();
    if (i == 0) first = engine->Id();
    registry.Register(engine);
  }
  auto last = std::make_shared<ImageObj::CBaseImage>();
  registry.Register(last);
  EXPECT_EQ(registry.Find(first), nullptr);
  EXPECT_EQ(registry.CountOf(last->Id()), 1);
}

TEST(ImageRegistry, IdsAreUuidTexts) {
  ImageObj::CBaseImage a, b;
  EXPECT_NE(a.Id(), b.Id());
  ASSERT_EQ(a.Id().size(), 36u);
  for (std::size_t i = 0; i < 36; ++i) {
    const char16_t c = a.Id()[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, u'-');
    } else {
      EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'));
    }
  }
}

}  // namespace
