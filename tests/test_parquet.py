"""DirectedFlagComplex.write_q_near_graph: a request's pairs as a Parquet dataset, written a
part at a time, resumed after a killed run, and never mixed with another request's parts."""
import json
import os
import sys
import textwrap

import numpy as np
import pytest

from tolva_arrays import DirectedFlagComplex

pa = pytest.importorskip("pyarrow")
import pyarrow.dataset  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

from tolva_dask import _parquet, _shards  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
CHEMICAL = os.path.join(DATA, "celegans_herm_chemical.flag")
# Small parts, so that the chemical graph's 160,690 pairs at q = 2 span several files.
SMALL_PART_BYTES = 2**18
# Chunks of a few thousand attempted pairs: several row groups per part file.
SMALL_CHUNK_BYTES = 2**15


@pytest.fixture(scope="module")
def chemical():
    return DirectedFlagComplex(CHEMICAL, 2, 3)


def write(complex_, directory, algorithm="old", i=0, j=1, **options):
    options.setdefault("part_bytes", SMALL_PART_BYTES)
    return _parquet.write_q_near_graph(complex_, directory, algorithm, i, j, **options)


def part_files(directory):
    return sorted(name for name in os.listdir(directory) if not name.startswith("."))


def read_with_pyarrow(directory):
    table = pyarrow.dataset.dataset(str(directory), format="parquet").to_table()
    return np.stack([table["source"].to_numpy(), table["target"].to_numpy()], axis=1)


def read_with_pandas(directory):
    return pytest.importorskip("pandas").read_parquet(directory).to_numpy()


def read_with_dask(directory):
    return pytest.importorskip("dask.dataframe").read_parquet(str(directory)).compute().to_numpy()


@pytest.mark.parametrize("read", [read_with_pyarrow, read_with_pandas, read_with_dask])
@pytest.mark.parametrize("algorithm, i, j, part_bytes, chunk_bytes", [
    ("old", 0, 1, _shards.PART_BYTES, None),  # one part, one chunk
    ("old", 0, 1, SMALL_PART_BYTES, None),
    ("old", 0, 1, SMALL_PART_BYTES, SMALL_CHUNK_BYTES),
    ("new", 1, 3, SMALL_PART_BYTES, SMALL_CHUNK_BYTES),
    ("new", 2, 2, 8 * 1000, None),
])
def test_the_dataset_reads_back_as_the_whole_result_in_order(chemical, read, algorithm, i, j, part_bytes, chunk_bytes,
                                                            tmp_path):
    whole = chemical.q_near_graph(algorithm, i, j)
    assert write(chemical, tmp_path, algorithm, i, j, part_bytes=part_bytes, chunk_bytes=chunk_bytes) == len(whole)
    parts = _parquet.parts_for(_shards.attempted_pairs(chemical, algorithm, i, j), part_bytes)
    assert part_files(tmp_path) == [_parquet.part_name(k, parts) for k in range(parts)]
    back = read(tmp_path)
    assert back.dtype == np.uint32
    np.testing.assert_array_equal(back, whole)


@pytest.mark.parametrize("algorithm, i, j", [("old", 0, 1), ("new", 2, 1)])
def test_a_file_written_in_chunks_holds_exactly_its_part(chemical, algorithm, i, j, tmp_path):
    write(chemical, tmp_path, algorithm, i, j, chunk_bytes=SMALL_CHUNK_BYTES)
    files = part_files(tmp_path)
    attempted = _shards.attempted_pairs(chemical, algorithm, i, j)
    assert _parquet.chunks_per_part(attempted, len(files), SMALL_CHUNK_BYTES) > 2
    for k, name in enumerate(files):
        part_file = pq.ParquetFile(os.path.join(tmp_path, name))
        assert part_file.metadata.num_row_groups > 1
        table = part_file.read()
        back = np.stack([table["source"].to_numpy(), table["target"].to_numpy()], axis=1)
        np.testing.assert_array_equal(back, chemical.q_near_graph(algorithm, i, j, shard=(k, len(files))))


def test_each_file_names_its_request_and_part(chemical, tmp_path):
    write(chemical, tmp_path, "new", 1, 2)
    files = part_files(tmp_path)
    assert len(files) > 1
    for k, name in enumerate(files):
        schema = pq.read_schema(os.path.join(tmp_path, name))
        assert schema.names == ["source", "target"]
        assert {str(field.type) for field in schema} == {"uint32"}
        found = {key.decode(): value.decode() for key, value in schema.metadata.items()}
        assert (found["tolva.algorithm"], found["tolva.q"], found["tolva.i"], found["tolva.j"]) == ("new", "2", "1", "2")
        assert json.loads(found["tolva.max_dimension"]) == 3
        assert json.loads(found["tolva.vertex_count"]) == chemical.vertex_count
        assert json.loads(found["tolva.counts"]) == chemical.counts.tolist()
        assert found["tolva.version"] == __import__("tolva_dask").__version__
        assert (json.loads(found["tolva.part"]), json.loads(found["tolva.parts"])) == (k, len(files))


def test_an_empty_result_is_one_empty_part(tmp_path):
    lonely = DirectedFlagComplex((3, np.array([[0, 1]])), 1)  # one 1-simplex: no pairs
    assert lonely.write_q_near_graph(str(tmp_path), "old", 0, 1) == 0
    assert part_files(tmp_path) == ["part-00000.parquet"]
    assert read_with_pyarrow(tmp_path).shape == (0, 2)


def test_the_method_delegates_with_its_keywords(chemical, tmp_path):
    stages = []
    count = chemical.write_q_near_graph(tmp_path / "out", "old", 0, 1, overwrite=False,
                                        progress=lambda *report: stages.append(report))
    assert count == len(chemical.q_near_graph("old", 0, 1))
    writing = [report for report in stages if report[0] == "writing"]
    assert writing[0] == ("writing", 0, 1) and writing[-1] == ("writing", 1, 1)


# ------------------------------------------------------------------ interrupted runs

KILLED_WRITER = """
import os, signal
from tolva_arrays import DirectedFlagComplex
from tolva_dask import _parquet
renamed = []
real_replace = os.replace
def replace_then_die(source, target):
    # The third part is written whole under its temporary name; the process dies before
    # renaming it, as a killed writer would.
    if len(renamed) == 2:
        os.kill(os.getpid(), signal.SIGKILL)
    real_replace(source, target)
    renamed.append(target)
_parquet.os.replace = replace_then_die
_parquet.write_q_near_graph(DirectedFlagComplex(sys.argv[1], 2, 3), sys.argv[2], "old", 0, 1, part_bytes={part_bytes})
"""


def test_a_killed_writer_started_again_writes_only_the_missing_parts(chemical, run_python, tmp_path, monkeypatch):
    code = KILLED_WRITER.format(part_bytes=SMALL_PART_BYTES)
    killed = run_python(code.replace("sys.argv[1]", repr(CHEMICAL)).replace("sys.argv[2]", repr(str(tmp_path))))
    assert killed.returncode == -9, killed.stderr
    leftovers = os.listdir(tmp_path)
    assert part_files(tmp_path) == ["part-00000.parquet", "part-00001.parquet"]
    assert any(_parquet.TEMPORARY.match(name) for name in leftovers)

    made = []
    real_part = _shards.part
    monkeypatch.setattr(_shards, "part", lambda *args, **kw: made.append(args[4:6]) or real_part(*args, **kw))
    whole = chemical.q_near_graph("old", 0, 1)
    assert write(chemical, tmp_path, chunk_bytes=SMALL_CHUNK_BYTES) == len(whole)
    attempted = _shards.attempted_pairs(chemical, "old", 0, 1)
    parts = _parquet.parts_for(attempted, SMALL_PART_BYTES)
    chunks = _parquet.chunks_per_part(attempted, parts, SMALL_CHUNK_BYTES)
    assert made == [(chunk, parts * chunks) for chunk in range(2 * chunks, parts * chunks)]
    assert not any(_parquet.TEMPORARY.match(name) for name in os.listdir(tmp_path))
    np.testing.assert_array_equal(read_with_pyarrow(tmp_path), whole)


@pytest.mark.parametrize("failing", ["first chunk", "later chunk", "last chunk", "close"])
def test_a_failed_part_leaves_no_file_and_the_next_run_completes(chemical, failing, tmp_path, monkeypatch):
    real_write_table, real_close = pq.ParquetWriter.write_table, pq.ParquetWriter.close
    writers = []
    parts = _parquet.parts_for(_shards.attempted_pairs(chemical, "old", 0, 1), SMALL_PART_BYTES)
    second_part_rows = len(chemical.q_near_graph("old", 0, 1, shard=(1, parts)))

    def on_the_second_part(writer):
        if writer not in writers:
            writers.append(writer)
        return writer is writers[1] if len(writers) > 1 else False

    def fails(writer, table):
        written = getattr(writer, "rows_so_far", 0)
        return on_the_second_part(writer) and {
            "first chunk": written == 0, "later chunk": written > 0,
            "last chunk": written + table.num_rows == second_part_rows}.get(failing, False)

    def write_table(writer, table, *args, **options):
        if fails(writer, table):
            raise OSError(28, "No space left on device")
        real_write_table(writer, table, *args, **options)
        writer.rows_so_far = getattr(writer, "rows_so_far", 0) + table.num_rows

    def close(writer):
        if failing == "close" and on_the_second_part(writer):
            raise OSError(28, "No space left on device")
        real_close(writer)

    monkeypatch.setattr(pq.ParquetWriter, "write_table", write_table)
    monkeypatch.setattr(pq.ParquetWriter, "close", close)
    with pytest.raises(OSError, match="No space left"):
        write(chemical, tmp_path, chunk_bytes=SMALL_CHUNK_BYTES)
    assert os.listdir(tmp_path) == ["part-00000.parquet"]
    monkeypatch.undo()
    write(chemical, tmp_path)
    np.testing.assert_array_equal(read_with_pyarrow(tmp_path), chemical.q_near_graph("old", 0, 1))


# ------------------------------------------------------------------ other requests' directories

@pytest.mark.parametrize("other", [
    dict(algorithm="new"),
    dict(j=2),
    dict(graph=(448, np.array([[0, 1], [1, 2], [0, 2]]))),  # same vertex count, other graph
    dict(graph="renumbered"),  # the same graph with its vertices renumbered: the same counts
    dict(part_bytes=SMALL_PART_BYTES * 4),  # the same pairs cut into other parts
])
def test_a_directory_of_another_request_is_refused_unless_overwrite(chemical, other, tmp_path):
    graph = other.pop("graph", None)
    renumbered = graph == "renumbered"
    if renumbered:
        graph = (448, 447 - DirectedFlagComplex(CHEMICAL, 0, 1).simplices(1))
    first = DirectedFlagComplex(graph, 2, 3) if graph is not None else chemical
    assert not renumbered or first.counts.tolist() == chemical.counts.tolist()  # only the digest differs
    write(first, tmp_path, **other)
    before = {name: os.path.getmtime(os.path.join(tmp_path, name)) for name in part_files(tmp_path)}
    with pytest.raises(FileExistsError, match="overwrite=True"):
        write(chemical, tmp_path)
    assert {name: os.path.getmtime(os.path.join(tmp_path, name)) for name in part_files(tmp_path)} == before
    write(chemical, tmp_path, overwrite=True)
    np.testing.assert_array_equal(read_with_pyarrow(tmp_path), chemical.q_near_graph("old", 0, 1))


@pytest.mark.parametrize("overwrite", [False, True])
def test_files_it_did_not_write_are_never_touched(chemical, overwrite, tmp_path):
    (tmp_path / "notes.txt").write_text("mine")
    with pytest.raises(FileExistsError, match="notes.txt"):
        write(chemical, tmp_path, overwrite=overwrite)
    assert os.listdir(tmp_path) == ["notes.txt"]


def test_a_damaged_part_is_not_taken_for_a_complete_one(chemical, tmp_path):
    write(chemical, tmp_path)
    (tmp_path / "part-00001.parquet").write_bytes(b"not parquet")
    with pytest.raises(FileExistsError, match="unreadable"):
        write(chemical, tmp_path)
    write(chemical, tmp_path, overwrite=True)
    np.testing.assert_array_equal(read_with_pyarrow(tmp_path), chemical.q_near_graph("old", 0, 1))


def test_a_second_writer_on_the_same_directory_is_refused(chemical, tmp_path):
    with _parquet.Directory(tmp_path):
        with pytest.raises(BlockingIOError, match="another process"):
            write(chemical, tmp_path)


@pytest.mark.parametrize("call, error, message", [
    (lambda c, d: c.write_q_near_graph(d, "newer", 0, 1), ValueError, "'old' or 'new'"),
    (lambda c, d: c.write_q_near_graph(d, "old", 0, 7), ValueError, "above q"),
    (lambda c, d: c.write_q_near_graph(d, "old", 0, 1, progress=3), TypeError, "progress"),
    (lambda c, d: c.write_q_near_graph(d, "old", 0, 1, overwrite="yes"), TypeError, "overwrite"),
    (lambda c, d: c.write_q_near_graph(d, "old", 0), TypeError, "j"),
])
def test_bad_requests_are_refused_before_any_file_is_made(chemical, call, error, message, tmp_path):
    with pytest.raises(error, match=message):
        call(chemical, tmp_path / "never")
    assert not (tmp_path / "never").exists()


def test_without_pyarrow_the_error_names_the_extra(chemical, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)  # import pyarrow now fails
    monkeypatch.setitem(sys.modules, "pyarrow.parquet", None)
    with pytest.raises(ImportError, match=r"tolva\[parquet\]"):
        chemical.write_q_near_graph(tmp_path, "old", 0, 1)


def test_positions_beyond_uint32_are_written_as_uint64():
    class Counts:
        counts = np.array([2**31, 2**31 + 1])

    assert _parquet.position_type(Counts) == np.uint64
    Counts.counts = np.array([2**31, 2**31])
    assert _parquet.position_type(Counts) == np.uint32
