"""The tool's one path from a file's attributes to its output: the
extension _fast reads the attributes and decodes the records in C, for
show (json_entries and json_entry write a file's JSON entry from the open
on), for the entries that need wording and for backup and restore
(decode_all, decode: the decoded forms as dicts); orjson encodes those
dicts, _fast respacing its compact output into the standard library's
form, which writes what orjson does not take.
"""
import os

from dosxattr_cli import _fast, records

_fast.configure(
    (records.DOS_NAMES + (records.EAS_NAME, records.STREAMS_NAME,
                          records.NTACL_NAME)),
    records.STREAM_PREFIX, records.ATTRIBUTE_BITS, records.VALID_FLAGS,
    records.STREAM_FLAGS, records.SD_CONTROL, records.HASH_TYPES,
    records.ACE_TYPES, records.ACE_FLAGS, records.ACCESS_MASK)

# The JSON entries of the files of a directory (bytes) and the indexes of
# those to do one by one; the JSON entry of one file that had no error,
# or None for render.json_entry to write it.
json_entries = _fast.json_entries
json_entry = _fast.json_entry
restore_lines = _fast.restore_lines


def read(path, follow, reopen=False):
    """The bytes of the record and stream attributes of one file, by name
    in the order listed, and the (name, OSError) of those that could not
    be read; a value removed since the listing is left out.  OSError when
    the file cannot be listed.

    `reopen` (for the handle path of a regular file or directory only:
    nothing else may be opened) reads through one descriptor of the file
    rather than resolving the path for each call.
    """
    blobs, failed = _fast.read(path, follow, reopen)
    return blobs, [(name, OSError(code, os.strerror(code)))
                   for name, code in failed]


def decode_all(blobs):
    """The records among `blobs` (attribute name to bytes), keyed by role
    ("dos", "eas", "streams", "stream_data", "ntacl", in that order; the
    DOS attributes from the newer name when both are there), a record
    that does not decode given by its error; and the (attribute,
    RecordError) pairs of those."""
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


def decode(name, data):
    """The decoded form of the record attribute `name`; RecordError when
    its bytes do not decode."""
    entry, errors = decode_all({name: data})
    if errors:
        raise errors[0][1]
    return entry[records.role(name)]


records.decoder = decode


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
        orjson = _orjson()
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
