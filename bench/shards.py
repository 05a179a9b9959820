"""A request in parts against the same request whole, side by side in one process.

    python bench/shards.py [--graph PATH] [--q 5] [--max-dimension 6] [--parts 8] [--repeats 5]
                           [--kinds old,new] [--i 0] [--j 1]

Per round, interleaved so that a slow spell of the machine falls on both: q_near_graph(kind,
i, j) whole, then the same request as `parts` parts (shard=(k, parts)), its tables built by
its first part. Each round has a complex of its own, its face walk made before by counting
the attempted pairs of another i (outside the timing). Prints medians of wall and CPU seconds (CPU:
all threads of the process), their ratios, the peak resident set each adds above what the
process held before it (the largest over the rounds; the kernel's high-water mark, reset
before each), the pairs and the attempted pairs, and checks that the parts concatenated are
the whole result. Runs above 3 GiB: hold the big-memory lock.
"""
import argparse
import pathlib
import resource
import statistics
import time

import numpy as np
from tolva_arrays import DirectedFlagComplex

ROOT = pathlib.Path(__file__).resolve().parent.parent


def resident_kib(field):
    status = pathlib.Path("/proc/self/status").read_text()
    return int(next(line.split()[1] for line in status.splitlines() if line.startswith(field + ":")))


def timed(work):
    """The result, wall and CPU seconds, and the peak resident set (MiB) above that before."""
    pathlib.Path("/proc/self/clear_refs").write_text("5")  # resets the high-water mark
    before = resident_kib("VmRSS")
    wall, cpu = time.perf_counter(), time.process_time()
    result = work()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return result, wall, cpu, (resident_kib("VmHWM") - before) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--graph", default=str(ROOT / "data" / "celegans_herm_chem_gap.flag"))
    parser.add_argument("--q", type=int, default=5)
    parser.add_argument("--max-dimension", type=lambda text: None if text == "None" else int(text), default=6)
    parser.add_argument("--parts", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--kinds", default="old,new")
    parser.add_argument("--i", type=int, default=0)
    parser.add_argument("--j", type=int, default=1)
    parser.add_argument("--skip-whole", action="store_true", help="parts only (a whole that cannot fit)")
    args = parser.parse_args()
    def fresh_complex(kind):
        complex_ = DirectedFlagComplex(args.graph, args.q, args.max_dimension)
        # The walk, made by counting another request's attempted pairs: no pair is made.
        complex_.attempted_pairs(kind, (args.i + 1) % (args.q + 2), args.j)
        return complex_

    complex_ = DirectedFlagComplex(args.graph, args.q, args.max_dimension)
    print(f"{complex_!r}, i = {args.i}, j = {args.j}, {args.parts} parts, medians of {args.repeats}")
    print("| algorithm | pairs | attempted | whole s (CPU) | parts s (CPU) | parts / whole wall (CPU) | "
          "whole peak MiB | parts peak MiB |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for kind in args.kinds.split(","):
        whole_times, part_times = [], []
        whole_peak = parts_peak = 0.0
        for _ in range(args.repeats):
            complex_ = fresh_complex(kind)
            if not args.skip_whole:
                whole, wall, cpu, peak = timed(lambda: complex_.q_near_graph(kind, args.i, args.j))
                whole_times.append((wall, cpu))
                whole_peak = max(whole_peak, peak)
            parts, wall, cpu, peak = timed(lambda: [complex_.q_near_graph(kind, args.i, args.j, shard=(k, args.parts))
                                                    for k in range(args.parts)])
            part_times.append((wall, cpu))
            parts_peak = max(parts_peak, peak)
            count = sum(len(part) for part in parts)
            if not args.skip_whole:
                assert np.array_equal(np.concatenate(parts), whole), "parts differ from the whole result"
            del parts
            whole = None
        attempted = complex_.attempted_pairs(kind, args.i, args.j)
        parts_wall, parts_cpu = (statistics.median(t[k] for t in part_times) for k in (0, 1))
        if args.skip_whole:
            print(f"| {kind} | {count:,} | {attempted:,} | - | {parts_wall:.3f} ({parts_cpu:.3f}) | - | - | "
                  f"{parts_peak:.0f} |")
            continue
        whole_wall, whole_cpu = (statistics.median(t[k] for t in whole_times) for k in (0, 1))
        print(f"| {kind} | {count:,} | {attempted:,} | {whole_wall:.3f} ({whole_cpu:.3f}) | "
              f"{parts_wall:.3f} ({parts_cpu:.3f}) | {parts_wall / whole_wall:.2f} ({parts_cpu / whole_cpu:.2f}) | "
              f"{whole_peak:.0f} | {parts_peak:.0f} |")
    print(f"peak resident set: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
