"""Work shared among forked processes, its results given back in order.

The items are cut into chunks, and at most `window` chunks are in flight
(taken from the items and not yet given back), so that memory stays
bounded however long the input.  The workers are forked from this process
as the first chunks need them, up to `jobs`; the work function reaches
them by inheritance, never pickled.

Each worker has a stream socket to the parent.  A chunk goes down it as
one message (its length, the count of handles sent with it, the pickled
items) and its results come back as one message too; a worker does its
chunks in the order it was given them.  It holds at most PREFETCH, so that
it has the next one at hand when it finishes one, while the chunks not yet
given wait here for whichever worker is free first.  The parent never
waits on one worker: it polls them all, writes what they are owed as they
take it and reads every result as it comes, until the oldest chunk's is
in.  So a worker writing a big result waits at most for the next poll,
whichever chunk the parent is after.

A worker that ends abruptly (killed, out of memory, a crash) is seen by
the end of its socket.  The chunk it was on (the oldest of those it had
been sent whole, its results not back whole) is given back as Lost; its
other chunks go back to wait, for a worker forked in its place or any
other.  More than RESTARTS workers lost in a row, no chunk coming back in
between, stop the work (WorkerLost).  A chunk whose work raised is given
back as Lost too, saying what was raised.

A chunk may come with handles (`handles`): they go with the first bytes of
its message (SCM_RIGHTS), and the worker puts them in `received` for the
work function while it works on the chunk and closes them after.  When
they cannot be sent (a low open-files limit) the chunk is done in this
process instead.

Closing the pool ends the workers with SIGTERM and reaps every one.  They
get SIGTERM too when the parent ends without closing it (killed
outright), and leave Ctrl-C and hang-ups to the parent.
"""
import collections
import contextlib
import itertools
import os
import signal
import struct
import sys

from dosxattr_cli import _fast

# _pickle, select and _socket are imported when a pool starts: most walks
# are too short to need one, and the tool's start-up is most of its time
# on a small tree.  (The C modules alone: pickle.py and socket.py took
# 10 ms to import.)

CHUNK = 128  # items per message: enough that a chunk outweighs its messages
RESTARTS = 3  # workers lost in a row, no chunk finishing, before giving up
MAX_HANDLES = 253  # the kernel's limit of handles in one message
PREFETCH = 2  # chunks a worker holds: the one it works on, and the next

_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
_HEAD = struct.Struct("=QI")  # the length of a message, its handle count
_INT = struct.Struct("i")  # a handle in SCM_RIGHTS
_HIGHEST = -1  # the pickle protocol: the highest


def load():
    """Imports what a pool needs, before one starts: false when an import
    fails (an import needs a handle of its own, and a deep walk may hold
    every one the process may have), and the work is then done without."""
    try:
        import _pickle  # noqa: F401
        import _socket  # noqa: F401
        import select  # noqa: F401
    except Exception:  # noqa: BLE001, any failure: no pool
        return False
    return True


# The two sends, on sockets of _socket: socket.py, with the enums it
# builds, would take 6 ms of the tool's start.

def send_all(sock, data):
    sock.sendall(data)


def send_fds(sock, data, fds):
    """Sends `data` with the handles `fds` (SCM_RIGHTS): the bytes sent."""
    import _socket
    return sock.sendmsg([data], [(_socket.SOL_SOCKET, _socket.SCM_RIGHTS,
                                  struct.pack(f"{len(fds)}i", *fds))])


class WorkerLost(Exception):
    """Worker processes keep ending: the work cannot go on."""


class Lost:
    """Stands for the results of a chunk that did not come back: its
    worker ended while it had it, or (a fault of this program) the work
    failed; `reason` says which."""

    WORKER = "the process working on them ended"

    def __init__(self, reason=WORKER):
        self.reason = reason


def _failed(exc):
    return Lost(f"internal error: {type(exc).__name__}: {exc}")


@contextlib.contextmanager
def _signals_held():
    """The stopping signals held back: none is answered in the middle."""
    # The mask is read first: pthread_sigmask answers signals already due
    # when it returns, and an exception raised there would leave them
    # blocked.
    before = signal.pthread_sigmask(signal.SIG_BLOCK, ())
    try:
        signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


# ------------------------------------------------------------ in a worker

received = []  # the handles sent with the chunk being worked on


def _worker(parent, sock, others, work):
    """The life of a forked worker.  It leaves by os._exit alone: the
    parent's cleanup (its buffers, its handlers) is the parent's."""
    status = 1
    try:
        # The parent answers Ctrl-C and hang-ups, and ends the workers
        # with SIGTERM, which the default action answers even in the
        # middle of a call into C.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        _fast.die_with_parent()
        if os.getppid() == parent:  # else it ended before the request
            signal.pthread_sigmask(signal.SIG_UNBLOCK, _SIGNALS)
            for other in others:
                other.close()
            _serve(sock, work)
            status = 0
    finally:
        os._exit(status)


def _serve(sock, work):
    """Does the chunks that come down `sock` until the parent closes it."""
    global received
    import _pickle
    import _socket
    room = _socket.CMSG_SPACE(MAX_HANDLES * _INT.size)
    inbox = bytearray()
    handles = collections.deque()
    while True:
        data, ancillary, _, _ = sock.recvmsg(
            1 << 16, room, _socket.MSG_CMSG_CLOEXEC)
        if not data:
            return
        for level, kind, fds in ancillary:
            if level == _socket.SOL_SOCKET and kind == _socket.SCM_RIGHTS:
                fds = fds[:len(fds) - len(fds) % _INT.size]
                handles.extend(memoryview(fds).cast(_INT.format))
        inbox += data
        while len(inbox) >= _HEAD.size:
            size, count = _HEAD.unpack_from(inbox)
            end = _HEAD.size + size
            if len(inbox) < end:
                break
            chunk = _pickle.loads(inbox[_HEAD.size:end])
            del inbox[:end]
            # A message's handles come with its first bytes, or with the
            # last of the one before: they are in by now, in order.
            received = [handles.popleft() for _ in range(count)]
            try:
                out = [work(item) for item in chunk]
            except Exception as exc:
                out = _failed(exc)
            finally:
                for fd in received:
                    os.close(fd)
                received = []
            try:
                payload = _pickle.dumps(out, _HIGHEST)
            except Exception as exc:
                payload = _pickle.dumps(_failed(exc), _HIGHEST)
            send_all(sock, _HEAD.pack(len(payload), 0) + payload)


# ------------------------------------------------------------- the parent

def chunks(items, size):
    items = iter(items)
    while chunk := list(itertools.islice(items, size)):
        yield chunk


class _Chunk:
    __slots__ = ("items", "form", "fds", "message", "left", "result")

    def __init__(self, items):
        self.items = items
        self.form = self.fds = None  # what the workers get, its handles
        self.message = None  # made when it is first given to a worker
        self.left = None  # what a worker has yet to be sent of it
        self.result = None  # its results or a Lost, once back


class _Worker:
    __slots__ = ("pid", "sock", "fd", "given", "outbox", "head", "body",
                 "got")

    def __init__(self, pid, sock):
        self.pid = pid
        self.sock = sock
        self.fd = sock.fileno()
        self.given = collections.deque()  # its chunks whose results are due
        self.outbox = collections.deque()  # those not yet sent whole
        self.head = bytearray(_HEAD.size)
        self.body = None  # the result being read, once its length is in
        self.got = 0  # bytes read of the head, then of the body


def _reap(pid):
    with contextlib.suppress(ChildProcessError):
        os.waitpid(pid, 0)


class Pool:
    """`jobs` forked processes that apply `work` to items.

    Used as a context manager: leaving it, however (an exception, Ctrl-C),
    stops the workers and reaps every one.

    `handles`, when given, maps a chunk to (what the workers get of it,
    the handles sent with it, at most MAX_HANDLES); the handles must stay
    open until the chunk's results are given back.
    """

    def __init__(self, jobs, work, chunk=CHUNK, window=None, handles=None):
        import select
        self.jobs = jobs
        self.work = work
        self.chunk = chunk
        self.window = window or 4 * jobs
        self.handles = handles
        self.restarts = 0  # workers lost (and so replaced), for reports
        self._workers = {}  # by the descriptor of their socket
        self._waiting = collections.deque()  # chunks for the first free
        self._poll = select.poll()
        self._losses = 0  # workers lost since a chunk last came back

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._waiting.clear()
        try:
            # Held back, a Ctrl-C cannot leave a worker unreaped; SIGTERM
            # ends the workers at once, so it is held back no longer.
            with _signals_held():
                self._end_workers()
        finally:
            # A signal answered before they were held: its exception is on
            # its way out, the workers must not outlive it.
            self._end_workers()

    def _end_workers(self):
        for worker in self._workers.values():
            with contextlib.suppress(ProcessLookupError):
                os.kill(worker.pid, signal.SIGTERM)
            worker.sock.close()
        while self._workers:
            fd, worker = next(iter(self._workers.items()))
            _reap(worker.pid)
            # Only once reaped: its pid, free again, is no longer killed.
            del self._workers[fd]

    def results(self, items):
        """(chunk, its results or a Lost) for each chunk of `items`, in
        order."""
        pending = chunks(items, self.chunk)
        window = collections.deque()
        self._waiting.clear()
        while True:
            while len(window) < self.window:
                chunk = next(pending, None)
                if chunk is None:
                    break
                entry = _Chunk(chunk)
                window.append(entry)
                self._waiting.append(entry)
                # Taking the items is this process's work (a walk): the
                # workers are kept busy meanwhile.  The first `jobs` chunks
                # are taken before any is given, so that the workers are
                # forked one after the other: each fork makes this process
                # copy again every page it then writes to.
                if self._workers or len(window) >= self.jobs:
                    self._step(0)
            if not window:
                return
            head = window[0]
            if head.result is None:
                self._assign()  # chunks taken but not given: fewer than jobs
                while head.result is None:
                    self._step(None)
            else:
                self._step(0)  # the others kept busy while this one is used
            window.popleft()
            yield head.items, head.result

    # The workers' side of the parent: poll, write, read, assign, replace.

    def _step(self, timeout):
        """Does what the workers are ready for, waiting up to `timeout`
        milliseconds (None: until one is), and gives them what waits."""
        import select
        for fd, events in self._poll.poll(timeout):
            worker = self._workers.get(fd)
            if worker is None:
                continue
            if events & select.POLLOUT:
                self._write(worker)
            if events & ~select.POLLOUT:
                self._read(worker)
        self._assign()

    def _assign(self):
        """Gives the waiting chunks to an idle worker, else to one forked
        while there are fewer than `jobs`, else to one with room."""
        while self._waiting:
            worker = min(self._workers.values(), default=None,
                         key=lambda w: len(w.given))
            if worker is None or (worker.given
                                  and len(self._workers) < self.jobs):
                try:
                    worker = self._fork()
                except OSError:
                    # No room for one more (its socket or its process: a
                    # low limit of open files or processes): those there
                    # are do the chunks, this process when there is none.
                    if worker is None:
                        self._here_instead(self._waiting.popleft())
                        continue
                    if len(worker.given) >= PREFETCH:
                        return
            elif len(worker.given) >= PREFETCH:
                return
            self._give(worker, self._waiting.popleft())

    def _fork(self):
        import _socket
        import select
        # Output buffered here would be written again by a child that
        # flushes it.
        sys.stdout.flush()
        sys.stderr.flush()
        parent = os.getpid()
        # The child starts with the signals held back until it ignores
        # them: the parent's handlers must not run there.
        with _signals_held():
            ours, theirs = _socket.socketpair()
            others = [ours] + [w.sock for w in self._workers.values()]
            try:
                pid = os.fork()
                if pid == 0:
                    _worker(parent, theirs, others, self.work)
            except BaseException:
                ours.close()
                raise
            finally:
                theirs.close()
            ours.setblocking(False)
            worker = _Worker(pid, ours)
            self._workers[worker.fd] = worker
            self._poll.register(worker.fd, select.POLLIN)
        return worker

    def _give(self, worker, entry):
        if entry.message is None:
            import _pickle
            if self.handles is None:
                entry.form, entry.fds = entry.items, []
            else:
                entry.form, entry.fds = self.handles(entry.items)
            try:
                payload = _pickle.dumps(entry.form, _HIGHEST)
            except Exception as exc:
                self._finish(entry, _failed(exc))
                return
            entry.message = _HEAD.pack(len(payload), len(entry.fds)) + payload
        entry.left = memoryview(entry.message)
        worker.given.append(entry)
        worker.outbox.append(entry)
        if len(worker.outbox) == 1:
            self._write(worker)

    def _write(self, worker):
        import select
        while worker.outbox:
            entry = worker.outbox[0]
            first = len(entry.left) == len(entry.message)
            try:
                if first and self.handles is not None:
                    # The handles go with the first bytes sent.
                    sent = send_fds(worker.sock, entry.left, entry.fds)
                else:
                    sent = worker.sock.send(entry.left)
            except BlockingIOError:
                break
            except (BrokenPipeError, ConnectionResetError):
                return  # it has ended: reading its socket finds out
            except OSError:
                if not first or self.handles is None:
                    raise
                # More handles in flight than this user may have (a low
                # open-files limit): the chunk is done here instead.
                worker.outbox.popleft()
                worker.given.remove(entry)
                self._finish(entry, self._here(entry.form, entry.fds))
                continue
            entry.left = entry.left[sent:]
            if not entry.left:
                entry.left = None
                worker.outbox.popleft()
        self._poll.modify(worker.fd, select.POLLIN
                          | (select.POLLOUT if worker.outbox else 0))

    def _here_instead(self, entry):
        """Works on a chunk in this process, as no worker can take it."""
        if entry.message is None:
            entry.form, entry.fds = ((entry.items, []) if self.handles is None
                                     else self.handles(entry.items))
        self._finish(entry, self._here(entry.form, entry.fds))

    def _here(self, chunk, fds):
        """The results of `chunk` worked on in this process, from the
        handles that could not be sent."""
        global received
        received = fds
        try:
            return [self.work(item) for item in chunk]
        except Exception as exc:
            return _failed(exc)
        finally:
            received = []

    def _read(self, worker):
        import _pickle
        while True:
            if worker.body is None:
                view = memoryview(worker.head)[worker.got:]
            else:
                view = memoryview(worker.body)[worker.got:]
            try:
                count = worker.sock.recv_into(view)
            except BlockingIOError:
                return
            except ConnectionResetError:
                count = 0
            if not count:
                self._lose(worker)
                return
            worker.got += count
            if worker.body is None:
                if worker.got == len(worker.head):
                    size, _ = _HEAD.unpack(worker.head)
                    worker.body, worker.got = bytearray(size), 0
            elif worker.got == len(worker.body):
                body, worker.body, worker.got = worker.body, None, 0
                try:
                    result = _pickle.loads(body)
                except Exception as exc:
                    result = _failed(exc)
                self._finish(worker.given.popleft(), result)
                if not worker.given:
                    return  # nothing more is due: no call to learn so

    def _finish(self, entry, result):
        entry.result = result
        self._losses = 0

    def _lose(self, worker):
        """Gives back as Lost the chunk `worker` was on when it ended, and
        its other chunks to the others."""
        self._poll.unregister(worker.fd)
        worker.sock.close()
        # Its socket has ended, and so has it or soon will: SIGKILL makes
        # sure the wait cannot hang on one that closed the socket itself.
        with contextlib.suppress(ProcessLookupError):
            os.kill(worker.pid, signal.SIGKILL)
        with _signals_held():  # no reaped pid left for close() to kill
            _reap(worker.pid)
            del self._workers[worker.fd]
        self.restarts += 1
        self._losses += 1
        if self._losses > RESTARTS:
            raise WorkerLost("worker processes keep ending; stopped")
        given = list(worker.given)
        if given and given[0].left is None:  # it had that one whole
            given.pop(0).result = Lost()
        self._waiting.extendleft(reversed(given))
