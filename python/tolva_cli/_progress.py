"""Progress of the command's calls on standard error: a tqdm bar where tqdm is installed, else
one plain line per stage and tenth of it."""
import contextlib


@contextlib.contextmanager
def progress_reporter(mode, stream):
    """Yields a ``progress`` callable for tolva_arrays (or None for no progress) and closes its
    display on exit. mode: "always", "never", or "auto" (when ``stream`` is a terminal)."""
    shown = mode == "always" or (mode == "auto" and stream.isatty())
    if not shown:
        yield None
        return
    try:
        from tqdm import tqdm
    except ImportError:
        tqdm = None
    reporter = _TqdmProgress(tqdm, stream) if tqdm is not None else _PlainProgress(stream)
    try:
        yield reporter
    finally:
        reporter.close()


class _TqdmProgress:
    def __init__(self, tqdm, stream):
        self._tqdm = tqdm
        self._stream = stream
        self._bar = None
        self._stage = None

    def __call__(self, stage, done, total):
        if stage != self._stage:
            self.close()
            self._stage = stage
            self._bar = self._tqdm(desc=stage, total=total or None, file=self._stream, leave=False)
        self._bar.total = total or None
        self._bar.n = done
        self._bar.refresh()

    def close(self):
        if self._bar is not None:
            self._bar.close()
            self._bar = None


class _PlainProgress:
    """``stage: done/total (p%)`` at the start of a stage, at each further tenth, and at its end."""

    def __init__(self, stream):
        self._stream = stream
        self._stage = None
        self._tenth = -1

    def __call__(self, stage, done, total):
        tenth = 10 * done // total if total else 0
        if stage == self._stage and tenth == self._tenth:
            return
        self._stage, self._tenth = stage, tenth
        if total:
            print(f"{stage}: {done}/{total} ({100 * done // total}%)", file=self._stream, flush=True)
        else:
            print(f"{stage}: {done}", file=self._stream, flush=True)

    def close(self):
        pass
