"""Sphinx configuration of the tolva documentation.

Build: pip install '.[docs]' && python -m sphinx -b html docs build/docs
The API pages are made from the installed package's docstrings, so the package is built and
installed first (the extension modules cannot be imported from the source tree).
"""
import pathlib
import sys

DOCS = pathlib.Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(ROOT / "python"))  # the pure-Python packages, from this checkout

import tolva_arrays  # noqa: E402  (must be the built package)
import tolva_cli  # noqa: E402

project = "tolva"
author = "The tolva developers"
copyright = "the tolva developers"
release = tolva_arrays.__version__
version = release

extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon", "myst_parser"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "_generated"]
myst_enable_extensions = ["dollarmath"]
myst_heading_anchors = 3
napoleon_google_docstring = False
napoleon_numpy_docstring = True
autodoc_member_order = "bysource"
autodoc_typehints = "none"  # the signatures come from the docstrings' first lines
html_theme = "furo"
html_title = f"tolva {release}"


def write_command_help(_app=None):
    """The command line's --help texts, rendered into the reference page by literalinclude."""
    generated = DOCS / "_generated"
    generated.mkdir(exist_ok=True)
    parser = tolva_cli.build_parser()
    texts = [parser.format_help()]
    commands = next(action for action in parser._actions if action.dest == "command")
    for name, subparser in commands.choices.items():
        texts.append(subparser.format_help())
    (generated / "cli_help.txt").write_text("\n".join(texts))


def setup(app):
    app.connect("builder-inited", write_command_help)
