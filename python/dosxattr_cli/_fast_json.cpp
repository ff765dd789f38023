/*
 * json_text(): compact JSON (as the fast encoders write it) with the
 * standard library's default separators and, with `ascii`, its escapes
 * for everything outside printable ASCII.
 */
#include "_fast.h"

#include <string.h>

namespace dosxattr_fast {

namespace {

/// Compact JSON s[0..n) respaced into out, which has room for 6n bytes
/// (the most an escape makes of one byte): the length written, or -1 for
/// bytes that are not UTF-8 or JSON that ends inside a string.
Py_ssize_t respace(const uint8_t *s, size_t n, bool ascii, uint8_t *out)
{
    const bool *keep = ascii ? plain.ascii : plain.utf8;
    uint8_t *o = out;
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i++];
        if (ascii && c >= 0x80) {
            return -1;
        }
        *o++ = c;
        if (c == ',' || c == ':') {
            *o++ = ' ';
            continue;
        }
        if (c != '"') {
            continue;
        }
        for (;;) {
            size_t run = i;
            i = plain_run(s, i, n, ascii);
            while (i < n && keep[s[i]]) {
                i++;
            }
            memcpy(o, s + run, i - run);
            o += i - run;
            if (i >= n) {
                return -1;
            }
            c = s[i];
            if (c == '"') {
                *o++ = c;
                i++;
                break;
            }
            if (c == '\\') {
                if (i + 1 >= n || (ascii && s[i + 1] >= 0x80)) {
                    return -1;
                }
                *o++ = c;
                *o++ = s[i + 1];
                i += 2;
                continue;
            }
            uint32_t cp;
            size_t used = utf8_char(s + i, n - i, &cp);
            if (used == 0) {
                return -1;
            }
            i += used;
            o = put_code_point(o, cp);
        }
    }
    return o - out;
}

/// The scratch room of json_text, kept between calls (the GIL is held).
Buffer json_buffer;

} // namespace

/// json_text(data, ascii) -> str: compact JSON with ", " and ": " between
/// items, as json.dumps writes by default; with `ascii`, DEL and every
/// character beyond ASCII escaped as json.dumps(ensure_ascii=True) does.
PyObject *py_json_text(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2 || !PyBytes_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "json_text() takes bytes and a flag");
        return NULL;
    }
    int ascii = PyObject_IsTrue(args[1]);
    if (ascii < 0) {
        return NULL;
    }
    auto *s = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(args[0]));
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(args[0]));
    if (n > static_cast<size_t>(PY_SSIZE_T_MAX) / 6 ||
        !json_buffer.reserve(6 * n + 1)) {
        return PyErr_NoMemory();
    }
    auto *buf = reinterpret_cast<uint8_t *>(json_buffer.data);
    Py_ssize_t len = respace(s, n, ascii != 0, buf);
    if (len < 0) {
        PyErr_SetString(PyExc_ValueError, "json_text(): not JSON in UTF-8");
        return NULL;
    }
    PyObject *str;
    if (!ascii) {
        str = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(buf), len,
                                   NULL);
    } else if ((str = PyUnicode_New(len, 127)) != NULL) {
        memcpy(PyUnicode_1BYTE_DATA(str), buf, static_cast<size_t>(len));
    }
    json_buffer.trim();
    return str;
}

} // namespace dosxattr_fast
