// corvex_store_floor: the store floor of a request mix. Runs, closed-loop on
// `concurrency` threads, the store work that each request of the mix makes
// the service do (store_calls.h), straight through the client libraries and
// without gRPC. Reports the same JSON line as corvex_load, its own CPU seconds
// and peak RSS standing in for the server's, plus the store round trips per
// call by kind.
//
//   corvex_store_floor --mix FILE --concurrency 32 --duration 10 --warmup 2
//       [--max-calls N] [--label NAME] --mysql H:P --mysql-user U --mysql-pass P
//       --mysql-db DB --mongo H:P --mongo-db DB --redis H:P
//   corvex_store_floor --mongo H:P --drop-mongo-db corvex_bench...
//
// A subscription grant's follow-up, which the service runs in the background
// after answering, runs here after the call's latency is taken, before the
// thread's next call.
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor/store_calls.h"
#include "bench/load/proc_stats.h"
#include "bench/load/report.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvex::bench::StoreCalls;

// Options are parsed and checked first, then the mix file is turned into a list of Request values
// and a table of weighted picks that all threads read without changing them. Each thread works on
// its own Worker, so the one thing the threads write in common is an atomic count of measured
// calls. Main connects every worker before the clock starts, samples the process while the threads
// run, and merges the workers' results only after joining them.
enum class Method { kBuy, kUse, kAdd, kDel };

// Arguments in the parameter order of the StoreCalls method chosen: kAdd fills a, b and c with
// wait_empower_id, ent_user_id and entId, while the other three methods use a alone.
struct Request {
  Method method;
  int64_t a = 0, b = 0, c = 0;
};

struct Options : corvex::bench::RunOptions {
  Options() { label = "store-floor"; }
  std::string drop_mongo_db;
  corvex::bench::StoreAddresses stores;
};

bool IsLoopbackAddress(const std::string& a) { return corvex::bench::IsLoopback(a); }

// Drops a benchmark's own document database (its name must start with
// "corvex_bench"); the smoke run cleans up with it.
int DropMongoDatabase(const std::string& address, const std::string& name) {
  // rfind with position 0 can match only at the start, so "corvex_bench_1" passes and
  // "my_corvex_bench" does not. The test comes before any client is created.
  if (name.rfind("corvex_bench", 0) != 0) {
    std::fprintf(stderr, "refusing to drop %s: not a benchmark database\n", name.c_str());
    return 2;
  }
  const std::string uri = "mongodb://" + address + "/?connectTimeoutMS=3000";
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  if (client == nullptr) return 1;
  mongoc_database_t* db = mongoc_client_get_database(client, name.c_str());
  bson_error_t e;
  const bool ok = mongoc_database_drop(db, &e);
  if (!ok) std::fprintf(stderr, "drop %s: %s\n", name.c_str(), e.message);
  // The database handle came from the client, so it is destroyed first.
  mongoc_database_destroy(db);
  mongoc_client_destroy(client);
  return ok ? 0 : 1;
}

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: corvex_store_floor --mix FILE [--concurrency N] [--duration S] "
               "[--warmup S] [--max-calls N] [--label NAME] --mysql H:P --mysql-user U "
               "--mysql-pass P --mysql-db DB --mongo H:P --mongo-db DB --redis H:P\n",
               why.c_str());
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  std::string mysql;
  // Options are read as key and value pairs; the bound i + 1 < argc keeps argv[i + 1] in range.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (corvex::bench::ParseRunOption(key, value, o)) continue;
    if (key == "--mysql")
      mysql = value;
    else if (key == "--mysql-user")
      o.stores.mysql_user = value;
    else if (key == "--mysql-pass")
      o.stores.mysql_pass = value;
    else if (key == "--mysql-db")
      o.stores.mysql_db = value;
    else if (key == "--mongo")
      o.stores.mongo = value;
    else if (key == "--mongo-db")
      o.stores.mongo_db = value;
    else if (key == "--redis")
      o.stores.redis = value;
    else if (key == "--drop-mongo-db")
      o.drop_mongo_db = value;
    else
      Usage("unknown option " + key);
  }
  // Drop mode needs only the document store's address, so it returns before the checks for the mix
  // file and the other stores.
  if (!o.drop_mongo_db.empty()) {
    if (!IsLoopbackAddress(o.stores.mongo)) Usage("stores must be on loopback addresses");
    return o;
  }
  if (o.mix_file.empty() || mysql.empty() || o.stores.mongo.empty() || o.stores.redis.empty())
    Usage("missing option");
  if (!IsLoopbackAddress(mysql) || !IsLoopbackAddress(o.stores.mongo) ||
      !IsLoopbackAddress(o.stores.redis))
    Usage("stores must be on loopback addresses");
  const size_t colon = mysql.rfind(':');
  o.stores.mysql_host = mysql.substr(0, colon);
  o.stores.mysql_port = static_cast<unsigned>(std::atoi(mysql.c_str() + colon + 1));
  return o;
}

// Yields one Request per mix line in the same order, because main looks requests up by the indexes
// that WeightedPicks makes from the same mix.
std::vector<Request> ParseRequests(const std::vector<corvex::bench::MixLine>& mix) {
  std::vector<Request> requests;
  for (const auto& line : mix) {
    // With exceptions turned off, a syntax error gives a discarded value, which the next line
    // turns into a usage exit.
    const nlohmann::json j = nlohmann::json::parse(line.json, nullptr, false);
    if (j.is_discarded()) Usage("bad request JSON: " + line.json);
    // An absent key reads as 0. The line must hold a JSON object, since value() throws on other
    // kinds.
    auto field = [&](const char* name) -> int64_t { return j.value(name, int64_t{0}); };
    if (line.method == "buyProductList") {
      requests.push_back({Method::kBuy, field("entId")});
    } else if (line.method == "usePersonList") {
      requests.push_back({Method::kUse, field("wait_empower_id")});
    } else if (line.method == "addUsePerson") {
      requests.push_back(
          {Method::kAdd, field("wait_empower_id"), field("ent_user_id"), field("entId")});
    } else if (line.method == "delUsePerson") {
      requests.push_back({Method::kDel, field("quorvane_power_id")});
    } else {
      Usage("unknown method " + line.method);
    }
  }
  return requests;
}

// Held through unique_ptr because StoreCalls can be neither copied nor moved. Its thread alone
// touches it until the join.
struct Worker {
  StoreCalls calls;
  std::vector<uint32_t> latencies_us;
  std::map<int, int64_t> errors;  // 2 (UNKNOWN) counts store failures
  // Totals at the thread's first measured call, subtracted at the end so that warm-up trips do not
  // count.
  corvex::bench::RoundTrips trips_at_measure;
  int64_t measured = 0;
  std::string last_error;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (!options.drop_mongo_db.empty()) {
    mongoc_init();
    const int status = DropMongoDatabase(options.stores.mongo, options.drop_mongo_db);
    mongoc_cleanup();
    return status;
  }
  std::string error;
  const auto mix = corvex::bench::ReadMixFile(options.mix_file, &error);
  if (mix.empty()) Usage(error);
  const std::vector<Request> requests = ParseRequests(mix);
  const std::vector<int> pick = corvex::bench::WeightedPicks(mix);

  mongoc_init();
  // The compatible test server lacks endSessions; its warnings at the end say nothing.
  mongoc_log_set_handler(
      [](mongoc_log_level_t level, const char* domain, const char* message, void*) {
        // libmongoc numbers its levels from the most severe, with ERROR as 0, so only errors are
        // printed.
        if (level <= MONGOC_LOG_LEVEL_ERROR) std::fprintf(stderr, "%s: %s\n", domain, message);
      },
      nullptr);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < options.concurrency; ++i) {
    auto worker = std::make_unique<Worker>();
    if (!worker->calls.Connect(options.stores, &error)) {
      std::fprintf(stderr, "cannot connect to the stores: %s\n", error.c_str());
      return 1;
    }
    workers.push_back(std::move(worker));
  }

  // Taken after all connections are open, so connecting uses up none of the warm-up. With a
  // warm-up of 2 and a duration of 10, measuring starts at 2000 ms and stops at 12000 ms.
  const auto begin = Clock::now();
  const auto measure_from =
      begin + std::chrono::milliseconds(static_cast<int64_t>(options.warmup_s * 1000));
  const auto stop_at =
      measure_from + std::chrono::milliseconds(static_cast<int64_t>(options.duration_s * 1000));
  std::atomic<int64_t> measured_calls{0};

  auto run = [&](Worker& w, unsigned seed) {
    std::mt19937 rng(seed);
    bool measuring = false;
    for (;;) {
      const auto started = Clock::now();
      // Both limits are tested only between calls, so a running call always finishes. With 32
      // threads, up to 31 calls may still be in flight when max_calls is reached, and the final
      // count can exceed it by that many.
      if (started >= stop_at ||
          (options.max_calls > 0 && measured_calls.load() >= options.max_calls))
        break;
      if (!measuring && started >= measure_from) {
        measuring = true;
        w.trips_at_measure = w.calls.trips();
      }
      // A uniform draw over pick: an index that fills 3 of 4 places is chosen about 75% of the
      // time.
      const Request& r = requests[pick[rng() % pick.size()]];
      std::function<void()> follow_up;
      bool ok = false;
      switch (r.method) {
        case Method::kBuy:
          ok = w.calls.BuyProductList(r.a);
          break;
        case Method::kUse:
          ok = w.calls.UsePersonList(r.a);
          break;
        case Method::kAdd:
          ok = w.calls.AddUsePerson(r.a, r.b, r.c, &follow_up);
          break;
        case Method::kDel:
          ok = w.calls.DelUsePerson(r.a);
          break;
      }
      const auto done = Clock::now();
      // Empty unless AddUsePerson left work behind; calling an empty std::function would throw.
      if (follow_up) follow_up();
      // A call that ends after stop_at is left out of the count, the latencies and the errors.
      if (measuring && done <= stop_at) {
        // Relaxed order is enough because the counter guards no other data; the results are read
        // after the join.
        measured_calls.fetch_add(1, std::memory_order_relaxed);
        ++w.measured;
        w.latencies_us.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(done - started).count()));
        // A failed call still keeps its place in the count and the latencies.
        if (!ok) {
          ++w.errors[2];
          w.last_error = w.calls.error();
        }
      }
    }
  };

  corvex::bench::ProcSampler sampler(static_cast<int>(getpid()));
  std::vector<std::thread> threads;
  for (int i = 0; i < options.concurrency; ++i) {
    // Fixed seeds, different per thread, make each thread draw the same sequence of requests in
    // every run.
    threads.emplace_back(run, std::ref(*workers[i]), 1234u + static_cast<unsigned>(i));
  }
  bool sampling = false;
  while (Clock::now() < stop_at) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Sampling starts at the first 100 ms tick after the warm-up.
    if (!sampling && Clock::now() >= measure_from) {
      sampler.Begin();
      sampling = true;
    }
    sampler.Sample();
    if (options.max_calls > 0 && measured_calls.load() >= options.max_calls) break;
  }
  for (auto& t : threads) t.join();
  // A measured span shorter than one tick can pass unseen by the loop, and Begin must still come
  // before End.
  if (!sampling) sampler.Begin();
  // Capped at stop_at so that calls finishing late do not stretch the reported time. If max_calls
  // ends the run 5 s in after a 2 s warm-up, about 3 s are reported.
  const auto end = std::min(Clock::now(), stop_at);
  sampler.End();

  corvex::bench::RunReport report;
  report.label = options.label;
  report.concurrency = options.concurrency;
  report.seconds = std::chrono::duration<double>(end - measure_from).count();
  report.cpu_seconds = sampler.cpu_seconds();
  report.cpu_system_seconds = sampler.system_seconds();
  report.peak_rss_mib = sampler.peak_rss_mib();
  report.peak_threads = sampler.peak_threads();
  corvex::bench::RoundTrips trips;
  int64_t calls = 0;
  for (auto& w : workers) {
    report.latencies_us.insert(report.latencies_us.end(), w->latencies_us.begin(),
                               w->latencies_us.end());
    for (const auto& [code, n] : w->errors) report.errors[code] += n;
    if (!w->last_error.empty()) std::fprintf(stderr, "store error: %s\n", w->last_error.c_str());
    trips.sql += w->calls.trips().sql - w->trips_at_measure.sql;
    trips.mongo += w->calls.trips().mongo - w->trips_at_measure.mongo;
    trips.redis += w->calls.trips().redis - w->trips_at_measure.redis;
    calls += w->measured;
  }
  // With no measured calls the factor is 0, which avoids a division by zero. Otherwise 3000 SQL
  // trips over 1200 calls print as 2.50.
  const double per = calls > 0 ? 1.0 / static_cast<double>(calls) : 0;
  char extra[160];
  std::snprintf(extra, sizeof extra,
                ",\"sql_trips_per_call\":%.2f,\"mongo_trips_per_call\":%.2f,"
                "\"redis_trips_per_call\":%.2f",
                trips.sql * per, trips.mongo * per, trips.redis * per);
  report.extra_fields = extra;
  corvex::bench::PrintReport(std::move(report));
  // Destroys the workers, and the StoreCalls objects in them, before the driver is shut down.
  workers.clear();
  mongoc_cleanup();
  return 0;
}
