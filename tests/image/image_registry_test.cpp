#include "image/image_registry.h"

#include <gtest/gtest.h>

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
  auto* a = new CountedImage;
  auto* b = new CountedImage;
  registry.Register(a);
  registry.Register(b);
  registry.Register(a);  // already present: unchanged
  EXPECT_EQ(registry.CountOf(a->Id()), 1);

  // One object drawing the other: find (+1) and release (-1) around the call.
  ImageObj::CBaseImage* found = registry.Find(b->Id());
  ASSERT_EQ(found, b);
  EXPECT_EQ(registry.CountOf(b->Id()), 2);
  registry.Release(found);
  EXPECT_EQ(registry.CountOf(b->Id()), 1);
  EXPECT_EQ(g_deleted, 0);

  EXPECT_EQ(registry.Find(u"no-such-id"), nullptr);
  registry.Release(nullptr);

  const std::u16string a_id = a->Id();
  registry.Release(a);
  registry.Release(b);
  EXPECT_EQ(g_deleted, 2);
  EXPECT_EQ(registry.CountOf(a_id), 0);
}

TEST(ImageRegistry, EngineOutlivesItsObjectWhileInUse) {
  CImageRegistry& registry = CImageRegistry::Instance();
  g_deleted = 0;
  auto* engine = new CountedImage;
  const std::u16string id = engine->Id();
  registry.Register(engine);                 // its object is made
  ImageObj::CBaseImage* in_use = registry.Find(id);  // another object draws it
  registry.Release(engine);                  // its object goes away
  EXPECT_EQ(g_deleted, 0);
  EXPECT_EQ(in_use->Id(), id);
  registry.Release(in_use);                  // the drawing call ends
  EXPECT_EQ(g_deleted, 1);
  EXPECT_EQ(registry.CountOf(id), 0);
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
