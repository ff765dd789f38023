"""Writing one benchmark's section into bench/README.md by hand.

bench/run.py rewrites the whole report; a single script run with --write
replaces only its own section (the one headed by the section's first
line), keeping every other one.
"""
import os
import re

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "README.md")


def write_section(section, path=README):
    title = section.splitlines()[0]
    if not title.startswith("## "):
        raise ValueError(f"a section starts with '## ', not {title!r}")
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = "# Benchmarks\n\n"
    pattern = re.compile(rf"^{re.escape(title)}\n.*?(?=^## |\Z)",
                         re.M | re.S)
    if pattern.search(text):
        text = pattern.sub(lambda _: section + "\n", text, count=1)
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(path, "w") as f:
        f.write(text.rstrip("\n") + "\n")


def load_samples():
    """dosxattr_cli.samples, or, for a baseline built before it existed
    (BENCH_BASELINE_PYTHON), the same module from this tree: it builds
    its records through the binding alone."""
    try:
        from dosxattr_cli import samples
    except ImportError:
        import runpy
        import types
        path = os.path.join(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__))), "python", "dosxattr_cli",
            "samples.py")
        samples = types.SimpleNamespace(**runpy.run_path(path))
    return samples
