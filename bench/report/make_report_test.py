#!/usr/bin/env python3
"""The report's arithmetic: the composite floor, the kernel share, where
each goal turns from met to not met, and ghz's figures read as corvex_load's."""
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ghz_result  # noqa: E402
import make_report  # noqa: E402


def run(calls_per_second, p99_ms=1.0, cpu_seconds=0.0, system_seconds=None, calls=1000,
        rss=10.0, p50_ms=0.0):
    r = {"calls_per_second": calls_per_second, "p50_ms": p50_ms, "p99_ms": p99_ms, "calls": calls,
         "server_cpu_seconds": cpu_seconds, "server_peak_rss_mib": rss, "errors": {}}
    if system_seconds is not None:
        r["server_cpu_system_seconds"] = system_seconds
    return r


class FloorsTest(unittest.TestCase):
    def test_composite_adds_the_two_floors_times_per_call(self):
        cases = [  # store floor, gRPC floor, composite
            ("equal floors halve", run(1000), run(1000), 500),
            ("a fast gRPC floor leaves the store floor", run(100), run(9900), 99),
            ("no store floor", None, run(1000), 0),
            ("no gRPC floor", run(1000), None, 0),
        ]
        for name, store, grpc, want in cases:
            with self.subTest(name):
                self.assertAlmostEqual(make_report.composite(store, grpc), want)

    def test_kernel_share_is_system_over_all_cpu(self):
        cases = [
            ("a quarter in the kernel", run(1, cpu_seconds=4.0, system_seconds=1.0), 0.25),
            ("older results without the split", run(1, cpu_seconds=4.0), None),
            ("no CPU measured", run(1, cpu_seconds=0.0, system_seconds=0.0), None),
        ]
        for name, r, want in cases:
            with self.subTest(name):
                self.assertEqual(make_report.kernel_share(r), want)


def verdicts(runs, memory=None, scenarios=None):
    scenarios = scenarios or [(name, 10, "") for name in runs]
    return {(goal, scenario): met
            for goal, scenario, _, met in make_report.goals(runs, scenarios, memory or {})}


class GoalsTest(unittest.TestCase):
    def test_each_goal_turns_at_its_threshold(self):
        composite_goal = "service >= 0.85 of its composite floor"
        cases = [  # scenario, service, store floor, gRPC floor, framework floor, goal, met
            ("buyProductList_10", run(850), run(2000), run(2000), None, composite_goal, True),
            ("buyProductList_10", run(849), run(2000), run(2000), None, composite_goal, False),
            ("usePersonList_1000", run(849), run(2000), run(2000), None, composite_goal, False),
            ("buyProductList_10", run(1, cpu_seconds=0.060), run(1), run(1), None,
             "server CPU per call <= 60 µs", True),
            ("buyProductList_10", run(1, cpu_seconds=0.061), run(1), run(1), None,
             "server CPU per call <= 60 µs", False),
            ("buyProductList_1000", run(1, p99_ms=15), run(1, p99_ms=10), run(1), None,
             "p99 <= 1.5x the store floor's", True),
            ("buyProductList_1000", run(1, p99_ms=15.1), run(1, p99_ms=10), run(1), None,
             "p99 <= 1.5x the store floor's", False),
            ("addUsePerson_vip", run(90), run(100), run(1000), None,
             "service >= 0.9 of its store floor", True),
            ("delUsePerson_other", run(89.9), run(100), run(1000), None,
             "service >= 0.9 of its store floor", False),
            ("mixed", run(1), run(1), run(1000), run(850),
             "framework floor >= 0.85 of the gRPC floor", True),
            ("mixed", run(1), run(1), run(1000), run(849),
             "framework floor >= 0.85 of the gRPC floor", False),
        ]
        for scenario, service, store, grpc, framework, goal, met in cases:
            with self.subTest(f"{scenario} {goal} {met}"):
                kinds = {"service": service, "store_floor": store, "grpc_floor": grpc}
                if framework:
                    kinds["framework_floor"] = framework
                self.assertEqual(verdicts({scenario: kinds})[(goal, scenario)], met)

    def test_listing_goals_skip_writes_and_write_goals_skip_listings(self):
        got = verdicts({
            "buyProductList_10": {"service": run(1), "store_floor": run(1), "grpc_floor": run(1)},
            "addUsePerson_vip": {"service": run(1), "store_floor": run(1), "grpc_floor": run(1)},
        })
        self.assertIn(("service >= 0.85 of its composite floor", "buyProductList_10"), got)
        self.assertNotIn(("service >= 0.85 of its composite floor", "addUsePerson_vip"), got)
        self.assertIn(("service >= 0.9 of its store floor", "addUsePerson_vip"), got)
        self.assertNotIn(("service >= 0.9 of its store floor", "buyProductList_10"), got)

    def test_memory_goals(self):
        cases = [  # idle RSS, RSS with calls in flight, idle met, in flight met
            (29.9, 99.9, True, True),
            (30.0, 100.0, False, False),
        ]
        for idle, flight, idle_met, flight_met in cases:
            with self.subTest(f"{idle} MiB idle, {flight} MiB in flight"):
                memory = {"service": {"in_flight": 1000, "idle_start_mib": idle}}
                runs = {"in_flight_1000": {"service": run(1, rss=flight)}}
                got = verdicts(runs, memory, scenarios=[])
                self.assertEqual(got[("RSS idle after start < 30 MiB", "-")], idle_met)
                self.assertEqual(got[("RSS with 1000 calls in flight < 100 MiB", "-")],
                                 flight_met)


class BeforeAfterTest(unittest.TestCase):
    def test_rows_only_for_scenarios_the_baseline_ran(self):
        runs = {
            "buyProductList_10": {"service": run(2000, cpu_seconds=0.1, system_seconds=0.05),
                                  "baseline": run(1000, cpu_seconds=0.2, system_seconds=0.1)},
            "buyProductList_10000": {"service": run(10)},
        }
        scenarios = [("buyProductList_10", 10, ""), ("buyProductList_10000", 10000, "")]
        lines = make_report.before_after(runs, scenarios, {})
        rows = [line for line in lines if line.startswith("| buyProductList")]
        self.assertEqual(rows, ["| buyProductList_10 | 1000 | 2000 | 2.00 | 1.00 | 1.00 | 200 | "
                                "100 | 50 % | 50 % |"])

    def test_no_baseline_no_table(self):
        self.assertEqual(make_report.before_after({"mixed": {"service": run(1)}},
                                                  [("mixed", 0, "")], {}), [])


def ghz_summary(count, total_s, codes, p50_ns=2_000_000, p99_ns=9_500_000, messages=None):
    return {"count": count, "total": int(total_s * 1e9), "statusCodeDistribution": codes,
            "errorDistribution": messages or {},
            "latencyDistribution": [{"percentage": 50, "latency": p50_ns},
                                    {"percentage": 90, "latency": 5_000_000},
                                    {"percentage": 99, "latency": p99_ns}]}


class GhzResultTest(unittest.TestCase):
    def test_summary_reads_as_a_load_result(self):
        deadline = "rpc error: code = DeadlineExceeded desc = Deadline Exceeded"
        closed = ("rpc error: code = Unavailable desc = error reading from server: read tcp "
                  "127.0.0.1:42920->127.0.0.1:59187: use of closed network connection")
        cases = [  # name, summary, errors by code, calls, calls/s
            ("all answered", ghz_summary(800, 8.0, {"OK": 800}), {}, 800, 100.0),
            ("codes by number, as corvex_load counts them",
             ghz_summary(800, 8.0, {"OK": 770, "DeadlineExceeded": 20, "Unavailable": 10},
                         messages={deadline: 20, "rpc error: code = Unavailable desc = x": 10}),
             {"4": 20, "14": 10}, 800, 100.0),
            ("calls cut by ghz's own end are neither calls nor errors",
             ghz_summary(812, 8.0, {"OK": 800, "Unavailable": 12},
                         messages={closed: 11, "rpc error: code = Canceled desc = context "
                                   "canceled": 1}), {}, 800, 100.0),
            ("failures without a message still fail",
             ghz_summary(100, 2.0, {"OK": 97}), {"unknown": 3}, 100, 50.0),
            ("a code ghz may name later is kept as it is",
             ghz_summary(10, 1.0, {"OK": 9, "Mystery": 1},
                         messages={"rpc error: code = Mystery desc = ?": 1}),
             {"Mystery": 1}, 10, 10.0),
            ("nothing ran", {"count": 0, "total": 0}, {}, 0, 0.0),
        ]
        for name, summary, errs, calls, cps in cases:
            with self.subTest(name):
                r = ghz_result.convert(summary, 32)
                self.assertEqual(r["errors"], errs)
                self.assertAlmostEqual(r["calls_per_second"], cps)
                self.assertEqual(r["calls"], calls)
                self.assertEqual(make_report.errors(r), sum(errs.values()))

    def test_latencies_in_ms_and_server_cpu_from_ticks(self):
        r = ghz_result.convert(ghz_summary(1000, 8.0, {"OK": 1000}), 32,
                               cpu_before=(100, 50), cpu_after=(400, 150), ticks_per_second=100)
        self.assertAlmostEqual(r["p50_ms"], 2.0)
        self.assertAlmostEqual(r["p99_ms"], 9.5)
        self.assertAlmostEqual(r["server_cpu_seconds"], 4.0)
        self.assertAlmostEqual(r["server_cpu_system_seconds"], 1.0)
        self.assertAlmostEqual(make_report.cpu_per_call_us(r), 4000)
        self.assertAlmostEqual(make_report.kernel_share(r), 0.25)
        unsampled = ghz_result.convert(ghz_summary(1000, 8.0, {"OK": 1000}), 32)
        self.assertIsNone(make_report.kernel_share(unsampled))


class ClientsTableTest(unittest.TestCase):
    def test_one_row_per_listing_both_clients_ran(self):
        ghz = ghz_result.convert(
            ghz_summary(16000, 8.0, {"OK": 15990, "DeadlineExceeded": 10},
                        messages={"rpc error: code = DeadlineExceeded desc = late": 10}),
            32, cpu_before=(0, 0), cpu_after=(160, 40), client_cpu=(3.0, 1.0))
        runs = {
            "buyProductList_10": {"service": run(1000, p50_ms=1.25, p99_ms=12.5,
                                                 cpu_seconds=0.1, system_seconds=0.05),
                                  "ghz": ghz},
            "usePersonList_1000": {"service": run(50)},
            "addUsePerson_vip": {"service": run(10)},
        }
        scenarios = [(n, 10, "") for n in runs]
        rows = [line for line in make_report.clients_table(runs, scenarios)
                if line.startswith("| ") and not line.startswith("| scenario")]
        self.assertEqual(rows, ["| buyProductList_10 | 1000 | 1.25 | 12.50 | 0 | 2000 | 2.00 | "
                                "9.50 | 10 | 2.00 | 100 | 125 | 250 |"])

    def test_no_ghz_no_table(self):
        self.assertEqual(make_report.clients_table({"buyProductList_10": {"service": run(1)}},
                                                   [("buyProductList_10", 10, "")]), [])


class SetupTest(unittest.TestCase):
    def test_results_name_the_document_store(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "results.jsonl")
            with open(path, "w", encoding="utf-8") as f:
                f.write(json.dumps({"setup": {"docstore": "postgres", "ghz": "v0.120.0"}}) + "\n")
                f.write(json.dumps({"scenario": "mixed", "kind": "service",
                                    "result": run(1)}) + "\n")
            runs, _, setup = make_report.load(path)
        self.assertEqual(list(runs), ["mixed"])
        self.assertIn("Document store: FerretDB 1.24 on PostgreSQL.", make_report.header(setup))
        self.assertNotIn("Document store", make_report.header({}))


if __name__ == "__main__":
    unittest.main()
