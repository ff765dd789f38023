"""Fixtures shared by the Python suites."""

import gc
import os
import re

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


def require_user_attributes(folder):
    """Skips the test when the folder's filesystem takes no user.*
    attributes."""
    probe = os.path.join(folder, "probe")
    open(probe, "w").close()
    try:
        os.setxattr(probe, "user.probe", b"1")
    except OSError as exc:
        pytest.skip(f"no user.* attributes here: {exc.strerror}")
    finally:
        os.unlink(probe)


@pytest.fixture
def folder(tmp_path):
    """A folder whose filesystem takes user.* attributes."""
    require_user_attributes(tmp_path)
    return tmp_path


@pytest.fixture(autouse=True)
def _no_pending_allocation_failure():
    """A test that arms memtree.fail_after leaves it disarmed."""
    yield
    memtree.fail_after(0)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    """Every test gives back the allocator blocks it took.

    Checked once pytest has dropped the test's fixture values, which a
    fixture's own teardown would still see.  Counting is cheap and
    collecting is not, so the collection runs only when the count
    differs; what an earlier test left for the collector may go now,
    hence fewer blocks than before is no fault.
    """
    before = memtree.live_blocks()
    yield
    if memtree.live_blocks() == before:
        return
    gc.collect()
    left = memtree.live_blocks() - before
    if left > 0:
        report = pytest.TestReport(
            item.nodeid, item.location, {}, "failed",
            f"{left} allocator blocks left behind", "teardown")
        item.ihook.pytest_runtest_logreport(report=report)


def summary(command, changed=0, unchanged=0, skipped=0, failed=0,
            created=None, dry_run=False):
    """The line a writing command ends with on standard error; `created`
    for the commands that make records."""
    verb = "would change" if dry_run else "changed"
    made = "" if created is None else f" ({created} created)"
    return (f"dosxattr: {command}: {'dry run: ' if dry_run else ''}"
            f"{changed} {verb}{made}, {unchanged} unchanged, {skipped} "
            f"skipped, {failed} failed\n").encode()


_SUMMARY = re.compile(rb"dosxattr: [a-z-]+: (dry run: )?[0-9]+ (would change|"
                      rb"changed).*, [0-9]+ failed\n")


def without_summary(err):
    """Standard error of a writing command without its summary line (str
    or bytes as given), for the tests about its other lines."""
    text = err.encode() if isinstance(err, str) else err
    text = _SUMMARY.sub(b"", text)
    return text.decode() if isinstance(err, str) else text
