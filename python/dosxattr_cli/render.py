"""Text and JSON forms of a file's decoded records, and the escaping that
keeps hostile names from forging lines or driving the terminal.

File names, attribute names and the texts inside records are whatever
the files' owners made them.  Text output shows each as it is when it is
printable and holds no backslash; otherwise each byte of its UTF-8 form,
and each byte that is not UTF-8 at all, is written as a backslash and
three octal digits, as getfattr writes them (a newline is \\012, a
backslash \\134).  When the output's encoding is not UTF-8, every byte
outside ASCII is escaped so, and the output is ASCII.  JSON is ASCII in
any locale: names that are not UTF-8 are given as text with U+FFFD in
place of their odd bytes and, beside, their exact bytes in base64.
"""
import os

from dosxattr_cli import fast
from dosxattr_cli.records import ATTRIBUTES, level_text

# Whether text output may hold characters beyond ASCII: the output's
# encoding is UTF-8.  Set once by the command, before any worker starts.
UTF8 = True


def configure(utf8):
    global UTF8
    UTF8 = utf8


def _octal(char):
    try:
        data = char.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:  # a surrogate that no byte stands for
        data = char.encode("utf-8", "surrogatepass")
    return "".join(f"\\{b:03o}" for b in data)


def esc(value, utf8=None):
    """A name or text safe to print on one line.  File and attribute
    names come as bytes (a str from the filesystem is in the locale's
    encoding, which need not be UTF-8); texts as str."""
    if utf8 is None:
        utf8 = UTF8
    if isinstance(value, bytes):
        try:
            value = value.decode("utf-8")
        except UnicodeDecodeError:
            value = value.decode("utf-8", "surrogateescape")
    if value.isprintable() and "\\" not in value and (
            utf8 or value.isascii()):
        return value
    return "".join(
        c if c.isprintable() and c != "\\" and (utf8 or c < "\x80")
        else _octal(c) for c in value)


def clean(text):
    """`text` escaped, or "(none)"."""
    if text is None:
        return "(none)"
    return esc(text)


def name_fields(key, value):
    """{key: text} of a name, bytes or str, with {key_base64: its bytes}
    beside when it is not UTF-8."""
    data = os.fsencode(value) if isinstance(value, str) else value
    try:
        return {key: data.decode("utf-8")}
    except UnicodeDecodeError:
        import base64
        return {key: data.decode("utf-8", "replace"),
                key + "_base64": base64.b64encode(data).decode("ascii")}


def quoted(text):
    return "(none)" if text is None else f'"{clean(text)}"'


def bits(value, names):
    text = ", ".join(names)
    return f"0x{value:x}" + (f" ({text})" if text else "")


def time(value, utc):
    if utc is None:
        return f"NTTIME {value} (beyond year 9999)"
    return utc


def data(item):
    if "text" in item:
        return f'"{esc(item["text"])}"'
    return f"0x{item['hex']} ({item['size']} bytes)" if item["size"] else \
        "(empty)"


def fields(record):
    """(name, shown value) of a record's fields, each joined with its
    companion date or bit names."""
    for key, value in record.items():
        if key.endswith(("_utc", "_names")):
            continue
        if key + "_utc" in record:
            yield key, time(value, record[key + "_utc"])
        elif key + "_names" in record:
            yield key, bits(value, record[key + "_names"])
        elif isinstance(value, str):
            yield key, quoted(value)
        else:
            yield key, str(value)


def plural(n, word):
    return f"{n} {word}" + ("" if n == 1 else "s")


def _dos(rec, out):
    if rec.get("form") == "text":
        names = ", ".join(rec["info"]["attrib_names"]) or "(none)"
        out.append(f"  {rec['attribute']}: text form "
                   f"{quoted(rec['attrib_hex'])}: {names}")
        return
    head = f"  {rec['attribute']}: level {level_text(rec['version'])}"
    if "attrib_hex" in rec:
        head += f", attrib_hex {quoted(rec['attrib_hex'])}"
    out.append(head)
    for name, shown in fields(rec["info"]):
        out.append(f"    {name}: {shown}")


def _eas(rec, out):
    out.append(f"  {rec['attribute']}: {plural(rec['num_eas'], 'EA')}")
    for ea in rec["eas"]:
        out.append(f"    {quoted(ea['name'])}: {data(ea)}")


def _streams(rec, out):
    out.append(f"  {rec['attribute']}: "
               f"{plural(rec['num_streams'], 'stream')}")
    for s in rec["streams"]:
        out.append(f"    {quoted(s['name'])}: size {s['size']}, "
                   f"alloc_size {s['alloc_size']}, "
                   f"flags {bits(s['flags'], s['flags_names'])}")


def _descriptor(sd):
    if sd is None:
        return "(none)"
    if "sddl" in sd:
        return clean(sd["sddl"])
    if "sddl_error" in sd:
        return f"(no SDDL: {clean(sd['sddl_error'])})"
    return f"revision {sd['revision']}, " \
        f"type {bits(sd['type'], sd['type_names'])}"


def sid_text(sid, name):
    """A SID as text, its well-known name (SDDL alias) beside it."""
    if sid is None:
        return "(none)"
    return f"{sid} ({name})" if name else sid


def _ace(ace):
    if ace["sid"] is None:
        return f"{ace['type_name'] or ace['type']} (bytes only)"
    return (f"{ace['type_name'] or ace['type']} "
            f"{sid_text(ace['sid'], ace['sid_name'])}, "
            f"flags {bits(ace['flags'], ace['flags_names'])}, "
            f"mask {bits(ace['mask'], ace['mask_names'])}")


def _parts(sd, out):
    """The owner, group and ACEs of a descriptor, SIDs named."""
    for key in ("owner", "group"):
        out.append(f"    {key}: {sid_text(sd[key], sd[key + '_name'])}")
    for key in ("dacl", "sacl"):
        acl = sd[key]
        if acl is None:
            continue
        marks = [word for word, on in (("protected", acl["protected"]),
                                       ("auto-inherited",
                                        acl["auto_inherited"])) if on]
        out.append(f"    {key}: " + ", ".join(
            marks + [plural(len(acl["aces"]), "ACE")]))
        for ace in acl["aces"]:
            out.append(f"      {_ace(ace)}")


def _ntacl(rec, out):
    out.append(f"  {rec['attribute']}: version {rec['version']}")
    out.append(f"    descriptor: {_descriptor(rec['descriptor'])}")
    if rec["descriptor"] is not None:
        _parts(rec["descriptor"], out)
    if "hash_type" in rec:
        out.append(f"    hash_type: {rec['hash_type_name'] or 'unknown'} "
                   f"({rec['hash_type']})")
    for key in ("hash", "description", "time", "sys_acl_hash"):
        if key in rec:
            value = rec[key]
            if key == "time":
                value = time(value, rec["time_utc"])
            elif key == "description":
                value = quoted(value)
            out.append(f"    {key}: {value}")


# The records of a JSON entry, in order.
ENTRY_KEYS = ("dos", "eas", "streams", "stream_data", "ntacl")
_RENDER = {"dos": _dos, "eas": _eas, "streams": _streams, "ntacl": _ntacl}


def text(path, kind, entry):
    """The lines showing one file's records."""
    out = [esc(path)]
    if kind not in ("file", "directory", None):
        out.append(f"  type: {kind}")
    shown = False
    for key in ("dos", "eas", "streams", "stream_data", "ntacl"):
        rec = entry.get(key)
        if rec is None:
            continue
        shown = True
        if key == "stream_data":
            for item in rec:
                size = (f"malformed: {item['error']}" if "error" in item
                        else plural(item["size"], "byte"))
                out.append(f"  {esc(os.fsencode(item['attribute']))}: "
                           f"{size}")
        elif "error" in rec:
            out.append(f"  {rec['attribute']}: malformed: "
                       f"{clean(rec['error'])}")
        else:
            _RENDER[key](rec, out)
    if not shown:
        out.append("  (no records)")
    return "\n".join(out) + "\n"


# The letters of the attribute word in a brief line, in `set`'s order.
_LETTERS = tuple((bit, letter) for _, bit, letter in ATTRIBUTES if letter)


def _brief_attrib(rec):
    if rec is None:
        return "." * len(_LETTERS)
    if "error" in rec:
        return "!" * len(_LETTERS)
    word = rec["info"]["attrib"]
    return "".join(letter if word & bit else "-"
                   for bit, letter in _LETTERS)


def _brief_ntacl(rec):
    if rec is None:
        return "no NT ACL"
    if "error" in rec:
        return "NT ACL malformed"
    sd = rec["descriptor"]
    if sd is None:
        return f"v{rec['version']} no descriptor"
    owner = sd["owner_name"] or sd["owner"] or "-"
    acl = sd["dacl"]
    if acl is None:
        dacl = "NULL" if "DACL_PRESENT" in sd["type_names"] else "-"
    else:
        flags = ("P" if acl["protected"] else "") + \
            ("AI" if acl["auto_inherited"] else "")
        inherited = sum(ace["inherited"] for ace in acl["aces"])
        dacl = " ".join(filter(None, (flags, plural(len(acl["aces"]),
                                                    "ACE")))) + (
            f" ({inherited} inherited)" if inherited else "")
    return f"v{rec['version']} O:{owner} D:{dacl}"


def brief(path, kind, entry):
    """One line of a file: its attribute letters (`.` for no DOS record,
    `!` for a malformed one), a summary of its NT ACL, its path."""
    return (f"{_brief_attrib(entry.get('dos'))}  "
            f"{_brief_ntacl(entry.get('ntacl'))}  {esc(path)}\n")


# Plain values only, no cycle to look for; ASCII, valid in any locale.
_ENCODER = fast.JSONEncoder(check_circular=False)


def load():
    """Imports what json_entry and encode may import later: the standard
    library's encoder, for what orjson does not write, and base64, for
    names that are not UTF-8."""
    _ENCODER.standard()
    import base64  # noqa: F401


def json_entry(path, kind, entry, error=None):
    """The JSON object of one file: its path (and exact bytes when they
    are not UTF-8), its type, its records and what failed."""
    obj = name_fields("path", path)
    obj["type"] = kind
    for item in entry.get("stream_data", ()):
        item.update(name_fields("attribute", item["attribute"]))
    # Every key, whatever the file holds (None, no list, for none).
    for key in ENTRY_KEYS:
        obj[key] = entry.get(key, [] if key == "stream_data" else None)
    if error is not None:
        obj["error"] = error
    return _ENCODER.encode(obj)


def encode(obj):
    return _ENCODER.encode(obj)
