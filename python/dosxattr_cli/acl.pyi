import argparse
from typing import Final

from varnel.dcerpc import security

from dosxattr_cli.files import Summary
from dosxattr_cli.output import Output
from dosxattr_cli.walk import Entry

UNIX_USER: Final[str]
UNIX_GROUP: Final[str]
EXAMPLE: Final[str]
DESCRIPTION: Final[str]

class Usage(Exception): ...
class Invalid(Exception): ...

class EditAction(argparse.Action): ...

def options(s: argparse.ArgumentParser) -> None: ...
def add_arguments(s: argparse.ArgumentParser) -> None: ...
def read_id_map(
    path: str, domain: security.dom_sid | None = None
) -> dict[tuple[str, int], security.dom_sid]: ...

class Plan:
    domain: security.dom_sid | None
    edits: list[tuple[str, security.ace | security.dom_sid, str]]
    matched: set[int]
    owner: security.dom_sid | None
    group: security.dom_sid | None
    inheritance: str | None
    reset: bool
    canonicalize: bool
    paths: list[str]
    sddl: security.descriptor | None
    recursive: bool
    only: str | None
    propagate: bool
    dry_run: bool
    id_map: dict[tuple[str, int], security.dom_sid]
    creates: bool
    def __init__(self, args: argparse.Namespace) -> None: ...
    def unix_sid(self, kind: str, number: int) -> security.dom_sid: ...

def copied(sd: security.descriptor) -> security.descriptor: ...
def passes_on(sd: security.descriptor) -> bool: ...
def for_a_file(ace: security.ace) -> security.ace | None: ...
def sddl_of(sd: security.descriptor | None) -> str: ...
def packed(
    data: bytes | None, sd: security.descriptor
) -> tuple[bytes, int]: ...

class Node:
    sd: security.descriptor | None
    flowing: bool
    def __init__(
        self, sd: security.descriptor | None, flowing: bool
    ) -> None: ...
    def parent_sd(self, entry: Entry) -> security.descriptor | None: ...

class Above(Node):
    looked_up: bool
    def __init__(self) -> None: ...

class Counts(Summary):
    versions: dict[int, int]
    def __init__(self) -> None: ...
    def line(self, dry_run: bool) -> str: ...

class Writer:
    plan: Plan
    out: Output
    args: argparse.Namespace
    counts: Counts
    def __init__(
        self, plan: Plan, out: Output, args: argparse.Namespace
    ) -> None: ...
    def edit(
        self, entry: Entry, sd: security.descriptor | None, parent: Node
    ) -> security.descriptor | None: ...
    def visit(self, entry: Entry, parent: Node, top: bool) -> Node | None: ...
    def tree(self, top: bytes) -> None: ...

class SharedWriter(Writer):
    jobs: int
    def __init__(
        self, plan: Plan, out: Output, args: argparse.Namespace, jobs: int
    ) -> None: ...

def copied_from(data: bytes) -> security.descriptor: ...
def run(args: argparse.Namespace, out: Output) -> int: ...
