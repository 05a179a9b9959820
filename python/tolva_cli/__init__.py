"""The ``tolva`` command: counts, q-near pairs and q-classes of a graph's directed flag complex,
for batch jobs, over :mod:`tolva_arrays`.

Every subcommand takes the graph as a ``.flag`` file. The exit status is 0 on success, 1 with a
one-line message on standard error when something fails, and 130 when interrupted (Ctrl-C).
"""
import argparse
import os
import sys

from tolva_cli._progress import progress_reporter

__all__ = ["main", "build_parser"]


class CommandError(Exception):
    """A failure the command reports in one line, without a traceback."""


class _Parser(argparse.ArgumentParser):
    # A usage error is an error like any other: one line, status 1.
    def error(self, message):
        raise CommandError(f"{message} (see '{self.prog} --help')")


def _non_negative(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text} is negative")
    return value


def _add_complex_arguments(parser, max_dimension_required):
    parser.add_argument("graph", metavar="GRAPH", help="the graph, a .flag file")
    parser.add_argument("--q", type=_non_negative, required=True, help="the lowest dimension of the complex")
    parser.add_argument("--max-dimension", type=_non_negative, required=max_dimension_required,
                        help="the highest dimension of the complex" +
                             ("" if max_dimension_required else " (default: no bound)"))
    parser.add_argument("--progress", choices=("auto", "always", "never"), default="auto",
                        help="progress on standard error: auto shows it when that is a terminal")


def _add_request_arguments(parser):
    parser.add_argument("--algorithm", choices=("old", "new"), required=True, help="the q-near relation")
    parser.add_argument("-i", type=_non_negative, required=True, help="face position of the first simplex")
    parser.add_argument("-j", type=_non_negative, required=True, help="face position of the second simplex")


def _subcommand(commands, name, run, summary, description):
    parser = commands.add_parser(name, help=summary, description=description)
    parser.set_defaults(run=run)
    return parser


def build_parser():
    """The command's argument parser (also what the documentation renders)."""
    parser = _Parser(prog="tolva", description="q-near graphs of the directed flag complex of a directed graph.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    counts = _subcommand(commands, "counts", _run_counts, "print the number of simplices per dimension",
                         "Prints the number of simplices of each dimension from q up, one "
                         "'dimension<TAB>count' line each.")
    _add_complex_arguments(counts, max_dimension_required=False)

    pairs = _subcommand(commands, "pairs", _run_pairs, "write the q-near graph as a Parquet dataset",
                        "Writes the pairs of the q-near graph to a Parquet dataset in DIR, on this machine "
                        "or on a Dask cluster.")
    _add_complex_arguments(pairs, max_dimension_required=True)
    _add_request_arguments(pairs)
    pairs.add_argument("--out", metavar="DIR", required=True, help="the dataset's directory")
    pairs.add_argument("--overwrite", action="store_true", help="replace a dataset already in DIR")
    pairs.add_argument("--dask", metavar="ADDRESS",
                       help="run on the Dask cluster of this scheduler address (e.g. tcp://host:8786)")

    classes = _subcommand(commands, "classes", _run_classes, "summarise the q-connected classes",
                          "Prints the number of q-connected classes, the largest and the longest chain; "
                          "with --out, writes each simplex's class.")
    _add_complex_arguments(classes, max_dimension_required=True)
    _add_request_arguments(classes)
    classes.add_argument("--out", metavar="FILE",
                         help="write the class label of each position: .npy for a NumPy file, else text, "
                              "one label per line in position order")
    return parser


def _version():
    try:
        from tolva_arrays import __version__
    except ImportError:  # the help still works where the extension cannot load
        return "unknown"
    return __version__


def _build_complex(arguments, progress):
    import tolva_arrays

    return tolva_arrays.DirectedFlagComplex(arguments.graph, arguments.q, arguments.max_dimension,
                                            progress=progress)


def _require(owner, name, needed_by):
    if not hasattr(owner, name):
        raise CommandError(f"{needed_by} needs {name}, which this installation of tolva does not have")


def _run_counts(arguments, progress, out):
    complex_ = _build_complex(arguments, progress)
    for dimension, count in enumerate(complex_.counts.tolist(), start=arguments.q):
        print(f"{dimension}\t{count}", file=out)


def _run_pairs(arguments, progress, out):
    if arguments.dask is not None:
        _run_pairs_on_dask(arguments, out)
        return
    import tolva_arrays

    _require(tolva_arrays.DirectedFlagComplex, "write_q_near_graph", "'tolva pairs'")
    complex_ = _build_complex(arguments, progress)
    complex_.write_q_near_graph(arguments.out, arguments.algorithm, arguments.i, arguments.j,
                                overwrite=arguments.overwrite, progress=progress)
    print(f"pairs written to {arguments.out}", file=out)


def _run_pairs_on_dask(arguments, out):
    try:
        import tolva_dask
        from distributed import Client
    except ImportError as missing:
        raise CommandError(f"'tolva pairs --dask' needs {missing.name}: pip install 'tolva[dask]'") from None
    if os.path.exists(arguments.out) and os.listdir(arguments.out) and not arguments.overwrite:
        raise CommandError(f"{arguments.out} is not empty (--overwrite replaces it)")
    with Client(arguments.dask):
        pairs = tolva_dask.q_near_graph(arguments.graph, arguments.q, arguments.max_dimension, arguments.algorithm,
                                        arguments.i, arguments.j)
        # Zero-padded names, as write_q_near_graph gives them: any reader that lists the files
        # in name order reads the rows in stream order (Dask's own part.10 sorts before part.2).
        pairs.to_parquet(arguments.out, write_index=False, overwrite=arguments.overwrite,
                         name_function=lambda part: f"part-{part:05d}.parquet")
    print(f"pairs written to {arguments.out}", file=out)


def _run_classes(arguments, progress, out):
    import tolva_arrays

    _require(tolva_arrays.DirectedFlagComplex, "q_classes", "'tolva classes'")
    complex_ = _build_complex(arguments, progress)
    classes = complex_.q_classes(arguments.algorithm, arguments.i, arguments.j, progress=progress)
    largest = int(classes.sizes.max()) if classes.count else 0
    print(f"simplices\t{len(classes.labels)}", file=out)
    print(f"classes\t{classes.count}", file=out)
    print(f"largest class\t{largest}", file=out)
    print(f"longest chain\t{classes.longest_chain}", file=out)
    if arguments.out is not None:
        _write_labels(arguments.out, classes.labels)


def _write_labels(path, labels):
    import numpy as np

    if path.endswith(".npy"):
        np.save(path, labels)
    else:
        np.savetxt(path, labels, fmt="%d")


def main(argv=None):
    """Runs the command with ``argv`` (default: ``sys.argv[1:]``) and returns its exit status."""
    parser = build_parser()
    try:
        arguments = parser.parse_args(argv)
        with progress_reporter(arguments.progress, sys.stderr) as progress:
            arguments.run(arguments, progress, sys.stdout)
    except KeyboardInterrupt:
        print("tolva: interrupted", file=sys.stderr)
        return 130
    except CommandError as error:
        print(f"tolva: error: {error}", file=sys.stderr)
        return 1
    except Exception as error:  # a batch job's log wants the message, not a traceback
        print(f"tolva: error: {_one_line(error)}", file=sys.stderr)
        return 1
    return 0


# Failures whose message says it all; others are named by their type as well.
_SELF_EXPLAINING = (OSError, ValueError, TypeError)


def _one_line(error):
    text = str(error)
    if isinstance(error, MemoryError):
        text = f"out of memory: {text}" if text else "out of memory"
    elif not isinstance(error, _SELF_EXPLAINING) or not text:
        text = f"{type(error).__name__}: {text}" if text else type(error).__name__
    return " ".join(text.split())
