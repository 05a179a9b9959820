"""Progress stages count in their documented units and end at their totals."""
import os
import pathlib

import numpy as np
import pytest

from tolva_arrays import DirectedFlagComplex

CHEMICAL = pathlib.Path(__file__).resolve().parent.parent / "data" / "celegans_herm_chemical.flag"


def recorded(call):
    reports = []
    call(lambda stage, done, total: reports.append((stage, done, total)))
    return reports


def last_report_of_each_stage(reports):
    last = {}
    for stage, done, total in reports:
        last[stage] = (done, total)
    return last


def edges_of(path):
    lines = path.read_text().splitlines()[3:]
    return np.array([line.split() for line in lines if line.strip()], dtype=np.int64)


@pytest.mark.parametrize("form", ["file", "edges"])
def test_every_reported_stage_ends_at_its_total(form):
    graph = str(CHEMICAL) if form == "file" else (448, edges_of(CHEMICAL))
    built = []
    reports = recorded(lambda progress: built.append(DirectedFlagComplex(graph, 2, 3, progress=progress)))
    reports += recorded(lambda progress: built[0].q_near_graph("new", 0, 1, progress=progress))
    stages = [stage for stage, _, _ in reports]
    assert stages[-1] == "algorithm" and stages == sorted(stages, key=["reading", "enumeration", "index",
                                                                       "algorithm"].index)
    for stage, (done, total) in last_report_of_each_stage(reports).items():
        assert done == total, (stage, done, total)
    assert all(done <= total for _, done, total in reports if total)


def test_reading_counts_the_bytes_of_the_file_or_the_edges_of_an_array():
    # The last stage of a call is always reported complete; a hold on the next stage makes
    # "reading" the last one seen before the hold is released by an exception.
    def stop_after_reading(stage, done, total):
        if stage != "reading":
            raise StopIteration(stage)
        seen.append((done, total))

    for graph, size in [(str(CHEMICAL), os.path.getsize(CHEMICAL)), ((448, edges_of(CHEMICAL)), 4647)]:
        seen = []
        with pytest.raises(StopIteration):
            DirectedFlagComplex(graph, 2, 3, progress=stop_after_reading)
        assert seen and seen[-1] == (size, size)
