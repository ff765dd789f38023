"""A short soak: many cycles over every record type leave memory flat.

bench/soak.py is the long run and its figures; this runs a short version
of the same cycle.
"""
import importlib
import os
import pathlib
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"

# AddressSanitizer keeps freed memory in quarantine, so resident memory
# grows by design there (scripts/test-sanitized.sh preloads it).
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture(scope="module")
def soak():
    sys.path.insert(0, str(BENCH))
    try:
        return importlib.import_module("soak")
    finally:
        sys.path.remove(str(BENCH))


@pytest.mark.slow
def test_short_soak_keeps_memory_flat(soak, live_blocks):
    result = soak.soak(cycles=20_000, samples=5)
    blocks = [b for _, _, b in result["rows"]]
    assert blocks == [live_blocks] * len(blocks)
    if not SANITIZED:
        _, growth = soak.flat(result)
        assert growth <= soak.RSS_MARGIN, soak.report(result)
