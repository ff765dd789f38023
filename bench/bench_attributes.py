"""Attribute access of xattr records against plain Python objects.

Measures, in one run and with the best of several timeit repeats:

- reading an integer attribute (`DosInfo1.attrib`),
- writing an integer attribute (`DosInfo1.attrib = n`, with its type and
  range check),
- reading a string attribute (`EA.name`, decoded from UTF-8 on each read),

each against the same operation on an instance of a Python class with
`__slots__`; and reading `eas` of a `DosEAs` holding 100 elements (a new
list of 100 view objects on each read) against building a list of 100
`__slots__` objects with two fields in Python.  As the floor of any
attribute implemented in C, it also times a built-in get-set descriptor
(`int.real`, `function.__name__`) against the same `__slots__` access.

Goals: integer read and write within 2 times the `__slots__` figure;
reading `eas` no slower than building the Python list.

    python bench/bench_attributes.py            # print the figures
    python bench/bench_attributes.py --write    # and update bench/README.md
"""
import argparse
import os
import platform
import timeit

import xattr
from dosxattr_cli import samples
from report import write_section

REPEAT = 7
UNROLL = 10  # operations per timed statement, to dilute the loop's cost


class Slots:
    __slots__ = ("attrib", "name")

    def __init__(self):
        self.attrib = 0x20
        self.name = "user.comment"


class SlotEA:
    __slots__ = ("name", "value")

    def __init__(self, name, value):
        self.name = name
        self.value = value


def setup():
    info = samples.make_info(1, attrib=0x20)
    ea = samples.record(xattr.EA, name="user.comment")
    pairs = [(f"user.attr{i}", bytes([i]) * 8) for i in range(100)]
    eas = samples.make_eas(pairs)
    return {"info": info, "ea": ea, "eas": eas, "plain": Slots(),
            "pairs": pairs, "SlotEA": SlotEA, "number": 0x20,
            "function": setup, "fname": "setup"}


def best_ns(stmt, env, unroll=UNROLL):
    """Best time of one operation of `stmt`, in nanoseconds."""
    body = "; ".join([stmt] * unroll)
    timer = timeit.Timer(body, globals=env)
    number, _ = timer.autorange()
    number = max(number, 1)
    best = min(timer.repeat(repeat=REPEAT, number=number))
    return best / number / unroll * 1e9


CASES = [
    # name, xattr statement, Python statement, goal (max ratio) or None
    ("integer read", "info.attrib", "plain.attrib", 2.0),
    ("integer write", "info.attrib = 0x21", "plain.attrib = 0x21", 2.0),
    ("string read", "ea.name", "plain.name", None),
    ("eas read, 100 elements", "eas.eas",
     "[SlotEA(n, v) for n, v in pairs]", 1.0),
    # The floor of any C getter and setter: built-in get-set descriptors.
    ("floor: built-in getset read", "number.real", "plain.attrib", None),
    ("floor: built-in getset write", "function.__name__ = fname",
     "plain.name = fname", None),
]


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores, {platform.system()}"


def run():
    env = setup()
    rows = []
    for name, ours, theirs, goal in CASES:
        unroll = 1 if name.startswith("eas") else UNROLL
        a = best_ns(ours, env, unroll)
        b = best_ns(theirs, env, unroll)
        rows.append((name, ours, a, theirs, b, goal))
    return rows


def report(rows):
    lines = [
        "## Attributes",
        "",
        "[bench_attributes.py](bench_attributes.py): attribute access of "
        "xattr records against the same operation on a Python object with "
        f"`__slots__`; best of {REPEAT} timeit repeats, time per operation.",
        "",
        f"Machine: {machine()}. Python {platform.python_version()} "
        f"({platform.python_implementation()}).",
        "",
        "| Operation | measured | ns | compared with | ns | ratio | goal |",
        "|---|---|---|---|---|---|---|",
    ]
    missed = []
    for name, ours, a, theirs, b, goal in rows:
        ratio = a / b
        if goal is None:
            verdict = "none"
        elif ratio <= goal:
            verdict = f"<= {goal:g}: met"
        else:
            verdict = f"<= {goal:g}: missed"
            missed.append(f"{name} ({ratio:.2f})")
        lines.append(f"| {name} | `{ours}` | {a:.1f} | `{theirs}` | {b:.1f} "
                     f"| {ratio:.2f} | {verdict} |")
    lines.append("")
    if missed:
        lines.append("Goals missed: " + ", ".join(missed) + ".")
    else:
        lines.append("All goals met.")
    ns = {name: a for name, _, a, _, _, _ in rows}
    lines += [
        "",
        "Integer access costs "
        f"{ns['integer read'] / ns['floor: built-in getset read']:.2f} "
        "(read) and "
        f"{ns['integer write'] / ns['floor: built-in getset write']:.2f} "
        "(write) times a built-in get-set descriptor of CPython itself. "
        "The gap to `__slots__` is the descriptor call: Python 3.11 "
        "specialises `__slots__` loads and stores into a direct offset "
        "access, but runs every get-set descriptor through the generic "
        "attribute lookup and a C call. No change to the getter or setter "
        "can close it: member descriptors, which are specialised, would "
        "need the record inside the object, and the object's layout is "
        "fixed to that of BaseObject with the record behind a pointer.",
        "",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--write", action="store_true",
                        help="update the Attributes section of README.md")
    args = parser.parse_args()
    section = report(run())
    print(section)
    if args.write:
        write_section(section)


if __name__ == "__main__":
    main()
