/*
 * Text: UTF-8 as Python's strict decoder takes it, the escapes json.dumps
 * writes, NTTIME dates as records.nttime_text writes them, digits.
 */
#include "_fast.h"

#include <string.h>

#include "ndr.h"

namespace dosxattr_fast {

/// The code point of the UTF-8 sequence at s[0..n): its length, or 0 when
/// the bytes are not one (Python's strict decoder refuses them too:
/// overlong forms, surrogates, beyond U+10FFFF).
size_t utf8_char(const uint8_t *s, size_t n, uint32_t *cp)
{
    uint8_t b = s[0];
    size_t len;
    uint32_t c, min;
    if (b < 0x80) {
        *cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, c = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (len > n) {
        return 0;
    }
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (s[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    *cp = c;
    return len;
}

/// Whether s[0..n) is UTF-8, and in *printable whether every character is
/// printable as str.isprintable() tells.
bool utf8_text(const uint8_t *s, size_t n, bool *printable)
{
    bool all = true;
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        size_t used = utf8_char(s + i, n - i, &cp);
        if (used == 0) {
            return false;
        }
        all = all && Py_UNICODE_ISPRINTABLE(cp);
        i += used;
    }
    *printable = all;
    return true;
}

/// Writes "\\uXXXX" as json.dumps does (lower-case hex); returns 6.
static size_t put_escape(uint8_t *out, uint32_t unit)
{
    static const char digits[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'u';
    out[2] = digits[(unit >> 12) & 0xF];
    out[3] = digits[(unit >> 8) & 0xF];
    out[4] = digits[(unit >> 4) & 0xF];
    out[5] = digits[unit & 0xF];
    return 6;
}

/// Writes a code point as json.dumps escapes it: one "\\uXXXX", or a
/// surrogate pair beyond the BMP; returns the end.
uint8_t *put_code_point(uint8_t *o, uint32_t cp)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        o += put_escape(o, 0xD800 | (cp >> 10));
        return o + put_escape(o, 0xDC00 | (cp & 0x3FF));
    }
    return o + put_escape(o, cp);
}


/// The end of the run of eight-byte words from s[i] on that hold no quote,
/// no backslash, for ASCII output no byte from DEL up and with `controls`
/// no control character (the bulk of a string: names, hex); the byte loop
/// goes on from there.
size_t plain_run(const uint8_t *s, size_t i, size_t n, bool ascii,
                 bool controls)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    auto zero_byte = [](uint64_t x) { return (x - ones) & ~x & highs; };
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        uint64_t stop = zero_byte(w ^ (ones * '"')) |
                        zero_byte(w ^ (ones * '\\'));
        if (ascii) {
            stop |= (w | (w + ones)) & highs;  /* 0x7F and above */
        }
        if (controls) {
            stop |= (w - ones * 0x20) & ~w & highs;  /* below 0x20 */
        }
        if (stop) {
            break;
        }
    }
    return i;
}


constexpr uint64_t TICKS = 10000000; /* NTTIME counts 100 ns units */
/* 9999-12-31T23:59:59.9999999Z: later dates have no ISO 8601 text. */
constexpr uint64_t MAX_TICKS = 2650467743999999999ull;
/* Days from 1601-01-01 to 1970-01-01. */
constexpr int64_t EPOCH_DAYS = 134774;

size_t nttime_text(uint64_t ticks, char *text)
{
    if (ticks > MAX_TICKS) {
        return 0;
    }
    uint64_t seconds = ticks / TICKS;
    uint64_t frac = ticks % TICKS;
    unsigned secs = static_cast<unsigned>(seconds % 86400);
    int64_t year;
    unsigned month, day;
    ndr_civil_from_days(static_cast<int64_t>(seconds / 86400) - EPOCH_DAYS,
                        &year, &month, &day);
    /* The year lies within 1601 to 9999: four digits, as isoformat. */
    char *o = text;
    auto digits = [&o](unsigned value, int width) {
        for (int i = width - 1; i >= 0; i--) {
            o[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        o += width;
    };
    digits(static_cast<unsigned>(year), 4);
    *o++ = '-';
    digits(static_cast<unsigned>(month), 2);
    *o++ = '-';
    digits(static_cast<unsigned>(day), 2);
    *o++ = 'T';
    digits(secs / 3600, 2);
    *o++ = ':';
    digits(secs / 60 % 60, 2);
    *o++ = ':';
    digits(secs % 60, 2);
    if (frac) {
        *o++ = '.';
        int width = 7;
        while (frac % 10 == 0) {
            frac /= 10;
            width--;
        }
        digits(static_cast<unsigned>(frac), width);
    }
    *o++ = 'Z';
    return static_cast<size_t>(o - text);
}


PyObject *hex_of(const uint8_t *data, size_t n)
{
    if (n > static_cast<size_t>(PY_SSIZE_T_MAX / 2)) {
        return PyErr_NoMemory();
    }
    PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(2 * n), 127);
    if (str == NULL) {
        return NULL;
    }
    Py_UCS1 *out = PyUnicode_1BYTE_DATA(str);
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = hex_digits[data[i] >> 4];
        out[2 * i + 1] = hex_digits[data[i] & 0xF];
    }
    return str;
}

/// The decimal digits of v into text (20 bytes): their number.  (snprintf
/// took a third of the time of an entry.)
size_t decimal(unsigned long long v, char *text)
{
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233"
        "34353637383940414243444546474849505152535455565758596061626364656667"
        "6869707172737475767778798081828384858687888990919293949596979899";
    char digits[20];
    size_t at = sizeof digits;
    while (v >= 100) {
        unsigned two = static_cast<unsigned>(v % 100);
        v /= 100;
        at -= 2;
        memcpy(digits + at, pairs + 2 * two, 2);
    }
    if (v >= 10) {
        at -= 2;
        memcpy(digits + at, pairs + 2 * v, 2);
    } else {
        digits[--at] = static_cast<char>('0' + v);
    }
    size_t n = sizeof digits - at;
    memcpy(text, digits + at, n);
    return n;
}

} // namespace dosxattr_fast
