"""The ``tolva`` command, run as a user runs it: in a process of its own."""
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import tolva_arrays

ROOT = pathlib.Path(__file__).resolve().parent.parent
TRIANGLE = str(ROOT / "examples" / "triangle.flag")
CHEMICAL = str(ROOT / "data" / "celegans_herm_chemical.flag")


def tolva_command(*arguments, env=None, timeout=120, hide_tqdm=False):
    # Without tqdm, progress falls back to plain lines: an interpreter that cannot import it.
    prelude = "import sys; sys.modules['tqdm'] = None; " if hide_tqdm else "import sys; "
    code = prelude + "from tolva_cli import main; sys.exit(main())"
    return subprocess.run([sys.executable, "-c", code, *arguments], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, **(env or {})})


def test_the_console_script_is_declared():
    from importlib.metadata import entry_points

    scripts = entry_points()
    scripts = scripts.select(group="console_scripts") if hasattr(scripts, "select") else scripts["console_scripts"]
    assert [script.value for script in scripts if script.name == "tolva"] == ["tolva_cli:main"]


def test_counts_prints_one_line_per_dimension():
    done = tolva_command("counts", CHEMICAL, "--q", "1", "--max-dimension", "3")
    assert done.returncode == 0 and done.stderr == ""
    expected = tolva_arrays.DirectedFlagComplex(CHEMICAL, 1, 3).counts.tolist()
    assert done.stdout.splitlines() == [f"{d}\t{n}" for d, n in zip(range(1, 4), expected)]


@pytest.mark.parametrize("arguments,message", [
    (("counts", "missing.flag", "--q", "0"), "tolva: error: [Errno 2] No such file or directory: 'missing.flag'"),
    (("counts", TRIANGLE, "--q", "2", "--max-dimension", "1"), "tolva: error: max_dimension = 1 is below q = 2"),
    (("counts", TRIANGLE), "tolva: error: the following arguments are required: --q"),
    (("counts", TRIANGLE, "--q", "-1"), "tolva: error: argument --q: -1 is negative"),
    (("pairs", TRIANGLE, "--q", "0", "--max-dimension", "2", "--algorithm", "newest", "-i", "0", "-j", "1",
      "--out", "x"), "tolva: error: argument --algorithm: invalid choice: 'newest'"),
    (("frobnicate",), "tolva: error: argument COMMAND: invalid choice: 'frobnicate'"),
])
def test_errors_are_one_line_with_status_1(arguments, message):
    done = tolva_command(*arguments)
    assert done.returncode == 1 and done.stdout == ""
    assert len(done.stderr.splitlines()) == 1 and done.stderr.startswith(message), done.stderr


def test_a_file_that_does_not_parse_is_named_with_its_line(tmp_path):
    path = tmp_path / "bad.flag"
    path.write_text("dim 0\n0 0\ndim 1\n0 x\n")
    done = tolva_command("counts", str(path), "--q", "0")
    assert (done.returncode, done.stderr) == (1, f"tolva: error: {path}, line 4: 'x' is not a vertex number\n")


@pytest.mark.parametrize("hide_tqdm", [False, True])
def test_progress_goes_to_standard_error_only_when_asked_or_on_a_terminal(hide_tqdm):
    quiet = tolva_command("counts", TRIANGLE, "--q", "0", hide_tqdm=hide_tqdm)
    shown = tolva_command("counts", TRIANGLE, "--q", "0", "--progress", "always", hide_tqdm=hide_tqdm)
    assert quiet.stderr == "" and shown.stdout == quiet.stdout
    if hide_tqdm:  # plain lines; every stage shown ends complete
        lines = shown.stderr.splitlines()
        assert lines and lines[-1].startswith("index: ") and lines[-1].endswith("(100%)")
    else:
        assert "index" in shown.stderr


def test_ctrl_c_ends_the_command_with_status_130():
    process = subprocess.Popen(
        [sys.executable, "-c", "import sys; sys.modules['tqdm'] = None; from tolva_cli import main; sys.exit(main())",
         "counts", CHEMICAL, "--q", "1", "--progress", "always"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**os.environ, "TOLVA_HOLD_STAGE": "enumeration"})  # held there until interrupted
    try:
        # The first progress line of the held stage says the command is inside the call.
        for line in process.stderr:
            if line.startswith("enumeration"):
                break
        process.send_signal(signal.SIGINT)
        _, rest = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 130
    assert rest.splitlines()[-1] == "tolva: interrupted" and "Traceback" not in rest


def test_classes_summarises_and_writes_labels(tmp_path):
    out = tmp_path / "labels.npy"
    done = tolva_command("classes", CHEMICAL, "--q", "2", "--max-dimension", "3", "--algorithm", "new", "-i", "0",
                         "-j", "1", "--out", str(out))
    classes = tolva_arrays.DirectedFlagComplex(CHEMICAL, 2, 3).q_classes("new", 0, 1)
    assert done.returncode == 0, done.stderr
    summary = dict(line.split("\t") for line in done.stdout.splitlines())
    assert int(summary["classes"]) == classes.count
    assert int(summary["largest class"]) == int(classes.sizes.max())
    assert int(summary["longest chain"]) == classes.longest_chain
    assert np.array_equal(np.load(out), classes.labels)


def read_pairs(directory):
    dataset = pytest.importorskip("pyarrow.dataset")
    table = dataset.dataset(str(directory), format="parquet").to_table()
    return np.stack([table.column("source").to_numpy(), table.column("target").to_numpy()], 1)


def test_pairs_writes_the_dataset(tmp_path):
    out = tmp_path / "pairs"
    done = tolva_command("pairs", TRIANGLE, "--q", "0", "--max-dimension", "2", "--algorithm", "new", "-i", "0",
                         "-j", "1", "--out", str(out))
    assert done.returncode == 0, done.stderr
    expected = tolva_arrays.DirectedFlagComplex(TRIANGLE, 0, 2).q_near_graph("new", 0, 1)
    assert read_pairs(out).tolist() == expected.tolist()


def test_pairs_on_a_cluster_writes_the_same_rows(tmp_path):
    distributed = pytest.importorskip("distributed")
    out = tmp_path / "pairs"
    # Loopback only, the scheduler's HTTP routes on a free port; no memory limit.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", memory_limit=0, silence_logs=40) as cluster:
        done = tolva_command("pairs", CHEMICAL, "--q", "3", "--max-dimension", "4", "--algorithm", "old", "-i", "1",
                             "-j", "0", "--out", str(out), "--dask", cluster.scheduler_address, timeout=300)
    assert done.returncode == 0, done.stderr
    expected = tolva_arrays.DirectedFlagComplex(CHEMICAL, 3, 4).q_near_graph("old", 1, 0)
    assert len(expected) > 1000 and read_pairs(out).tolist() == expected.tolist()
    # Named so that name order is stream order, however many parts there are.
    names = sorted(path.name for path in out.glob("*.parquet"))
    assert names == [f"part-{part:05d}.parquet" for part in range(len(names))]


def test_an_unexpected_failure_is_one_line_naming_its_type(tmp_path):
    # A progress display that fails stands in for any failure the command does not foresee.
    code = ("import sys, tolva_cli._progress as p\n"
            "class Broken:\n"
            "    def __init__(self, *a): pass\n"
            "    def __call__(self, *a): raise RuntimeError('display\\nbroke')\n"
            "    def close(self): pass\n"
            "p._PlainProgress = Broken\n"
            "sys.modules['tqdm'] = None\n"
            "from tolva_cli import main\n"
            "sys.exit(main())\n")
    done = subprocess.run([sys.executable, "-c", code, "counts", TRIANGLE, "--q", "0", "--progress", "always"],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (1, "tolva: error: RuntimeError: display broke\n")
