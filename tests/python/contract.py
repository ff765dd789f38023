"""The message texts the interface pins, in one place for every test.

Callers match on these texts, so a change to one is a change to the
interface: the tests compare them literally, from here.  A text with
{names} is a template, filled with str.format.
"""
import re

# Attributes of every record.
DOC = "GRIX-generated element of base type {base}"
CANNOT_DELETE = "Cannot delete NDR object: struct object->{attr}"
NOT_SUPPORTED = "New {cls} Objects are not supported"
EXPECTED_INT = "Expected type int"
INT_RANGE = "Expected type int within range 0 - {top}, got {value}"
NEGATIVE = "can't convert negative int to unsigned"
EXPECTED_STRING = "Expected string or unicode object, got {type}"
# {loc} is the binding's file and the line of the check.
TYPE_CHECK = "{loc}: Expected type '{want}' for '{expr}' of type '{got}'"
LIST_LENGTH = "Expected list of type {type}, length {n}, got {size}"

# The unions and their __import__ and __export__.
UNKNOWN_LEVEL = "unknown union level"
INVALID_LEVEL = "invalid union level value"
NULL_CONTEXT = "mem_ctx is NULL)!"
NOT_A_CONTEXT = "mem_ctx is not a memory context"  # and why, after it
NOT_HELD = "mem_ctx does not hold the {union} of in"
NOT_A_UNION = "in needs to be a pointer to union {union}!"

# SDDL and SIDs: where a text cannot be read, and why a descriptor has no
# text.
BAD_SDDL = "bad SDDL at position {at}: expected {what}"
BAD_SID = "bad SID at position {at}: expected {what}"
NO_SDDL_ACE = "ACE {n} of the {acl} cannot be written in SDDL: {reason}"
SDDL_PART = "a part: O:, G:, D: or S:"
NO_SDDL_TYPE = "its type has no SDDL code"
NO_SDDL_FLAGS = "its flags hold bits without an SDDL code"

# The codec's errors: the (code, text) of the RuntimeError raised.
NDR_ERRORS = {
    "NDR_ERR_BUFSIZE":
        (1, "Buffer too small: the input ends before the encoding does"),
    "NDR_ERR_ARRAY_SIZE":
        (2, "Bad array size: max_count differs from its count field"),
    "NDR_ERR_BAD_SWITCH":
        (4, "Bad union level: the discriminant differs from the version, "
            "or the level selects no arm"),
    "NDR_ERR_DESCRIPTOR":
        (7, "Bad security descriptor: an offset, size or count outside its "
            "bytes, or bytes it does not account for"),
}


def exact(text, **fill):
    """A pattern that matches `text` alone (a template filled first)."""
    return "^" + re.escape(text.format(**fill) if fill else text) + "$"


def prefix(text):
    """A pattern that matches what starts with `text`."""
    return "^" + re.escape(text)
