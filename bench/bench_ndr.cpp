/*
 * NDR runtime benchmark.
 *
 * Measures, in one run, encoding (push) and decoding (pull) of
 *   - a conformant array of 10,000 uint32 values (40 KB of payload), and
 *   - an array of 1,000 records holding a short in-line string
 *     ("stream-NNN"), through the record descriptions,
 * against memcpy of the same bytes between two existing malloc blocks:
 * the floor of any codec that has to touch every byte.  Push
 * includes allocating and freeing the result buffer; pull includes
 * allocating the decoded array and strings and freeing them.
 *
 * Each case runs for a fixed number of iterations, repeated 7 times; the
 * best repetition is reported (the least disturbed by the machine).  The
 * bytes a pull allocates are printed beside its input size, and the cost
 * of the allocations and copies alone that a string pull makes is printed
 * last.
 *
 * Build: cmake -DXATTR_BENCH=ON, target bench_ndr.  Run: bench_ndr.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memtree.h"
#include "ndr.h"
#include "ndr_layout.h"

namespace {

struct u32s {
    uint32_t n;
    uint32_t *v;
};

enum ndr_err_code push_u32s(ndr_push *ndr, int flags, const u32s *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_push_uint32(ndr, r->n));
        NDR_CHECK(ndr_push_unique_ptr(ndr, r->v));
    }
    if ((flags & NDR_BUFFERS) && r->v) {
        NDR_CHECK(ndr_push_array_size(ndr, r->n));
        for (uint32_t i = 0; i < r->n; i++)
            NDR_CHECK(ndr_push_uint32(ndr, r->v[i]));
    }
    return NDR_ERR_SUCCESS;
}

enum ndr_err_code pull_u32s(ndr_pull *ndr, int flags, u32s *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_pull_uint32(ndr, &r->n));
        NDR_CHECK(ndr_pull_unique_ptr(ndr));
        r->v = nullptr;
    }
    if (flags & NDR_BUFFERS) {
        bool present;
        NDR_CHECK(ndr_pull_ptr_present(ndr, &present));
        if (!present)
            return NDR_ERR_SUCCESS;
        NDR_CHECK(ndr_pull_array_size(ndr, r->n));
        NDR_CHECK(ndr_pull_check_count(ndr, r->n, 4));
        auto *v = static_cast<uint32_t *>(
            memtree_array(ndr->mem_ctx, sizeof(uint32_t), r->n, "values"));
        if (v == nullptr)
            return NDR_ERR_ALLOC;
        for (uint32_t i = 0; i < r->n; i++)
            NDR_CHECK(ndr_pull_uint32(ndr, &v[i]));
        r->v = v;
    }
    return NDR_ERR_SUCCESS;
}

} // namespace

/* The strings through the record descriptions, as the records use them:
 * an array of structures behind a unique pointer, each an in-line text. */
struct str {
    const char *s;
};
struct strs {
    uint32_t n;
    str *v;
};
NDR_LAYOUT(str, NDR_FIELD(string, s));
NDR_LAYOUT(strs, NDR_FIELD(u32, n), NDR_FIELD(array, v, &R::n));

namespace {

constexpr auto push_strs = ndr_layout::push_record<strs>;
constexpr auto pull_strs = ndr_layout::pull_record<strs>;

inline void clobber() { asm volatile("" ::: "memory"); }

/* Best of 7 repetitions of `iters` calls, in nanoseconds per call. */
template <class F> double best_ns(int iters, F &&f) {
    double best = 1e300;
    for (int rep = 0; rep < 7; rep++) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < iters; i++) {
            f();
            clobber();
        }
        auto t1 = std::chrono::steady_clock::now();
        double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                    iters;
        if (ns < best)
            best = ns;
    }
    return best;
}

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "bench_ndr: %s failed\n", what);
    exit(1);
}

template <class T>
void run(const char *name, const T *record,
         enum ndr_err_code (*push)(ndr_push *, int, const T *),
         enum ndr_err_code (*pull)(ndr_pull *, int, T *), int iters) {
    void *ctx = memtree_new(nullptr, "bench");
    DATA_BLOB enc{};
    if (ndr_push_struct_blob(&enc, ctx, record, push) != NDR_ERR_SUCCESS)
        die("push");

    /* Between two plain malloc blocks: copying out of some buffers (the
     * pushed one among them) hits a slow path of the C library's memcpy
     * on some processors, which would flatter the ratios. */
    char *src = static_cast<char *>(malloc(enc.length));
    char *dst = static_cast<char *>(malloc(enc.length));
    memcpy(src, enc.data, enc.length);
    const double t_memcpy = best_ns(iters, [&] {
        memcpy(dst, src, enc.length);
    });

    const double t_push = best_ns(iters, [&] {
        DATA_BLOB b{};
        if (ndr_push_struct_blob(&b, ctx, record, push) != NDR_ERR_SUCCESS)
            die("push");
        memtree_free(b.data, "bench");
    });

    size_t pulled_bytes = 0;
    const double t_pull = best_ns(iters, [&] {
        void *tmp = memtree_new(ctx, "pull");
        T r{};
        if (ndr_pull_struct_blob_all(&enc, tmp, &r, pull) != NDR_ERR_SUCCESS)
            die("pull");
        pulled_bytes = memtree_total_size(tmp);
        memtree_free(tmp, "bench");
    });

    printf("%-24s %7zu bytes | memcpy %9.0f ns | push %9.0f ns (%5.1fx)"
           " | pull %9.0f ns (%5.1fx) | pull allocates %zu bytes (%.2fx input)\n",
           name, enc.length, t_memcpy, t_push, t_push / t_memcpy, t_pull,
           t_pull / t_memcpy, pulled_bytes,
           (double)pulled_bytes / (double)enc.length);
    free(src);
    free(dst);
    memtree_free(ctx, "bench");
}

} // namespace

int main() {
    static uint32_t values[10000];
    for (uint32_t i = 0; i < 10000; i++)
        values[i] = i * 2654435761u;
    const u32s numbers{10000, values};
    run("10,000 uint32", &numbers, push_u32s, pull_u32s, 2000);

    static char texts[1000][16];
    void *ctx = memtree_new(nullptr, "bench");
    /* An array the encoder can check the count against. */
    auto *items =
        static_cast<str *>(memtree_array(ctx, sizeof(str), 1000, "strings"));
    if (items == nullptr)
        die("memtree_array");
    for (int i = 0; i < 1000; i++) {
        snprintf(texts[i], sizeof texts[i], "stream-%d", i);
        items[i].s = texts[i];
    }
    const strs strings{1000, items};
    run("1,000 short strings", &strings, push_strs, pull_strs, 1000);

    /* What the string pull cannot avoid: the array, one block for all
     * the strings, and copying each into it. */
    size_t lengths[1000], total = 0;
    for (int i = 0; i < 1000; i++)
        total += lengths[i] = strlen(texts[i]) + 1;
    const double t_alloc = best_ns(1000, [&] {
        void *tmp = memtree_new(ctx, "strings");
        auto *a = static_cast<str *>(
            memtree_array(tmp, sizeof(str), 1000, "strings"));
        auto *block = static_cast<char *>(memtree_named_const(a, total, "s"));
        for (int i = 0; i < 1000; i++) {
            memcpy(block, texts[i], lengths[i]);
            a[i].s = block;
            block += lengths[i];
        }
        memtree_free(tmp, "bench");
    });
    memtree_free(ctx, "bench");
    printf("%-24s the array, one block of the 1,000 strings, copying them"
           " in, freeing: %9.0f ns\n", "floor of the string pull", t_alloc);
    return 0;
}
