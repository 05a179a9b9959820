"""The documentation's code runs and says what it shows, and the README's commands are the
ones CI runs."""
import ast
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
# Pages whose Python blocks run as they stand (the others need a column graph or a cluster).
RUNNABLE_PAGES = ["getting_started.md", "concepts.md", "howto/celegans.md", "howto/cell_names.md", "api/tolva.md"]
# "expression   # literal" or "expression   # literal: remark"
SHOWN_VALUE = re.compile(
    r"^(?P<indent>\s*)(?P<expression>[^#\s][^#]*?)\s+#\s+(?P<value>[\[\d(\x27\x22TFN].*?)(?::\s.*)?$")


def python_blocks(path):
    return re.findall(r"```python\n(.*?)```", path.read_text(), re.DOTALL)


def with_shown_values_checked(source):
    """Turns each line that shows an expression's value in a comment into an assertion."""
    lines = []
    for line in source.splitlines():
        match = SHOWN_VALUE.match(line)
        try:
            value = ast.literal_eval(match["value"]) if match else None
            ast.parse(match["expression"], mode="eval") if match else None
        except (SyntaxError, ValueError):
            match = None
        lines.append(f"{match['indent']}assert ({match['expression']}) == {value!r}, {line.strip()!r}"
                     if match else line)
    return "\n".join(lines)


def test_shown_values_become_assertions():
    checked = with_shown_values_checked("x = 1\nx + 1          # 2: a remark\nprint(x)   # prints 1\n")
    assert checked.splitlines() == ["x = 1", "assert (x + 1) == 2, 'x + 1          # 2: a remark'",
                                    "print(x)   # prints 1"]
    indented = with_shown_values_checked("if x:\n    x is None   # False: a remark\n")
    assert indented.splitlines()[1] == "    assert (x is None) == False, 'x is None   # False: a remark'"


@pytest.mark.parametrize("page", RUNNABLE_PAGES)
def test_page_code_runs_and_shows_true_values(page):
    source = with_shown_values_checked("\n".join(python_blocks(DOCS / page)))
    assert "assert (" in source or page == "howto/celegans.md"
    done = subprocess.run([sys.executable, "-c", source], cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]


def test_every_page_is_in_the_table_of_contents():
    index = (DOCS / "index.md").read_text()
    pages = {str(path.relative_to(DOCS).with_suffix("")) for path in DOCS.rglob("*.md")} - {"index"}
    assert {page for page in pages if page not in index} == set()


def test_readme_commands_are_the_ones_ci_runs():
    readme = (ROOT / "README.md").read_text()
    ci = (ROOT / ".ci" / "run").read_text()
    command = "pip install '.[test]' && python -m pytest -q tests\n"
    assert command in readme and command in ci
    assert "pip install '.[docs]' && python -m sphinx -b html docs build/docs" in readme
    assert "pip install '.[docs]' && python -m sphinx -W --keep-going -b html docs build/docs" in ci


def test_nothing_points_outside_the_repository():
    texts = [ROOT / "README.md", *DOCS.rglob("*.md")]
    for path in texts:
        text = path.read_text()
        assert "../shared" not in text and "/work/" not in text, path
        assert "the peer" not in text and "development machine" not in text, path
