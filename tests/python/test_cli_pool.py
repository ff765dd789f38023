"""The process pool that shares a long walk: order over many batches, a
worker lost mid-walk or mid-result, workers that keep ending, every worker
reaped; messages far beyond a socket's buffer, handles in split messages,
work that fails, signals, a parent killed outright."""
import errno
import json
import os
import signal
import sys
import time

import pytest

from dosxattr_cli import cli, fast, pool, reading


def children():
    """The pids of this process's children, reaped or not, but
    multiprocessing's resource tracker, which a test that ran a cluster
    in this process leaves for the process's life."""
    from multiprocessing import resource_tracker
    tracker = str(getattr(resource_tracker._resource_tracker, "_pid", None))
    with open(f"/proc/self/task/{os.getpid()}/children") as f:
        return [pid for pid in f.read().split() if pid != tracker]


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

    monkeypatch.setattr(reading, "default_jobs", lambda: 3)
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
    sent = pool.send_fds
    calls = []

    def send_fds(sock, data, handles):
        calls.append(len(handles))
        if len(calls) % 2:  # every other chunk: too many in flight
            raise OSError(errno.ETOOMANYREFS, os.strerror(errno.ETOOMANYREFS))
        return sent(sock, data, handles)

    def handles(chunk):
        return list(range(len(chunk))), [fds[i] for i in chunk]

    monkeypatch.setattr(pool, "send_fds", send_fds)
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


def test_chunks_done_here_when_no_worker_can_start(monkeypatch):
    """A worker's socket or process refused (no handle or process left):
    the workers there are, or this process, do the chunks."""
    real_fork = pool.Pool._fork

    def one_only(self):
        if self._workers:
            raise OSError(errno.EMFILE, os.strerror(errno.EMFILE))
        return real_fork(self)

    def none(self):
        raise OSError(errno.EAGAIN, os.strerror(errno.EAGAIN))

    for refused in (one_only, none):
        monkeypatch.setattr(pool.Pool, "_fork", refused)
        with pool.Pool(3, double, chunk=4, window=6) as p:
            got = [r for _, results in p.results(range(50)) for r in results]
        assert got == [2 * i for i in range(50)]
        assert children() == []


class Refused:
    """A finder that fails the import of `name` (no handle left)."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, name, path=None, target=None):
        if name == self.name:
            raise OSError(errno.EMFILE, os.strerror(errno.EMFILE))
        return None


def test_a_walk_is_not_shared_when_the_pool_cannot_load(tmp_path, capfd,
                                                        monkeypatch):
    for i in range(2 * pool.CHUNK + 1):
        (tmp_path / f"f{i:03d}").touch()
    monkeypatch.delitem(sys.modules, "_pickle")
    monkeypatch.setattr(sys, "meta_path", [Refused("_pickle"), *sys.meta_path])
    monkeypatch.setattr(pool, "Pool", None)  # not started
    assert cli.main(["show", "-r", "--json", "-j", "3", str(tmp_path)]) == 0
    assert len(json.loads(capfd.readouterr().out)) == 2 * pool.CHUNK + 2


# ------------------------------------------------- the pool's own processes

class Hung(BaseException):
    pass


@pytest.fixture
def deadline():
    """A hang (a deadlock between the parent and its workers) fails the
    test instead of stalling the run."""
    def hung(signum, frame):
        raise Hung("no progress in 60 s")
    before = signal.signal(signal.SIGALRM, hung)
    signal.alarm(60)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, before)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("count, most", [
    (1, 1),     # one chunk: one worker forked, not `jobs`
    (40, 3),    # many: never more than `jobs`, and none is this process
])
def test_workers_are_forked_as_chunks_need_them(count, most):
    with pool.Pool(3, lambda _: os.getpid(), chunk=1, window=6) as p:
        pids = {r[0] for _, r in p.results(range(count))}
    assert os.getpid() not in pids and 1 <= len(pids) <= most
    assert children() == []


def test_big_chunks_and_results_from_every_worker_at_once(deadline):
    """Chunks and results far beyond a socket's buffer, all workers
    writing while the parent waits for the oldest and still has chunks to
    send them."""
    def tripled(item):
        time.sleep(0.05)  # the next chunk comes while it works
        return item * 3

    items = [bytes([i]) * (1 << 20) for i in range(12)]
    with pool.Pool(4, tripled, chunk=2, window=8) as p:
        got = [r for _, results in p.results(items) for r in results]
    assert got == [item * 3 for item in items]
    assert children() == []


def test_a_worker_ending_in_the_middle_of_its_result(monkeypatch, deadline):
    """The parent has read part of a result when its worker ends: that
    chunk alone is lost, and the part read is not taken for the next."""
    big = b"x" * (4 << 20)
    real_send_all = pool.send_all

    def send_all(sock, data):  # the workers' only way to send
        if len(data) > len(big):
            real_send_all(sock, data[:len(data) // 2])
            os.kill(os.getpid(), signal.SIGKILL)
        return real_send_all(sock, data)

    monkeypatch.setattr(pool, "send_all", send_all)
    with pool.Pool(2, lambda item: big if item == 7 else item, chunk=2,
                   window=4) as p:
        got = list(p.results(range(20)))
        assert p.restarts == 1
    assert [c for c, r in got if isinstance(r, pool.Lost)] == [[6, 7]]
    assert [r for c, r in got if c != [6, 7]] == \
        [c for c in pool.chunks(range(20), 2) if c != [6, 7]]
    assert children() == []


def failing_at(victim):
    def work(item):
        if item == victim:
            raise ValueError(f"bad item {item}")
        return item
    return work


def unpicklable_at(victim):
    return lambda item: (lambda: item) if item == victim else item


@pytest.mark.parametrize("work, reason", [
    (failing_at(7), "internal error: ValueError: bad item 7"),
    (unpicklable_at(7), "internal error: "),  # the result cannot go back
])
def test_a_chunk_whose_work_failed_is_lost_alone(work, reason):
    with pool.Pool(2, work, chunk=3, window=4) as p:
        got = list(p.results(range(20)))
        assert p.restarts == 0
    lost = [(c, r.reason) for c, r in got if isinstance(r, pool.Lost)]
    assert len(lost) == 1 and lost[0][0] == [6, 7, 8]
    assert lost[0][1].startswith(reason)
    assert [r for c, r in got if c != [6, 7, 8]] == \
        [c for c in pool.chunks(range(20), 3) if c != [6, 7, 8]]


def test_workers_lost_between_finished_chunks_do_not_stop_the_work():
    """More than RESTARTS losses, but never in a row: the victims are far
    enough apart that chunks finish between them."""
    victims = {3, 11, 19, 27, 35}
    assert len(victims) > pool.RESTARTS

    def work(item):
        if item in victims:
            os.kill(os.getpid(), signal.SIGKILL)
        return item

    with pool.Pool(2, work, chunk=1, window=4) as p:
        got = list(p.results(range(40)))
        assert p.restarts == len(victims)
    assert [c[0] for c, r in got if isinstance(r, pool.Lost)] == \
        sorted(victims)
    assert [r[0] for c, r in got if not isinstance(r, pool.Lost)] == \
        [i for i in range(40) if i not in victims]
    assert children() == []


def test_handles_reach_their_chunk_through_split_messages(tmp_path):
    """Chunks too big for one write, each with handles: every worker sees
    the handles of its chunk, in place, and closes them when done."""
    files = [tmp_path / str(i) for i in range(24)]
    for f in files:
        f.touch()
    fds = [os.open(f, os.O_RDONLY) for f in files]
    padding = b"p" * 300_000

    def handles(chunk):
        return [(k, padding) for k in range(len(chunk))], \
            [fds[i] for i in chunk]

    def work(item):
        return (os.fstat(pool.received[item[0]]).st_ino, os.getpid(),
                len(os.listdir("/proc/self/fd")))

    try:
        with pool.Pool(2, work, chunk=3, window=8, handles=handles) as p:
            got = [r for _, results in p.results(range(24))
                   for r in results]
    finally:
        for fd in fds:
            os.close(fd)
    assert [inode for inode, _, _ in got] == [f.stat().st_ino for f in files]
    # A worker may hold the handles of its next chunk already, no more.
    for pid in {pid for _, pid, _ in got}:
        counts = [n for _, p, n in got if p == pid]
        assert max(counts) - min(counts) <= 3


def slowly_doubled(item):
    time.sleep(0.02)
    return item * 2


def test_workers_ignore_ctrl_c_and_hang_ups():
    with pool.Pool(2, slowly_doubled, chunk=1, window=4) as p:
        got = []
        for _, results in p.results(range(12)):
            if not got:
                for pid in children():
                    os.kill(int(pid), signal.SIGINT)
                    os.kill(int(pid), signal.SIGHUP)
            got.append(results)
    assert got == [[2 * i] for i in range(12)]


class Interrupted(BaseException):
    pass


@pytest.mark.parametrize("waiting", [True, False])
def test_stopping_with_chunks_in_flight_reaps_every_worker(waiting):
    """An exception from a signal handler while the parent waits for a
    result, or from the caller between two: every worker ends, reaped."""
    def stop(signum, frame):
        raise Interrupted

    def work(item):
        time.sleep(5 if item else 0)
        return item

    before = signal.signal(signal.SIGALRM, stop)
    try:
        with pytest.raises(Interrupted):
            with pool.Pool(4, work, chunk=1, window=8) as p:
                for _ in p.results(range(40)):
                    workers = children()
                    if not waiting:
                        raise Interrupted
                    signal.setitimer(signal.ITIMER_REAL, 0.1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
    assert len(workers) == 4
    assert children() == []
    for pid in workers:
        with pytest.raises(ChildProcessError):
            os.waitpid(int(pid), os.WNOHANG)


def test_workers_end_with_their_parent():
    """A parent killed outright (no cleanup) leaves no worker running."""
    middle = os.fork()
    if middle == 0:
        try:
            with pool.Pool(2, lambda item: time.sleep(30), chunk=1) as p:
                for _ in p.results(range(10)):
                    pass
        finally:
            os._exit(0)
    deadline = time.monotonic() + 10
    while len(workers := children_of(middle)) < 2:
        assert time.monotonic() < deadline, "the workers did not start"
        time.sleep(0.01)
    os.kill(middle, signal.SIGKILL)
    os.waitpid(middle, 0)
    # Long before their work is done, nor their socket read again.
    deadline = time.monotonic() + 10
    while any(alive(pid) for pid in workers):
        assert time.monotonic() < deadline, "a worker outlived it"
        time.sleep(0.01)


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return f.read().split()
    except FileNotFoundError:
        return []
