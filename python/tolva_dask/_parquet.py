"""One request's pairs written as a Parquet dataset, one part at a time.

The directory holds part-00000.parquet, part-00001.parquet, ... in stream order. Each file
carries the whole request in its key-value metadata, so that a run started again on the same
directory keeps the parts that are already complete and a directory of another request is
recognised. A part is written under a hidden temporary name and renamed when complete: a
killed run leaves only whole parts behind (and hidden temporaries that readers skip)."""
import concurrent.futures
import contextlib
import fcntl
import hashlib
import json
import os
import re
import secrets

import numpy as np

from tolva_dask import _shards

PREFIX = "tolva."
PART = re.compile(r"part-(\d{5,})\.parquet\Z")
TEMPORARY = re.compile(r"\.part-\d{5,}\.parquet\.[0-9a-f]+\.tmp\Z")
# Held while a process writes, so that two writers never share a directory.
LOCK = ".tolva-writing.lock"
COLUMNS = ("source", "target")
# Pairs come in stream order: within a run of pairs one column rises slowly and the other
# stays within a narrow range, so the high bytes of each value repeat. Split into byte
# streams, zstd at its fastest level packs them best and fastest; on 3.06 x 10^7 pairs of the
# column graph (q = 2): 2.25 bytes a pair in 0.46 s, against 3.31 and 0.66 s delta-packed with
# lz4 (the encoding before), 2.88 and 1.02 s plain with zstd. Integer byte streams need a
# reader of Parquet format 2.11 (pyarrow 16 on).
ENCODING = dict(use_dictionary=False, compression="zstd", compression_level=1,
                column_encoding={name: "BYTE_STREAM_SPLIT" for name in COLUMNS})
# Rows per row group, at most: what a reader decodes at once.
ROW_GROUP_ROWS = 2**20
# Largest simplex count whose positions all fit into uint32.
UINT32_POSITIONS = 2**32


def import_pyarrow():
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError as error:
        raise ImportError(
            "writing Parquet needs pyarrow, which is not installed: "
            "pip install 'tolva[parquet]' (or pyarrow itself)") from error
    return pyarrow, pyarrow.parquet


def position_type(complex_):
    """uint32 while every position of the complex fits, else uint64."""
    return np.uint32 if int(complex_.counts.sum()) <= UINT32_POSITIONS else np.uint64


def graph_digest(complex_):
    """A digest of the vertex count, the counts per dimension and the smallest list of
    simplices of dimension 1 or more: it tells apart graphs whose counts agree (a renumbering,
    an edited edge) at the cost of the fewest simplices. Whole lists cost too much: the
    2-simplices of the column graph took longer than all of its pairs at q = 2."""
    digest = hashlib.blake2b(digest_size=16)
    digest.update(str(complex_.vertex_count).encode())
    counts = [int(count) for count in complex_.counts]
    digest.update(str(counts).encode())
    listed = [(count, complex_.q + k) for k, count in enumerate(counts) if complex_.q + k >= 1]
    if listed:
        digest.update(np.ascontiguousarray(complex_.simplices(min(listed)[1])).data)
    return digest.hexdigest()


def request_metadata(complex_, algorithm, i, j, part_count):
    """Everything that decides the dataset's rows and how they are cut into files."""
    import tolva_dask

    fields = {
        "algorithm": algorithm,
        "q": complex_.q,
        "i": i,
        "j": j,
        "max_dimension": complex_.max_dimension,
        "vertex_count": complex_.vertex_count,
        "counts": [int(c) for c in complex_.counts],
        "graph_digest": graph_digest(complex_),
        "parts": part_count,
        "version": tolva_dask.__version__,
    }
    return {PREFIX + key: as_text(value) for key, value in fields.items()}


def as_text(value):
    """Strings as they are, everything else as JSON (None is null)."""
    return value if isinstance(value, str) else json.dumps(value)


def part_name(k, part_count):
    return f"part-{k:0{max(5, len(str(part_count - 1)))}d}.parquet"


def describe(metadata):
    shown = ("algorithm", "q", "i", "j", "max_dimension", "vertex_count", "parts", "version")
    return ", ".join(f"{key}={metadata.get(PREFIX + key, '?')}" for key in shown)


def metadata_of(pq, path):
    """The tolva.* key-value metadata of a part file (its footer only), or None when the file
    is not a readable Parquet file."""
    try:
        stored = pq.read_schema(path).metadata or {}
    except Exception:  # pyarrow raises its own error types for files that are not Parquet
        return None
    return {key.decode(): value.decode() for key, value in stored.items() if key.startswith(PREFIX.encode())}


class Directory:
    """The dataset directory, held by this process while it writes."""

    def __init__(self, path):
        self.path = os.fspath(path)
        os.makedirs(self.path, exist_ok=True)
        self.lock = open(self.file(LOCK), "w")
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # A writer that just finished removed the file we opened: its lock is not ours.
            if os.fstat(self.lock.fileno()).st_ino != os.stat(self.file(LOCK)).st_ino:
                raise BlockingIOError
        except (BlockingIOError, FileNotFoundError):
            self.lock.close()
            raise BlockingIOError(f"another process is writing to {self.path}") from None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        os.remove(self.file(LOCK))  # still locked: nobody else holds this file
        self.lock.close()

    def file(self, name):
        return os.path.join(self.path, name)

    def entries(self):
        """(part files by number, temporaries); refuses files of any other kind, which a
        reader of the dataset would take for data."""
        parts, temporaries, others = {}, [], []
        for name in sorted(os.listdir(self.path)):
            match = PART.match(name)
            if match:
                parts[int(match.group(1))] = name
            elif TEMPORARY.match(name):
                temporaries.append(name)
            elif name != LOCK:
                others.append(name)
        if others:
            raise FileExistsError(
                f"{self.path} holds files that write_q_near_graph did not write ({', '.join(others[:3])}); "
                "choose an empty or new directory")
        return parts, temporaries

    def remove(self, names):
        for name in names:
            os.remove(self.file(name))

    def sync(self):
        descriptor = os.open(self.path, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)


def complete_parts(pq, directory, request, overwrite):
    """The number -> row count of the parts of this request already written; removes the
    temporaries of killed runs, and another request's parts when overwrite is set."""
    parts, temporaries = directory.entries()
    directory.remove(temporaries)
    complete = {}
    for k, name in parts.items():
        found = metadata_of(pq, directory.file(name))
        same = found is not None and {key: found.get(key) for key in request} == request
        if not same or found.get(PREFIX + "part") != as_text(k) or name != part_name(k, int(request[PREFIX + "parts"])):
            if not overwrite:
                what = "an unreadable file" if found is None else f"the pairs of another request ({describe(found)})"
                raise FileExistsError(
                    f"{directory.path} holds {what} in {name}, not of this request ({describe(request)}); "
                    "pass overwrite=True to replace them")
            directory.remove(parts.values())
            return {}
        complete[k] = pq.ParquetFile(directory.file(name)).metadata.num_rows
    return complete


def columns_of(pa, pairs, dtype):
    """The two columns of an (m, 2) pair array, each a contiguous copy. Arrow arrays over the
    copies' buffers: pa.array would import pandas first (most of a second)."""
    columns = [np.ascontiguousarray(pairs[:, c], dtype=dtype) for c in range(2)]
    return [pa.Array.from_buffers(pa.from_numpy_dtype(dtype), len(column), [None, pa.py_buffer(column)])
            for column in columns]


class PartFile:
    """One part's file, written a chunk at a time under a temporary name and renamed when
    complete. write and close run on the encoding thread, in order, and finish after them on
    another, so that waiting for the disk never holds up the next chunk. A failed step removes
    the temporary."""

    def __init__(self, pa, pq, directory, k, part_count, request, dtype):
        self.pa, self.pq, self.directory = pa, pq, directory
        self.name = part_name(k, part_count)
        self.temporary = directory.file(f".{self.name}.{secrets.token_hex(4)}.tmp")
        metadata = dict(request, **{PREFIX + "part": as_text(k)})
        # Required columns: no pair has a missing position, and a writer encodes no null levels
        # (a third of the encoding's time).
        self.schema = pa.schema([pa.field(name, pa.from_numpy_dtype(dtype), nullable=False) for name in COLUMNS],
                                metadata=metadata)
        self.sink = self.writer = None
        self.rows = 0
        self.failure = None  # of a step: the steps after it raise it again, not errors of their own

    def write(self, columns):
        with self.removed_on_failure():
            if self.writer is None:
                self.sink = open(self.temporary, "wb")
                self.writer = self.pq.ParquetWriter(self.sink, self.schema, **ENCODING)
            if columns is not None:
                self.writer.write_table(self.pa.Table.from_arrays(columns, schema=self.schema), ROW_GROUP_ROWS)
                self.rows += len(columns[0])

    def close(self):
        """Writes the file's footer."""
        if self.writer is None and self.failure is None:  # a part without pairs: no row groups
            self.write(None)
        with self.removed_on_failure():
            self.writer.close()

    def finish(self, closed):
        """Once `closed` (the future of close) is done: the file on disk, then renamed; returns
        its rows."""
        closed.result()
        with self.removed_on_failure():
            self.sink.flush()
            os.fsync(self.sink.fileno())
            self.sink.close()
            os.replace(self.temporary, self.directory.file(self.name))
        self.directory.sync()
        return self.rows

    @contextlib.contextmanager
    def removed_on_failure(self):
        if self.failure is not None:
            raise self.failure
        try:
            yield
        except BaseException as error:
            self.failure = error
            self.discard()
            raise

    def discard(self):
        for closing in (self.writer, self.sink):
            try:
                if closing is not None:
                    closing.close()
            except Exception:  # the failure being handled is the one reported
                pass
        if self.writer is not None:
            self.writer.is_open = False  # a failed close is not tried again when it is collected
        if os.path.exists(self.temporary):
            os.remove(self.temporary)


# Results of a few million pairs are still cut into a few parts, so that writing one overlaps
# making the next; below a million attempted pairs, one part.
OVERLAPPED_PARTS = 4
PAIRS_PER_SMALL_PART = 2**20
# A part is made and written in chunks of at most this many bytes of attempted pairs: a chunk
# is made while the one before is encoded, so two chunks are held, not two parts, and a
# chunk's pages are few enough to be reused from one chunk to the next.
CHUNK_BYTES = 32 * 2**20


def parts_for(attempted, part_bytes=None):
    small_parts = min(OVERLAPPED_PARTS, -(-attempted // PAIRS_PER_SMALL_PART))
    return max(_shards.part_count(attempted, part_bytes), small_parts)


def chunks_per_part(attempted, part_count, chunk_bytes=None):
    """Chunks of each part: chunk c of part k is shard (k C + c, K C), and the C chunks of
    part k concatenated are exactly part k of K (the cuts of K C parts include those of K)."""
    per_part = -(-attempted // part_count)
    return max(1, -(-per_part * _shards.PAIR_BYTES // (chunk_bytes or CHUNK_BYTES)))


def write_q_near_graph(complex_, directory, algorithm, i, j, *, overwrite=False, progress=None,
                       part_bytes=None, chunk_bytes=None):
    """Writes the request's pairs to directory as a Parquet dataset and returns their number.

    Parts already written by an earlier run of the same request are kept; a directory holding
    another request's parts is refused unless overwrite is set. Each part is made in chunks;
    a chunk is encoded and written on a second thread while the next one is made: at most two
    chunks are held."""
    pa, pq = import_pyarrow()
    if progress is not None and not callable(progress):
        raise TypeError("progress must be None or a callable taking (stage, done, total), "
                        f"not '{type(progress).__name__}'")
    if not isinstance(overwrite, bool):
        raise TypeError(f"overwrite must be a bool, not '{type(overwrite).__name__}'")
    attempted = _shards.attempted_pairs(complex_, algorithm, i, j)
    part_count = parts_for(attempted, part_bytes)
    chunks = chunks_per_part(attempted, part_count, chunk_bytes)
    request = request_metadata(complex_, algorithm, i, j, part_count)
    dtype = position_type(complex_)

    def report():
        if progress is not None:
            progress("writing", len(rows), part_count)

    with Directory(directory) as target, concurrent.futures.ThreadPoolExecutor(1) as encoder, \
            concurrent.futures.ThreadPoolExecutor(1) as finisher:
        rows = complete_parts(pq, target, request, overwrite)
        report()
        written = None  # the last task handed to the encoder, waited for before the next chunk
        finishing = []  # (k, future of finish) of closed parts, in order
        part_file = None

        def count_finished(wait):
            while finishing and (wait or finishing[0][1].done()):
                k, future = finishing.pop(0)
                rows[k] = future.result()
                report()

        try:
            for k in (k for k in range(part_count) if k not in rows):
                part_file = PartFile(pa, pq, target, k, part_count, request, dtype)
                for c in range(chunks):
                    pairs = _shards.part(complex_, algorithm, i, j, k * chunks + c, part_count * chunks, progress)
                    if len(pairs):
                        columns = columns_of(pa, pairs, dtype)
                        del pairs
                        if written is not None:
                            written.result()
                        written = encoder.submit(part_file.write, columns)
                        del columns
                    count_finished(wait=False)
                written = encoder.submit(part_file.close)
                finishing.append((k, finisher.submit(part_file.finish, written)))
                part_file = None
            count_finished(wait=True)
            # The encoder's buffers go back to the system, not to pyarrow's pool.
            getattr(pa.default_memory_pool(), "release_unused", lambda: None)()
        finally:
            # A failure here: the tasks handed over complete first (a finished part is whole).
            concurrent.futures.wait([future for _, future in finishing] + ([written] if written else []))
            if part_file is not None:
                part_file.discard()
    return sum(rows.values())
