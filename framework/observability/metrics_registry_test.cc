/*
 * Checks the rendered text of a registry filled by hand, and the parsing of a process stat line.
 * The registry test feeds in durations and callbacks with known values and looks for exact lines.
 * The parser test uses a fixed line for exact figures, then reads the running process for
 * plausible ones.
 */
#include "framework/observability/metrics_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "framework/observability/process_metrics.h"

namespace corvex::framework::observability {
namespace {

// Finds a whole line only if a newline precedes it, so callers put one in front of the rendering
// to make its first line findable.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsRegistryTest, RendersCallsHistogramAndRegisteredValues) {
  MetricsRegistry registry("corvex.rpc");
  // Binary fractions, so that the sum prints exactly.
  registry.RecordCall("/Corvex/AddUsePerson", "OK", 0.00390625);
  // The first bound not below 0.03125 is 0.05, and for the 2 recorded next it is 2.5.
  registry.RecordCall("/Corvex/AddUsePerson", "OK", 0.03125);
  registry.RecordCall("/Corvex/AddUsePerson", "DEADLINE_EXCEEDED", 2);
  registry.RecordCall("/Corvex/AddUsePerson", "OK", 0.25);  // on a bound: in that bucket
  registry.CallStarted();
  registry.CountShed();
  double open = 4;
  // Captures `open` by reference, so changing the variable later changes what the next rendering
  // prints.
  registry.RegisterGauge("store_pool_open_connections", "Open connections of a store pool.",
                         [&open] { return open; }, {{"store", "mysql"}});
  // Same name, other label: this adds a sample to the existing family. Its help text is dropped,
  // and the quotes in its label must come out escaped.
  registry.RegisterGauge("store_pool_open_connections", "ignored", [] { return 2; },
                         {{"store", "redis \"newother\""}});
  registry.RegisterGauge("store_pool_odd_values", "Values the text format spells.",
                         [] { return std::numeric_limits<double>::quiet_NaN(); },
                         {{"value", "nan"}});
  registry.RegisterGauge("store_pool_odd_values", "", [] { return -HUGE_VAL; },
                         {{"value", "-inf"}});
  registry.RegisterGauge("store_pool_odd_values", "", [] { return 1e21; }, {{"value", "big"}});

  // Rendering does not reset anything; one call is still in flight because CallFinished was not
  // called.
  const std::string text = "\n" + registry.Render();
  EXPECT_TRUE(Has(text, "rpc_server_info{name=\"corvex.rpc\"} 1"));
  EXPECT_TRUE(Has(text, "rpc_server_requests_in_flight 1"));
  EXPECT_TRUE(Has(text, "rpc_server_shed_calls_total 1"));
  EXPECT_TRUE(Has(text, "rpc_server_breaker_rejected_calls_total 0"));
  EXPECT_TRUE(
      Has(text, "rpc_server_requests_code_total{method=\"/Corvex/AddUsePerson\",code=\"OK\"} 3"));
  EXPECT_TRUE(Has(text,
                  "rpc_server_requests_code_total{method=\"/Corvex/"
                  "AddUsePerson\",code=\"DEADLINE_EXCEEDED\"} 1"));
  EXPECT_TRUE(Has(text, "# TYPE rpc_server_request_duration_seconds histogram"));
  // Cumulative counts under bounds printed as written, which a query's
  // le="0.005" must match.
  const std::pair<const char*, int> buckets[] = {
      {"0.005", 1}, {"0.01", 1}, {"0.05", 2}, {"0.1", 2},  {"0.25", 3},
      {"1", 3},     {"2.5", 4},  {"10", 4},   {"+Inf", 4},
  };
  // Of the four calls, 0.00390625 is counted from bound 0.005 on, 0.03125 from 0.05, 0.25 from its
  // own bound and 2 from 2.5, which gives 1, 2, 3 and 4.
  for (const auto& [le, count] : buckets) {
    EXPECT_TRUE(Has(text, std::string("rpc_server_request_duration_seconds_bucket{method=\"/"
                                      "Corvex/AddUsePerson\",le=\"") +
                              le + "\"} " + std::to_string(count)))
        << le;
  }
  // 0.00390625 + 0.03125 + 2 + 0.25, each exact in binary.
  EXPECT_TRUE(Has(
      text, "rpc_server_request_duration_seconds_sum{method=\"/Corvex/AddUsePerson\"} 2.28515625"));
  EXPECT_TRUE(
      Has(text, "rpc_server_request_duration_seconds_count{method=\"/Corvex/AddUsePerson\"} 4"));
  EXPECT_TRUE(Has(text, "store_pool_odd_values{value=\"nan\"} NaN"));
  EXPECT_TRUE(Has(text, "store_pool_odd_values{value=\"-inf\"} -Inf"));
  EXPECT_TRUE(Has(text, "store_pool_odd_values{value=\"big\"} 1e+21"));
  EXPECT_TRUE(Has(text, "# HELP store_pool_open_connections Open connections of a store pool."));
  EXPECT_TRUE(Has(text, "store_pool_open_connections{store=\"mysql\"} 4"));
  EXPECT_TRUE(Has(text, "store_pool_open_connections{store=\"redis \\\"newother\\\"\"} 2"));
  // The test process's own figures vary, so only the names are looked for.
  EXPECT_NE(text.find("\nprocess_threads "), std::string::npos);
  EXPECT_NE(text.find("\nprocess_cpu_seconds_total "), std::string::npos);

  open = 7;  // Read again at the next scrape.
  EXPECT_TRUE(Has("\n" + registry.Render(), "store_pool_open_connections{store=\"mysql\"} 7"));
}

// The command name holds spaces and parentheses, so splitting the line at blanks or at the first
// ')' would shift the fields after it.
TEST(ProcStatTest, ReadsFiguresAfterAnAwkwardCommandName) {
  // Fields 3..24 after "(cmd)": state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime vsize rss.
  const std::string stat =
      "1234 (my (odd) cmd) S 1 1234 1234 0 -1 4194304 100 0 0 0 250 150 0 0 20 0 7 0 "
      "5000 104857600 2560 18446744073709551615\n";
  // The arguments after the line are clock ticks per second, bytes per page and the boot time in
  // epoch seconds.
  const auto figures = ParseProcStat(stat, 100, 4096, 1'700'000'000);
  ASSERT_TRUE(figures);
  // 250 user and 150 system ticks make 400, or 4 s at 100 ticks a second.
  EXPECT_DOUBLE_EQ(figures->cpu_seconds, 4.0);
  EXPECT_EQ(figures->threads, 7);
  // The start time counts from boot: 5000 ticks are 50 s, added to the boot time.
  EXPECT_DOUBLE_EQ(figures->start_time_seconds, 1'700'000'050.0);
  EXPECT_EQ(figures->virtual_bytes, 104857600);
  // Resident size is given in pages, unlike the virtual size, which is already in bytes.
  EXPECT_EQ(figures->resident_bytes, 2560 * 4096);
  // A line cut off before the needed fields gives nothing rather than partial figures.
  EXPECT_FALSE(ParseProcStat("1234 (cmd) S 1 2", 100, 4096, 0));

  const ProcessFigures own = ReadProcessFigures();
  EXPECT_GT(own.threads, 0);
  EXPECT_GT(own.resident_bytes, 0);
  EXPECT_GT(own.open_fds, 0);
}

}  // namespace
}  // namespace corvex::framework::observability
