"""dosxattr query: SQL (DuckDB, embedded) over an inventory's tables, and
the named audits an administrator asks first.

The views `files` and `aces` read the dataset's Parquet parts; the
audits are plain SQL over them (AUDITS), which any engine that reads
Parquet runs as well.  Every value printed is escaped as the other
commands escape names: a path is its bytes, which may hold anything.
"""
# What the parser of every command imports stays small: the rest is
# imported by the functions that use it.
import os

from dosxattr_cli import inventory, render

# Who "broad" is: Everyone, Anonymous, Authenticated Users, Network,
# Interactive, the local Users and Guests, and each domain's Domain Users
# and Domain Guests.
BROAD = ("S-1-1-0", "S-1-5-7", "S-1-5-11", "S-1-5-2", "S-1-5-4",
         "S-1-5-32-545", "S-1-5-32-546")
BROAD_DOMAIN = r"^S-1-5-21-[0-9-]+-51[34]$"
# Rights that change a file or what it holds: write and append data,
# write EAs and attributes, delete a child, delete, write the DACL and the
# owner, and the generic rights that include them.
WRITE_RIGHTS = 0x500D0156
# ACE types that allow: plain, object, and the conditional ones.
ALLOWING = (0x00, 0x05, 0x09, 0x0B)
INHERIT_ONLY = 0x08


def _in(values):
    return ", ".join(f"'{v}'" for v in values)


AUDITS = {
    "broad-write": (
        "files whose DACL lets a broad group (Everyone, Authenticated "
        "Users, Users, Guests, Domain Users...) write, or that have no "
        "DACL (which lets everyone do anything)",
        f"""SELECT path, acl, position, sid, mask, inherited FROM aces
            WHERE acl = 'dacl' AND type IN ({_in(ALLOWING)})
              AND (flags & {INHERIT_ONLY}) = 0
              AND (mask & {WRITE_RIGHTS}) <> 0
              AND (sid IN ({_in(BROAD)})
                   OR regexp_matches(sid, '{BROAD_DOMAIN}'))
            UNION ALL
            SELECT path, 'dacl', NULL, NULL, NULL, NULL FROM files
            WHERE control IS NOT NULL
              AND (NOT dacl_present OR ace_count IS NULL)
            ORDER BY path, position NULLS FIRST"""),
    "protected": (
        "files whose DACL is protected: it inherits nothing",
        """SELECT path, type, sddl FROM files WHERE protected
           ORDER BY path"""),
    "non-canonical": (
        "files whose DACL is not in canonical order (explicit denies, "
        "explicit allows, then inherited ACEs)",
        """SELECT path, type, sddl FROM files WHERE NOT canonical
           ORDER BY path"""),
    "no-ntacl": (
        "files and directories without an NT ACL (Windows clients see "
        "rights made from the mode bits)",
        """SELECT path, type FROM files
           WHERE type IN ('file', 'directory') AND records IS NOT NULL
             AND NOT list_contains(records, 'ntacl')
           ORDER BY path"""),
    "inheritance-drift": (
        "files whose inherited ACEs are not what their parent's "
        "descriptor gives (expected_sddl: what it would be)",
        """SELECT path, type, sddl, expected_sddl FROM files
           WHERE NOT inherits_ok ORDER BY path"""),
    "unknown-sids": (
        "domain SIDs (owner, group or in an ACE) that are not in the file "
        "of known SIDs (--known)",
        """WITH used AS (
             SELECT path, 'owner' AS found_in, NULL AS position,
                    owner AS sid FROM files WHERE owner IS NOT NULL
             UNION ALL
             SELECT path, 'group', NULL, "group" FROM files
             WHERE "group" IS NOT NULL
             UNION ALL
             SELECT path, acl, position, sid FROM aces)
           SELECT path, found_in, position, sid FROM used
           WHERE NOT regexp_matches(sid, '^S-1-(0|1|2|3|16)-')
             AND NOT (regexp_matches(sid, '^S-1-5-')
                      AND NOT regexp_matches(sid, '^S-1-5-21-'))
             AND sid NOT IN (SELECT sid FROM known)
           ORDER BY path, found_in, position NULLS FIRST"""),
}


class QueryError(Exception):
    """What stops a query: one line."""


def _literal(text):
    return "'" + text.replace("'", "''") + "'"


def parts(directory, table):
    folder = os.path.join(directory, table)
    try:
        names = sorted(n for n in os.listdir(folder)
                       if n.startswith("part-") and n.endswith(".parquet"))
    except OSError as exc:
        raise QueryError(f"{directory}: not an inventory "
                         f"({table}/: {exc.strerror})")
    return [os.path.join(folder, n) for n in names]


def manifest(directory):
    import json
    try:
        with open(os.path.join(directory, inventory.MANIFEST)) as f:
            data = json.load(f)
    except (OSError, ValueError) as exc:
        raise QueryError(f"{directory}: not an inventory ({exc})")
    if not isinstance(data, dict) or not isinstance(data.get("schema"), int):
        raise QueryError(f"{directory}: not an inventory (no schema)")
    if data["schema"] > inventory.SCHEMA_VERSION:
        raise QueryError(f"{directory}: schema {data['schema']} is newer "
                         f"than this version's ({inventory.SCHEMA_VERSION})")
    return data


def connect(directory, known=()):
    """A DuckDB connection with the views `files` and `aces` over the
    dataset in `directory` and the table `known` (sid) of known SIDs."""
    import duckdb
    con = duckdb.connect(":memory:")
    for table in inventory.TABLES:
        found = parts(directory, table)
        if not found:
            raise QueryError(f"{directory}: no part of {table}")
        files = ", ".join(_literal(p) for p in found)
        con.execute(f"CREATE VIEW {table} AS SELECT * FROM "
                    f"read_parquet([{files}])")
    con.execute("CREATE TEMP TABLE known (sid VARCHAR)")
    if known:
        con.executemany("INSERT INTO known VALUES (?)",
                        [(sid,) for sid in known])
    return con


def read_known(path):
    """The SIDs of a file, one a line; '#' begins a comment."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as exc:
        raise QueryError(f"{path}: {getattr(exc, 'strerror', None) or exc}")
    return sorted({line.split("#", 1)[0].strip() for line in lines} - {""})


# ---------------------------------------------------------------- output

def text_value(value):
    """A value as one escaped cell of a table or CSV."""
    import datetime
    if value is None:
        return ""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return render.esc(bytes(value))
    if isinstance(value, datetime.datetime):
        return value.isoformat().replace("+00:00", "Z")
    if isinstance(value, list):
        return "[" + ", ".join(text_value(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k}: {text_value(v)}"
                               for k, v in value.items()) + "}"
    text = str(value)
    # Texts as they were written (path_text is escaped already), unless
    # they hold what a terminal would act on.
    return text if text.isprintable() else render.esc(text)


def json_value(value):
    import base64
    import datetime
    if isinstance(value, (bytes, bytearray, memoryview)):
        return base64.b64encode(bytes(value)).decode("ascii")
    if isinstance(value, datetime.datetime):
        return value.isoformat().replace("+00:00", "Z")
    if isinstance(value, list):
        return [json_value(v) for v in value]
    if isinstance(value, dict):
        return {k: json_value(v) for k, v in value.items()}
    if isinstance(value, (int, float, str, bool)) or value is None:
        return value
    return str(value)


def json_row(columns, row):
    """One JSON line: a binary column as text (its bytes as UTF-8, with
    `NAME_base64` beside when they are not), as `show --json` names
    paths."""
    import json
    line = {}
    for name, value in zip(columns, row):
        if isinstance(value, (bytes, bytearray, memoryview)):
            line.update(render.name_fields(name, bytes(value)))
        else:
            line[name] = json_value(value)
    return json.dumps(line, ensure_ascii=True)


def write(cursor, form, out):
    """Writes the rows of an executed cursor; returns how many."""
    import csv
    if cursor.description is None:
        return 0
    columns = [d[0] for d in cursor.description]
    count = 0
    if form == "table":
        rows = [[text_value(v) for v in row] for row in cursor.fetchall()]
        heads = [render.esc(c) for c in columns]
        widths = [max([len(h)] + [len(r[i]) for r in rows])
                  for i, h in enumerate(heads)]
        out.write("  ".join(h.ljust(w) for h, w in zip(heads, widths))
                  .rstrip() + "\n")
        for row in rows:
            out.write("  ".join(v.ljust(w) for v, w in zip(row, widths))
                      .rstrip() + "\n")
        return len(rows)
    if form == "csv":
        buffer = _Lines()
        writer = csv.writer(buffer, lineterminator="\n")
        writer.writerow([render.esc(c) for c in columns])
        out.write(buffer.take())
    while True:
        batch = cursor.fetchmany(4096)
        if not batch:
            return count
        count += len(batch)
        if form == "csv":
            for row in batch:
                writer.writerow([text_value(v) for v in row])
            out.write(buffer.take())
        else:
            out.write("".join(json_row(columns, row) + "\n"
                              for row in batch))


class _Lines:
    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)

    def take(self):
        text = "".join(self.parts)
        self.parts.clear()
        return text


def cmd_query(args, out):
    try:
        import duckdb
    except ImportError:
        out.error("query needs duckdb: pip install 'dosxattr[inventory]'")
        return 2
    if len(args.words) > 2:
        out.error("give the SQL as one argument (quoted)")
        return 2
    args.directory = args.words[0]
    args.sql = args.words[1] if len(args.words) > 1 else None
    if (args.sql is None) == (args.audit is None):
        out.error("give either SQL or --audit NAME (one of: "
                  + ", ".join(AUDITS) + ")")
        return 2
    try:
        if args.audit == "unknown-sids" and args.known is None:
            raise QueryError("--audit unknown-sids needs --known FILE")
        data = manifest(args.directory)
        if not data.get("complete"):
            out.note(args.directory, "an unfinished inventory (interrupted: "
                     "--resume it); its rows so far")
        known = read_known(args.known) if args.known else ()
        con = connect(args.directory, known)
        sql = args.sql if args.audit is None else AUDITS[args.audit][1]
        cursor = con.execute(sql)
        write(cursor, args.format, out)
    except QueryError as exc:
        out.error(str(exc))
        return 2
    except duckdb.Error as exc:
        out.error(f"{type(exc).__name__}: {exc}")
        return 2
    return out.status()


def _wrapped(text, width=76):
    """`text` in lines of `width` at most, indented as an example is (the
    command's start leaves textwrap alone)."""
    lines, line = [], "  "
    for word in text.split():
        if len(line) + len(word) >= width and line.strip():
            lines.append(line.rstrip())
            line = "    "
        line += word + " "
    return "\n".join(lines + [line.rstrip()])


EXAMPLES = """examples:
  dosxattr query share.inv --audit broad-write
  dosxattr query share.inv --audit unknown-sids --known domain-sids.txt
  dosxattr query --format csv share.inv \\
      "SELECT sid, count(*) AS n FROM aces GROUP BY sid ORDER BY n DESC"

audits:
""" + "\n".join(_wrapped(f"{name}: {about}")
                for name, (about, _) in AUDITS.items())


def query_options(s):
    s.description = (
        "Run SQL (DuckDB) over the dataset of `dosxattr inventory` in DIR, "
        "with the views files and aces, or one of the named audits, and "
        "print the rows.  Needs duckdb (pip install "
        "'dosxattr[inventory]').")
    s.epilog = EXAMPLES
    # One list, so that SQL may come after the options too.
    s.add_argument("words", nargs="+", metavar="DIR [SQL]")
    s.add_argument("--audit", choices=list(AUDITS), metavar="NAME",
                   help="one of: " + ", ".join(AUDITS))
    s.add_argument("--known", metavar="FILE",
                   help="the known SIDs, one a line, for unknown-sids")
    s.add_argument("--format", choices=("table", "csv", "json"),
                   default="table",
                   help="an aligned table (the default), CSV, or JSON "
                   "lines")
    s.set_defaults(func=cmd_query)
