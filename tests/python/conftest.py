"""Fixtures shared by the Python suites."""
import gc

import pytest

import memtree


@pytest.fixture
def live_blocks():
    """Fails the test if it leaves allocator blocks behind.

    The count is taken after a collection, before and after the test, so
    that only memory still held once the test's objects are gone counts.
    """
    gc.collect()
    before = memtree.live_blocks()
    yield before
    gc.collect()
    assert memtree.live_blocks() == before, "blocks left behind"


@pytest.fixture(autouse=True)
def _no_pending_allocation_failure():
    """A test that arms memtree.fail_after leaves it disarmed."""
    yield
    memtree.fail_after(0)
