#!/usr/bin/env python3
"""Turns one benchmark run (scripts/bench.sh) into a Markdown table and a chart.

    make_report.py RESULTS.jsonl SCENARIOS.tsv OUT.md OUT.png

RESULTS.jsonl holds one line per measured run ({"scenario", "kind", "result"};
kind "baseline" is the binary of an earlier revision, BENCH_BASELINE; kind
"ghz" the listing from ghz instead of corvex_load), one {"memory": ...} line
per server binary and a {"setup": ...} line naming the document store;
SCENARIOS.tsv gives the scenario order, the rows each returns and a
description. The report is the table against the floors, the listings from
both load clients, the sweep, memory and threads, the before/after table when
a baseline ran, and each goal as met or not met with its figure. The chart is drawn by
gnuplot when it is installed; without it only the tables are written.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

KINDS = ("service", "store_floor", "grpc_floor", "framework_floor")

LISTING_PREFIXES = ("buyProductList_", "usePersonList_")
WRITE_PREFIXES = ("addUsePerson_", "delUsePerson_")


DOCSTORES = {"postgres": "FerretDB 1.24 on PostgreSQL", "sqlite": "FerretDB 1.24 on SQLite",
             "mongod": "mongod"}


def load(path):
    """Runs by scenario and kind, memory lines by kind ("service", "baseline"), the setup."""
    runs, memory, setup = {}, {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            row = json.loads(line)
            if "memory" in row:
                memory[row["memory"].get("kind", "service")] = row["memory"]
                continue
            if "setup" in row:
                setup = row["setup"]
                continue
            runs.setdefault(row["scenario"], {})[row["kind"]] = row["result"]
    return runs, memory, setup


def scenarios_of(path):
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            name, rows, description = line.rstrip("\n").split("\t")
            out.append((name, int(rows), description))
    return out


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def calls_per_second(r):
    return r["calls_per_second"] if r else 0


def composite(st, g):
    """What the store calls and bare gRPC cost together on the same cores."""
    a, b = calls_per_second(st), calls_per_second(g)
    return 1 / (1 / a + 1 / b) if a and b else 0


def cpu_per_call_us(r):
    return r["server_cpu_seconds"] / r["calls"] * 1e6 if r and r["calls"] else 0


def kernel_share(r):
    """Kernel time over all CPU time of the measured process; None when unknown."""
    if not r or "server_cpu_system_seconds" not in r or not r["server_cpu_seconds"]:
        return None
    return r["server_cpu_system_seconds"] / r["server_cpu_seconds"]


def percent(share):
    return "-" if share is None else f"{share * 100:.0f} %"


def errors(r):
    return sum(r["errors"].values()) if r else 0


def table(runs, scenarios):
    lines = [
        "| scenario | rows | service calls/s | p50 ms | p99 ms | store floor calls/s | "
        "store p99 ms | gRPC floor calls/s | framework floor calls/s | composite floor calls/s | "
        "service / store | service / gRPC | service / composite | p99 service / store | "
        "framework / gRPC | server CPU µs/call | kernel share of server CPU | peak RSS MiB | "
        "store trips/call (sql+doc+cache) | errors |",
        "|" + "---|" * 20,
    ]
    for name, rows, _ in scenarios:
        r = runs.get(name, {})
        s, st, g, fw = (r.get(k) for k in KINDS)
        if not s:
            continue
        trips = "-"
        if st and "sql_trips_per_call" in st:
            trips = (f'{st["sql_trips_per_call"]:.1f}+{st["mongo_trips_per_call"]:.1f}+'
                     f'{st["redis_trips_per_call"]:.1f}')
        comp = composite(st, g)
        lines.append(
            f'| {name} | {rows or "-"} | {s["calls_per_second"]:.0f} | {s["p50_ms"]:.2f} | '
            f'{s["p99_ms"]:.2f} | {calls_per_second(st):.0f} | '
            f'{st["p99_ms"] if st else 0:.2f} | {calls_per_second(g):.0f} | '
            f'{calls_per_second(fw):.0f} | {comp:.0f} | '
            f'{ratio(s["calls_per_second"], calls_per_second(st))} | '
            f'{ratio(s["calls_per_second"], calls_per_second(g))} | '
            f'{ratio(s["calls_per_second"], comp)} | '
            f'{ratio(s["p99_ms"], st and st["p99_ms"])} | '
            f'{ratio(calls_per_second(fw), calls_per_second(g))} | '
            f'{cpu_per_call_us(s):.0f} | {percent(kernel_share(s))} | '
            f'{s["server_peak_rss_mib"]:.1f} | {trips} | {errors(s)} |')
    return lines


def clients_table(runs, scenarios):
    """The listings from corvex_load and from ghz, one after the other on the same service."""
    names = [n for n, _, _ in scenarios if "ghz" in runs.get(n, {}) and "service" in runs[n]]
    if not names:
        return []
    lines = ["", "The listings from two load clients, same service, concurrency and duration "
             "(ghz right after corvex_load; the calls ghz cuts when its duration ends are "
             "left out):", "",
             "| scenario | corvex_load calls/s | p50 ms | p99 ms | errors | ghz calls/s | "
             "p50 ms | p99 ms | errors | ghz / corvex_load calls/s | "
             "server CPU µs/call corvex_load | server CPU µs/call ghz | ghz's own CPU µs/call |",
             "|" + "---|" * 13]
    for name in names:
        own, ghz = runs[name]["service"], runs[name]["ghz"]
        cells = []
        for r in (own, ghz):
            cells += [f'{r["calls_per_second"]:.0f}', f'{r["p50_ms"]:.2f}', f'{r["p99_ms"]:.2f}',
                      str(errors(r))]
        client = ghz.get("client_cpu_seconds")
        cells += [ratio(ghz["calls_per_second"], own["calls_per_second"]),
                  f"{cpu_per_call_us(own):.0f}", f"{cpu_per_call_us(ghz):.0f}",
                  f'{client / ghz["calls"] * 1e6:.0f}' if client and ghz["calls"] else "-"]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return lines


def header(setup):
    out = ("Calls per second and latency of the service and of its floors, measured in "
           "one run of `make bench` (scripts/bench.sh).")
    if setup.get("docstore"):
        out += f' Document store: {DOCSTORES.get(setup["docstore"], setup["docstore"])}.'
    return out + "\n\n"


def sweep_table(runs):
    sweep = sorted((int(n.split("_")[1]), r["service"]) for n, r in runs.items()
                   if n.startswith("sweep_") and "service" in r)
    if not sweep:
        return []
    lines = ["", "Concurrency sweep, buyProductList at 10 products, service only:", "",
             "| callers | calls/s | p50 ms | p99 ms | errors (by gRPC code) |",
             "|---|---|---|---|---|"]
    for c, s in sweep:
        lines.append(f'| {c} | {s["calls_per_second"]:.0f} | {s["p50_ms"]:.2f} | '
                     f'{s["p99_ms"]:.2f} | {json.dumps(s["errors"])} |')
    return lines


def resolver_table(runs):
    """The listing through the registry resolver beside one instance called directly."""
    r = runs.get("resolver", {})
    rows = [("directly, host:port", 1, r.get("direct")),
            ("etcd:// target, resolver", 1, r.get("etcd_one")),
            ("etcd:// target, resolver", 3, r.get("etcd_three"))]
    if not any(run for _, _, run in rows):
        return []
    lines = ["", "The listing (buyProductList at 10 products) through an etcd:// target, "
             "beside one instance called directly; the three instances share the "
             "machine's cores:", "",
             "| calls go | instances | calls/s | p50 ms | p99 ms | calls by instance | "
             "errors (by gRPC code) |",
             "|---|---|---|---|---|---|---|"]
    for how, n, run in rows:
        if not run:
            continue
        spread = " / ".join(str(v) for v in run.get("calls_by_instance", {}).values()) or "-"
        lines.append(f'| {how} | {n} | {run["calls_per_second"]:.0f} | {run["p50_ms"]:.2f} | '
                     f'{run["p99_ms"]:.2f} | {spread} | {json.dumps(run["errors"])} |')
    return lines


def in_flight_run(runs, memory, kind):
    m = memory.get(kind)
    return runs.get(f'in_flight_{m["in_flight"]}', {}).get(kind) if m else None


def memory_lines(runs, memory):
    m = memory.get("service")
    if not m:
        return []
    lines = ["", "Memory and threads of the service (RSS, `Threads` of /proc/PID/status):", "",
             f'- idle after start: {m["idle_start_mib"]:.1f} MiB'
             f'{threads_note(m, "idle_start_threads")}',
             f'- idle after all scenarios: {m["idle_after_runs_mib"]:.1f} MiB'
             f'{threads_note(m, "idle_after_runs_threads")}']
    s = in_flight_run(runs, memory, "service")
    if s:
        threads = f', {s["server_peak_threads"]} threads' if "server_peak_threads" in s else ""
        lines.append(f'- peak with {m["in_flight"]} calls in flight '
                     f'(buyProductList at 10 products): {s["server_peak_rss_mib"]:.1f} MiB'
                     f'{threads} ({s["calls_per_second"]:.0f} calls/s, p99 {s["p99_ms"]:.1f} ms, '
                     f'errors {json.dumps(s["errors"])})')
    lines.append(f'- idle again afterwards: {m["idle_after_in_flight_mib"]:.1f} MiB'
                 f'{threads_note(m, "idle_after_in_flight_threads")}')
    return lines


def threads_note(m, key):
    return f", {m[key]} threads" if key in m else ""


def before_after(runs, scenarios, memory):
    """The baseline binary against the service, scenario by scenario, from the same run."""
    b = memory.get("baseline")
    names = [n for n, _, _ in scenarios if "baseline" in runs.get(n, {})]
    if not names and not b:
        return []
    rev = f'`{b["rev"]}` (commit {b["commit"][:12]})' if b and "rev" in b else "the baseline"
    lines = ["", f"Before/after: the service built from {rev} (before) and the service as built "
             "here (after), side by side in this run on the same stores, data and configuration "
             "(32 callers; each baseline run follows the service's run of the same scenario):", "",
             "| scenario | calls/s before | calls/s after | after / before | p99 ms before | "
             "p99 ms after | server CPU µs/call before | server CPU µs/call after | "
             "kernel share before | kernel share after |",
             "|" + "---|" * 10]
    for name in names:
        old, new = runs[name]["baseline"], runs[name].get("service")
        if not new:
            continue
        lines.append(
            f'| {name} | {old["calls_per_second"]:.0f} | {new["calls_per_second"]:.0f} | '
            f'{ratio(new["calls_per_second"], old["calls_per_second"])} | {old["p99_ms"]:.2f} | '
            f'{new["p99_ms"]:.2f} | {cpu_per_call_us(old):.0f} | {cpu_per_call_us(new):.0f} | '
            f'{percent(kernel_share(old))} | {percent(kernel_share(new))} |')
    m = memory.get("service")
    if b and m:
        fb, fa = in_flight_run(runs, memory, "baseline"), in_flight_run(runs, memory, "service")
        lines += ["", "| memory and threads | before | after |", "|---|---|---|",
                  f'| RSS idle after start, MiB | {b["idle_start_mib"]:.1f} | '
                  f'{m["idle_start_mib"]:.1f} |',
                  f'| threads idle after start | {b.get("idle_start_threads", "-")} | '
                  f'{m.get("idle_start_threads", "-")} |']
        if fb and fa:
            lines += [
                f'| peak RSS with {m["in_flight"]} calls in flight, MiB | '
                f'{fb["server_peak_rss_mib"]:.1f} | {fa["server_peak_rss_mib"]:.1f} |',
                f'| peak threads with {m["in_flight"]} calls in flight | '
                f'{fb.get("server_peak_threads", "-")} | {fa.get("server_peak_threads", "-")} |',
                f'| calls/s with {m["in_flight"]} calls in flight | '
                f'{fb["calls_per_second"]:.0f} | {fa["calls_per_second"]:.0f} |']
        lines += [f'| RSS idle after all scenarios, MiB | {b["idle_after_runs_mib"]:.1f} | '
                  f'{m["idle_after_runs_mib"]:.1f} |',
                  f'| threads idle after all scenarios | {b.get("idle_after_runs_threads", "-")} | '
                  f'{m.get("idle_after_runs_threads", "-")} |']
    return lines


def goals(runs, scenarios, memory):
    """(goal, scenario, measured text, met) for each goal that this run measured."""
    out = []

    # Three decimals, so that a figure just short of its goal never reads as meeting it.
    def check(goal, name, value, fmt, met):
        out.append((goal, name, fmt.format(value), met))

    for name, _, _ in scenarios:
        r = runs.get(name, {})
        s, st, g, fw = (r.get(k) for k in KINDS)
        if not s:
            continue
        comp = composite(st, g)
        listing = name.startswith(LISTING_PREFIXES)
        if name == "buyProductList_10":
            cpu = cpu_per_call_us(s)
            check("server CPU per call <= 60 µs", name, cpu, "{:.0f} µs", cpu <= 60)
        if listing and comp:
            v = s["calls_per_second"] / comp
            check("service >= 0.85 of its composite floor", name, v, "{:.3f}", v >= 0.85)
        if listing and st and st["p99_ms"]:
            v = s["p99_ms"] / st["p99_ms"]
            check("p99 <= 1.5x the store floor's", name, v, "{:.3f}x", v <= 1.5)
        if name.startswith(WRITE_PREFIXES) and calls_per_second(st):
            v = s["calls_per_second"] / calls_per_second(st)
            check("service >= 0.9 of its store floor", name, v, "{:.3f}", v >= 0.9)
        if fw and calls_per_second(g):
            v = calls_per_second(fw) / calls_per_second(g)
            check("framework floor >= 0.85 of the gRPC floor", name, v, "{:.3f}", v >= 0.85)
    m = memory.get("service")
    if m:
        check("RSS idle after start < 30 MiB", "-", m["idle_start_mib"], "{:.1f} MiB",
              m["idle_start_mib"] < 30)
        s = in_flight_run(runs, memory, "service")
        if s:
            check(f'RSS with {m["in_flight"]} calls in flight < 100 MiB', "-",
                  s["server_peak_rss_mib"], "{:.1f} MiB", s["server_peak_rss_mib"] < 100)
    return out


def goal_lines(rows):
    if not rows:
        return []
    order = []
    for goal, _, _, _ in rows:
        if goal not in order:
            order.append(goal)
    rows = sorted(rows, key=lambda row: order.index(row[0]))
    unmet = [f"{goal} ({name}: {measured})" if name != "-" else f"{goal} ({measured})"
             for goal, name, measured, met in rows if not met]
    lines = ["", "Goals at 32 callers, as measured in this run:", "",
             "| goal | scenario | measured | met |", "|---|---|---|---|"]
    lines += [f'| {goal} | {name} | {measured} | {"met" if met else "not met"} |'
              for goal, name, measured, met in rows]
    lines += ["", f"Met: {len(rows) - len(unmet)} of {len(rows)}."]
    if unmet:
        lines += ["", "Not met:", ""] + [f"- {u}" for u in unmet]
    return lines


def chart(runs, scenarios, png):
    if not shutil.which("gnuplot"):
        print("gnuplot not found: no chart", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data.tsv")
        with open(data, "w", encoding="utf-8") as f:
            for name, _, _ in scenarios:
                r = runs.get(name, {})
                if "service" not in r:
                    continue
                vals = [r.get(k, {}).get("calls_per_second", 0) or 0.1 for k in KINDS]
                vals.append(composite(r.get("store_floor"), r.get("grpc_floor")) or 0.1)
                p99 = [r.get(k, {}).get("p99_ms", 0) or 0.01 for k in ("service", "store_floor")]
                f.write(name + "\t" + "\t".join(f"{v:.1f}" for v in vals + p99) + "\n")
        script = f"""
set terminal pngcairo size 1600,1100 font "DejaVu Sans,10"
set output "{png}"
set datafile separator "\\t"
set multiplot layout 2,1 title "Corvex against its floors (concurrency 32, one 2-core machine)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xtics rotate by -30 noenhanced
set key top right noenhanced
set grid ytics
set logscale y
set ylabel "calls per second (log)"
plot "{data}" using 2:xtic(1) title "service" lc rgb "#1f77b4", \\
     "" using 3 title "store floor" lc rgb "#2ca02c", \\
     "" using 4 title "gRPC floor" lc rgb "#7f7f7f", \\
     "" using 5 title "framework floor (from memory)" lc rgb "#ff7f0e", \\
     "" using 6 title "composite floor (store + gRPC)" lc rgb "#9467bd"
set ylabel "p99 latency, ms (log)"
plot "{data}" using 7:xtic(1) title "service p99" lc rgb "#1f77b4", \\
     "" using 8 title "store floor p99" lc rgb "#2ca02c"
unset multiplot
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    results, scenario_file, md, png = sys.argv[1:5]
    runs, memory, setup = load(results)
    scenarios = scenarios_of(scenario_file)
    lines = (table(runs, scenarios) + clients_table(runs, scenarios) + sweep_table(runs) +
             resolver_table(runs) +
             memory_lines(runs, memory) +
             before_after(runs, scenarios, memory) + goal_lines(goals(runs, scenarios, memory)))
    with open(md, "w", encoding="utf-8") as f:
        f.write(header(setup) + "\n".join(lines) + "\n")
    chart(runs, scenarios, png)


if __name__ == "__main__":
    main()
