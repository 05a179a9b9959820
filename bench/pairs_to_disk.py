"""A request's pairs written to disk: write_q_near_graph in one process, and tolva_dask on a
LocalCluster, beside q_near_graph in memory. Each step runs in a fresh interpreter, so that each
peak resident set is its own. Rows are compared by a digest of the pairs in order.

    python bench/pairs_to_disk.py GRAPH.flag Q MAX_DIMENSION ALGORITHM I J --out DIR \
        [--steps whole,write,read,dask,dask-read] [--dask-workers 2]

Prints one JSON line per step, then a summary."""
import argparse
import json
import os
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
    started = time.perf_counter()
    if step == "whole":
        pairs = complex_.q_near_graph(algorithm, i, j)
        result["pairs_s"] = time.perf_counter() - started
        result["rows"] = len(pairs)
        result["digest"] = hashlib.blake2b(pairs.data, digest_size=16).hexdigest()
    else:
        result["rows"] = complex_.write_q_near_graph(os.path.join(out, "write"), algorithm, i, j, overwrite=True)
        result["pairs_s"] = time.perf_counter() - started
    result["attempted_pairs"] = complex_.attempted_pairs(algorithm, i, j)
elif step == "read":
    started = time.perf_counter()
    result.update(digest_of_dataset(os.path.join(out, "write")))
    result["read_s"] = time.perf_counter() - started
elif step == "dask":
    from dask.distributed import Client, LocalCluster
    import tolva_dask
    with LocalCluster(n_workers=workers, threads_per_worker=1, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                      memory_limit=0) as cluster, Client(cluster) as client:
        started = time.perf_counter()
        frame = tolva_dask.q_near_graph(graph, q, max_dimension, algorithm, i, j)
        result["partitions"] = frame.npartitions
        frame.to_parquet(os.path.join(out, "dask"), write_index=False, overwrite=True)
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
    arguments = parser.parse_args()
    os.makedirs(arguments.out, exist_ok=True)
    results = {}
    for step in arguments.steps.split(","):
        results[step] = run_step(step, arguments)
        print(json.dumps(results[step]), flush=True)
    write, whole = results.get("write"), results.get("whole")
    if write and "pairs_s" in write:
        print(f"attempted pairs checked per second (write): {write['attempted_pairs'] / write['pairs_s']:.3g}")
    if write and whole and "pairs_s" in whole and "pairs_s" in write:
        print(f"write / q_near_graph time: {write['pairs_s'] / whole['pairs_s']:.2f}")
    digests = {step: results[step].get("digest") for step in ("whole", "read", "dask-read") if step in results}
    if digests:
        print("rows equal:", len(set(digests.values())) == 1, digests)


if __name__ == "__main__":
    main()
