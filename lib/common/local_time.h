// Local time in the relational time text "YYYY-MM-DD hh:mm:ss" and Unix
// seconds. Local means the zone of TZ (localtime_r/mktime). Safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvex::common {

// Unix seconds of the zero time 0001-01-01 00:00:00 UTC: the answer of
// ParseLocalTime for a text that does not parse.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

// "YYYY-MM-DD hh:mm:ss" in the local zone; kZeroTimeUnix gives
// "0001-01-01 00:00:00", since the zero time is meant in UTC.
std::string FormatLocalTime(int64_t unix_seconds);

// Unix seconds of a local time text of the form YYYY-MM-DD hh:mm:ss (the hour
// may have one digit and a fraction of a second may follow, both ignored
// beyond parsing; every field must be in range). kZeroTimeUnix otherwise.
int64_t ParseLocalTime(std::string_view text);

std::string NowText();
int64_t NowUnix();
int DayOfMonthNow();

}  // namespace corvex::common
