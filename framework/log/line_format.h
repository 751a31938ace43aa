// Pure formatting of log lines: no I/O, no global state.
//
// Times are written with a Go-style reference layout ("2006-01-02T15:04:05.000Z07:00"),
// the form operators already write in `Log.TimeFormat`. Lines are one JSON
// object or one tab-separated plain line, always ending in '\n'.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvex::framework::log {

inline constexpr std::string_view kDefaultTimeLayout = "2006-01-02T15:04:05.000Z07:00";

// Formats `when` in local time (TZ) with a Go reference layout. Recognised
// elements: 2006 06 01 02 15 03 04 05 PM .000 .000000 .000000000 Z07:00
// -07:00 -0700 MST Jan Mon; everything else is copied.
std::string FormatTime(std::string_view layout, std::chrono::system_clock::time_point when);

struct LineFields {
  std::string_view timestamp;
  std::string_view level;
  std::string_view content;
  std::string_view trace_id;  // left out when empty
  std::string_view span_id;   // left out when empty
};

// {"@timestamp":..,"level":..,"content":..,"trace":..,"span":..}\n
std::string JsonLine(const LineFields& fields);
// timestamp\tlevel\tcontent[\ttrace=..][\tspan=..]\n
std::string PlainLine(const LineFields& fields);

}  // namespace corvex::framework::log
