// OLE automation dates: days since 30 December 1899 (day 0). The fraction is
// the time of day and always counts forward from the start of the day, also for
// negative dates: -1.25 is 29 December 1899, 06:00. Local time comes from the C
// library's time zone (TZ), so daylight-saving days convert correctly.
#include <cmath>
#include <ctime>

#include "platform/com/variant_internal.h"

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2));
}

// Day 0 of OLE dates (1899-12-30) in days from 1970-01-01.
const std::int64_t kOleEpoch = DaysFromCivil(1899, 12, 30);

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

DATE Compose(std::int64_t day, double secondsOfDay) {
  const double frac = secondsOfDay / 86400.0;
  return day >= 0 ? static_cast<double>(day) + frac : static_cast<double>(day) - frac;
}

DATE FromTm(const std::tm& tm, int milliseconds) {
  const std::int64_t day = DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) - kOleEpoch;
  return Compose(day, tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + milliseconds / 1000.0);
}

void FillSystemTime(const std::tm& tm, int ms, SYSTEMTIME* st) {
  st->wYear = static_cast<WORD>(tm.tm_year + 1900);
  st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  st->wDay = static_cast<WORD>(tm.tm_mday);
  st->wHour = static_cast<WORD>(tm.tm_hour);
  st->wMinute = static_cast<WORD>(tm.tm_min);
  st->wSecond = static_cast<WORD>(tm.tm_sec);
  st->wMilliseconds = static_cast<WORD>(ms);
}

}  // namespace

// Milliseconds are ignored, as Automation does; a two-digit year (0-99) is read
// with the 2029 window (0-29 -> 2000s, 30-99 -> 1900s).
int SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* pvtime) {
  if (!st || !pvtime) return FALSE;
  int year = st->wYear;
  if (year < 30) year += 2000;
  else if (year < 100) year += 1900;
  if (year > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > DaysInMonth(year, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59)
    return FALSE;
  const std::int64_t day = DaysFromCivil(year, st->wMonth, st->wDay) - kOleEpoch;
  *pvtime = Compose(day, st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond);
  return TRUE;
}

// Rounded to the nearest second (wMilliseconds is 0), as Automation does.
int VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* st) {
  if (!st || !velk::variant_detail::IsValidDate(vtime)) return FALSE;
  std::int64_t day = static_cast<std::int64_t>(std::trunc(vtime));
  const double frac = std::fabs(vtime - static_cast<double>(day));
  auto secs = static_cast<std::int64_t>(std::floor(frac * 86400.0 + 0.5));
  if (secs >= 86400) {  // rounds into the next calendar day
    secs -= 86400;
    ++day;
  }
  int y;
  unsigned m, d;
  CivilFromDays(day + kOleEpoch, &y, &m, &d);
  if (y > 9999) return FALSE;
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  st->wDayOfWeek = static_cast<WORD>((((day + 6) % 7) + 7) % 7);  // day 0 was a Saturday
  st->wHour = static_cast<WORD>(secs / 3600);
  st->wMinute = static_cast<WORD>(secs / 60 % 60);
  st->wSecond = static_cast<WORD>(secs % 60);
  st->wMilliseconds = 0;
  return TRUE;
}

void GetLocalTime(SYSTEMTIME* st) {
  if (!st) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  FillSystemTime(tm, static_cast<int>(ts.tv_nsec / 1000000), st);
}

void VelkGetLocalTimeAndBias(SYSTEMTIME* st, LONG* biasMinutes) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  if (st) FillSystemTime(tm, static_cast<int>(ts.tv_nsec / 1000000), st);
  if (biasMinutes) *biasMinutes = static_cast<LONG>(-tm.tm_gmtoff / 60);
}

void GetSystemTime(SYSTEMTIME* st) {
  if (!st) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  FillSystemTime(tm, static_cast<int>(ts.tv_nsec / 1000000), st);
}

// Whole seconds, like GetLocalTime followed by SystemTimeToVariantTime.
DATE VelkNowAsLocalDate() { return VelkUnixToLocalDate(static_cast<std::int64_t>(std::time(nullptr))); }

DATE VelkUnixToLocalDate(std::int64_t unixSeconds, int milliseconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return FromTm(tm, milliseconds);
}

// The local wall-clock time a DATE names, to the nearest second. A time that
// does not exist (skipped by a daylight-saving change) is moved forward by the
// change, as mktime does; a repeated hour is taken in whichever offset mktime picks.
std::int64_t VelkLocalDateToUnix(DATE date) {
  SYSTEMTIME st;
  if (!VariantTimeToSystemTime(date, &st)) return 0;
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}
