/*
 * What the NDR test suites share: byte strings, their hex form, and a
 * fixture that gives every test a fresh context and checks that it leaves
 * no block behind.
 */
#ifndef TESTS_CPP_NDR_TEST_SUPPORT_H
#define TESTS_CPP_NDR_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "memtree.h"
#include "ndr.h"

using Bytes = std::vector<uint8_t>;

inline std::string hexdump(const Bytes &b) {
    std::string s;
    // Two hex digits, a space and the terminator fill the four bytes exactly.
    char buf[4];
    for (uint8_t c : b) {
        snprintf(buf, sizeof buf, "%02x ", c);
        s += buf;
    }
    return s;
}

/// Bytes from hex digits; spaces and newlines between pairs are ignored.
inline Bytes from_hex(const char *hex) {
    Bytes out;
    auto digit = [](char c) {
        // Setting bit 0x20 folds upper case to lower, so 'B' (0x42) becomes 'b' and yields 11.
        return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    };
    for (const char *p = hex; *p != '\0'; p++) {
        if (*p == ' ' || *p == '\n')
            continue;
        // Both digits of a pair must be adjacent: "4F" gives 4 << 4 | 15 = 0x4f, and the extra
        // step below skips the second digit.
        out.push_back(uint8_t(digit(p[0]) << 4 | digit(p[1])));
        p++;
    }
    return out;
}

// Least significant byte first: 0x01020304 becomes 04 03 02 01.
inline Bytes le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class NdrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Counted before ctx exists, so ctx itself must be gone again when TearDown compares.
        blocks_ = memtree_live_blocks();
        ctx = memtree_new(nullptr, "test");
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        // Disarms a failure that a test set but never reached, so it cannot hit a later
        // allocation.
        memtree_fail_after(0);
        memtree_free(ctx, "test");
        EXPECT_EQ(memtree_live_blocks(), blocks_);
    }

    template <class T>
    Bytes push(const T *r, enum ndr_err_code (*fn)(ndr_push *, int, const T *),
               enum ndr_err_code expect = NDR_ERR_SUCCESS) {
        // Starts null and empty, so a push that leaves it untouched returns no bytes and frees
        // nothing.
        DATA_BLOB b{};
        EXPECT_EQ(ndr_push_struct_blob(&b, ctx, r, fn), expect);
        Bytes out(b.data, b.data + b.length);
        if (b.data)
            memtree_free(b.data, "test");
        return out;
    }
    template <class T>
    enum ndr_err_code pull(Bytes bytes, T *r,
                           enum ndr_err_code (*fn)(ndr_pull *, int, T *)) {
        // The blob borrows this call's own copy of the bytes, so r must not be left pointing into
        // it.
        DATA_BLOB b{bytes.data(), bytes.size()};
        return ndr_pull_struct_blob_all(&b, ctx, r, fn);
    }

    void *ctx = nullptr;

  private:
    size_t blocks_ = 0;
};

#endif
