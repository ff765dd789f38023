/*
 * Text: UTF-8 as Python's strict decoder takes it, the escapes json.dumps
 * writes, NTTIME dates as records.nttime_text writes them, digits.  The
 * helpers the sinks call for every value are inline here; the others are
 * in _fast_text.cpp.
 */
#ifndef DOSXATTR_FAST_TEXT_H
#define DOSXATTR_FAST_TEXT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace dosxattr_fast {

/// The code point of the UTF-8 sequence at s[0..n): its length, or 0 when
/// the bytes are not one (Python's strict decoder refuses them too:
/// overlong forms, surrogates, beyond U+10FFFF).
inline size_t utf8_char(const uint8_t *s, size_t n, uint32_t *cp)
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
inline bool utf8_text(const uint8_t *s, size_t n, bool *printable)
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

/// Writes a code point as json.dumps escapes it: one "\\uXXXX", or a
/// surrogate pair beyond the BMP; returns the end.
uint8_t *put_code_point(uint8_t *o, uint32_t cp);

/// Bytes that a string's text carries over as they are: all but the quote,
/// the backslash and, for ASCII output, DEL and everything above.
struct Plain {
    bool utf8[256], ascii[256];
    constexpr Plain() : utf8(), ascii()
    {
        for (int c = 0; c < 256; c++) {
            utf8[c] = c != '"' && c != '\\';
            ascii[c] = utf8[c] && c < 0x7F;
        }
    }
};
inline constexpr Plain plain;

/// The end of the run of eight-byte words from s[i] on that hold no quote,
/// no backslash, for ASCII output no byte from DEL up and with `controls`
/// no control character (the bulk of a string: names, hex); the byte loop
/// goes on from there.
inline size_t plain_run(const uint8_t *s, size_t i, size_t n, bool ascii,
                 bool controls = false)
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

/// NTTIME as an ISO 8601 UTC date with its 100 ns fraction, trailing zeros
/// dropped (records.nttime_text's form), into text (32 bytes): its length,
/// or 0 beyond year 9999 (None).
size_t nttime_text(uint64_t ticks, char *text);
inline constexpr char hex_digits[] = "0123456789abcdef";
/// The lower-case hexadecimal str of data[0..n).
PyObject *hex_of(const uint8_t *data, size_t n);

/// The decimal digits of v into text (20 bytes): their number.  (snprintf
/// took a third of the time of an entry.)
inline size_t decimal(unsigned long long v, char *text)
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

#endif
