"""The installed type stubs against the values the modules really give.

stubtest compares names and signatures, but cannot see what an attribute
reads as.  Here every attribute, and every method that takes no argument,
of records new, filled and decoded (and of the views, descriptors, ACLs,
ACEs and SIDs reached from them) is read and checked against the type the
stub declares for it.
"""
import ast
import pathlib
import types
import typing

import memtree
import xattr
from varnel.dcerpc import security

GUID = "bf967a86-0de6-11d0-a285-00aa003049e2"
SDDL = ("O:BAG:SYD:P(A;OICI;FA;;;SY)(OA;CI;RPWP;" + GUID + ";;PS)"
        "S:(AU;SA;GA;;;WD)")
UNIONS = ("DosInfo", "NTACL_Info")


def stub_paths():
    """Where the stubs are installed: beside each module, or as the
    stub-only package of a top-level module."""
    security_so = pathlib.Path(security.__file__)
    return {
        "xattr": pathlib.Path(xattr.__file__).with_name("xattr-stubs")
        / "__init__.pyi",
        "memtree": pathlib.Path(memtree.__file__).with_name("memtree-stubs")
        / "__init__.pyi",
        "varnel.dcerpc.security": security_so.with_name("security.pyi"),
    }


def parse_stub(path, namespace):
    """{class: {member: (kind, type)}} of a stub: kind "attr" for an
    attribute or property, "call" for a method of `self` alone.  Type
    aliases are evaluated into `namespace` as they come."""
    classes = {}
    for node in ast.parse(path.read_text()).body:
        if (isinstance(node, ast.AnnAssign)
                and ast.unparse(node.annotation) == "TypeAlias"):
            namespace[node.target.id] = eval(ast.unparse(node.value),
                                             namespace)
        if not isinstance(node, ast.ClassDef):
            continue
        members = {}
        for base in node.bases:
            members.update(classes.get(ast.unparse(base), {}))
        for item in node.body:
            if isinstance(item, ast.AnnAssign):
                text = ast.unparse(item.annotation)
                if not text.startswith("ClassVar"):
                    members[item.target.id] = ("attr",
                                               eval(text, namespace))
            elif isinstance(item, ast.FunctionDef):
                decorators = [ast.unparse(d) for d in item.decorator_list]
                params = item.args.posonlyargs + item.args.args
                if decorators == ["property"]:
                    kind = "attr"
                elif not decorators and len(params) == 1:
                    kind = "call"
                else:
                    continue
                members[item.name] = (kind, eval(ast.unparse(item.returns),
                                                 namespace))
        classes[node.name] = members
    return classes


def declared():
    namespace = {**vars(memtree), **vars(security), **vars(xattr)}
    return {module: parse_stub(path, namespace)
            for module, path in stub_paths().items()}


def conforms(value, hint):
    if hint is None:
        return value is None
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if origin in (types.UnionType, typing.Union):
        return any(conforms(value, a) for a in args)
    if origin is list:
        return (type(value) is list
                and all(conforms(v, args[0]) for v in value))
    if origin is tuple and args[1:] == (Ellipsis,):
        return (type(value) is tuple
                and all(conforms(v, args[0]) for v in value))
    if origin is tuple:
        return (type(value) is tuple and len(value) == len(args)
                and all(conforms(v, a) for v, a in zip(value, args)))
    if origin is dict:
        return (type(value) is dict
                and all(conforms(k, args[0]) and conforms(v, args[1])
                        for k, v in value.items()))
    return isinstance(value, hint)


def check(obj, stubs, seen):
    """Checks every declared member of `obj` and of the records reached
    from it; `seen` collects the classes met."""
    cls = type(obj)
    seen.add(cls.__name__)
    for name, (kind, hint) in stubs[cls.__module__][cls.__name__].items():
        value = getattr(obj, name)
        if kind == "call":
            value = value()
        assert conforms(value, hint), \
            f"{cls.__name__}.{name} gives {value!r}, stubs say {hint}"
        for item in value if isinstance(value, list) else [value]:
            if isinstance(item, memtree.BaseObject):
                check(item, stubs, seen)


def decoded(rec):
    back = type(rec)()
    back.__ndr_unpack__(rec.__ndr_pack__())
    return back


def filled_records():
    """One of every record with every pointer and text set."""
    sd = security.descriptor.from_sddl(SDDL)
    out = []
    for level, arm in [(0xFFFF, xattr.DosInfoFFFFCompat), (1, xattr.DosInfo1),
                       (2, xattr.DosInfo2Old), (3, xattr.DosInfo3),
                       (4, xattr.DosInfo4), (5, xattr.DosInfo5)]:
        info = arm()
        if level == 2:
            info.name = "old"
        for cls in (xattr.DosAttrib, xattr.DOSATTRIB):
            rec = cls()
            rec.version = level
            rec.info = info
            if cls is xattr.DOSATTRIB:
                rec.attrib_hex = "0x0"
            out.append(rec)
    ea = xattr.EA()
    ea.name, ea.value = "user.a", b"\x00\x01"
    eas, kvs = xattr.DosEAs(), xattr.kvs_xattrs()
    for rec in (eas, kvs):
        rec.eas, rec.num_eas = [ea], 1
    stream = xattr.DosStream()
    stream.name = "s:$DATA"
    streams = xattr.DosStreams()
    streams.streams, streams.num_streams = [stream], 1
    out += [eas, kvs, streams]
    hashes = [xattr.security_descriptor_hash_v2(),
              xattr.security_descriptor_hash_v3(),
              xattr.security_descriptor_hash_v4()]
    hashes[2].description = "d"
    for level, info in enumerate([sd] + hashes, start=1):
        if level > 1:
            info.sd = sd
        ntacl = xattr.NTACL()
        ntacl.version = level
        ntacl.info = info
        out.append(ntacl)
    wrapper = xattr.sys_acl_hash_wrapper()
    wrapper.acl_as_blob = b"acl"
    return out + hashes + [wrapper]


def test_new_filled_and_decoded_records_read_as_declared():
    stubs = declared()
    seen = set()
    for name in stubs["xattr"]:
        if name.startswith("_") or name in UNIONS:
            continue
        rec = getattr(xattr, name)()
        if hasattr(rec, "version"):
            rec.version = 1  # level 0 has no arm: `info` would not read
        check(rec, stubs, seen)
    for rec in filled_records():
        check(rec, stubs, seen)
        if hasattr(rec, "__ndr_pack__"):
            check(decoded(rec), stubs, seen)
    check(security.dom_sid("S-1-5-21-1-2-3"), stubs, seen)
    check(security.token("S-1-5-21-1-2-3-1001", ["S-1-1-0"],
                         deny_only=["S-1-5-32-544"],
                         privileges=["SeBackupPrivilege"],
                         user_claims={"a": [1]}, device_groups=["S-1-1-0"],
                         local_claims={"b": security.claim(["x"])}),
          stubs, seen)
    check(security.claim([b"x"]), stubs, seen)
    conditional = security.descriptor.from_sddl(
        'D:(XA;;FA;;;WD;(@User.a == 1))S:(RA;;;;;WD;("r",TI,0x0,1))')
    check(conditional, stubs, seen)
    declared_classes = {name for module in ("xattr", "varnel.dcerpc.security")
                        for name in stubs[module]}
    assert declared_classes - seen == {"_TopLevelRecord", *UNIONS}


def test_union_conversion_gives_the_declared_types():
    stubs = declared()
    ctx = memtree.BaseObject()
    arm = xattr.DosInfo3()
    exported = xattr.DosInfo.__export__(ctx, 3, **{"in": arm})
    assert isinstance(exported, memtree.GenericObject)
    view = xattr.DosInfo.__import__(mem_ctx=ctx, level=3, **{"in": exported})
    assert conforms(view, stubs["xattr"]["DosAttrib"]["info"][1])
    none = xattr.NTACL_Info.__import__(
        ctx, 2, xattr.NTACL_Info.__export__(ctx, 2, None))
    assert conforms(none, stubs["xattr"]["NTACL"]["info"][1])
