// The progress table and the Progress object: ids, updates that never create
// records, expiry after 12 hours, and the percentage and speed arithmetic.
#include "upload/progress.h"

#include <gtest/gtest.h>

#include "platform/com/dispatch_driver.h"
#include "platform/com/ptr.h"
#include "platform/win32/thread.h"
#include "platform/win32/tick.h"
#include "platform/win32/wide_format.h"
#include "upload/progress_manager.h"

namespace {

using UploadUtil::CProgressManager;
using UploadUtil::ProgressRecord;

ULONGLONG g_fakeTicks = 0;
ULONGLONG FakeTicks() { return g_fakeTicks; }

struct FakeClock {
  explicit FakeClock(ULONGLONG start) {
    g_fakeTicks = start;
    velk::SetTickSource(&FakeTicks);
  }
  ~FakeClock() { velk::ResetTickSource(); }
};

TEST(ProgressManager, NewIdsCountFromTenThousandOnTheCallingThread) {
  CProgressManager table;
  ProgressRecord a, b;
  table.NewID(&a);
  table.NewID(&b);
  const int tid = static_cast<int>(GetCurrentThreadId());
  EXPECT_EQ(a.id, FormatWideString(u"%d-10000", tid));
  EXPECT_EQ(b.id, FormatWideString(u"%d-10001", tid));
  ProgressRecord got;
  ASSERT_TRUE(table.Get(a.id, &got));
  EXPECT_EQ(got.total, 0);
  EXPECT_EQ(got.startTick, 0u);
  EXPECT_EQ(got.processing, 1);
  EXPECT_EQ(table.Count(), 2u);
}

TEST(ProgressManager, UpdateChangesOnlyExistingRecordsAndKeepsTheTick) {
  CProgressManager table;
  EXPECT_FALSE(table.Update(u"nope", ProgressRecord{u"", 5, 1, 9, 1}));
  EXPECT_EQ(table.Count(), 0u);
  ProgressRecord r;
  table.NewID(&r);
  ASSERT_TRUE(table.Update(r.id, ProgressRecord{u"", 100, 0, 777, 1}));
  ASSERT_TRUE(table.Update(r.id, ProgressRecord{u"", 100, 40, 0, 0}));
  ProgressRecord got;
  ASSERT_TRUE(table.Get(r.id, &got));
  EXPECT_EQ(got.total, 100);
  EXPECT_EQ(got.transferred, 40);
  EXPECT_EQ(got.startTick, 777u);
  EXPECT_EQ(got.processing, 0);
  // Ids are case-sensitive, and one of more than 62 characters matches nothing.
  EXPECT_FALSE(table.Get(std::u16string(63, u'1'), &got));
}

// A record an upload bound goes 12 hours after its start; an id that no
// upload used stays however long its user takes (a sweep and NewID pass it
// over), until its upload binds it.
TEST(ProgressManager, BoundRecordsLiveTwelveHoursUnusedIdsWaitForTheirUpload) {
  constexpr ULONGLONG kMade = 100000000;
  constexpr DWORD kLife = CProgressManager::kLifetimeMs;
  FakeClock clock(kMade);
  CProgressManager table;
  ProgressRecord used[4], unused[3];
  for (ProgressRecord& r : used) table.NewID(&r);
  for (ProgressRecord& r : unused) table.NewID(&r);
  g_fakeTicks = kMade + 1000;
  for (ProgressRecord& r : used) table.Update(r.id, ProgressRecord{u"", 0, 0, static_cast<DWORD>(kMade + 1000), 1});
  // An upload that began later than the others stays.
  table.Update(used[3].id, ProgressRecord{u"", 0, 0, static_cast<DWORD>(kMade + 5000), 1});

  // A user who takes 11 minutes, then an hour, to fill the form.
  for (ULONGLONG later : {11ull * 60 * 1000, 60ull * 60 * 1000}) {
    g_fakeTicks = kMade + later;
    table.RemoveExpired();
    ProgressRecord other;
    table.NewID(&other);
    ASSERT_TRUE(table.Remove(other.id));
    EXPECT_EQ(table.Count(), 7u);
    for (const ProgressRecord& r : unused) EXPECT_TRUE(table.Get(r.id, nullptr));
  }
  // Its upload binds the id, and the record counts from then.
  ASSERT_TRUE(table.Update(unused[0].id, ProgressRecord{u"", 9, 1, static_cast<DWORD>(kMade + 3600000), 1}));
  ProgressRecord got;
  ASSERT_TRUE(table.Get(unused[0].id, &got));
  EXPECT_EQ(got.total, 9);

  g_fakeTicks = kMade + 1000 + kLife;
  table.RemoveExpired();
  EXPECT_EQ(table.Count(), 7u);
  g_fakeTicks = kMade + 1000 + kLife + 1;
  table.RemoveExpired();
  EXPECT_EQ(table.Count(), 4u);  // used[3], unused[0] (bound later), unused[1] and unused[2]
  EXPECT_TRUE(table.Get(used[3].id, nullptr));
  g_fakeTicks = kMade + 5000 + kLife + 1;
  table.RemoveExpired();
  EXPECT_EQ(table.Count(), 3u);
  g_fakeTicks = kMade + 3600000 + kLife + 1;
  table.RemoveExpired();
  EXPECT_EQ(table.Count(), 2u);
  // Days later, the ids no upload used are still there.
  g_fakeTicks += 3ull * 24 * 3600 * 1000;
  table.RemoveExpired();
  EXPECT_TRUE(table.Get(unused[1].id, nullptr));
  EXPECT_TRUE(table.Get(unused[2].id, nullptr));
}

// Many ids that no upload uses keep NewID cheap and the table bounded: the
// oldest unused ids go first once kMaxUnused are kept, and a bound id stays.
TEST(ProgressManager, UnusedIdsAreBoundedAndLookupsStayCheap) {
  FakeClock clock(5000000);
  CProgressManager table;
  ProgressRecord bound;
  table.NewID(&bound);
  ASSERT_TRUE(table.Update(bound.id, ProgressRecord{u"", 10, 0, 5000001, 1}));
  ProgressRecord first, r;
  table.NewID(&first);
  const std::size_t extra = CProgressManager::kMaxUnused + 5000;
  for (std::size_t i = 1; i < extra; ++i) table.NewID(&r);
  EXPECT_EQ(table.Count(), CProgressManager::kMaxUnused + 1);
  EXPECT_FALSE(table.Get(first.id, nullptr));
  EXPECT_TRUE(table.Get(r.id, nullptr));
  ProgressRecord got;
  ASSERT_TRUE(table.Get(bound.id, &got));
  EXPECT_EQ(got.total, 10);
}

TEST(Progress, Percentage) {
  const struct {
    LONG total, transferred, percent;
  } cases[] = {{0, 0, 0},
               {-5, 3, 0},
               {1000, 250, 25},
               {10000, 5000, 44},
               {2048, 2048, 100},
               {1024, 512, 50},
               {2000000000, 1000000000, 49}};
  for (const auto& c : cases) EXPECT_EQ(CProgress::Percentage(c.total, c.transferred), c.percent) << c.total;
}

TEST(Progress, BytesPerSec) {
  EXPECT_EQ(CProgress::BytesPerSec(500, 1000, 2000), 0);
  EXPECT_EQ(CProgress::BytesPerSec(5000, 1000, 2000), 5000);
  EXPECT_EQ(CProgress::BytesPerSec(5000, 2000, 2000), 0);
  EXPECT_EQ(CProgress::BytesPerSec(10000, 0xFFFFFF00u, 0x0000010Cu), 19000);  // across the tick wrap
}

TEST(Progress, ScriptView) {
  velk::ComPtr<IDispatch> maker, reader, fresh;
  ASSERT_EQ(velk::NewObjectAs<CProgress>(&maker), S_OK);
  velk::DispatchDriver make(maker);
  velk::DispatchResult id = make.Get(u"NewID");
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(id.value.type(), VT_BSTR);
  const std::u16string text(id.value->bstrVal, SysStringLen(id.value->bstrVal));

  // An unknown id leaves a fresh object's values.
  ASSERT_EQ(velk::NewObjectAs<CProgress>(&fresh), S_OK);
  velk::DispatchDriver other(fresh);
  EXPECT_EQ(other.Put(u"ID", velk::Variant(u"no-such-id")).hr, S_OK);
  EXPECT_EQ(other.Get(u"TotalBytes").value->lVal, 0);
  EXPECT_EQ(other.Get(u"Processing").value->boolVal, VARIANT_FALSE);

  UploadUtil::ProgressManager()->Update(text, ProgressRecord{u"", 1000, 250, 0, 1});
  ASSERT_EQ(velk::NewObjectAs<CProgress>(&reader), S_OK);
  velk::DispatchDriver read(reader);
  ASSERT_EQ(read.Put(u"ID", velk::Variant(std::u16string_view(text))).hr, S_OK);
  EXPECT_EQ(read.Get(u"TotalBytes").value->lVal, 1000);
  EXPECT_EQ(read.Get(u"TransferBytes").value->lVal, 250);
  EXPECT_EQ(read.Get(u"Percentage").value->lVal, 25);
  EXPECT_EQ(read.Get(u"Processing").value->boolVal, VARIANT_TRUE);

  EXPECT_EQ(make.Call(u"End").hr, S_OK);
  EXPECT_EQ(read.Get(u"TotalBytes").value->lVal, 1000);  // a snapshot: read again by putting the id
  ASSERT_EQ(read.Put(u"ID", velk::Variant(std::u16string_view(text))).hr, S_OK);
  EXPECT_EQ(read.Get(u"TotalBytes").value->lVal, 0);
  EXPECT_EQ(read.Get(u"TransferBytes").value->lVal, 0);
  EXPECT_EQ(read.Get(u"Processing").value->boolVal, VARIANT_TRUE);
}

}  // namespace
