"""The per-file work of `show`, reading, decoding and JSON, on its fast
path.

In Python each of the three costs microseconds per file: os.getxattr
starts with a small buffer and reads a stored NT ACL twice, the decoders
read every field through its attribute, and the standard library's JSON
encoder walks the values in a loop of its own.  The tool's extension,
_fast, reads with buffers large enough for any value and builds the
decoded records straight from the codec's structures; orjson encodes,
and _fast respaces its compact output into the standard library's form.
The output is the same, byte for byte, as on the pure path of records.py
and the json module, which stays for what the fast path does not take
(no orjson installed, values orjson refuses) and for the tests, which
compare the two (PURE).
"""
import errno
import json
import os

from dosxattr_cli import _fast, records

try:
    import orjson
except ImportError:  # the standard library's encoder then writes JSON
    orjson = None

# Every call takes the pure path while this is true (tests set it).
PURE = False

_fast.configure(
    (records.DOS_NAMES + (records.EAS_NAME, records.STREAMS_NAME,
                          records.NTACL_NAME)),
    records.STREAM_PREFIX, records.ATTRIBUTE_BITS, records.VALID_FLAGS,
    records.STREAM_FLAGS, records.SD_CONTROL, records.HASH_TYPES)


def read(path, follow, reopen=False):
    """The bytes of the record and stream attributes of one file, by name
    in the order listed, and the (name, OSError) of those that could not
    be read; a value removed since the listing is left out.  OSError when
    the file cannot be listed.

    `reopen` (for the handle path of a regular file or directory only:
    nothing else may be opened) reads through one descriptor of the file
    rather than resolving the path for each call.
    """
    if PURE:
        return _read_pure(path, follow)
    blobs, failed = _fast.read(path, follow, reopen)
    return blobs, [(name, OSError(code, os.strerror(code)))
                   for name, code in failed]


def _read_pure(path, follow):
    blobs = {}
    failures = []
    for name in os.listxattr(path, follow_symlinks=follow):
        if not records.wanted(name):
            continue
        try:
            blobs[name] = os.getxattr(path, name, follow_symlinks=follow)
        except OSError as exc:
            if exc.errno != errno.ENODATA:
                failures.append((name, exc))
    return blobs, failures


def json_entries(fd, prefix, names, device, separator):
    """_fast.json_entries: the JSON entries of the files `names` of the
    directory `fd`, and the names of those to do one by one; every name on
    the pure path."""
    if PURE:
        return list(names)
    return _fast.json_entries(fd, prefix, names, device, separator)


def decode_all(blobs):
    """records.decode_all."""
    if PURE:
        return records.decode_all(blobs)
    entry, failed = _fast.decode_all(blobs)
    return entry, [(name, records.RecordError(text, code))
                   for name, text, code in failed]


class JSONEncoder:
    """json.JSONEncoder's encode() for trees of plain values, with the
    default separators and no indent (the only form the tool writes)."""

    def __init__(self, *, ensure_ascii=True, check_circular=True):
        self.ensure_ascii = ensure_ascii
        self._fallback = json.JSONEncoder(ensure_ascii=ensure_ascii,
                                          check_circular=check_circular)

    def encode(self, obj):
        if orjson is not None and not PURE:
            try:
                compact = orjson.dumps(obj)
            except TypeError:  # orjson.JSONEncodeError: a lone surrogate,
                pass           # an integer beyond 64 bits
            else:
                return _fast.json_text(compact, self.ensure_ascii)
        return self._fallback.encode(obj)
