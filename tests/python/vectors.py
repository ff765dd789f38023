"""The wire vectors of tests/vectors/wire.txt, which the C++ tests and
the fuzz seeds read too (the format is at the top of the file).

VECTORS maps each vector's name to a Vector, VALID and HOSTILE split them
by whether they decode; `check_fields` compares a decoded record with the
values its vector lists.
"""
import os
import re
from typing import NamedTuple

import xattr
from varnel.dcerpc import security

PATH = os.path.join(os.path.dirname(__file__), os.pardir, "vectors",
                    "wire.txt")


class Vector(NamedTuple):
    name: str
    record: str
    data: bytes
    sddl: str | None
    fields: tuple  # (path, value) pairs, in the file's order
    error: str | None  # hostile input: the NDR_ERR_ name of its decode


def parse_value(text):
    if text.startswith('"'):
        if len(text) < 2 or not text.endswith('"'):
            raise ValueError(f"unterminated text: {text}")
        return text[1:-1]
    if text.startswith("hex:"):
        return bytes.fromhex(text[4:])
    return int(text, 0)


def load(path=PATH):
    vectors = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            key, _, rest = line.partition(" ")
            if key == "vector":
                if rest in vectors:
                    raise ValueError(f"{path}:{number}: {rest} twice")
                current = vectors[rest] = {
                    "name": rest, "record": None, "data": b"",
                    "sddl": None, "fields": [], "error": None}
            elif current is None:
                raise ValueError(f"{path}:{number}: {key} before a vector")
            elif key == "record":
                current["record"] = rest
            elif key == "hex":
                current["data"] += bytes.fromhex(rest)
            elif key == "sddl":
                current["sddl"] = rest
            elif key == "error":
                current["error"] = rest
            elif key == "field":
                name, _, value = rest.partition(" ")
                current["fields"].append((name, parse_value(value)))
            else:
                raise ValueError(f"{path}:{number}: unknown key {key}")
    return {name: Vector(**{**v, "fields": tuple(v["fields"])})
            for name, v in vectors.items()}


VECTORS = load()
# Those that decode, and the hostile ones.
VALID = {n: v for n, v in VECTORS.items() if v.error is None}
HOSTILE = {n: v for n, v in VECTORS.items() if v.error is not None}


def record_class(c_name):
    """The Python class of a record named as in C."""
    if c_name == "security_descriptor":
        return security.descriptor
    return getattr(xattr, c_name.removeprefix("xattr_"))


def decode(vector):
    rec = record_class(vector.record)()
    rec.__ndr_unpack__(vector.data)
    return rec


def resolve(rec, path):
    for part in path.split("."):
        m = re.fullmatch(r"(\w+)(?:\[(\d+)\])?", part)
        rec = getattr(rec, m[1])
        if m[2] is not None:
            rec = rec[int(m[2])]
    return rec


def check_fields(rec, vector):
    """Every listed value of `vector` read from `rec`, and its SDDL."""
    for path, want in vector.fields:
        got = resolve(rec, path)
        if isinstance(want, bytes) and isinstance(got, list):
            got = bytes(got)  # a fixed byte array reads as a list
        assert got == want, f"{vector.name}: {path}"
    if vector.sddl is not None:
        sd = rec
        while not isinstance(sd, security.descriptor):
            sd = sd.info if hasattr(sd, "info") else sd.sd  # down to it
        assert sd.as_sddl() == vector.sddl, f"{vector.name}: SDDL"
