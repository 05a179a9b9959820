"""Whole q-near calls of several builds side by side, interleaved round by round (the order of
the builds alternating) so that a slow spell of the machine falls on all of them.

    python bench/compare_whole_calls.py main=DIR this=installed [--rounds 5] [--repeats 3] [--lists]

A build is a directory holding the modules' .so files (put first on the module path of a child
interpreter), or `installed` for the ones the interpreter imports. Requests: the C. elegans pair
cases of bench/run.py and chem_gap at q = 3.

Arrays (default): DirectedFlagComplex.q_near_graph, time and the resident set each call adds. Per
round and build, one child per request: it builds the complex, makes its face walk by a whole
request of another i (outside the timing), then times `repeats` whole requests, the kernel's
high-water mark of the resident set reset before each. Checks that all builds give the same pairs.

--lists: the whole list call of `tolva` (file form) against Python's own building of the same
list, one fresh child per call, as bench/run.py's pair table measures them.

Prints medians. Runs above 3 GiB: hold the big-memory lock.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "data"
CASES = [("chemical q=1 max 3", DATA / "celegans_herm_chemical.flag", 1, 3),
         ("chemical q=2 max 3", DATA / "celegans_herm_chemical.flag", 2, 3),
         ("chem_gap q=2 max 3", DATA / "celegans_herm_chem_gap.flag", 2, 3),
         ("chem_gap q=3 max 4", DATA / "celegans_herm_chem_gap.flag", 3, 4),
         ("chem_gap q=5 max 6", DATA / "celegans_herm_chem_gap.flag", 5, 6)]

CHILD = r"""
import hashlib, json, pathlib, sys, time
from tolva_arrays import DirectedFlagComplex
path, q, top, kind, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])

def resident_kib(field):
    status = pathlib.Path("/proc/self/status").read_text()
    return int(next(line.split()[1] for line in status.splitlines() if line.startswith(field + ":")))

complex_ = DirectedFlagComplex(path, q, top)
complex_.q_near_graph(kind, 1, 1)
runs = []
for _ in range(repeats):
    pathlib.Path("/proc/self/clear_refs").write_text("5")  # resets the high-water mark
    before = resident_kib("VmRSS")
    start = time.perf_counter()
    pairs = complex_.q_near_graph(kind, 0, 1)
    seconds = time.perf_counter() - start
    runs.append([seconds, (resident_kib("VmHWM") - before) / 1024])
    digest = hashlib.sha256(pairs.tobytes()).hexdigest()
    del pairs
print(json.dumps({"runs": runs, "digest": digest}))
"""


def run_child(build, case, kind, repeats):
    _, path, q, top = case
    env = dict(os.environ)
    if build != "installed":
        env["PYTHONPATH"] = os.pathsep.join([build] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), str(q), str(top), kind, str(repeats)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_list_call(build, case, kind):
    sys.path.insert(0, str(ROOT / "bench"))
    import run as suite  # noqa: E402 (bench/run.py: its whole-call script)
    _, path, q, top = case
    env = dict(os.environ)
    if build != "installed":
        env["PYTHONPATH"] = os.pathsep.join([build] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    out = subprocess.run([sys.executable, "-c", suite.WHOLE_CALL_SCRIPT, str(path), kind, str(q), "0", "1", str(top),
                          "1"], env=env, check=True, capture_output=True, text=True).stdout
    outcome = json.loads(out.strip().splitlines()[-1])
    return [outcome["whole"][0], outcome["python"][0], outcome["pairs"]]


def list_table(builds, args):
    runs = {}
    for round_number in range(args.rounds):
        order = list(builds) if round_number % 2 == 0 else list(builds)[::-1]
        for case in CASES:
            for kind in args.kinds.split(","):
                for name in order:
                    runs.setdefault((case[0], kind, name), []).append(run_list_call(builds[name], case, kind))
    print(f"rounds: {args.rounds} (medians; whole list call against Python building the same list)\n")
    print("| request | algorithm | pairs | " + " | ".join(f"{b} whole s | {b} python list s | {b} whole / list"
                                                       for b in builds) + " |")
    print("|---|---|---:|" + "---:|" * (3 * len(builds)))
    for case in CASES:
        for kind in args.kinds.split(","):
            cells = []
            for b in builds:
                found = runs[(case[0], kind, b)]
                whole, python = (statistics.median(r[k] for r in found) for k in (0, 1))
                cells.append(f"{whole:.4f} | {python:.4f} | {whole / python:.2f}")
            pairs = {r[2] for b in builds for r in runs[(case[0], kind, b)]}
            if len(pairs) > 1:
                raise SystemExit(f"the builds give different pair counts for {case[0]} {kind}: {pairs}")
            print(f"| {case[0]} | {kind} | {pairs.pop():,} | " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("builds", nargs="+", help="NAME=DIR of a tolva_arrays build, or NAME=installed")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--kinds", default="old,new")
    parser.add_argument("--lists", action="store_true", help="the list functions' whole calls instead")
    args = parser.parse_args()
    builds = dict(named.split("=", 1) for named in args.builds)
    if args.lists:
        return list_table(builds, args)
    runs, digests = {}, {}
    for round_number in range(args.rounds):
        order = list(builds) if round_number % 2 == 0 else list(builds)[::-1]
        for case in CASES:
            for kind in args.kinds.split(","):
                for name in order:
                    outcome = run_child(builds[name], case, kind, args.repeats)
                    runs.setdefault((case[0], kind, name), []).extend(outcome["runs"])
                    digests.setdefault((case[0], kind), set()).add(outcome["digest"])
    print(f"rounds: {args.rounds}, repeats: {args.repeats} (medians)\n")
    print("| request | algorithm | " + " | ".join(f"{b} s" for b in builds) + " | " +
          " | ".join(f"{b} +MiB" for b in builds) + " | " + " | ".join(f"{b} / {next(iter(builds))}"
                                                                       for b in list(builds)[1:]) + " |")
    print("|---|---|" + "---:|" * (3 * len(builds) - 1))
    for case in CASES:
        for kind in args.kinds.split(","):
            seconds = [statistics.median(r[0] for r in runs[(case[0], kind, b)]) for b in builds]
            peaks = [statistics.median(r[1] for r in runs[(case[0], kind, b)]) for b in builds]
            ratios = [f"{s / seconds[0]:.2f}" for s in seconds[1:]]
            print(f"| {case[0]} | {kind} | " + " | ".join(f"{s:.4f}" for s in seconds) + " | " +
                  " | ".join(f"{p:.0f}" for p in peaks) + " | " + " | ".join(ratios) + " |")
    differing = [key for key, found in digests.items() if len(found) > 1]
    if differing:
        raise SystemExit(f"the builds give different pairs: {differing}")


if __name__ == "__main__":
    main()
