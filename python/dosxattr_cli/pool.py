"""Work shared among forked processes, its results given back in order.

The items are cut into chunks; each chunk is one task of a
ProcessPoolExecutor on the fork context, and at most `window` chunks are
in flight, so that memory stays bounded however long the input.  The work
function reaches the workers by inheritance, never pickled.

A worker that ends abruptly (killed, out of memory, a crash) breaks the
whole pool: the executor fails every unfinished task and stops the other
workers.  To tell what the lost worker had from what the others were
stopped in, each task marks its state in memory shared with the parent:
working when it starts, done when it ends, and stopped when the pool's
SIGTERM reaches a worker in the middle of it.  After a break, a chunk
still marked working was the lost worker's: it is given back as Lost.
Every other unfinished chunk goes to a new pool.

A chunk may come with handles (`handles`): the parent sends them with
SCM_RIGHTS over a datagram socket of the chunk's slot, made before the
workers are forked, and the worker that takes the chunk receives them
there (`received`, for the work function) and closes them when it is done.
A slot has one chunk in flight at a time, so its socket holds at most one
message; a message left over from a broken pool is dropped before the
chunk is sent again.
"""
import collections
import itertools
import os
import signal
import sys

# concurrent.futures, multiprocessing and ctypes are imported by the pool
# when it starts: most walks are too short to need one, and the tool's
# start-up is most of its time on a small tree.

CHUNK = 128  # items per task: enough that a task outweighs its messages
RESTARTS = 3  # pools lost in a row, none finishing a chunk, before giving up
MAX_HANDLES = 253  # the kernel's limit of handles in one message

_PENDING, _WORKING, _DONE, _STOPPED = 0, 1, 2, 3
_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


class WorkerLost(Exception):
    """Worker processes keep ending: the work cannot go on."""


class Lost:
    """Stands for the results of a chunk that did not come back: its
    worker ended while it had it, or (a fault of this program) the task
    failed; `reason` says which."""

    WORKER = "the process working on them ended"

    def __init__(self, reason=WORKER):
        self.reason = reason


# ------------------------------------------------------------ in a worker

_work = None
_states = None
_slot = None
_channels = ()
received = []  # the handles sent with the chunk being worked on


def _die_with_parent():
    """Asks the kernel for a SIGTERM when the parent ends, so that a parent
    killed outright leaves no worker behind."""
    import ctypes.util
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _start(states, work, parent, channels):
    global _work, _states, _channels
    _work, _states, _channels = work, states, channels
    # The parent answers Ctrl-C and hang-ups, and ends the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _stopped)
    _die_with_parent()
    if os.getppid() != parent:  # the parent ended before the request
        os._exit(1)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _SIGNALS)


def _stopped(signum, frame):
    """The pool stops every worker when one is lost: what this one was
    doing is not lost with it."""
    if _slot is not None and _states[_slot] == _WORKING:
        _states[_slot] = _STOPPED
    os._exit(128 + signum)


def _receive(channel, flags):
    """The handles of one message.  (socket.recv_fds drops its flags.)"""
    import array
    import socket
    fds = array.array("i")
    _, ancillary, _, _ = channel.recvmsg(
        1, socket.CMSG_SPACE(MAX_HANDLES * fds.itemsize),
        flags | socket.MSG_CMSG_CLOEXEC)
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(data[:len(data) - len(data) % fds.itemsize])
    return list(fds)


def _task(slot, chunk):
    global _slot, received
    _slot = slot
    _states[slot] = _WORKING
    if _channels:
        received = _receive(_channels[slot], 0)
    try:
        out = [_work(item) for item in chunk]
    finally:
        for fd in received:
            os.close(fd)
        received = []
    _states[slot] = _DONE
    _slot = None
    return out


# ------------------------------------------------------------- the parent

def _broken():
    from concurrent.futures.process import BrokenProcessPool
    return BrokenProcessPool


def chunks(items, size):
    items = iter(items)
    while chunk := list(itertools.islice(items, size)):
        yield chunk


class Pool:
    """`jobs` forked processes that apply `work` to items.

    Used as a context manager: leaving it, however (an exception, Ctrl-C),
    stops the workers and reaps every one.

    `handles`, when given, maps a chunk to (what the workers get of it,
    the handles sent with it, at most MAX_HANDLES); the handles must stay
    open until the chunk's results are given back.
    """

    def __init__(self, jobs, work, chunk=CHUNK, window=None, handles=None):
        self.jobs = jobs
        self.work = work
        self.chunk = chunk
        self.window = window or 4 * jobs
        self.handles = handles
        self.restarts = 0  # pools replaced after a break, for reports
        import ctypes
        import multiprocessing
        self._fork = multiprocessing.get_context("fork")
        self._states = self._fork.RawArray(ctypes.c_byte, self.window)
        self._executor = None
        self._channels = []
        if handles is not None:
            import socket
            self._channels = [
                socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
                for _ in range(self.window)]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._executor is not None:
            executor, self._executor = self._executor, None
            executor.shutdown(wait=True, cancel_futures=True)
        channels, self._channels = self._channels, []
        for ours, theirs in channels:
            ours.close()
            theirs.close()

    def _send(self, slot, fds):
        """Puts the handles of the chunk of `slot` in its socket, in place
        of any left there by a broken pool."""
        import socket
        ours, theirs = self._channels[slot]
        while True:
            try:
                old = _receive(theirs, socket.MSG_DONTWAIT)
            except BlockingIOError:
                break
            for fd in old:
                os.close(fd)
        socket.send_fds(ours, [b"h"], fds)

    def _submit(self, slot, chunk):
        self._states[slot] = _PENDING
        if self.handles is not None:
            chunk, fds = self.handles(chunk)
            try:
                self._send(slot, fds)
            except OSError:
                # More handles in flight than this user may have (a low
                # open-files limit): the chunk is done here instead.
                return self._here(chunk, fds)
        if self._executor is None:
            # Output buffered in this process would be written again by
            # every child that flushes it on its way out.
            sys.stdout.flush()
            sys.stderr.flush()
            import concurrent.futures
            self._executor = concurrent.futures.ProcessPoolExecutor(
                self.jobs, mp_context=self._fork, initializer=_start,
                initargs=(self._states, self.work, os.getpid(),
                          [theirs for _, theirs in self._channels]))
        # The workers are forked here, at the first submission: they start
        # with the signals held back until they ignore them, and the
        # executor's threads, started here too, never take one from this
        # thread.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
        try:
            return self._executor.submit(_task, slot, chunk)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)

    def _here(self, chunk, fds):
        """A finished future of `chunk` worked on in this process, from
        the handles that could not be sent."""
        global received
        import concurrent.futures
        future = concurrent.futures.Future()
        received = fds
        try:
            future.set_result([self.work(item) for item in chunk])
        except Exception as exc:
            future.set_exception(exc)
        finally:
            received = []
        return future

    def _offer(self, slot, chunk):
        """The chunk's future; None when the pool broke before it could
        be taken, which its turn in the queue then finds."""
        try:
            return self._submit(slot, chunk)
        except _broken():
            return None

    def _recover(self, queue):
        """After a break: a Lost for the chunks the lost worker had, a new
        pool for the other unfinished ones."""
        broken, self._executor = self._executor, None
        if broken is not None:
            # Once its workers are reaped, each stopped one has marked its
            # chunk; before, a chunk may still read as working.
            broken.shutdown(wait=True)
        self.restarts += 1
        for entry in queue:
            slot, chunk, future = entry
            if isinstance(future, Lost):
                continue
            if future is not None:
                if future.done() and future.exception() is None:
                    continue
                if self._states[slot] == _WORKING:
                    entry[2] = Lost()
                    continue
            entry[2] = self._offer(slot, chunk)

    def results(self, items):
        """(chunk, its results or a Lost) for each chunk of `items`, in
        order."""
        pending = chunks(items, self.chunk)
        queue = collections.deque()  # [slot, chunk, future or Lost or None]
        slots = itertools.cycle(range(self.window))
        breaks = 0
        while True:
            while len(queue) < self.window:
                chunk = next(pending, None)
                if chunk is None:
                    break
                slot = next(slots)
                queue.append([slot, chunk, self._offer(slot, chunk)])
            if not queue:
                return
            _, chunk, future = queue[0]
            if isinstance(future, Lost):
                queue.popleft()
                yield chunk, future
                continue
            try:
                if future is None:
                    raise _broken()
                result = future.result()
            except _broken():
                breaks += 1
                if breaks > RESTARTS:
                    raise WorkerLost("worker processes keep ending; "
                                     "stopped") from None
                self._recover(queue)
                continue
            except Exception as exc:
                result = Lost(f"internal error: {type(exc).__name__}: "
                              f"{exc}")
            queue.popleft()
            breaks = 0
            yield chunk, result
