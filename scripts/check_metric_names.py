#!/usr/bin/env python3
"""Checks that the rules and the dashboard ask only for series that exist.

    check_metric_names.py --exposition FILE... --rules RULES.yml --dashboard DASHBOARD.json

The metrics that exist are read from expositions scraped live (the service's
/metrics, the blackbox exporter's /probe answer), never from a list kept by
hand; Prometheus adds `up` and the other per-target series itself. Every
expression of the rules file (recording and alerting) and every query of the
dashboard (panels and template variables) must name only those metrics or a
series that the rules file records. A rename on one side and not the other,
or a typo, is reported with where it is.
"""
import argparse
import json
import re
import sys

import yaml

# The series Prometheus itself writes for every scraped target.
PER_TARGET_SERIES = {
    "up",
    "scrape_duration_seconds",
    "scrape_samples_scraped",
    "scrape_samples_post_metric_relabeling",
    "scrape_series_added",
}

KEYWORDS = {
    "and", "or", "unless", "by", "without", "on", "ignoring", "group_left", "group_right",
    "bool", "offset", "inf", "nan",
    # Aggregations may be followed by their grouping instead of a parenthesis.
    "sum", "min", "max", "avg", "group", "stddev", "stdvar", "count", "count_values",
    "bottomk", "topk", "quantile",
}

NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")


def exposed_names(text):
    """Metric names in a Prometheus text exposition, histogram and summary series included."""
    names = set()
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            parts = line.split()
            if len(parts) < 4:
                continue
            name, kind = parts[2], parts[3]
            names.add(name)
            if kind == "histogram":
                names.update({name + "_bucket", name + "_sum", name + "_count"})
            elif kind == "summary":
                names.update({name + "_sum", name + "_count"})
        elif line and not line.startswith("#"):
            match = NAME.match(line)
            if match:
                names.add(match.group(0))
    return names


def selected_names(expr):
    """The metric names an expression selects (PromQL, with Grafana's $variables)."""
    text = re.sub(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'|`[^`]*`', '""', expr)
    # Grafana's label_values(metric{...}, label): the last argument is a label.
    text = re.sub(r"\blabel_values\s*\(([^,()]*),\s*\w+\s*\)", r"(\1)", text)
    text = re.sub(r"\blabel_values\s*\(\s*\w+\s*\)", "", text)
    text = re.sub(r"\{[^}]*\}", " ", text)  # label matchers
    text = re.sub(r"\[[^\]]*\]", " ", text)  # ranges and subqueries
    text = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", text)
    text = re.sub(r"\boffset\s+-?\S+", " ", text)
    text = re.sub(r"\$\{?\w+\}?", " ", text)
    text = re.sub(r"(?<![\w:])\d+(\.\d+)?([eE][+-]?\d+)?", " ", text)
    names = []
    for match in NAME.finditer(text):
        name = match.group(0)
        follows = text[match.end():].lstrip()
        if follows.startswith("(") or name.lower() in KEYWORDS:
            continue  # a function or an operator
        names.append(name)
    return names


def rule_expressions(path):
    with open(path, encoding="utf-8") as f:
        rules = yaml.safe_load(f)
    recorded, expressions = set(), []
    for group in rules["groups"]:
        for rule in group["rules"]:
            what = rule.get("record") or rule.get("alert")
            if "record" in rule:
                recorded.add(rule["record"])
            expressions.append((f"{path}: {group['name']}: {what}", rule["expr"]))
    return recorded, expressions


def dashboard_expressions(path):
    with open(path, encoding="utf-8") as f:
        dashboard = json.load(f)
    expressions = []

    def panels(items):
        for panel in items:
            yield panel
            yield from panels(panel.get("panels", []))

    for panel in panels(dashboard.get("panels", [])):
        if panel.get("type") == "row":
            continue
        targets = panel.get("targets", [])
        if not targets:
            expressions.append((f"{path}: panel {panel.get('title')!r}", ""))
        for target in targets:
            expressions.append((f"{path}: panel {panel.get('title')!r} {target.get('refId')}",
                                target.get("expr", "")))
    for variable in dashboard.get("templating", {}).get("list", []):
        if variable.get("type") != "query":
            continue
        query = variable.get("query")
        if isinstance(query, dict):
            query = query.get("query", "")
        expressions.append((f"{path}: variable {variable.get('name')}", query or ""))
    return expressions


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exposition", action="append", required=True)
    parser.add_argument("--rules", required=True)
    parser.add_argument("--dashboard", required=True)
    args = parser.parse_args()

    exposed = set(PER_TARGET_SERIES)
    for path in args.exposition:
        with open(path, encoding="utf-8") as f:
            exposed |= exposed_names(f.read())
    recorded, expressions = rule_expressions(args.rules)
    expressions += dashboard_expressions(args.dashboard)

    problems = []
    for where, expr in expressions:
        names = selected_names(expr)
        if not names:
            problems.append(f"{where}: selects no series: {expr!r}")
        for name in names:
            if name not in exposed and name not in recorded:
                problems.append(f"{where}: {name} is neither served nor recorded")
    for problem in problems:
        print(problem, file=sys.stderr)
    print(f"{len(expressions)} expressions checked against {len(exposed)} served and "
          f"{len(recorded)} recorded series; {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
