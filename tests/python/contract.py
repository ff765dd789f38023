"""The message texts the interface pins, in one place for every test.

Callers match on these texts, so a change to one is a change to the
interface: the tests compare them literally, from here.
"""
import re

# The binding's unions.
UNKNOWN_LEVEL = "unknown union level"
INVALID_LEVEL = "invalid union level value"
NOT_A_CONTEXT = "mem_ctx is not a memory context"
NOT_HELD = "mem_ctx does not hold the {union} of in"

# The binding's integer attributes.
EXPECTED_INT = "Expected type int"
INT_RANGE = "Expected type int within range 0 - {top}, got {value}"
NEGATIVE = "can't convert negative int to unsigned"

# SDDL: where a text cannot be read, and why a descriptor has no text.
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


def exact(text):
    """A pattern that matches `text` alone."""
    return "^" + re.escape(text) + "$"


def int_range(top, value):
    return exact(INT_RANGE.format(top=top, value=value))
