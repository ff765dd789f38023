/*
 * Text: UTF-8 as Python's strict decoder takes it, the escapes json.dumps
 * writes, NTTIME dates as records.nttime_text writes them (the helpers
 * the sinks call for every value are inline in _fast_text.h).
 */
#include "_fast_text.h"

#include "ndr.h"

namespace dosxattr_fast {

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

} // namespace dosxattr_fast
