/*
 * Turns a moment and the fields of a log line into text, with no state kept between calls.
 * FormatTime breaks the moment into local calendar parts once, then walks the layout from left to
 * right, replacing each element it recognises and copying other characters one by one. JsonLine
 * and PlainLine take the finished timestamp as a string, so a caller formats the time first and
 * passes the result in LineFields.
 */
#include "framework/log/line_format.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace corvex::framework::log {
namespace {

struct LocalTime {
  std::tm tm{};
  long nanos = 0;
  long offset_seconds = 0;
  std::string zone_name;
};

// The cast to seconds truncates towards zero, so a moment before 1970 leaves a negative remainder.
// Borrowing a second keeps nanos within 0 to 999999999: -0.25 s becomes second -1 plus 750000000
// ns.
LocalTime ToLocal(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  LocalTime local;
  const auto since_epoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t t = secs.count();
  localtime_r(&t, &local.tm);
  local.nanos = static_cast<long>(nanos);
  local.offset_seconds = local.tm.tm_gmtoff;
  // Copied into a string, because tm_zone points into storage owned by the C library.
  local.zone_name = local.tm.tm_zone != nullptr ? local.tm.tm_zone : "";
  return local;
}

// Pads with zeros up to width but does not cut a longer number: 7 at width 2 gives "07".
void AppendNumber(std::string& out, long value, int width) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*ld", width, value);
  out += buffer;
}

void AppendOffset(std::string& out, long offset_seconds, bool colon, bool z_for_utc) {
  if (offset_seconds == 0 && z_for_utc) {
    out += 'Z';
    return;
  }
  // The sign is written apart from the digits, so an offset under an hour keeps it: -1800 s gives
  // "-00:30", where a signed hour would be a plain 0. 19800 s is 330 minutes, hence "+05:30".
  out += offset_seconds < 0 ? '-' : '+';
  const long minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  AppendNumber(out, minutes / 60, 2);
  if (colon) out += ':';
  AppendNumber(out, minutes % 60, 2);
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

std::string FormatTime(std::string_view layout, std::chrono::system_clock::time_point when) {
  const LocalTime local = ToLocal(when);
  const std::tm& tm = local.tm;
  std::string out;
  size_t i = 0;
  // Moves i past the element only on a match, so a failed attempt leaves the position for the next
  // one to try.
  auto take = [&](std::string_view element) {
    if (layout.substr(i, element.size()) != element) return false;
    i += element.size();
    return true;
  };
  while (i < layout.size()) {
    if (take("2006")) {
      AppendNumber(out, tm.tm_year + 1900, 4);
    } else if (take("Z07:00")) {
      AppendOffset(out, local.offset_seconds, true, true);
    } else if (take("-07:00")) {
      AppendOffset(out, local.offset_seconds, true, false);
    } else if (take("-0700")) {
      // The fractions must be tried longest first. Were ".000" tested before ".000000", it would
      // match the longer element too and leave its last three zeros to be copied as text.
      AppendOffset(out, local.offset_seconds, false, false);
    } else if (take(".000000000")) {
      out += '.';
      AppendNumber(out, local.nanos, 9);
    } else if (take(".000000")) {
      out += '.';
      // Division truncates, so 123456789 ns shows as .123456 and a fraction cannot round up into
      // the next second.
      AppendNumber(out, local.nanos / 1000, 6);
    } else if (take(".000")) {
      out += '.';
      AppendNumber(out, local.nanos / 1'000'000, 3);
    } else if (take("Jan")) {
      out += kMonths[tm.tm_mon];
    } else if (take("Mon")) {
      out += kWeekdays[tm.tm_wday];
    } else if (take("MST")) {
      out += local.zone_name;
    } else if (take("PM")) {
      out += tm.tm_hour < 12 ? "AM" : "PM";
    } else if (take("06")) {
      AppendNumber(out, tm.tm_year % 100, 2);
    } else if (take("01")) {
      AppendNumber(out, tm.tm_mon + 1, 2);
    } else if (take("02")) {
      AppendNumber(out, tm.tm_mday, 2);
    } else if (take("15")) {
      AppendNumber(out, tm.tm_hour, 2);
    } else if (take("03")) {
      // Hours 0 and 12 both show as 12, and 15 shows as 03.
      AppendNumber(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 2);
    } else if (take("04")) {
      AppendNumber(out, tm.tm_min, 2);
    } else if (take("05")) {
      AppendNumber(out, tm.tm_sec, 2);
    } else {
      out += layout[i++];
    }
  }
  return out;
}

std::string JsonLine(const LineFields& fields) {
  // The ordered variant writes keys in the order they are inserted here; the plain json type would
  // sort them.
  nlohmann::ordered_json line;
  line["@timestamp"] = fields.timestamp;
  line["level"] = fields.level;
  line["content"] = fields.content;
  if (!fields.trace_id.empty()) line["trace"] = fields.trace_id;
  if (!fields.span_id.empty()) line["span"] = fields.span_id;
  // Invalid UTF-8 in a message must not lose the line.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  return text;
}

std::string PlainLine(const LineFields& fields) {
  std::string text;
  // The 64 spare bytes are a guess at the room for level, separators and ids; longer values just
  // make the string grow.
  text.reserve(fields.timestamp.size() + fields.content.size() + 64);
  text += fields.timestamp;
  text += '\t';
  text += fields.level;
  text += '\t';
  text += fields.content;
  if (!fields.trace_id.empty()) {
    text += "\ttrace=";
    text += fields.trace_id;
  }
  if (!fields.span_id.empty()) {
    text += "\tspan=";
    text += fields.span_id;
  }
  text += '\n';
  return text;
}

}  // namespace corvex::framework::log
