#!/usr/bin/env python3
"""Prints one table of the benchmarks' JSON results (scripts/run-bench.sh writes them):
per benchmark and figure the median, minimum and maximum over its repetitions, and the goal
beside the figure that has one, with whether the median meets it."""
import json
import re
import statistics
import sys

# (benchmark name pattern, figure, comparison, bound, unit): the goals the benchmarks hold.
GOALS = [
    (r"^BM_LogonPcscd/", "provider_ms", "<=", 2.5, "ms, the provider's own time on a logon"),
    (r"^BM_LogonPcscd/", "first_provider_ms", "<=", 2.5, "ms, the same on a first logon"),
    (r"^BM_LogonPcscd/", "first_to_warm", "<=", 1.2, "first logon of a process / a later one"),
    (r"^BM_WatchThreadIdle_", "wakeups_per_10s", "<=", 1.0, "idle watch thread"),
    (r"^BM_WatchThreadIdle_Pcscd", "pcscd_ratio", "<=", 1.10, "pcscd's CPU beside / alone"),
]

# Figures that are settings or counts of the run, not measurements.
SKIP = {"iterations", "repetitions", "repetition_index", "threads", "family_index",
        "per_family_instance_index"}


def goal_for(name, figure):
    for pattern, fig, op, bound, what in GOALS:
        if fig == figure and re.search(pattern, name):
            return op, bound, what
    return None


def main(paths):
    runs = {}
    order = []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"bench-summary: {path}: {e}", file=sys.stderr)
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
                continue
            name = b.get("run_name", b["name"])
            if name not in runs:
                runs[name] = {}
                order.append(name)
            figures = runs[name]
            figures.setdefault(f"time_{b.get('time_unit', 'ns')}", []).append(b["real_time"])
            for key, value in b.items():
                if key in SKIP or key in ("real_time", "cpu_time") or not isinstance(
                        value, (int, float)) or isinstance(value, bool):
                    continue
                figures.setdefault(key, []).append(float(value))
    rows = [("benchmark", "figure", "median", "min", "max", "goal", "")]
    unmet = 0
    for name in order:
        for figure, values in runs[name].items():
            g = goal_for(name, figure)
            med = statistics.median(values)
            goal, mark = "", ""
            if g:
                op, bound, what = g
                ok = med <= bound if op == "<=" else med >= bound
                goal = f"{op} {bound:g} ({what})"
                mark = "met" if ok else "NOT MET"
                unmet += 0 if ok else 1
            rows.append((name, figure, f"{med:.4g}", f"{min(values):.4g}", f"{max(values):.4g}",
                         goal, mark))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for i, r in enumerate(rows):
        print("  ".join(c.ljust(widths[j]) for j, c in enumerate(r)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    print(f"\n{len(order)} benchmarks; goals not met: {unmet}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
