/*
 * What a memtree block costs beside calloc and free, in one run.
 *
 * Time: allocating and freeing one zero-filled 64-byte block, as a
 * top-level block and as a child of a context, against calloc(1, 64) and
 * free; and a batch of 1000 such blocks under one context freed at once,
 * against 1000 callocs and 1000 frees (newest first, the order memtree
 * frees children in), and against the same with calloc(1, 128), the size
 * of the chunk memtree asks malloc for.  Each figure is the best of
 * several repeats of many iterations, timed with steady_clock; the
 * repeats take turns between the cases, so that a slow spell of the
 * machine does not favour one of them.
 *
 * Memory: heap bytes in use (mallinfo2) per live block for 100000 blocks,
 * against 100000 calloc(1, 64); the difference is the per-block overhead.
 * It reads glibc's own malloc, so it means nothing in a sanitizer build.
 *
 * Usage: bench_memtree [iterations]   (default 2000000)
 */
#include "memtree.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>

namespace {

constexpr size_t kSize = 64;
constexpr size_t kHeader = 64; /* memtree's block header */
constexpr int kRepeats = 9;
constexpr size_t kBatch = 1000;
constexpr size_t kLive = 100000;

/* Keeps the compiler from pairing and removing an allocation and its free. */
inline void escape(void *p) { asm volatile("" : : "g"(p) : "memory"); }

void *g_ptrs[kLive];
void *g_ctx;
size_t g_n; /* single-block iterations; batches make g_n / kBatch rounds */

void single_calloc() {
    for (size_t i = 0; i < g_n; i++) {
        void *p = calloc(1, kSize);
        escape(p);
        free(p);
    }
}

void single_top() {
    for (size_t i = 0; i < g_n; i++) {
        void *p = memtree_zero(nullptr, kSize, "bench");
        escape(p);
        memtree_free(p, "bench");
    }
}

void single_child() {
    for (size_t i = 0; i < g_n; i++) {
        void *p = memtree_zero(g_ctx, kSize, "bench");
        escape(p);
        memtree_free(p, "bench");
    }
}

template <size_t Size> void batch_calloc() {
    for (size_t r = 0; r < g_n / kBatch; r++) {
        for (size_t i = 0; i < kBatch; i++) {
            g_ptrs[i] = calloc(1, Size);
            escape(g_ptrs[i]);
        }
        for (size_t i = kBatch; i-- > 0;)
            free(g_ptrs[i]);
    }
}

void batch_tree() {
    for (size_t r = 0; r < g_n / kBatch; r++) {
        void *c = memtree_new(nullptr, "batch");
        for (size_t i = 0; i < kBatch; i++)
            escape(memtree_zero(c, kSize, "bench"));
        memtree_free(c, "bench");
    }
}

struct Case {
    const char *what;
    void (*body)();
    int baseline; /* row whose time is 1.00 for this one */
    bool batch;   /* runs g_n / kBatch rounds of kBatch blocks */
    double best_ns;
};

Case g_cases[] = {
    {"calloc + free", single_calloc, 0, false, 1e300},
    {"memtree_zero + free (top level)", single_top, 0, false, 1e300},
    {"memtree_zero + free (child)", single_child, 0, false, 1e300},
    {"1000 x calloc, 1000 x free", batch_calloc<kSize>, 3, true, 1e300},
    {"1000 x memtree_zero, free parent", batch_tree, 3, true, 1e300},
    {"1000 x calloc(128), 1000 x free", batch_calloc<kSize + kHeader>, 3,
     true, 1e300},
};

size_t heap_in_use() { return mallinfo2().uordblks; }

} // namespace

int main(int argc, char **argv) {
    g_n = argc > 1 ? strtoul(argv[1], nullptr, 10) : 2000000;
    if (g_n < kBatch)
        g_n = kBatch;
    size_t ops = g_n / kBatch * kBatch;
    g_ctx = memtree_new(nullptr, "bench ctx");

    for (Case &c : g_cases)
        c.body(); /* warm the caches and malloc's free lists */
    for (int r = 0; r < kRepeats; r++) {
        for (Case &c : g_cases) {
            auto t0 = std::chrono::steady_clock::now();
            c.body();
            auto t1 = std::chrono::steady_clock::now();
            double ns =
                std::chrono::duration<double, std::nano>(t1 - t0).count() /
                (double)(c.batch ? ops : g_n);
            if (ns < c.best_ns)
                c.best_ns = ns;
        }
    }
    memtree_free(g_ctx, "bench");

    size_t h0 = heap_in_use();
    for (size_t i = 0; i < kLive; i++)
        g_ptrs[i] = calloc(1, kSize);
    size_t h_calloc = heap_in_use() - h0;
    for (size_t i = 0; i < kLive; i++)
        free(g_ptrs[i]);
    h0 = heap_in_use();
    void *live = memtree_new(nullptr, "live");
    for (size_t i = 0; i < kLive; i++)
        memtree_zero(live, kSize, "bench");
    size_t h_tree = heap_in_use() - h0;
    memtree_free(live, "bench");

    if (memtree_live_blocks() != 0) {
        fprintf(stderr, "bench_memtree: %zu blocks left live\n",
                memtree_live_blocks());
        return 1;
    }

    printf("zero-filled %zu-byte blocks, %zu iterations, best of %d\n",
           kSize, g_n, kRepeats);
    printf("%-34s %8s %8s\n", "", "ns/op", "ratio");
    for (const Case &c : g_cases)
        printf("%-34s %8.1f %8.2f\n", c.what, c.best_ns,
               c.best_ns / g_cases[c.baseline].best_ns);
    printf("heap per live block: calloc %.1f B, memtree %.1f B, "
           "overhead %.1f B\n",
           (double)h_calloc / kLive, (double)h_tree / kLive,
           ((double)h_tree - (double)h_calloc) / kLive);
    return 0;
}
