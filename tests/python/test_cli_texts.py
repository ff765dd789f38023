"""Texts that the files' owners choose, as the command shows them: the
texts inside records and the names, which no output line of any command
lets forge another line; and user.DOSATTRIB held as bare text, shown,
kept and backed up as what it is."""
import json
import os
import subprocess
import sys

import pytest

import xattr
from conftest import summary
from corpus import EAS, LEGACY, NTACL, STREAM, STREAMS, ZQ
from builders import (make_container, make_ea, make_info, make_list,
                      make_stream, record)
from dosxattr_cli import fast, records, render
from varnel.dcerpc import security


# Every character that ends a line somewhere (str.splitlines, terminals,
# editors) and every other C0 and C1 control; NUL ends a record's text.
SEPARATORS = "\n\r\x1c\x1d\x1e\x85\u2028\u2029"
CONTROLS = [chr(c) for c in range(1, 0x20)] + ["\x7f"] + \
    [chr(c) for c in range(0x80, 0xA0)] + ["\u2028", "\u2029"]
# Each control followed by what a forger would put on the next line.
HOSTILE = "v" + "".join(f"{c}    num_eas : 0x0063 (99)" for c in CONTROLS)


def command(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "dosxattr_cli", *args],
                          capture_output=True, input=stdin)


# ------------------------------------------------------------ escaping

def dos_hex(text):
    return ZQ, make_container(xattr.DOSATTRIB, 3, make_info(3, attrib=0x20),
                              attrib_hex=text)


def dos_name(text):
    return ZQ, make_container(xattr.DOSATTRIB, 2, make_info(2, name=text),
                              attrib_hex="0x0")


def ea_name(text):
    return EAS, make_list(xattr.DosEAs, [make_ea("first", b"1"),
                                         make_ea(text, b"2")])


def stream_name(text):
    return STREAMS, make_list(xattr.DosStreams, [make_stream(text, 3)])


def description(text):
    info = record(xattr.security_descriptor_hash_v4,
                  sd=security.descriptor.from_sddl("O:BAG:BA"),
                  hash_type=xattr.XATTR_SD_HASH_TYPE_SHA256,
                  description=text)
    return NTACL, make_container(xattr.NTACL, 4, info)


FIELDS = [dos_hex, dos_name, ea_name, stream_name, description]


def stored(folder, build, text, file="f"):
    name, rec = build(text)
    path = folder / file
    path.touch()
    try:
        os.setxattr(path, name, rec.__ndr_pack__())
    except PermissionError:
        pytest.skip("security.* attributes cannot be written here")
    return path, name


def texts(value):
    """Every text in a JSON value."""
    if isinstance(value, str):
        return [value]
    items = value.values() if isinstance(value, dict) else \
        value if isinstance(value, list) else ()
    return [t for item in items for t in texts(item)]


@pytest.mark.parametrize("build", FIELDS, ids=lambda f: f.__name__)
def test_no_text_inside_a_record_makes_a_line(folder, build):
    """raw prints the codec's text of the record as if the text were its
    escaped form (every control, each separator among them, an octal
    escape); show's text has it escaped, its JSON has it exactly; and no
    output holds a control but the newlines it ends its lines with."""
    path, name = stored(folder, build, HOSTILE)
    escaped = render.esc(HOSTILE)
    assert all(c not in escaped for c in CONTROLS)
    proc = command("raw", str(path), name)
    assert (proc.returncode, proc.stderr) == (0, b"")
    assert proc.stdout.decode() == build(escaped)[1].__ndr_print__()

    text = [command("show", str(path))]
    clean = command("show", str(stored(folder, build, "v", "clean")[0]))
    assert text[0].stdout.count(b"\n") == clean.stdout.count(b"\n")
    assert f'"{escaped}"'.encode() in text[0].stdout

    entries = [command("show", "--json", str(path))]
    for proc in text + entries:
        assert (proc.returncode, proc.stderr) == (0, b"")
        assert proc.stdout.isascii()
        assert not any(c in proc.stdout.decode().replace("\n", "")
                       for c in CONTROLS)
    assert HOSTILE in texts(json.loads(entries[0].stdout))


def test_no_name_makes_a_line_in_an_error_or_a_dry_run(folder):
    """The path and an attribute name holding every control and separator,
    in the error lines of show, raw and restore, in a usage error and in
    restore --dry-run."""
    odd = "".join(CONTROLS).replace("/", "")
    path = folder / f"p{odd}q"
    path.touch()
    stream = f"{STREAM}s{SEPARATORS}:$DATA"
    os.setxattr(path, EAS, b"\x05")  # malformed
    os.setxattr(path, stream, b"abc")
    shown = render.esc(str(path))
    malformed = f"dosxattr: {shown}: {EAS}: malformed record: NDR error"
    for args in (["show", str(path)], ["show", "--json", str(path)],
                 ["raw", str(path), EAS]):
        proc = command(*args)
        lines = proc.stderr.decode().split("\n")
        assert len(lines) == 2 and lines[1] == "", args
        assert lines[0].startswith(malformed), args
    proc = command("show", str(path))
    assert f"  {render.esc(stream)}: 3 bytes\n".encode() in proc.stdout
    proc = command("raw", str(path), ZQ)
    assert proc.stderr.decode() == \
        f"dosxattr: {shown}: no attribute {ZQ}\n"
    backup = command("backup", str(path)).stdout
    for name in (EAS, stream):  # else the dry run has nothing to write
        os.removexattr(path, name)
    proc = command("restore", "--dry-run", "-", stdin=backup)
    assert proc.returncode == 0, proc.stderr
    [line, end] = proc.stdout.decode().split("\n")
    assert line.endswith(f": would write {EAS} (1 byte), "
                         f"{render.esc(stream)} (3 bytes)") and end == ""
    assert line.isprintable()
    # An error about a backup's line quotes what the line holds.
    forged = "k" + "".join(f"{c}FORGED" for c in CONTROLS)
    line = {"path": str(path),
            "attributes": [{"name": EAS, "decoded": {forged: 1}}]}
    proc = command("restore", "-", stdin=json.dumps(line).encode() + b"\n")
    assert proc.returncode == 1
    lines = proc.stderr.decode().split("\n")
    assert lines[-1] == "" and all(n.startswith("dosxattr: ")
                                   for n in lines[:-1])
    # (as much of it as an error line shows)
    assert sum(render.esc(records.brief(forged)) in n for n in lines) == 1
    # A usage error quotes the command line, which may come from data.
    proc = command("show", str(path), f"--x{SEPARATORS}y")
    assert proc.returncode == 2
    assert proc.stderr.count(b"\n") == 1 and b"--x\\012\\015" in proc.stderr


def test_raw_of_plain_texts_is_the_codec_text(folder):
    """Printable texts, quotes and backslashes among them, are the codec's
    own; a backslash is escaped, so that no text reads as an escape."""
    for text in ('plain', 'caf\u00e9 "quoted" : 0x1', 'a\\012b'):
        path, name = stored(folder, ea_name, text)
        proc = command("raw", str(path), name)
        assert proc.returncode == 0
        want = ea_name(render.esc(text))[1].__ndr_print__()
        assert proc.stdout.decode() == want


# ----------------------------------------------------------- text form

@pytest.mark.parametrize("value, word, names", [
    (b"0x2", 0x2, "HIDDEN"),
    (b"0x2\0", 0x2, "HIDDEN"),
    (b"0x2020", 0x2020, "ARCHIVE, NOT_CONTENT_INDEXED"),
    (b"0x2020\0", 0x2020, "ARCHIVE, NOT_CONTENT_INDEXED"),
    (b"0x0", 0, "(none)"),
    (b"0xFFFFFFFF\0", 0xFFFFFFFF, None),
    (b"0x00000021", 0x21, "READONLY, ARCHIVE"),
])
def test_text_form_is_shown(folder, value, word, names):
    path = folder / "f"
    path.touch()
    os.setxattr(path, ZQ, value)
    text = value.rstrip(b"\0").decode()
    proc = command("show", str(path))
    assert (proc.returncode, proc.stderr) == (0, b"")
    line = proc.stdout.decode().split("\n")[1]
    assert line.startswith(f'  {ZQ}: text form "{text}": ')
    if names is not None:
        assert line.endswith(f": {names}")
    raw = command("raw", str(path), ZQ)
    assert (raw.returncode, raw.stderr.decode()) == (
        1, f'dosxattr: {path}: {ZQ}: no record: the text form "{text}" '
        "(show gives its attributes)\n")
    [entry] = json.loads(command("show", "--json", str(path)).stdout)
    assert entry["dos"] == {
        "attribute": ZQ, "form": "text", "attrib_hex": text,
        "final_nul": value.endswith(b"\0"),
        "info": {"attrib": word,
                 "attrib_names": records.bit_names(
                     word, records.ATTRIBUTE_BITS)}}


@pytest.mark.parametrize("value", [
    b"0x", b"0X2", b"0x123456789", b"0x2\0\0", b"\0", b"0x2 ", b" 0x2",
    b"0x2\n", b"0xg", b"0x2\0x", b"",
])
def test_what_is_not_the_text_form_stays_malformed(value):
    assert records.text_form(ZQ, value) is None
    entry, errors = fast.decode_all({ZQ: value})
    assert [name for name, _ in errors] == [ZQ]
    assert entry["dos"]["error"] == errors[0][1].text
    # Only user.DOSATTRIB holds the text form.
    assert records.text_form(LEGACY, b"0x2") is None


def test_text_form_beside_other_records(live_blocks):
    """The C path leaves a file with the text form to Python, which
    decodes it; with other records beside it, decoded in C."""
    eas = make_list(xattr.DosEAs, [make_ea("a", b"1")]).__ndr_pack__()
    for value in (b"0x2", b"0x2020\0", b"0xa"):
        blobs = {ZQ: value, EAS: eas, STREAM + "s:$DATA": b""}
        assert fast.json_entry(b"/t/f", "file", blobs) is None
        got = fast.decode_all(blobs)
        assert got[1] == []
        assert got[0]["dos"] == records.decode_text_form(
            ZQ, *records.text_form(ZQ, value))
        assert got[0]["eas"] == fast.decode(EAS, eas)
        assert list(got[0]) == ["dos", "eas", "stream_data"]
        # The name the newer record goes by wins, as for records.
        legacy = make_container(xattr.DosAttrib, 3, make_info(3)) \
            .__ndr_pack__()
        assert fast.decode_all({LEGACY: legacy, ZQ: value})[0]["dos"][
            "form"] == "text"


@pytest.mark.parametrize("value, change, after", [
    (b"0x2", "+A", b"0x22"),
    (b"0x2\0", "+A", b"0x22\0"),
    (b"0x2020", "-A", b"0x2000"),
    (b"0x2020\0", "-AI", b"0x0\0"),
    (b"0x0022", "+H", b"0x0022"),      # the word does not change
    (b"0xA\0", "-R", b"0xA\0"),
    (b"0xA", "+S", b"0xe"),
])
def test_set_keeps_the_text_form(folder, value, change, after):
    path = folder / "f"
    path.touch()
    os.setxattr(path, ZQ, value)
    proc = command("set", str(path), "--attrib", change)
    changed = int(value != after)
    assert (proc.returncode, proc.stderr) == (
        0, summary("set", changed, 1 - changed, created=0))
    assert os.getxattr(path, ZQ) == after


@pytest.mark.parametrize("value", [b"0x2020", b"0x2020\0"])
def test_set_create_time_writes_a_record(folder, value):
    path = folder / "f"
    path.touch()
    os.setxattr(path, ZQ, value)
    proc = command("set", str(path), "--create-time", "2024-05-01T12:00:00Z",
                   "--attrib", "+H")
    assert proc.returncode == 0
    assert proc.stderr.decode() == (
        f'dosxattr: {path}: {ZQ}: the text form "0x2020" holds no create '
        "time: written as a level-3 record\n"
        + summary("set", 1, created=0).decode())
    [entry] = json.loads(command("show", "--json", str(path)).stdout)
    dos = entry["dos"]
    assert (dos["version"], dos["attrib_hex"]) == (3, "0x2022")
    assert dos["info"]["attrib"] == 0x2022
    assert dos["info"]["valid_flags_names"] == ["ATTRIB", "CREATE_TIME"]
    assert dos["info"]["create_time_utc"] == "2024-05-01T12:00:00Z"


def test_backup_and_restore_keep_the_text_form(folder):
    """Byte for byte from the backup's bytes, and from its decoded form
    alone, as a hand edit leaves it."""
    values = {"a": b"0x2", "b": b"0x2020\0", "c": b"0x00A0"}
    for name, value in values.items():
        (folder / name).touch()
        os.setxattr(folder / name, ZQ, value)
    runs = [command("show", "-r", "--json", str(folder))]
    assert runs[0].stdout.count(b'"form": "text"') == 3
    saved = command("backup", "-r", "--decoded", str(folder))
    assert (saved.returncode, saved.stderr) == (0, b"")
    lines = saved.stdout.decode().splitlines()
    decoded_only = []
    for line in lines:
        item = json.loads(line)
        for attribute in item.get("attributes", ()):
            assert attribute["decoded"]["form"] == "text"
            del attribute["base64"]
        decoded_only.append(json.dumps(item))
    for backup in (saved.stdout, "\n".join(decoded_only).encode() + b"\n"):
        for name in values:
            os.setxattr(folder / name, ZQ, b"0x5")
        proc = command("restore", "-", stdin=backup)
        assert (proc.returncode, proc.stderr) == (
            0, summary("restore", len(values)))
        assert {n: os.getxattr(folder / n, ZQ) for n in values} == values


@pytest.mark.parametrize("form, error", [
    ({"form": "text", "attrib_hex": "0x2", "info": {"attrib": 3}},
     "attrib_hex and info disagree"),
    ({"form": "text", "attrib_hex": "2"}, "attrib_hex: not the text form"),
    ({"form": "text", "attrib_hex": "0x2\0"}, "not the text form"),
    ({"form": "text", "attrib_hex": "0x123456789"}, "not the text form"),
    ({"form": "text", "final_nul": 1}, "final_nul: not true or false"),
    ({"form": "text", "info": {"attrib": 2**32}}, "beyond 32 bits"),
    ({"form": "text", "info": {"attrib_names": ["NOPE"]}}, "unknown bit"),
    ({"form": "text", "version": 3}, "unknown field 'version'"),
    ({"form": "record"}, 'only "text" is known'),
])
def test_text_form_given_decoded(form, error):
    with pytest.raises(records.RecordError, match=error):
        records.encode(ZQ, form)


def test_text_form_given_decoded_is_written():
    for form, value in (
            ({"form": "text", "attrib_hex": "0x0020", "final_nul": False},
             b"0x0020"),
            ({"form": "text", "info": {"attrib_names": ["HIDDEN"]}},
             b"0x2\0"),
            ({"form": "text", "attrib_hex": "0xA",
              "info": {"attrib": 10}}, b"0xA\0")):
        assert records.encode(ZQ, form) == value
    with pytest.raises(records.RecordError, match="only \"text\""):
        records.encode(LEGACY, {"form": "text", "attrib_hex": "0x2"})
    decoded = fast.decode(ZQ, b"0x2020")
    assert records.encode(ZQ, decoded) == b"0x2020"
