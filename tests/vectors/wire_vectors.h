/*
 * The reader of wire.txt (its format is described at the top of that
 * file), for the C++ tests and the fuzz seed generator.  The build passes
 * the file's path as XATTR_WIRE_VECTORS.
 *
 * A file that does not parse, or a vector or field asked for that is not
 * there, stops the program with a message: the tests cannot go on without
 * their data, and a test that skipped it would pass for the wrong reason.
 */
#ifndef TESTS_VECTORS_WIRE_VECTORS_H
#define TESTS_VECTORS_WIRE_VECTORS_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

struct WireVector {
    std::string name;
    std::string record;
    std::vector<uint8_t> bytes;
    bool has_sddl = false;
    std::string sddl;
    std::vector<std::pair<std::string, std::string>> fields;
    /// Hostile input: the NDR_ERR_ name its decode returns ("" if none).
    std::string error;

    [[noreturn]] void fail(const std::string &path, const char *why) const {
        fprintf(stderr, "wire vector %s, field %s: %s\n", name.c_str(),
                path.c_str(), why);
        abort();
    }
    const std::string &raw(const std::string &path) const {
        for (const auto &f : fields)
            if (f.first == path)
                return f.second;
        fail(path, "not listed");
    }
    /// An integer field, decimal or 0x.
    uint64_t u64(const std::string &path) const {
        const std::string &v = raw(path);
        char *end = nullptr;
        const unsigned long long n = strtoull(v.c_str(), &end, 0);
        if (v.empty() || v[0] == '-' || *end != '\0')
            fail(path, "not an integer");
        return n;
    }
    /// A "text" field, without its quotes.
    std::string text(const std::string &path) const {
        const std::string &v = raw(path);
        if (v.size() < 2 || v.front() != '"' || v.back() != '"')
            fail(path, "not a text");
        return v.substr(1, v.size() - 2);
    }
    /// A hex:DIGITS field.
    std::vector<uint8_t> hex(const std::string &path) const {
        const std::string &v = raw(path);
        std::vector<uint8_t> out;
        if (v.compare(0, 4, "hex:") != 0 ||
            !wire_hex_append(v.c_str() + 4, &out))
            fail(path, "not hex:DIGITS");
        return out;
    }

    /// Appends the bytes of hex digit pairs, spaces allowed between pairs.
    static bool wire_hex_append(const char *s, std::vector<uint8_t> *out) {
        auto digit = [](char c) {
            if (c >= '0' && c <= '9')
                return c - '0';
            if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
                return (c | 0x20) - 'a' + 10;
            return -1;
        };
        for (; *s != '\0'; s++) {
            if (*s == ' ')
                continue;
            const int hi = digit(s[0]), lo = hi < 0 ? -1 : digit(s[1]);
            if (lo < 0)
                return false;
            out->push_back(uint8_t(hi << 4 | lo));
            s++;
        }
        return true;
    }
};

/// Every vector of the file at `path`, in the file's order; on a fault,
/// false with `error` saying where.
inline bool load_wire_vectors(const char *path, std::vector<WireVector> *out,
                              std::string *error) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        *error = std::string(path) + ": cannot open";
        return false;
    }
    std::string line;
    int number = 0;
    bool ok = true;
    for (int c = 0; ok && c != EOF;) {
        line.clear();
        while ((c = fgetc(f)) != EOF && c != '\n')
            line.push_back(char(c));
        number++;
        if (line.empty() || line[0] == '#' ||
            line.find_first_not_of(' ') == std::string::npos)
            continue;
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string rest =
            space == std::string::npos ? "" : line.substr(space + 1);
        auto fault = [&](const char *why) {
            *error = std::string(path) + ":" + std::to_string(number) + ": " +
                     why;
            ok = false;
        };
        if (key == "vector") {
            for (const WireVector &v : *out)
                if (v.name == rest)
                    fault("a vector of that name already");
            out->emplace_back();
            out->back().name = rest;
        } else if (out->empty()) {
            fault("a line before the first vector");
        } else if (key == "record") {
            out->back().record = rest;
        } else if (key == "hex") {
            if (!WireVector::wire_hex_append(rest.c_str(), &out->back().bytes))
                fault("not hex digit pairs");
        } else if (key == "sddl") {
            out->back().has_sddl = true;
            out->back().sddl = rest;
        } else if (key == "error") {
            out->back().error = rest;
        } else if (key == "field") {
            const size_t at = rest.find(' ');
            if (at == std::string::npos)
                fault("a field without a value");
            else
                out->back().fields.emplace_back(rest.substr(0, at),
                                                rest.substr(at + 1));
        } else {
            fault("unknown key");
        }
    }
    fclose(f);
    return ok;
}

/// The vectors of XATTR_WIRE_VECTORS, read once.
inline const std::vector<WireVector> &wire_vectors() {
    static const std::vector<WireVector> all = [] {
        std::vector<WireVector> v;
        std::string error;
        if (!load_wire_vectors(XATTR_WIRE_VECTORS, &v, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            abort();
        }
        return v;
    }();
    return all;
}

inline const WireVector &wire_vector(const char *name) {
    for (const WireVector &v : wire_vectors())
        if (v.name == name)
            return v;
    fprintf(stderr, "%s: no wire vector %s\n", XATTR_WIRE_VECTORS, name);
    abort();
}

#endif
