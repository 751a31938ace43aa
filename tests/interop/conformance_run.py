"""Runs every h2spec case against HOST:PORT and prints the counts.

    conformance_run.py H2SPEC HOST PORT REPORT_DIR [PASSED_FILE]

A case the server does not answer the way h2spec wants costs h2spec its whole
timeout (2 s) before it is marked failed, and the grpc++ server fails about
fifty: run one after another the suite takes a minute and a half. So each
case runs as an h2spec process of its own, many at a time, each writing its
own JUnit report into REPORT_DIR; the counts add up those reports.

Prints "h2spec passed N of N cases (N failed, N skipped)" and then every failed and
every skipped case with its group, one a line, and the cases that passed only
on a later try (see TRIES). PASSED_FILE, when given, gets the id of every case
that passed, one a line, in h2spec's order.
"""

import concurrent.futures
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

SPECS = {
    "Generic tests for HTTP/2 server": "generic",
    "Hypertext Transfer Protocol Version 2 (HTTP/2)": "http2",
    "HPACK: Header Compression for HTTP/2": "hpack",
}
PARALLEL = 16  # the cases mostly wait on their timeout, not on a core
# A case whose frame follows its request on the same stream races the
# server's answer to that request (it asks for "/", answered at once as an
# unknown path): when the answer wins, the frame lands on a closed stream and
# the server's reaction is not the one h2spec waits for. Such a case is run
# again, up to this many tries in all; a case the server fails, fails each.
TRIES = 5


def case_ids(h2spec):
    """The id of every case (spec/section/number), from h2spec's own list."""
    listing = subprocess.run([h2spec, "--dryrun"], check=True, capture_output=True, text=True).stdout
    spec, section, ids = None, None, []
    for line in listing.splitlines():
        if line in SPECS:
            spec = SPECS[line]
            continue
        match = re.match(r"^\s+([0-9.]+)\. ", line)
        if match:
            section = match.group(1)
            continue
        match = re.match(r"^\s+([0-9]+): ", line)
        if match:
            if spec is None or section is None:
                raise SystemExit("h2spec listed a case outside any section: " + line)
            ids.append("%s/%s/%s" % (spec, section, match.group(1)))
    return ids


def run_case(h2spec, host, port, report_dir, case):
    """The case's outcome: ("passed" | "failed" | "skipped", h2spec's description)."""
    report = os.path.join(report_dir, case.replace("/", "_") + ".xml")
    if os.path.exists(report):
        os.remove(report)
    subprocess.run([h2spec, "-h", host, "-p", port, "-o", "2", "-j", report, case],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    try:
        cases = list(ET.parse(report).getroot().iter("testcase"))
    except (OSError, ET.ParseError) as error:
        raise SystemExit("h2spec %s wrote no report: %s" % (case, error))
    if len(cases) != 1:
        raise SystemExit("h2spec %s reported %d cases" % (case, len(cases)))
    result = cases[0]
    if result.find("skipped") is not None:
        return "skipped", result.get("classname")
    if result.find("failure") is not None or result.find("error") is not None:
        return "failed", result.get("classname")
    return "passed", result.get("classname")


def main(argv):
    if len(argv) not in (5, 6):
        sys.stderr.write(__doc__)
        return 2
    h2spec, host, port, report_dir = argv[1:5]
    ids = case_ids(h2spec)
    outcomes = {}
    retried = set()
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        pending = ids
        for attempt in range(TRIES):
            runs = {case: pool.submit(run_case, h2spec, host, port, report_dir, case)
                    for case in pending}
            for case, run in runs.items():
                outcomes[case] = run.result()
            if attempt > 0:
                retried.update(pending)
            pending = [case for case in ids if outcomes[case][0] == "failed"]
            if not pending:
                break
    passed = [case for case in ids if outcomes[case][0] == "passed"]
    failed = ["%s %s" % (case, outcomes[case][1]) for case in ids if outcomes[case][0] == "failed"]
    skipped = ["%s %s" % (case, outcomes[case][1]) for case in ids
               if outcomes[case][0] == "skipped"]
    if len(argv) == 6:
        with open(argv[5], "w") as out:
            out.writelines(case + "\n" for case in passed)
    print("h2spec passed %d of %d cases (%d failed, %d skipped)"
          % (len(passed), len(ids), len(failed), len(skipped)))
    for line in failed:
        print("  failed: " + line)
    for line in skipped:
        print("  skipped: " + line)
    for case in passed:
        if case in retried:
            print("  passed on a later try: %s %s" % (case, outcomes[case][1]))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
