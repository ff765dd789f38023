/*
 * libFuzzer target of the plain form of a backup line that restore takes
 * in C (python/dosxattr_cli/_fast_restore.h): any bytes are a line.  What
 * parses must hold what restore.py would check: a path, names that are
 * metadata, unique and short enough, values within the kernel's limit
 * whose base64 decodes back to them; and the parts of a path below a
 * starting point are never empty, '.' or '..'.  The data is copied into a
 * block of its exact size, so that AddressSanitizer sees any read past it.
 */
#include <stdlib.h>
#include <string.h>

#include "../python/dosxattr_cli/_fast_restore.h"
#include "fuzz_check.h"

namespace {

using namespace dosxattr_fast::restore_line;
using dosxattr_fast::String;

bool metadata(std::string_view name) {
    return name.substr(0, 5) == "user." || name == "security.NTACL";
}

String encode(const String &v) {
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    String out;
    for (size_t i = 0; i < v.size(); i += 3) {
        uint32_t n = uint32_t(uint8_t(v[i])) << 16;
        if (i + 1 < v.size())
            n |= uint32_t(uint8_t(v[i + 1])) << 8;
        if (i + 2 < v.size())
            n |= uint8_t(v[i + 2]);
        out += digits[n >> 18];
        out += digits[(n >> 12) & 63];
        out += i + 1 < v.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < v.size() ? digits[n & 63] : '=';
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *copy = static_cast<char *>(malloc(size ? size : 1));
    if (copy == nullptr)
        return 0;
    memcpy(copy, data, size);
    Line line;
    if (parse(copy, size, metadata, &line)) {
        FUZZ_CHECK(!line.path.empty(), "an empty path");
        FUZZ_CHECK(line.path.find('\0') == String::npos, "a NUL");
        FUZZ_CHECK(!line.attributes.empty(), "no attributes");
        for (size_t i = 0; i < line.attributes.size(); ++i) {
            const Attribute &a = line.attributes[i];
            FUZZ_CHECK(metadata(a.name) && a.name.size() <= NAME_MAX_BYTES,
                       "a name restore does not write");
            FUZZ_CHECK(a.value.size() <= SIZE_MAX_BYTES, "a value too large");
            String again;
            FUZZ_CHECK(base64(encode(a.value), &again) && again == a.value,
                       "base64 does not decode what it encodes");
            for (size_t j = 0; j < i; ++j)
                FUZZ_CHECK(line.attributes[j].name != a.name, "a name twice");
        }
        dosxattr_fast::Vector<std::string_view> names;
        if (below(line.path, "/t", &names))
            for (std::string_view n : names)
                FUZZ_CHECK(!n.empty() && n != "." && n != "..",
                           "a part of a path left to judge");
    }
    free(copy);
    return 0;
}
