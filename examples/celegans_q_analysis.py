"""q-analysis of the C. elegans chemical synapse network: the Q-vector and the longest chains.

It builds the directed flag complex once, from dimension 0 up (tolva_arrays), and for q = 0 .. 7
finds the classes of the (q, i, j) preorder (the strong components of the q-near relation, old
algorithm, i = 0, j = 1) with q_classes(..., q=q), without making any pair, and prints per q the number
of classes (the Q-vector), the largest class, the longest chain of classes, and the first
simplex of the largest class as cell names (positions back to vertex sequences with
simplices()). For comparison it prints the weak components with the face pairs, which do not
depend on i and j. The figure, celegans_q_analysis.png in the working directory, plots the
classes and the longest chains against q.

    pip install '.[examples]' && python examples/celegans_q_analysis.py
"""
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt
import numpy as np

from tolva_arrays import DirectedFlagComplex

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
NETWORK = DATA / "celegans_herm_chemical.flag"
NAMES = DATA / "celegans_herm_vertices.txt"
QS = range(0, 8)
ALGORITHM, I, J = "old", 0, 1


def vertex_sequence(complex_, q, position):
    """The vertices of the simplex at a position of a request at q (positions counted from the
    first q-simplex): row p - first_position(d) of simplices(d), p its position in the complex,
    for the dimension d whose positions hold it."""
    position += complex_.first_position(q)
    dimension = q
    while position >= complex_.first_position(dimension + 1):
        dimension += 1
    return complex_.simplices(dimension)[position - complex_.first_position(dimension)]


def main():
    names = dict(line.split() for line in NAMES.read_text().splitlines())
    counts, chains = [], []
    complex_ = DirectedFlagComplex(NETWORK, 0)
    for q in QS:
        classes = complex_.q_classes(ALGORITHM, I, J, q=q)
        weak, _ = complex_.q_components(ALGORITHM, I, J, connection="weak", q=q)
        largest = int(np.argmax(classes.sizes))
        first = int(np.flatnonzero(classes.labels == largest)[0])
        cells = "->".join(names[str(v)] for v in vertex_sequence(complex_, q, first))
        counts.append(classes.count)
        chains.append(classes.longest_chain)
        print(f"q={q}: {len(classes.labels)} simplices, {classes.count} classes (largest {classes.sizes[largest]}, "
              f"first {cells}), longest chain {classes.longest_chain}, {weak} weak components")
    figure, axes = plt.subplots(1, 2, figsize=(9, 3.5))
    axes[0].plot(list(QS), counts, marker="o")
    axes[0].set(xlabel="q", ylabel="classes", title="Q-vector: classes per q", yscale="log")
    axes[1].plot(list(QS), chains, marker="o", color="tab:red")
    axes[1].set(xlabel="q", ylabel="classes on the chain", title="Longest chain of classes")
    figure.suptitle(f"C. elegans chemical network: classes of the (q, i, j) preorder "
                    f"(strong components, {ALGORITHM} algorithm, i={I}, j={J})", fontsize=10)
    figure.tight_layout()
    figure.savefig("celegans_q_analysis.png", dpi=100)
    print("wrote celegans_q_analysis.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
