"""The process pool that shares a long walk: order over many batches, a
worker lost mid-walk, workers that keep ending, every worker reaped."""
import errno
import json
import os
import signal
import socket

import pytest

from dosxattr_cli import cli, fast, pool


def children():
    """The pids of this process's children, reaped or not."""
    with open(f"/proc/self/task/{os.getpid()}/children") as f:
        return f.read().split()


def double(item):
    return item * 2


def killed_at(victim):
    def work(item):
        if item == victim:
            os.kill(os.getpid(), signal.SIGKILL)
        return item * 2
    return work


def always_killed(item):
    os.kill(os.getpid(), signal.SIGKILL)


@pytest.mark.parametrize("jobs, chunk, window, count", [
    (2, 3, 4, 100),     # 34 chunks through a window of 4: many batches
    (3, 7, 3, 7),       # one chunk
    (4, 5, None, 0),    # nothing to do
])
def test_results_in_order_over_many_batches(jobs, chunk, window, count):
    with pool.Pool(jobs, double, chunk=chunk, window=window) as p:
        got = list(p.results(range(count)))
    assert [c for c, _ in got] == list(pool.chunks(range(count), chunk))
    assert [r for _, r in got] == [[2 * i for i in c] for c, _ in got]
    assert children() == []


def test_a_lost_worker_loses_its_chunk_alone():
    with pool.Pool(3, killed_at(57), chunk=5, window=6) as p:
        got = list(p.results(range(200)))
        assert p.restarts == 1
    lost = [c for c, r in got if isinstance(r, pool.Lost)]
    assert lost == [[55, 56, 57, 58, 59]]
    assert [i for c, r in got if not isinstance(r, pool.Lost) for i in c] \
        == [i for i in range(200) if not 55 <= i < 60]
    assert children() == []


def test_workers_that_keep_ending_stop_the_work():
    with pytest.raises(pool.WorkerLost, match="keep ending"):
        with pool.Pool(2, always_killed, chunk=5) as p:
            for _ in p.results(range(100)):
                pass
    assert children() == []


def test_show_reports_the_files_of_a_lost_worker(tmp_path, capfd,
                                                 monkeypatch):
    """The whole command: one error line for the lost worker's files, the
    others shown in order, a non-zero status, no traceback."""
    try:
        os.setxattr(tmp_path, "user.probe", b"1")
    except OSError as exc:
        pytest.skip(f"no user.* attributes here: {exc.strerror}")
    for i in range(600):
        (tmp_path / f"f{i:03d}").touch()
    victim = str(tmp_path / "f300")
    real_json_entries = fast.json_entries

    def json_entries(fd, prefix, names, *args):
        if b"f300" in names:
            os.kill(os.getpid(), signal.SIGKILL)
        return real_json_entries(fd, prefix, names, *args)

    monkeypatch.setattr(fast, "json_entries", json_entries)
    status = cli.main(["show", "-r", "--json", "-j", "2", str(tmp_path)])
    out, err = capfd.readouterr()
    assert status == 1
    lines = err.splitlines()
    assert len(lines) == 1 and "Traceback" not in err
    first = pool.CHUNK * (301 // pool.CHUNK) - 1  # the walk starts at "."
    assert lines[0] == (
        f"dosxattr: {tmp_path}/f{first:03d} to "
        f"{tmp_path}/f{first + pool.CHUNK - 1:03d}: {pool.CHUNK} files not "
        f"shown: {pool.Lost.WORKER}")
    shown = [e["path"] for e in json.loads(out)]
    assert len(shown) == 601 - pool.CHUNK
    assert victim not in shown and shown == sorted(shown)
    assert children() == []


def test_a_long_walk_uses_the_default_processes(tmp_path, capfd,
                                                monkeypatch):
    """Without -j, a walk longer than two chunks goes to default_jobs()
    processes; a short one stays in this process."""
    for i in range(2 * pool.CHUNK + 1):
        (tmp_path / f"f{i:03d}").touch()
    started = []
    real_pool = pool.Pool

    def recording_pool(jobs, work, *args, **kw):
        started.append(jobs)
        return real_pool(jobs, work, *args, **kw)

    monkeypatch.setattr(cli, "default_jobs", lambda: 3)
    monkeypatch.setattr(pool, "Pool", recording_pool)
    assert cli.main(["show", "-r", "--json", str(tmp_path)]) == 0
    assert len(json.loads(capfd.readouterr().out)) == 2 * pool.CHUNK + 2
    assert started == [3]
    assert cli.main(["show", "-r", str(tmp_path / "f000")]) == 0
    assert started == [3]
    assert children() == []


def inode_of_handle(item):
    return os.fstat(pool.received[item]).st_ino


def test_handles_that_cannot_be_sent_are_used_here(tmp_path, monkeypatch):
    files = [tmp_path / str(i) for i in range(40)]
    for f in files:
        f.touch()
    fds = [os.open(f, os.O_RDONLY) for f in files]
    sent = socket.send_fds
    calls = []

    def send_fds(sock, buffers, handles):
        calls.append(len(handles))
        if len(calls) % 2:  # every other chunk: too many in flight
            raise OSError(errno.ETOOMANYREFS, os.strerror(errno.ETOOMANYREFS))
        return sent(sock, buffers, handles)

    def handles(chunk):
        return list(range(len(chunk))), [fds[i] for i in chunk]

    monkeypatch.setattr(socket, "send_fds", send_fds)
    try:
        with pool.Pool(2, inode_of_handle, chunk=3, window=4,
                       handles=handles) as p:
            got = [r for _, results in p.results(range(40))
                   for r in results]
    finally:
        for fd in fds:
            os.close(fd)
    assert got == [f.stat().st_ino for f in files]
    assert len(calls) == 14  # each chunk offered once: half here, half sent
