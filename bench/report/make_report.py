#!/usr/bin/env python3
"""Turns one benchmark run (scripts/bench.sh) into a Markdown table and a chart.

    make_report.py RESULTS.jsonl SCENARIOS.tsv OUT.md OUT.png

RESULTS.jsonl holds one line per measured run ({"scenario", "kind", "result"})
and one {"memory": ...} line; SCENARIOS.tsv gives the scenario order, the rows
each returns and a description. The chart is drawn by gnuplot when it is
installed; without it only the table is written.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

KINDS = ("service", "store_floor", "grpc_floor", "framework_floor")


def load(path):
    runs, memory = {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            row = json.loads(line)
            if "memory" in row:
                memory = row["memory"]
                continue
            runs.setdefault(row["scenario"], {})[row["kind"]] = row["result"]
    return runs, memory


def scenarios_of(path):
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            name, rows, description = line.rstrip("\n").split("\t")
            out.append((name, int(rows), description))
    return out


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def cpu_per_call_us(r):
    return r["server_cpu_seconds"] / r["calls"] * 1e6 if r and r["calls"] else 0


def errors(r):
    return sum(r["errors"].values()) if r else 0


def table(runs, scenarios, memory):
    lines = [
        "| scenario | rows | service calls/s | p50 ms | p99 ms | store floor calls/s | "
        "store p99 ms | gRPC floor calls/s | framework floor calls/s | service / store | "
        "service / gRPC | p99 service / store | framework / gRPC | server CPU µs/call | "
        "peak RSS MiB | store trips/call (sql+doc+cache) | errors |",
        "|" + "---|" * 17,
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
        lines.append(
            f'| {name} | {rows or "-"} | {s["calls_per_second"]:.0f} | {s["p50_ms"]:.2f} | '
            f'{s["p99_ms"]:.2f} | {st["calls_per_second"] if st else 0:.0f} | '
            f'{st["p99_ms"] if st else 0:.2f} | {g["calls_per_second"] if g else 0:.0f} | '
            f'{fw["calls_per_second"] if fw else 0:.0f} | '
            f'{ratio(s["calls_per_second"], st and st["calls_per_second"])} | '
            f'{ratio(s["calls_per_second"], g and g["calls_per_second"])} | '
            f'{ratio(s["p99_ms"], st and st["p99_ms"])} | '
            f'{ratio(fw and fw["calls_per_second"], g and g["calls_per_second"])} | '
            f'{cpu_per_call_us(s):.0f} | {s["server_peak_rss_mib"]:.1f} | {trips} | '
            f'{errors(s)} |')
    sweep = sorted((int(n.split("_")[1]), r["service"]) for n, r in runs.items()
                   if n.startswith("sweep_") and "service" in r)
    if sweep:
        lines += ["", "Concurrency sweep, buyProductList at 10 products, service only:", "",
                  "| callers | calls/s | p50 ms | p99 ms | errors (by gRPC code) |",
                  "|---|---|---|---|---|"]
        for c, s in sweep:
            lines.append(f'| {c} | {s["calls_per_second"]:.0f} | {s["p50_ms"]:.2f} | '
                         f'{s["p99_ms"]:.2f} | {json.dumps(s["errors"])} |')
    flight = [(n, r["service"]) for n, r in runs.items()
              if n.startswith("in_flight_") and "service" in r]
    if memory:
        lines += ["", "Memory of the service (RSS):", "",
                  f'- idle after start: {memory["idle_start_mib"]:.1f} MiB',
                  f'- idle after all scenarios: {memory["idle_after_runs_mib"]:.1f} MiB']
        for n, s in flight:
            lines.append(f'- peak with {memory["in_flight"]} calls in flight '
                         f'(buyProductList at 10 products): {s["server_peak_rss_mib"]:.1f} MiB '
                         f'({s["calls_per_second"]:.0f} calls/s, p99 {s["p99_ms"]:.1f} ms, '
                         f'errors {json.dumps(s["errors"])})')
        lines.append(f'- idle again afterwards: {memory["idle_after_in_flight_mib"]:.1f} MiB')
    return "\n".join(lines) + "\n"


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
     "" using 5 title "framework floor (from memory)" lc rgb "#ff7f0e"
set ylabel "p99 latency, ms (log)"
plot "{data}" using 6:xtic(1) title "service p99" lc rgb "#1f77b4", \\
     "" using 7 title "store floor p99" lc rgb "#2ca02c"
unset multiplot
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    results, scenario_file, md, png = sys.argv[1:5]
    runs, memory = load(results)
    scenarios = scenarios_of(scenario_file)
    header = ("Calls per second and latency of the service and of its floors, measured in "
              "one run of `make bench` (scripts/bench.sh).\n\n")
    with open(md, "w", encoding="utf-8") as f:
        f.write(header + table(runs, scenarios, memory))
    chart(runs, scenarios, png)


if __name__ == "__main__":
    main()
