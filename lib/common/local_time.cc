/*
 * Converts between Unix seconds and local time text, with a strict parser in front of mktime.
 * ParseLocalTime moves one position through the text with ReadFixed and Expect, which return false
 * at the first mismatch, then checks the ranges, and only then fills the tm. The checks must come
 * first because mktime normalizes fields instead of refusing them, turning February 30 into a day
 * in March.
 */
#include "lib/common/local_time.h"

#include <time.h>

#include <cstdio>

namespace corvex::common {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `width` digits at text[*pos].
bool ReadFixed(std::string_view text, size_t* pos, int width, int* out) {
  int value = 0;
  for (int i = 0; i < width; ++i) {
    if (*pos >= text.size() || !IsDigit(text[*pos])) return false;
    value = value * 10 + (text[(*pos)++] - '0');
  }
  *out = value;
  return true;
}

bool Expect(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::string FormatLocalTime(int64_t unix_seconds) {
  if (unix_seconds == kZeroTimeUnix) return "0001-01-01 00:00:00";
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local;
  // The conversion fails when the year does not fit in tm_year, and the zero time text stands in.
  if (::localtime_r(&t, &local) == nullptr) return "0001-01-01 00:00:00";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

int64_t ParseLocalTime(std::string_view text) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!ReadFixed(text, &pos, 4, &year) || !Expect(text, &pos, '-') ||
      !ReadFixed(text, &pos, 2, &month) || !Expect(text, &pos, '-') ||
      !ReadFixed(text, &pos, 2, &day) || !Expect(text, &pos, ' ')) {
    return kZeroTimeUnix;
  }
  // The hour takes one or two digits, like the layout parser of the platform.
  if (!ReadFixed(text, &pos, 1, &hour)) return kZeroTimeUnix;
  // For "08" the first digit gives 0 and this makes 0 * 10 + 8 = 8; for "8:" the colon leaves the
  // 8 alone.
  if (pos < text.size() && IsDigit(text[pos])) hour = hour * 10 + (text[pos++] - '0');
  if (!Expect(text, &pos, ':') || !ReadFixed(text, &pos, 2, &minute) || !Expect(text, &pos, ':') ||
      !ReadFixed(text, &pos, 2, &second)) {
    return kZeroTimeUnix;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits_start = pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    // A dot needs at least one digit after it: "05.250" passes, "05." does not.
    if (pos == digits_start) return kZeroTimeUnix;
  }
  if (pos != text.size()) return kZeroTimeUnix;
  // The month is tested before DaysIn uses it, so short-circuit evaluation keeps a month such as
  // 13 from indexing past the table.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return kZeroTimeUnix;
  }
  struct tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value makes mktime work out whether daylight saving time applies; the 0 left by the
  // initializer would claim that it does not.
  local.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&local));
}

std::string NowText() { return FormatLocalTime(NowUnix()); }

int64_t NowUnix() { return static_cast<int64_t>(::time(nullptr)); }

int DayOfMonthNow() {
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  return local.tm_mday;
}

}  // namespace corvex::common
