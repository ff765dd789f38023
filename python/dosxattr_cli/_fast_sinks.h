/*
 * Where a decoded record goes: DictSink builds the dicts of decode_all(),
 * JsonSink the text that json.dumps would make of them, ColumnSink only
 * the few values of them that the inventory's columns hold.  The walk of
 * a record's layout (_fast_walk.h) writes into each, so the forms cannot
 * drift apart.  A sink keeps the first failure and ignores what
 * follows it, so that the writers check ok() once at the end.
 */
#ifndef DOSXATTR_FAST_SINKS_H
#define DOSXATTR_FAST_SINKS_H

#include "_fast.h"

#include <string.h>

#include <utility>

namespace dosxattr_fast {

/// The text of a key, made at compile time: from a literal, or from a
/// field's name and a suffix ("create_time" and "_utc").
template <size_t N> struct KeyText {
    char s[N + 1] = {};
    constexpr KeyText(const char (&text)[N + 1])
    {
        for (size_t i = 0; i <= N; i++) {
            s[i] = text[i];
        }
    }
    constexpr KeyText(const char *base, const char *suffix)
    {
        size_t at = 0;
        for (; *base; base++) {
            s[at++] = *base;
        }
        for (; *suffix; suffix++) {
            s[at++] = *suffix;
        }
    }
};
template <size_t N> KeyText(const char (&)[N]) -> KeyText<N - 1>;

constexpr size_t text_length(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0') {
        n++;
    }
    return n;
}

/// A key: its text, and its str once a dict needed it.
struct KeySlot {
    const char *text;
    size_t len;
    PyObject *str;
};

/// The one slot of each key text, wherever it is used: a key is interned
/// once, when a dict first needs it.
template <KeyText T> inline KeySlot key{T.s, sizeof T.s - 1, nullptr};

/// The key of `base` (a constant expression) with `suffix`.
#define FIELD_KEY(base, suffix)                                                \
    (::dosxattr_fast::key<::dosxattr_fast::KeyText<                           \
         ::dosxattr_fast::text_length(base) +                                  \
         ::dosxattr_fast::text_length(suffix)>(base, suffix)>)

/// The interned str of a key: NULL with an exception set when it cannot
/// be made.
inline PyObject *key_str(KeySlot &k)
{
    if (k.str == nullptr) {
        k.str = PyUnicode_InternFromString(k.text);
    }
    return k.str;
}

/* entry, record, info or list, element; a descriptor's ACL, its ACEs, an
 * ACE, its names */
constexpr int MAX_DEPTH = 10;

/// Builds Python values; a failure leaves its exception set, and no C API
/// call follows it (the caller sees the first exception).
class DictSink {
  public:
    DictSink() = default;
    DictSink(const DictSink &) = delete;
    DictSink &operator=(const DictSink &) = delete;
    ~DictSink() { Py_XDECREF(root_); }

    bool ok() const { return ok_; }
    /// The value written, a new reference (NULL after a failure).
    PyObject *take()
    {
        PyObject *root = ok_ ? root_ : NULL;
        if (ok_) {
            root_ = nullptr;
        }
        return root;
    }

    void key(KeySlot &k)
    {
        if (ok_ && (key_ = key_str(k)) == nullptr) {
            ok_ = false;
        }
    }
    /// A table of names could not be made: its exception stays set.
    void fail() { ok_ = false; }
    void open() { push(ok_ ? PyDict_New() : nullptr); }
    void open_list() { push(ok_ ? PyList_New(0) : nullptr); }
    void close() { depth_--; }
    void u(unsigned long long v)
    {
        put(ok_ ? PyLong_FromUnsignedLongLong(v) : nullptr);
    }
    void none() { put(Py_NewRef(Py_None)); }
    void boolean(bool v) { put(Py_NewRef(v ? Py_True : Py_False)); }
    void str(PyObject *s) { put(Py_NewRef(s)); }
    void name(const Name &n) { str(n.str); }
    /// Text known to be ASCII.
    void ascii(const char *s, size_t n)
    {
        put(ok_ ? PyUnicode_DecodeASCII(s, static_cast<Py_ssize_t>(n), NULL)
                : nullptr);
    }
    /// Text that must be UTF-8: strictly decoded, else UnicodeDecodeError.
    void utf8(const char *s, size_t n)
    {
        put(ok_ ? PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), NULL)
                : nullptr);
    }
    void hex(const uint8_t *data, size_t n)
    {
        put(ok_ ? hex_of(data, n) : nullptr);
    }

  private:
    /// Takes v, made only while ok_ (NULL otherwise).
    void put(PyObject *v)
    {
        if (!ok_ || v == NULL) {
            Py_XDECREF(v);
            ok_ = false;
            return;
        }
        if (depth_ == 0) {
            Py_XSETREF(root_, v);
            return;
        }
        PyObject *top = stack_[depth_ - 1];
        int status = PyList_CheckExact(top)
                         ? PyList_Append(top, v)
                         : PyDict_SetItem(top, key_, v);
        Py_DECREF(v);
        ok_ = status == 0;
    }
    void push(PyObject *container)
    {
        /* The depth is kept after a failure too: close() stays paired. */
        PyObject *held = container;
        put(container);  /* the parent (or the root) holds it */
        if (depth_ < MAX_DEPTH) {
            stack_[depth_] = ok_ ? held : nullptr;
        } else {
            ok_ = false;
        }
        depth_++;
    }

    PyObject *root_ = nullptr;
    PyObject *stack_[MAX_DEPTH] = {};
    int depth_ = 0;
    PyObject *key_ = nullptr;
    bool ok_ = true;
};

/// Writes JSON as json.dumps(ensure_ascii=True) writes the dicts: ", " and
/// ": " between items, every character outside printable ASCII escaped.
/// Text that is not UTF-8, which the dicts would have refused with an error,
/// is a failure, as is a buffer that cannot grow.
class JsonSink {
  public:
    /// Appends to out from out_used on.
    JsonSink(Buffer &out, size_t *out_used) : out_(out), used_(*out_used) {}

    bool ok() const { return ok_; }
    /// A table of names could not be made: the text is given up.
    void fail()
    {
        PyErr_Clear();
        ok_ = false;
    }

    void key(const KeySlot &k)
    {
        const char *name = k.text;
        size_t n = k.len;
        uint8_t *o = room(n + 6);
        if (o == nullptr) {
            return;
        }
        if (!first_[depth_]) {
            *o++ = ',';
            *o++ = ' ';
        }
        first_[depth_] = false;
        *o++ = '"';
        memcpy(o, name, n);
        o += n;
        *o++ = '"';
        *o++ = ':';
        *o++ = ' ';
        done(o);
        after_key_ = true;
    }
    void open() { start('{'); }
    void open_list() { start('['); }
    void close()
    {
        if (depth_ > 0) {
            depth_--;
        }
        uint8_t *o = room(1);
        if (o != nullptr) {
            *o++ = is_list_[depth_ + 1] ? ']' : '}';
            done(o);
        }
    }
    void u(unsigned long long v)
    {
        char text[24];
        raw(text, decimal(v, text));
    }
    void none() { raw("null", 4); }
    void boolean(bool v) { v ? raw("true", 4) : raw("false", 5); }
    void str(PyObject *s)
    {
        Py_ssize_t n;
        const char *text = PyUnicode_AsUTF8AndSize(s, &n);
        if (text == NULL) {  /* a lone surrogate: no UTF-8 form */
            PyErr_Clear();
            ok_ = false;
            return;
        }
        utf8(text, static_cast<size_t>(n));
    }
    void name(const Name &n) { raw(n.json, n.json_len); }
    /// Text of this module's own making that needs no escape: a date, a
    /// number in hexadecimal.
    void ascii(const char *s, size_t n)
    {
        uint8_t *o = value_room(n + 2);
        if (o != nullptr) {
            *o++ = '"';
            memcpy(o, s, n);
            o[n] = '"';
            done(o + n + 1);
        }
    }
    void utf8(const char *text, size_t n)
    {
        /* An escape is six bytes, a character beyond the BMP two escapes
         * of its four bytes: at most six bytes out per byte in. */
        if (n > SIZE_MAX / 8) {
            ok_ = false;
            return;
        }
        uint8_t *o = value_room(6 * n + 2);
        if (o == nullptr) {
            return;
        }
        auto *s = reinterpret_cast<const uint8_t *>(text);
        *o++ = '"';
        size_t i = 0;
        for (;;) {
            size_t run = i;
            i = plain_run(s, i, n, true, true);
            while (i < n && plain.ascii[s[i]] && s[i] >= 0x20) {
                i++;
            }
            memcpy(o, s + run, i - run);
            o += i - run;
            if (i >= n) {
                break;
            }
            uint8_t c = s[i];
            const char *brief = c == '"'    ? "\\\""
                                : c == '\\' ? "\\\\"
                                : c == '\n' ? "\\n"
                                : c == '\r' ? "\\r"
                                : c == '\t' ? "\\t"
                                : c == '\b' ? "\\b"
                                : c == '\f' ? "\\f"
                                            : nullptr;
            if (brief != nullptr) {
                *o++ = static_cast<uint8_t>(brief[0]);
                *o++ = static_cast<uint8_t>(brief[1]);
                i++;
                continue;
            }
            uint32_t cp;
            size_t used = utf8_char(s + i, n - i, &cp);
            if (used == 0) {
                ok_ = false;
                return;
            }
            i += used;
            o = put_code_point(o, cp);
        }
        *o++ = '"';
        done(o);
    }
    void hex(const uint8_t *data, size_t n)
    {
        if (n > SIZE_MAX / 4) {
            ok_ = false;
            return;
        }
        uint8_t *o = value_room(2 * n + 2);
        if (o == nullptr) {
            return;
        }
        *o++ = '"';
        for (size_t i = 0; i < n; i++) {
            *o++ = static_cast<uint8_t>(hex_digits[data[i] >> 4]);
            *o++ = static_cast<uint8_t>(hex_digits[data[i] & 0xF]);
        }
        *o++ = '"';
        done(o);
    }
    /// A value already in JSON form, written by another JsonSink.
    void json(const char *s, size_t n) { raw(s, n); }
    /// Text already in JSON form (a separator between entries).
    void verbatim(const char *s, size_t n)
    {
        uint8_t *o = room(n);
        if (o != nullptr) {
            memcpy(o, s, n);
            done(o + n);
        }
    }

  private:
    /// Room for n more bytes at the end: NULL after a failure.
    uint8_t *room(size_t n)
    {
        if (!ok_ || n > SIZE_MAX - used_ || !out_.reserve(used_ + n)) {
            ok_ = false;
            return nullptr;
        }
        return reinterpret_cast<uint8_t *>(out_.data) + used_;
    }
    void done(uint8_t *end)
    {
        used_ = static_cast<size_t>(end -
                                    reinterpret_cast<uint8_t *>(out_.data));
    }
    /// room() for a value: the ", " before it in a list.
    uint8_t *value_room(size_t n)
    {
        bool comma = !after_key_ && !first_[depth_];
        after_key_ = false;
        first_[depth_] = false;
        uint8_t *o = room(n + 2);
        if (o != nullptr && comma) {
            *o++ = ',';
            *o++ = ' ';
        }
        return o;
    }
    void raw(const char *s, size_t n)
    {
        uint8_t *o = value_room(n);
        if (o != nullptr) {
            memcpy(o, s, n);
            done(o + n);
        }
    }
    void start(char bracket)
    {
        uint8_t *o = value_room(1);
        if (o == nullptr) {
            return;
        }
        *o++ = static_cast<uint8_t>(bracket);
        done(o);
        if (depth_ + 1 >= MAX_DEPTH) {
            ok_ = false;
            return;
        }
        depth_++;
        first_[depth_] = true;
        is_list_[depth_] = bracket == '[';
    }

    Buffer &out_;
    size_t &used_;
    bool first_[MAX_DEPTH] = {true};
    bool is_list_[MAX_DEPTH] = {};
    int depth_ = 0;
    bool after_key_ = false;
    bool ok_ = true;
};

/// Of a record's form, what the inventory's columns take of the dicts
/// (inventory._dos and _list): the level, the attribute word, its names and
/// the four times of a DOS record; the names of the elements of the list
/// under `list_key` (EAs or streams).  Nothing else is made, but every
/// text is checked as the dicts' strict decoding would, and a form the
/// dicts could not have been made of (too deep, a text that is not UTF-8,
/// a table of names not made) is a failure, with no exception left set:
/// such a file is the Python path's.
class ColumnSink {
  public:
    static constexpr int TIMES = 4;

    explicit ColumnSink(KeySlot *list_key = nullptr) : list_key_(list_key)
    {
    }
    ColumnSink(const ColumnSink &) = delete;
    ColumnSink &operator=(const ColumnSink &) = delete;
    ~ColumnSink() { Py_XDECREF(names_); }

    bool ok() const { return ok_; }

    void key(KeySlot &k) { key_ = &k; }
    void fail()
    {
        PyErr_Clear();
        ok_ = false;
    }
    void open()
    {
        if (depth_ == 2 && in_list_) {
            count_++;
            add_name(Py_NewRef(Py_None));
        }
        push(depth_ == 1 && key_ == &dosxattr_fast::key<"info">, false);
    }
    void open_list()
    {
        bool names = (depth_ == 2 && in_info_ &&
                      key_ == &dosxattr_fast::key<"attrib_names">) ||
                     (depth_ == 1 && list_key_ != nullptr &&
                      key_ == list_key_);
        push(false, names);
    }
    void close()
    {
        if (depth_ > 0) {
            depth_--;
            if (depth_ == 1) {
                in_info_ = in_list_ = false;
            } else if (depth_ == 2) {
                in_names_ = false;
            }
        }
    }
    void u(unsigned long long v)
    {
        if (depth_ == 1 && key_ == &dosxattr_fast::key<"version">) {
            version_ = v;
            has_version_ = true;
        } else if (depth_ == 2 && in_info_) {
            if (key_ == &dosxattr_fast::key<"attrib">) {
                attrib_ = v;
                has_attrib_ = true;
            }
            for (int t = 0; t < TIMES; t++) {
                if (key_ == time_keys()[t]) {
                    times_[t] = v;
                    has_time_[t] = true;
                }
            }
        }
    }
    void none() { named_text(Py_NewRef(Py_None)); }
    void boolean(bool) {}
    void str(PyObject *s) { named_text(Py_NewRef(s)); }
    void name(const Name &n)
    {
        if (in_names_ && depth_ == 3 && !in_list_) {
            add_name(Py_NewRef(n.str));
        } else {
            str(n.str);
        }
    }
    /// Text known to be ASCII.
    void ascii(const char *s, size_t n)
    {
        if (in_names_ && depth_ == 3 && !in_list_) {
            add_name(PyUnicode_DecodeASCII(s, static_cast<Py_ssize_t>(n),
                                           NULL));
            return;
        }
        if (depth_ == 2 && in_info_) {
            for (int t = 0; t < TIMES; t++) {
                if (key_ == utc_keys()[t]) {
                    has_utc_[t] = true;
                }
            }
        }
        text_at(s, n);
    }
    /// Text that must be UTF-8.
    void utf8(const char *s, size_t n)
    {
        bool printable;
        if (!utf8_text(reinterpret_cast<const uint8_t *>(s), n,
                       &printable)) {
            ok_ = false;
            return;
        }
        text_at(s, n);
    }
    void hex(const uint8_t *, size_t) {}

    /* What was kept: a member not seen stays unset. */
    bool has_version() const { return has_version_; }
    unsigned long long version() const { return version_; }
    bool has_attrib() const { return has_attrib_; }
    unsigned long long attrib() const { return attrib_; }
    bool has_time(int t) const { return has_time_[t]; }
    unsigned long long time(int t) const { return times_[t]; }
    /// Whether the time has its text (a date, not None).
    bool has_utc(int t) const { return has_utc_[t]; }
    /// The names of the attribute word's bits, or of the list's elements
    /// (None for one without a name): a new reference, or NULL when the
    /// form had none.
    PyObject *take_names() { return std::exchange(names_, nullptr); }
    Py_ssize_t count() const { return count_; }

  private:
    static KeySlot *const *time_keys()
    {
        static KeySlot *const k[TIMES] = {
            &dosxattr_fast::key<"create_time">,
            &dosxattr_fast::key<"change_time">,
            &dosxattr_fast::key<"write_time">, &dosxattr_fast::key<"itime">};
        return k;
    }
    static KeySlot *const *utc_keys()
    {
        static KeySlot *const k[TIMES] = {
            &dosxattr_fast::key<"create_time_utc">,
            &dosxattr_fast::key<"change_time_utc">,
            &dosxattr_fast::key<"write_time_utc">,
            &dosxattr_fast::key<"itime_utc">};
        return k;
    }
    void push(bool info, bool names)
    {
        if (depth_ >= MAX_DEPTH) {
            ok_ = false; /* as the dicts' depth is bounded */
        }
        if (info) {
            in_info_ = true;
        }
        if (names) {
            Py_CLEAR(names_);
            names_ = PyList_New(0);
            if (names_ == nullptr) {
                fail();
            }
            if (depth_ == 1) {
                in_list_ = true;
                count_ = 0;
            } else {
                in_names_ = true;
            }
        }
        depth_++;
    }
    /// A text (or None) where an element's "name" would be kept.
    void named_text(PyObject *v)
    {
        if (in_list_ && depth_ == 3 && key_ == &dosxattr_fast::key<"name">) {
            if (v == nullptr || names_ == nullptr) {
                Py_XDECREF(v);
                fail();
                return;
            }
            Py_ssize_t last = PyList_GET_SIZE(names_) - 1;
            if (last >= 0) {
                PyList_SetItem(names_, last, v); /* takes v */
                return;
            }
        }
        Py_XDECREF(v);
    }
    void text_at(const char *s, size_t n)
    {
        if (in_list_ && depth_ == 3 && key_ == &dosxattr_fast::key<"name">) {
            named_text(PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n),
                                            NULL));
        }
    }
    void add_name(PyObject *v)
    {
        if (v == nullptr || names_ == nullptr ||
            PyList_Append(names_, v) < 0) {
            Py_XDECREF(v);
            fail();
            return;
        }
        Py_DECREF(v);
    }

    KeySlot *list_key_;
    KeySlot *key_ = nullptr;
    PyObject *names_ = nullptr;
    Py_ssize_t count_ = 0;
    unsigned long long version_ = 0, attrib_ = 0, times_[TIMES] = {};
    bool has_version_ = false, has_attrib_ = false;
    bool has_time_[TIMES] = {}, has_utc_[TIMES] = {};
    bool in_info_ = false, in_names_ = false, in_list_ = false;
    int depth_ = 0;
    bool ok_ = true;
};

/// The records of an entry, under their keys, in the entry's order: DOS
/// attributes (from the newer name when both are
/// there), EAs, streams, the streams' data attributes (by the caller),
/// the NT ACL.
struct Slot {
    KeySlot *key;
    int records[2]; /* indexes into Records, -1 for none */
};
inline constexpr Slot before_streams[] = {
    {&key<"dos">, {0, 1}},
    {&key<"eas">, {2, -1}},
    {&key<"streams">, {3, -1}},
};
inline constexpr Slot after_streams = {&key<"ntacl">, {4, -1}};

} // namespace dosxattr_fast

#endif
