"""The per-file work of `show`, reading, decoding and JSON, on its fast
path.

In Python each step costs microseconds per file: opening it, os.getxattr
(which starts with a small buffer and reads a stored NT ACL twice), the
decoders reading every field through its attribute, the JSON encoder
walking the values.  The tool's extension, _fast, does them in C:
json_entries goes from the open of each file of a directory to the JSON
text of its entry with no Python object in between, read and decode_all
give the blobs and the decoded dicts of one file for the other forms,
and orjson encodes those, _fast respacing its compact output into the
standard library's form.  The output is the same, byte for byte, as on
the pure path of records.py and the json module, which stays for what
the fast path does not take (no orjson installed, values orjson refuses,
files whose entry needs wording) and for the tests, which compare the
two (PURE).
"""
import errno
import os

from dosxattr_cli import _fast, records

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
    directory `fd` (bytes), and the indexes in `names` of those to do one
    by one; every one on the pure path."""
    if PURE:
        return list(range(len(names)))
    return _fast.json_entries(fd, prefix, names, device, separator)


def json_entry(path, kind, blobs):
    """_fast.json_entry: the JSON entry of a file that had no error, or
    None for render.json_entry to write it; None on the pure path."""
    if PURE:
        return None
    return _fast.json_entry(path, kind, blobs)


def decode_all(blobs):
    """records.decode_all."""
    if PURE:
        return records.decode_all(blobs)
    entry, failed = _fast.decode_all(blobs)
    errors = []
    for name, text, code in failed:
        # The text form is no record for the codec; records.py reads it.
        form = records.text_form(name, blobs[name])
        if form is not None:
            entry["dos"] = records.decode_text_form(name, *form)
        else:
            errors.append((name, records.RecordError(text, code)))
    return entry, errors


def _orjson():
    """orjson, or None when it is not installed or cannot be imported now:
    imported at the first encoding, since its import (with the modules it
    loads) would double the start of a command that needs none (show
    --json writes its entries in C).  An import that fails with another
    error than ImportError (OSError: no handle left for it in a walk as
    deep as the limit of open files) is tried again at the next encoding;
    meanwhile, as without orjson, the standard encoder writes."""
    global _ORJSON
    if _ORJSON is _UNKNOWN:
        try:
            import orjson
        except ImportError:  # the standard library's encoder writes JSON
            orjson = None
        except Exception:  # noqa: BLE001, that encoder writes this one
            return None
        _ORJSON = orjson
    return _ORJSON


_UNKNOWN = object()
_ORJSON = _UNKNOWN


class JSONEncoder:
    """json.JSONEncoder's encode() for trees of plain values, with the
    default separators and no indent (the only form the tool writes)."""

    def __init__(self, *, ensure_ascii=True, check_circular=True):
        self.ensure_ascii = ensure_ascii
        self.check_circular = check_circular
        self._fallback = None

    def encode(self, obj):
        orjson = None if PURE else _orjson()
        if orjson is not None:
            try:
                return _fast.json_text(orjson.dumps(obj), self.ensure_ascii)
            except Exception:  # noqa: BLE001
                # orjson.JSONEncodeError (a lone surrogate, an integer
                # beyond 64 bits) or any other failure of orjson's: the
                # standard encoder writes it.
                pass
        return self.standard().encode(obj)

    def standard(self):
        """The standard library's encoder, which writes what orjson does
        not: called before a walk opens its first handle, it leaves
        nothing for an encoding to import."""
        if self._fallback is None:
            import json
            self._fallback = json.JSONEncoder(
                ensure_ascii=self.ensure_ascii,
                check_circular=self.check_circular)
        return self._fallback
