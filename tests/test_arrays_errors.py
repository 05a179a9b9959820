"""tolva_arrays' failures name what went wrong: file errors are OSErrors with errno and path,
parse errors ValueErrors naming the file, the line and the offending text; the list
functions keep their fixed messages for the same files."""
import errno
import os

import numpy as np
import pytest

import tolva
from tolva_arrays import DirectedFlagComplex

HEADER = "dim 0\n0 0 0\ndim 1\n"


def write(tmp_path, content, name="bad.flag"):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return path


@pytest.mark.parametrize("text,message,list_message", [
    (HEADER + "0 1\nx 1\n", ", line 5: 'x' is not a vertex number",
     "File Parsing failed: ParseIntError { kind: InvalidDigit }"),
    (HEADER + "0 1\n1\t2 1\n", ", line 5: '1\\t2' is not a vertex number",  # a tab is part of a token
     "File Parsing failed: ParseIntError { kind: InvalidDigit }"),
    (HEADER + "0 18446744073709551616\n", ", line 4: '18446744073709551616' is too large for a vertex number",
     "File Parsing failed: ParseIntError { kind: PosOverflow }"),
    (HEADER + "0 1\n\n0 7\n", ", line 6: vertex '7' is out of range for a graph of 3 vertices",
     "from out of bounds: 7 >= 3"),
    (HEADER + "+9 1\n", ", line 4: vertex '+9' is out of range for a graph of 3 vertices",
     "to out of bounds: 9 >= 3"),
    ("one line\n", ": the file ends before line 2, which has one token per vertex", "File Parsing failed"),
    (HEADER.encode() + b"0 1\n1 2 \xff\n", ", line 5: the text is not UTF-8",
     'File Parsing failed: Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }'),
])
def test_parse_failures_name_file_line_and_text(tmp_path, capfd, text, message, list_message):
    path = write(tmp_path, text)
    with pytest.raises(ValueError) as raised:
        DirectedFlagComplex(path, 0)
    assert str(raised.value) == str(path) + message
    with pytest.raises(BaseException) as listed:  # the list functions' messages stay as they were
        tolva.compute_q_near_graph_old_from_file(str(path), 0, 0, 1, 2)
    assert type(listed.value).__name__ == "PanicException" and str(listed.value) == list_message
    assert f"panicked at '{list_message}'" in capfd.readouterr().err


@pytest.mark.parametrize("chunk_lines", [1, 3, 100_000])
def test_line_numbers_count_across_read_batches(tmp_path, chunk_lines):
    # The reader parses a batch of lines at a time: line numbers must run on across batches,
    # also behind a first failure and to an encoding failure further on.
    edges = "".join(f"{k % 3} {(k + 1) % 3}\n" for k in range(chunk_lines))
    path = write(tmp_path, HEADER + edges * 40 + "0 y\n")
    with pytest.raises(ValueError, match=f", line {4 + 40 * chunk_lines}: 'y' is not"):
        DirectedFlagComplex(path, 0)
    path = write(tmp_path, (HEADER + "0 y\n" + edges * 40).encode() + b"\xc3\n")
    with pytest.raises(ValueError, match=f", line {5 + 40 * chunk_lines}: the text is not UTF-8"):
        DirectedFlagComplex(path, 0)


def test_a_self_loop_line_is_refused_like_in_every_other_form(tmp_path):
    path = write(tmp_path, HEADER + "0 1\n1 1\n")
    with pytest.raises(ValueError, match=r"bad\.flag, line 5: self-loop at vertex 1$"):
        DirectedFlagComplex(path, 0)
    # The list functions drop it, as they always did.
    assert tolva.compute_q_near_graph_new_from_file(str(path), 0, 0, 1, 1) == \
        tolva.compute_q_near_graph_new_from_file(str(write(tmp_path, HEADER + "0 1\n", "good.flag")), 0, 0, 1, 1)


def test_files_that_cannot_be_opened_or_read_are_os_errors_with_their_path(tmp_path):
    missing = tmp_path / "missing.flag"
    with pytest.raises(FileNotFoundError) as raised:
        DirectedFlagComplex(missing, 0)
    assert raised.value.errno == errno.ENOENT and raised.value.filename == str(missing)
    assert str(raised.value) == f"[Errno {errno.ENOENT}] {os.strerror(errno.ENOENT)}: '{missing}'"
    with pytest.raises(IsADirectoryError) as raised:
        DirectedFlagComplex(str(tmp_path), 0)
    assert raised.value.errno == errno.EISDIR and raised.value.filename == str(tmp_path)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_a_file_without_read_permission_is_a_permission_error(tmp_path):
    path = write(tmp_path, HEADER)
    path.chmod(0)
    with pytest.raises(PermissionError) as raised:
        DirectedFlagComplex(path, 0)
    assert raised.value.filename == str(path)


def test_no_native_rendering_reaches_an_array_error(tmp_path):
    failures = []
    for text in (HEADER + "0 x\n", HEADER + "0 9\n", "x\n", b"\xff\n0\n"):
        with pytest.raises(ValueError) as raised:
            DirectedFlagComplex(write(tmp_path, text), 0)
        failures.append(str(raised.value))
    with pytest.raises(OSError) as raised:
        DirectedFlagComplex(tmp_path / "missing.flag", 0)
    failures.append(str(raised.value))
    for rendering in ("Os {", "Error {", "ParseIntError", "File Parsing failed", "out of bounds", "could not find"):
        assert not any(rendering in failure for failure in failures), rendering


GRAPH = np.array([[0, 1, 1], [0, 0, 1], [0, 0, 0]], dtype=np.uint8)


def test_a_max_dimension_below_q_is_refused():
    with pytest.raises(ValueError, match=r"^max_dimension = 1 is below q = 2"):
        DirectedFlagComplex(GRAPH, 2, 1)
    assert DirectedFlagComplex(GRAPH, 2, 2).counts.tolist() == [1]


@pytest.mark.parametrize("call,message", [
    (lambda c: c.simplices(0), "dimension 0 is below q = 1"),
    (lambda c: c.simplices(4), "dimension 4 is above max_dimension = 3"),
    (lambda c: c.first_position(0), "dimension 0 is below q = 1"),
    (lambda c: c.first_position(5), r"dimension 5 is above max_dimension \+ 1 = 4"),
])
def test_dimensions_outside_the_complex_are_refused(call, message):
    complex_ = DirectedFlagComplex(GRAPH, 1, 3)
    with pytest.raises(ValueError, match=message):
        call(complex_)


def test_dimensions_inside_the_complex_and_its_end_are_answered():
    complex_ = DirectedFlagComplex(GRAPH, 1, 3)
    # Dimension 3 is empty but inside the bound; max_dimension + 1 is the end of the positions.
    assert complex_.simplices(3).shape == (0, 4)
    assert [complex_.first_position(d) for d in (1, 2, 3, 4)] == [0, 3, 4, 4]
