"""The README's Python examples run as they stand, in order, as a reader
would paste them into one session."""
import gc
import os
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_examples_run(tmp_path):
    blocks = re.findall(r"```python\n(.*?)```",
                        README.read_text(encoding="utf-8"), re.S)
    assert blocks
    path = tmp_path / "file"
    path.touch()
    try:
        os.setxattr(path, "user.probe", b"1")
    except OSError as exc:
        pytest.skip(f"no user.* attributes here: {exc.strerror}")
    names = {"path": str(path)}
    for block in blocks:
        exec(compile(block, str(README), "exec"), names)
    names.clear()
    gc.collect()
