"""The classes part of the benchmark suite (python bench/run.py --only classes): q_classes beside
what it replaces, as ratios of times measured in one run.

- chem_gap, q = 5, old, i = 0, j = 1, max_dimension 6: q_classes on a fresh complex, beside
  building the complex, q_near_graph and scipy's strong components of its pairs; each in a
  fresh interpreter, medians of the repeats.
- Column graph, i = 0, j = 1, max_dimension 6, one run each (the C++ stages, bench program):
  q = 2 old: q_classes beside q_near_graph on the same complex; q = 0 and 1, old and new, and
  q = 3 old: q_classes beside the complex and its index, with the classes' figures and the
  run's peak resident set.

Wall times on a shared machine swing with its load; the CPU seconds (user + system of all
threads) are given beside them.
"""
import json
import statistics
import subprocess
import sys
import textwrap
import pathlib

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
CHEM_GAP = DATA / "celegans_herm_chem_gap.flag"

SCRIPT = textwrap.dedent("""
    import json, resource, sys, time
    import numpy as np
    import tolva_arrays

    def cpu():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    path, way = sys.argv[1], sys.argv[2]
    wall, used = time.perf_counter(), cpu()
    complex_ = tolva_arrays.DirectedFlagComplex(path, 5, 6)
    built = time.perf_counter() - wall, cpu() - used
    if way == "pairs":
        import scipy.sparse, scipy.sparse.csgraph
        pairs = complex_.q_near_graph("old", 0, 1)
        n = complex_.first_position(5 + len(complex_.counts))
        matrix = scipy.sparse.csr_matrix((np.ones(len(pairs), dtype=bool), (pairs[:, 0], pairs[:, 1])), shape=(n, n))
        count = scipy.sparse.csgraph.connected_components(matrix, directed=True, connection="strong")[0]
    else:
        count = complex_.q_classes("old", 0, 1).count
    print(json.dumps({"count": int(count), "build_s": built[0], "build_cpu_s": built[1],
                      "whole_s": time.perf_counter() - wall, "whole_cpu_s": cpu() - used}))
""")

# (q, algorithm, with q_near_graph beside)
COLUMN_RUNS = [(2, "old", True), (3, "old", False), (1, "old", False), (1, "new", False), (0, "old", False),
               (0, "new", False)]


def chem_gap_rows(workers, repeats, log):
    runs = {"pairs": [], "classes": []}
    env = {"RAYON_NUM_THREADS": str(workers)}
    for _ in range(repeats):
        for way in runs:
            out = subprocess.run([sys.executable, "-c", SCRIPT, str(CHEM_GAP), way], check=True, capture_output=True,
                                 text=True, env={**__import__("os").environ, **env}).stdout
            runs[way].append(json.loads(out.strip().splitlines()[-1]))
    assert runs["pairs"][0]["count"] == runs["classes"][0]["count"]
    median = lambda way, key: statistics.median(run[key] for run in runs[way])
    baseline = median("pairs", "whole_s")
    baseline_cpu = median("pairs", "whole_cpu_s")
    classes = median("classes", "whole_s") - median("classes", "build_s")
    classes_cpu = median("classes", "whole_cpu_s") - median("classes", "build_cpu_s")
    log(f"chem_gap: classes {classes:.3f} s vs {baseline:.3f} s")
    return [
        "| request | classes | complex + q_near_graph + scipy | q_classes | ratio | CPU: baseline | CPU: q_classes | CPU ratio |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
        f"| chem_gap q=5 old i=0 j=1 max_dimension 6, {workers} workers | {runs['pairs'][0]['count']} | "
        f"{baseline:.3f} | {classes:.3f} | {classes / baseline:.2f} | {baseline_cpu:.3f} | {classes_cpu:.3f} | "
        f"{classes_cpu / baseline_cpu:.2f} |",
    ]


def column_rows(column, workers, run_bench, log):
    rows = [
        "| q | algorithm | simplices | complex + index s | q_classes s (CPU s) | q_near_graph s | ratio | classes | "
        "largest | longest chain | peak RSS MiB |",
        "|---:|---|---:|---:|---:|---:|---|---:|---:|---:|---:|",
    ]
    for q, kind, with_pairs in COLUMN_RUNS:
        result = run_bench(column, workers, q, 6, kind if with_pairs else None, 0, 1, large=True, classes=kind)
        built = result["complex_s"] + result["index_s"]
        if with_pairs:
            ratio = f"{result['classes_s'] / result['algorithm_s']:.2f} of q_near_graph"
            pairs = f"{result['algorithm_s']:.1f}"
        else:
            ratio = f"{result['classes_s'] / built:.2f} of complex + index"
            pairs = "-"
        rows.append(f"| {q} | {kind} | {sum(result['simplices'])} | {built:.1f} | {result['classes_s']:.1f} "
                    f"({result['classes_cpu_s']:.1f}) | {pairs} | {ratio} | {result['classes']} | "
                    f"{result['largest_class']} | {result['longest_chain']} | {result['peak_rss_kib'] // 1024} |")
        log(rows[-1])
    return rows


def classes_markdown(column, workers, repeats, settings, log, run_bench):
    lines = ["# q_classes beside what it replaces", "", settings, "", "## chem_gap", "",
             "Seconds, medians of fresh interpreters; q_classes = its call on a fresh complex.", ""]
    lines += chem_gap_rows(workers, repeats, log)
    lines += ["", "## Column graph", "", "One run each of the bench program (C++ stages); i = 0, j = 1, "
              "max_dimension 6; CPU = user + system seconds of all threads.", ""]
    lines += column_rows(column, workers, run_bench, log)
    return "\n".join(lines) + "\n"
