"""Parts of one request's pairs: how many, and the k-th of them.

Every part is computed on its own from the complex alone, so parts can be made in any
order, in any process, and any one of them again."""
import math

# A part holds at most this many bytes of attempted pairs (8 bytes each as two uint32), so
# that one part in memory stays small beside the complex whatever the result's size.
PART_BYTES = 256 * 2**20
PAIR_BYTES = 8


def attempted_pairs(complex_, algorithm, i, j):
    """The request's attempted pairs: an upper bound of its result's length, known before any
    pair is made."""
    return int(complex_.attempted_pairs(algorithm, i, j))


def part_count(attempted, part_bytes=None):
    """The fewest parts that keep each part's attempted pairs within part_bytes (None:
    PART_BYTES)."""
    return max(1, math.ceil(attempted * PAIR_BYTES / (part_bytes or PART_BYTES)))


def part(complex_, algorithm, i, j, k, count, progress=None):
    """The k-th of count consecutive parts of the request's pairs, an (m, 2) array."""
    return complex_.q_near_graph(algorithm, i, j, shard=(k, count), progress=progress)
