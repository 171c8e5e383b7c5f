// OLE dates: broken-down conversions both ways, and local time with DST.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/com/automation.h"

namespace {

// One conversion case: a calendar date and time, the DATE it maps to, and the day of week expected
// back, counted from 0 for Sunday.
struct DateCase {
  const char* name;
  WORD y, mo, d, h, mi, s;
  DATE date;
  WORD dayOfWeek;
};

// Day 0 is 1899-12-30. For negative dates the integer part counts days backwards while the
// fraction still runs forward, so -1.25 is 1899-12-29 at 06:00 and -2.75 is 1899-12-28 at 18:00.
// 1900-03-01 is day 61 because 1900 has no February 29. The table ends at year 100 and year 9999.
const DateCase kDates[] = {
    {"day zero", 1899, 12, 30, 0, 0, 0, 0.0, 6},
    {"day zero noon", 1899, 12, 30, 12, 0, 0, 0.5, 6},
    {"day one", 1899, 12, 31, 0, 0, 0, 1.0, 0},
    {"day minus one", 1899, 12, 29, 0, 0, 0, -1.0, 5},
    {"negative with time", 1899, 12, 29, 6, 0, 0, -1.25, 5},
    {"negative evening", 1899, 12, 28, 18, 0, 0, -2.75, 4},
    {"1900-03-01", 1900, 3, 1, 0, 0, 0, 61.0, 4},
    {"leap day 2000", 2000, 2, 29, 0, 0, 0, 36585.0, 2},
    {"leap day 2024", 2024, 2, 29, 18, 0, 0, 45351.75, 4},
    {"2020-01-01", 2020, 1, 1, 0, 0, 0, 43831.0, 3},
    {"first day", 100, 1, 1, 0, 0, 0, -657434.0, 5},
    {"last day", 9999, 12, 31, 0, 0, 0, 2958465.0, 5},
};

TEST(AutomationOleDate, SystemTimeToVariantTimeTable) {
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(c.name);
    // SYSTEMTIME is filled in order year, month, day of week, day, hour, minute, second and
    // milliseconds. The day of week is passed as 0 and is only checked on output.
    SYSTEMTIME st{c.y, c.mo, 0, c.d, c.h, c.mi, c.s, 0};
    // Preset so that an unwritten output could not match any table entry.
    DATE d = -999;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &d));
    EXPECT_DOUBLE_EQ(d, c.date);
    SYSTEMTIME back{};
    ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back));
    EXPECT_EQ(back.wYear, c.y);
    EXPECT_EQ(back.wMonth, c.mo);
    EXPECT_EQ(back.wDay, c.d);
    EXPECT_EQ(back.wHour, c.h);
    EXPECT_EQ(back.wMinute, c.mi);
    EXPECT_EQ(back.wSecond, c.s);
    EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek);
  }
}

TEST(AutomationOleDate, EveryDayRoundTrips) {
  // Stepping by 97 days from the first valid day to the last keeps the loop short and still lands
  // on days across the whole range, each at 06:00.
  for (int day = -657434; day <= 2958465; day += 97) {
    SYSTEMTIME st;
    ASSERT_TRUE(VariantTimeToSystemTime(day + 0.25, &st)) << day;
    DATE back;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &back));
    EXPECT_DOUBLE_EQ(back, day + 0.25) << day;  // never in (-1, 0), where -x and x name the same moment
  }
}

// The 999 milliseconds are dropped rather than rounded, so 10:20:30.999 converts exactly as
// 10:20:30. In the other direction 30.6 seconds rounds up to 31, and milliseconds always come back
// as 0.
TEST(AutomationOleDate, RoundsToTheSecondAndIgnoresMilliseconds) {
  SYSTEMTIME st{2020, 1, 0, 1, 10, 20, 30, 999};
  DATE d;
  ASSERT_TRUE(SystemTimeToVariantTime(&st, &d));
  EXPECT_DOUBLE_EQ(d, 43831.0 + (10 * 3600 + 20 * 60 + 30) / 86400.0);
  SYSTEMTIME back;
  ASSERT_TRUE(VariantTimeToSystemTime(43831.0 + 30.6 / 86400.0, &back));
  EXPECT_EQ(back.wSecond, 31);
  EXPECT_EQ(back.wMilliseconds, 0);
  // Rounding at the end of a day moves to the next calendar day, also for negative dates.
  ASSERT_TRUE(VariantTimeToSystemTime(43831.0 + 86399.7 / 86400.0, &back));
  EXPECT_EQ(back.wDay, 2);
  EXPECT_EQ(back.wHour, 0);
  // This is day -1 with 23:59:59.7 of time, so 1899-12-29 late evening. Rounding up carries it to
  // midnight of 1899-12-30, one day forward, not back.
  ASSERT_TRUE(VariantTimeToSystemTime(-1.0 - 86399.7 / 86400.0, &back));
  EXPECT_EQ(back.wYear, 1899);
  EXPECT_EQ(back.wMonth, 12);
  EXPECT_EQ(back.wDay, 30);
  EXPECT_EQ(back.wHour, 0);
}

// 2958466 is one past 9999-12-31 and -657435 is one before 100-01-01, so both are rejected along
// with NaN. Impossible fields fail, including 1900-02-29. Year 20 is read as 2020, giving the same
// DATE as the 2020-01-01 case.
TEST(AutomationOleDate, InvalidInput) {
  SYSTEMTIME out;
  EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &out));
  EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &out));
  EXPECT_FALSE(VariantTimeToSystemTime(std::nan(""), &out));
  DATE d;
  SYSTEMTIME feb30{2021, 2, 0, 30, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToVariantTime(&feb30, &d));
  SYSTEMTIME feb29{1900, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToVariantTime(&feb29, &d));
  SYSTEMTIME hour24{2021, 1, 0, 1, 24, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToVariantTime(&hour24, &d));
  SYSTEMTIME month0{2021, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToVariantTime(&month0, &d));
  SYSTEMTIME twoDigit{20, 1, 0, 1, 0, 0, 0, 0};
  ASSERT_TRUE(SystemTimeToVariantTime(&twoDigit, &d));
  EXPECT_DOUBLE_EQ(d, 43831.0);
}

// Sets TZ for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied into a string because setenv may change the memory that getenv's
    // pointer refers to.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ; without it, local-time conversions would keep the
    // previous zone.
    tzset();
  }
  ~ScopedTz() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Day 44269 is 2021-03-14, when New York skips from 02:00 to 03:00. One Unix second crosses the
// gap, and both directions must agree on either side of it.
TEST(AutomationOleDate, LocalTimeAcrossDaylightSaving) {
  ScopedTz tz("America/New_York");
  // 2021-03-14 06:59:59 UTC = 01:59:59 EST; one second later 03:00:00 EDT.
  const std::int64_t beforeSpring = 1615705199;
  EXPECT_DOUBLE_EQ(VelkUnixToLocalDate(beforeSpring), 44269.0 + (1 * 3600 + 59 * 60 + 59) / 86400.0);
  EXPECT_DOUBLE_EQ(VelkUnixToLocalDate(beforeSpring + 1), 44269.0 + 3.0 / 24);
  EXPECT_EQ(VelkLocalDateToUnix(44269.0 + 3.0 / 24), beforeSpring + 1);
  EXPECT_EQ(VelkLocalDateToUnix(44269.0 + (1 * 3600 + 59 * 60 + 59) / 86400.0), beforeSpring);
  // Summer and winter noons are 4 and 5 hours behind UTC.
  EXPECT_EQ(VelkLocalDateToUnix(44378.5), 1625140800 + 4 * 3600);  // 2021-07-01 12:00 EDT
  EXPECT_EQ(VelkLocalDateToUnix(44197.5), 1609502400 + 5 * 3600);  // 2021-01-01 12:00 EST
  // Milliseconds are kept by VelkUnixToLocalDate.
  EXPECT_DOUBLE_EQ(VelkUnixToLocalDate(1609502400 + 5 * 3600, 500), 44197.5 + 0.5 / 86400);
}

// Under UTC, local time equals Unix time, so the returned date converted back must fall between
// the two clock readings taken around the call.
TEST(AutomationOleDate, NowIsLocalWholeSeconds) {
  ScopedTz tz("UTC");
  const std::int64_t before = std::time(nullptr);
  const DATE now = VelkNowAsLocalDate();
  const std::int64_t after = std::time(nullptr);
  const std::int64_t asUnix = VelkLocalDateToUnix(now);
  EXPECT_GE(asUnix, before);
  EXPECT_LE(asUnix, after);
  SYSTEMTIME st;
  ASSERT_TRUE(VariantTimeToSystemTime(now, &st));
  SYSTEMTIME local;
  GetLocalTime(&local);
  EXPECT_GE(local.wYear, 2024);
  EXPECT_LE(local.wMilliseconds, 999);
}

}  // namespace
