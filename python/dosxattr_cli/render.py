"""Text and JSON forms of a file's decoded records.

Names and texts come from attribute contents and may hold control
characters: the text form escapes them so that nothing reaches the
terminal but what is shown.
"""
from dosxattr_cli import fast
from dosxattr_cli.records import level_text


def clean(text):
    """`text` with its unprintable characters escaped."""
    if text is None:
        return "(none)"
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else
                   c.encode("unicode_escape", "backslashreplace").decode()
                   for c in text)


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
        return f'"{item["text"]}"'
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
    return f"revision {sd['revision']}, " \
        f"type {bits(sd['type'], sd['type_names'])}"


def _ntacl(rec, out):
    out.append(f"  {rec['attribute']}: version {rec['version']}")
    out.append(f"    descriptor: {_descriptor(rec['descriptor'])}")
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


_RENDER = {"dos": _dos, "eas": _eas, "streams": _streams, "ntacl": _ntacl}


def text(path, entry):
    """The lines showing one file's records."""
    out = [clean(path)]
    shown = False
    for key in ("dos", "eas", "streams", "stream_data", "ntacl"):
        rec = entry.get(key)
        if rec is None:
            continue
        shown = True
        if key == "stream_data":
            for item in rec:
                out.append(f"  {clean(item['attribute'])}: "
                           f"{plural(item['size'], 'byte')}")
        elif "error" in rec:
            out.append(f"  {rec['attribute']}: malformed: {rec['error']}")
        else:
            _RENDER[key](rec, out)
    if not shown:
        out.append("  (no records)")
    return "\n".join(out) + "\n"


# The entries are trees of plain values: no cycle to look for.
_ENCODER = fast.JSONEncoder(ensure_ascii=False, check_circular=False)


def as_json(path, entry):
    return _ENCODER.encode({"path": path, **entry})
