"""A request's pairs written to disk: write_q_near_graph in one process, and tolva_dask on a
LocalCluster, beside q_near_graph in memory. Each step runs in a fresh interpreter, so that each
peak resident set is its own. Rows are compared by a digest of the pairs in order.

    python bench/pairs_to_disk.py GRAPH.flag Q MAX_DIMENSION ALGORITHM I J --out DIR \
        [--steps whole,write,read,dask,dask-read] [--dask-workers 2] [--repeats N] [--remove]

Prints one JSON line per step, then a summary. --repeats runs the steps N times in turn, so
that a slow spell of a shared machine falls on all of them, and summarises medians; --remove
deletes each dataset once it is read back (its digest kept)."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

STEP = r"""
import hashlib, json, os, resource, sys, time
import numpy as np
step, graph, q, max_dimension, algorithm, i, j, out, workers = json.loads(sys.argv[1])

def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

def digest_of_dataset(directory):
    import pyarrow.dataset
    digest, rows = hashlib.blake2b(digest_size=16), 0
    dataset = pyarrow.dataset.dataset(directory, format="parquet")
    for batch in dataset.to_batches(columns=["source", "target"], batch_size=1 << 24):
        pairs = np.stack([batch.column(0).to_numpy(), batch.column(1).to_numpy()], axis=1).astype(np.uint32)
        digest.update(pairs.data)
        rows += len(pairs)
    size = sum(os.path.getsize(os.path.join(directory, name)) for name in os.listdir(directory)
               if name.endswith(".parquet"))
    return {"rows": rows, "digest": digest.hexdigest(), "bytes_on_disk": size,
            "files": len([n for n in os.listdir(directory) if n.endswith(".parquet")])}

result = {"step": step}
if step in ("whole", "write"):
    import tolva_arrays
    started = time.perf_counter()
    complex_ = tolva_arrays.DirectedFlagComplex(graph, q, max_dimension)
    result["complex_s"] = time.perf_counter() - started
    result["simplices"] = int(complex_.counts.sum())
    # The request on a fresh complex: its tables are built inside the timed call.
    started, cpu = time.perf_counter(), time.process_time()
    if step == "whole":
        pairs = complex_.q_near_graph(algorithm, i, j)
        result["pairs_s"] = time.perf_counter() - started
        result["pairs_cpu_s"] = time.process_time() - cpu
        result["rows"] = len(pairs)
        result["digest"] = hashlib.blake2b(pairs.data, digest_size=16).hexdigest()
    else:
        result["rows"] = complex_.write_q_near_graph(os.path.join(out, "write"), algorithm, i, j, overwrite=True)
        result["pairs_s"] = time.perf_counter() - started
        result["pairs_cpu_s"] = time.process_time() - cpu
    result["attempted_pairs"] = complex_.attempted_pairs(algorithm, i, j)
elif step == "read":
    started = time.perf_counter()
    result.update(digest_of_dataset(os.path.join(out, "write")))
    result["read_s"] = time.perf_counter() - started
elif step == "dask":
    from dask.distributed import Client, LocalCluster
    import tolva_dask
    from tolva_dask import _parquet
    with LocalCluster(n_workers=workers, threads_per_worker=1, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                      memory_limit=0) as cluster, Client(cluster) as client:
        started = time.perf_counter()
        frame = tolva_dask.q_near_graph(graph, q, max_dimension, algorithm, i, j)
        result["partitions"] = frame.npartitions
        # Encoded as write_q_near_graph encodes, named so that the names sort in order.
        encoding = dict(_parquet.ENCODING)
        frame.to_parquet(os.path.join(out, "dask"), write_index=False, overwrite=True,
                         compression=encoding.pop("compression"), name_function=lambda k: f"part-{k:05d}.parquet",
                         **encoding)
        result["pairs_s"] = time.perf_counter() - started
        result["worker_peak_mib"] = client.run(
            lambda: __import__("resource").getrusage(__import__("resource").RUSAGE_SELF).ru_maxrss / 1024)
elif step == "dask-read":
    started = time.perf_counter()
    result.update(digest_of_dataset(os.path.join(out, "dask")))
    result["read_s"] = time.perf_counter() - started
result["peak_mib"] = peak_mib()
print(json.dumps(result))
"""


def run_step(step, arguments):
    payload = json.dumps([step, arguments.graph, arguments.q, arguments.max_dimension, arguments.algorithm,
                          arguments.i, arguments.j, arguments.out, arguments.dask_workers])
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", STEP, payload], capture_output=True, text=True)
    if done.returncode != 0:
        return {"step": step, "failed": done.returncode, "stderr": done.stderr[-2000:]}
    result = json.loads(done.stdout.strip().splitlines()[-1])
    result["process_s"] = time.perf_counter() - started
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("graph")
    parser.add_argument("q", type=int)
    parser.add_argument("max_dimension", type=int)
    parser.add_argument("algorithm")
    parser.add_argument("i", type=int)
    parser.add_argument("j", type=int)
    parser.add_argument("--out", required=True, help="directory for the datasets (write/, dask/)")
    parser.add_argument("--steps", default="whole,write,read")
    parser.add_argument("--dask-workers", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--remove", action="store_true", help="delete each dataset once read back")
    arguments = parser.parse_args()
    os.makedirs(arguments.out, exist_ok=True)
    runs = {}
    for _ in range(arguments.repeats):
        for step in arguments.steps.split(","):
            result = run_step(step, arguments)
            runs.setdefault(step, []).append(result)
            print(json.dumps(result), flush=True)
            if arguments.remove and step in ("read", "dask-read"):
                shutil.rmtree(os.path.join(arguments.out, "write" if step == "read" else "dask"), ignore_errors=True)
    summarise(runs)


def median(runs, step, key):
    values = [run[key] for run in runs.get(step, []) if key in run]
    return statistics.median(values) if values else None


def summarise(runs):
    write_s, whole_s = median(runs, "write", "pairs_s"), median(runs, "whole", "pairs_s")
    if write_s is not None:
        attempted = runs["write"][0]["attempted_pairs"]
        print(f"write: median {write_s:.2f} s (CPU {median(runs, 'write', 'pairs_cpu_s'):.2f} s), "
              f"peak {median(runs, 'write', 'peak_mib'):.0f} MiB; attempted pairs checked per second: "
              f"{attempted / write_s:.3g}")
    if whole_s is not None:
        print(f"q_near_graph: median {whole_s:.2f} s (CPU {median(runs, 'whole', 'pairs_cpu_s'):.2f} s), "
              f"peak {median(runs, 'whole', 'peak_mib'):.0f} MiB")
    if write_s is not None and whole_s is not None:
        print(f"write / q_near_graph time (medians): {write_s / whole_s:.2f}; per round: " + ", ".join(
            f"{write['pairs_s'] / whole['pairs_s']:.2f}" for write, whole in zip(runs["write"], runs["whole"])
            if "pairs_s" in write and "pairs_s" in whole))
    digests = {step: run.get("digest") for step in ("whole", "read", "dask-read") for run in runs.get(step, [])}
    if digests:
        every = {run.get("digest") for step in ("whole", "read", "dask-read") for run in runs.get(step, [])}
        print("rows equal:", len(every) == 1, digests)


if __name__ == "__main__":
    main()
