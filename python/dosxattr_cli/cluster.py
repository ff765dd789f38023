"""The tasks of an inventory on a Dask distributed cluster.

Each task is submitted under a key made from the task and its inventory,
so that a task is never run twice at once; a worker lost with its tasks
has them run again elsewhere by the scheduler, and since a task writes
its parts under names made from it, the second run replaces what the
first may have written: no row is written twice.
"""
import os

from dosxattr_cli import inventory

# Runs of a task the scheduler may start again once workers die under it.
RETRIES = 3


class DaskRunner:
    """inventory.LocalRunner's interface over a cluster's client."""

    def __init__(self, address, options):
        try:
            # Without numpy, which it takes when it is there for the
            # buffers of the messages it receives (a bytearray does as well
            # for these), nor jinja2, for the HTML forms of its objects in
            # notebooks: a fifth of the client's start.
            with inventory.refused(("numpy", "jinja2")):
                from distributed import Client, as_completed
        except ImportError:
            raise inventory.InventoryError(
                "--dask needs distributed: pip install 'dosxattr[dask]'")
        try:
            self.client = Client(address, timeout=30)
        except OSError as exc:
            raise inventory.InventoryError(f"{address}: {exc}")
        self.options = options
        self.futures = {}
        self.completed = as_completed([], with_results=False)

    def submit(self, task):
        future = self.client.submit(inventory.run_task, task, self.options,
                                    key=self.key(task), retries=RETRIES,
                                    pure=False)
        self.futures[future.key] = (future, task)
        self.completed.add(future)

    def key(self, task):
        """The task's key: the same for the same subtree of the same
        inventory, another for another inventory on the same cluster."""
        import hashlib
        where = hashlib.sha256(os.fsencode(self.options.out)).hexdigest()
        return f"dosxattr-walk-{where[:16]}-{task.id}"

    def busy(self):
        return bool(self.futures)

    def finished(self):
        out = []
        for future in self.completed.next_batch(block=True):
            _, task = self.futures.pop(future.key)
            # Given back when its worker died, a task that the scheduler
            # runs again finishes while exception() waits for it.
            exc = None if future.status == "finished" else \
                future.exception()
            if exc is None and future.status == "finished":
                out.append((task, future.result()))
            else:
                out.append((task, exc if exc is not None
                            else RuntimeError(f"task {future.status}")))
            future.release()
        return out

    def close(self, abort=False):
        # Stopped, the tasks still to run are cancelled; those running
        # end on their own, their parts replaced by a resume.
        for future, _ in self.futures.values():
            future.cancel()
        self.client.close()
