"""A progress bar on standard error, drawn only when it is a terminal."""
import os
import sys
import time


class Progress:
    """Counts done items out of `total`, redrawing at most ten times a
    second so that drawing never costs more than the work."""

    INTERVAL = 0.1

    def __init__(self, total, stream=None):
        self.total = total
        self.stream = stream or sys.stderr
        self.done = 0
        self.visible = False
        self._hidden = False  # cleared for a line: draw again at once
        self._next = 0.0

    def step(self, files=1):
        self.done += files
        now = time.monotonic()
        if now >= self._next or self._hidden:
            self._next = now + self.INTERVAL
            self.draw()

    def draw(self):
        try:
            width = os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError, AttributeError):
            width = 0
        width = width or 80  # a terminal that does not know its size
        label = f" {self.done}/{self.total} files"
        size = max(10, min(40, width - len(label) - 3))
        filled = size * self.done // self.total if self.total else size
        bar = "#" * filled + "-" * (size - filled)
        self.stream.write(f"\r[{bar}]{label}"[:width])
        self.stream.flush()
        self.visible = True
        self._hidden = False

    def hide(self):
        """Clears the bar so that a line of output can take its place."""
        if self.visible:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.visible = False
            self._hidden = True

    def finish(self):
        self.hide()
        self._hidden = False


class NoProgress:
    """Stands in when standard error is not a terminal."""

    visible = False

    def step(self, files=1):
        pass

    def hide(self):
        pass

    def finish(self):
        pass
