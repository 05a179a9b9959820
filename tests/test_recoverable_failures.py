"""Failures a call recovers from: threads that cannot start for lack of memory, a read that
waits for a writer, and interrupts at every stage of both algorithms. Each is watched in a
fresh interpreter, whose process-wide state (worker pool, limits, signal handlers) is its
own."""

import json
import os
import textwrap

import pytest

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
CHEMICAL = os.path.join(DATA, "celegans_herm_chemical.flag")

# ------------------------------------------------------------------ threads under RLIMIT_AS

# The address space is capped a few MiB above what the process maps already, then the first
# call that starts threads (the worker pool, and in tolva_arrays the call's own thread) is
# made; then the cap is lifted and the same call must work. Each worker's stack takes 8 MiB
# of address space: small margins fail the start, larger ones later allocations, the largest
# nothing.
RLIMIT_SCRIPT = """
import json, resource
import numpy as np

rng = np.random.default_rng(1)
edges = rng.integers(0, 2000, (40000, 2))
edges = edges[edges[:, 0] != edges[:, 1]]
if MODULE == "tolva":
    import tolva
    a = np.zeros((2000, 2000), dtype=np.uint64)
    a[edges[:, 0], edges[:, 1]] = 1
    def call():
        return len(tolva.compute_q_near_graph_new(a, 1, 0, 1, 2))
else:
    import tolva_arrays
    def call():
        return len(tolva_arrays.DirectedFlagComplex((2000, edges), 1, 2).q_near_graph("new", 0, 1))

def mapped():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped() + MARGIN_MIB * 2**20, hard))
try:
    limited = ["completed", call()]
except MemoryError as error:
    limited = ["MemoryError", str(error)]
except BaseException as error:
    limited = [type(error).__name__, str(error)]
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(json.dumps({"limited": limited, "after": call()}))
"""

MARGINS_MIB = [2, 10, 18, 26, 30, 34, 60]


@pytest.mark.parametrize("module", ["tolva", "tolva_arrays"])
def test_threads_that_cannot_start_raise_memory_error_and_the_next_call_works(run_python, module):
    outcomes = {}
    for margin in MARGINS_MIB:
        code = f"MODULE = {module!r}\nMARGIN_MIB = {margin}\n" + RLIMIT_SCRIPT
        done = run_python(code, env={"RAYON_NUM_THREADS": "2"}, timeout=120)
        # Once: "cannot allocate memory for thread-local data: ABORT" at 26-30 MiB.
        assert done.returncode == 0, (margin, done.stdout + done.stderr)
        result = json.loads(done.stdout.strip().splitlines()[-1])
        kind, detail = result["limited"]
        assert kind in ("completed", "MemoryError"), (margin, result)  # never RuntimeError or a panic
        assert result["after"] > 0, (margin, result)                     # nothing is left broken
        outcomes[margin] = result["limited"]
        assert "The global thread pool has not been initialized" not in done.stderr
    starts_failed = [margin for margin, (kind, detail) in outcomes.items()
                     if kind == "MemoryError" and "could not be started" in detail]
    assert 2 in starts_failed, outcomes  # the smallest margin leaves no room for a worker's stack
    assert outcomes[MARGINS_MIB[-1]][0] == "completed", outcomes


# ------------------------------------------------------------------ a read that waits

FIFO_SCRIPT = """
import json, os, signal, tempfile, threading, time
import tolva_arrays

fifo = os.path.join(tempfile.mkdtemp(), "graph.flag")
os.mkfifo(fifo)
release = threading.Event()
def silent_writer():  # opens the FIFO and never writes
    with open(fifo, "w"):
        release.wait()
if WRITER:
    threading.Thread(target=silent_writer, daemon=True).start()
def interrupt():
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.5, interrupt).start()
outcome = "returned"
try:
    tolva_arrays.DirectedFlagComplex(fifo, 0)
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
release.set()
print(json.dumps(outcome))
"""


@pytest.mark.parametrize("writer", [False, True], ids=["no writer", "writer never writes"])
def test_sigint_stops_a_read_that_waits_for_a_writer(run_python, writer):
    # Once the call waited in open() or read() for ever and the child was killed at the timeout.
    done = run_python(f"WRITER = {writer}\n" + FIFO_SCRIPT, timeout=30)
    assert done.returncode == 0, done.stdout + done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == "KeyboardInterrupt"


def test_a_fifo_whose_writer_writes_the_graph_is_read_whole(run_python):
    code = textwrap.dedent("""
    import json, os, tempfile, threading, time
    import tolva_arrays
    fifo = os.path.join(tempfile.mkdtemp(), "graph.flag")
    os.mkfifo(fifo)
    def writer():
        time.sleep(0.3)  # the reader waits first, without a writer
        with open(fifo, "w") as sink:
            sink.write("dim 0\\n0 0 0\\ndim 1\\n")
            sink.flush()
            time.sleep(0.3)  # then with a writer that has not written the edges yet
            sink.write("0 1\\n1 2\\n0 2\\n")
    threading.Thread(target=writer).start()
    print(json.dumps(tolva_arrays.DirectedFlagComplex(fifo, 0).counts.tolist()))
    """)
    done = run_python(code, timeout=30)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == [3, 3, 1]


# ------------------------------------------------------------------ interrupt latency

# The call is held at the start of the stage (TOLVA_HOLD_STAGE) until it is cancelled, so the
# time from SIGINT to KeyboardInterrupt is the interrupt path's own, never real work's. The
# stage's first progress report says the hold has begun.
LATENCY_SCRIPT = """
import json, os, signal, time
import tolva_arrays

complex_ = tolva_arrays.DirectedFlagComplex(CHEMICAL, 2, 3)
sent = []
def progress(stage, done, total):
    if stage == STAGE and not sent:
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
os.environ["TOLVA_HOLD_STAGE"] = STAGE
try:
    if STAGE == "algorithm":
        complex_.q_near_graph(ALGORITHM, 0, 1, progress=progress)
    else:
        tolva_arrays.DirectedFlagComplex(CHEMICAL, 2, 3, progress=progress)
    outcome = "completed"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
latency = time.monotonic() - sent[0] if sent else None
del os.environ["TOLVA_HOLD_STAGE"]
again = len(complex_.q_near_graph(ALGORITHM, 0, 1))
print(json.dumps({"outcome": outcome, "latency": latency, "again": again}))
"""


@pytest.mark.parametrize("stage", ["reading", "enumeration", "index", "algorithm"])
@pytest.mark.parametrize("algorithm", ["old", "new"])
def test_sigint_ends_a_held_stage_within_a_second(run_python, algorithm, stage):
    code = f"CHEMICAL = {CHEMICAL!r}\nSTAGE = {stage!r}\nALGORITHM = {algorithm!r}\n" + LATENCY_SCRIPT
    done = run_python(code, env={"RAYON_NUM_THREADS": "2"}, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["outcome"] == "KeyboardInterrupt"
    assert result["latency"] < 1.0, result  # the README's promise; the held call does no work
    assert result["again"] == 160690
