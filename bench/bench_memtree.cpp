/*
 * What a memtree block costs beside calloc and free, in one run.
 *
 * Time: allocating and freeing one zero-filled 64-byte block, as a
 * top-level block and as a child of a context, against calloc(1, 64) and
 * free; and a batch of 1000 such blocks under one context freed at once,
 * against 1000 callocs and 1000 frees (newest first, the order memtree
 * frees children in), and against the same with calloc(1, 128), the size
 * of the chunk memtree asks malloc for.  Each figure is the best of several
 * repeats of many iterations, timed with steady_clock.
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
constexpr int kRepeats = 7;
constexpr size_t kBatch = 1000;
constexpr size_t kLive = 100000;

/* Keeps the compiler from pairing and removing an allocation and its free. */
inline void escape(void *p) { asm volatile("" : : "g"(p) : "memory"); }

template <class F> double best_ns_per_op(size_t ops, F body) {
    body(); /* warm the caches and malloc's free lists */
    double best = 1e300;
    for (int r = 0; r < kRepeats; r++) {
        auto t0 = std::chrono::steady_clock::now();
        body();
        auto t1 = std::chrono::steady_clock::now();
        double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        if (ns / (double)ops < best)
            best = ns / (double)ops;
    }
    return best;
}

void *g_ptrs[kLive];

size_t heap_in_use() { return mallinfo2().uordblks; }

} // namespace

int main(int argc, char **argv) {
    size_t n = argc > 1 ? strtoul(argv[1], nullptr, 10) : 2000000;
    if (n < kBatch)
        n = kBatch;

    double t_calloc = best_ns_per_op(n, [&] {
        for (size_t i = 0; i < n; i++) {
            void *p = calloc(1, kSize);
            escape(p);
            free(p);
        }
    });
    double t_top = best_ns_per_op(n, [&] {
        for (size_t i = 0; i < n; i++) {
            void *p = memtree_zero(nullptr, kSize, "bench");
            escape(p);
            memtree_free(p, "bench");
        }
    });
    void *ctx = memtree_new(nullptr, "bench ctx");
    double t_child = best_ns_per_op(n, [&] {
        for (size_t i = 0; i < n; i++) {
            void *p = memtree_zero(ctx, kSize, "bench");
            escape(p);
            memtree_free(p, "bench");
        }
    });
    memtree_free(ctx, "bench");

    size_t rounds = n / kBatch;
    auto calloc_batch = [&](size_t size) {
        return best_ns_per_op(rounds * kBatch, [&] {
            for (size_t r = 0; r < rounds; r++) {
                for (size_t i = 0; i < kBatch; i++) {
                    g_ptrs[i] = calloc(1, size);
                    escape(g_ptrs[i]);
                }
                for (size_t i = kBatch; i-- > 0;) /* newest first */
                    free(g_ptrs[i]);
            }
        });
    };
    double t_calloc_batch = calloc_batch(kSize);
    double t_calloc_batch_chunk = calloc_batch(kSize + kHeader);
    double t_tree_batch = best_ns_per_op(rounds * kBatch, [&] {
        for (size_t r = 0; r < rounds; r++) {
            void *c = memtree_new(nullptr, "batch");
            for (size_t i = 0; i < kBatch; i++)
                escape(memtree_zero(c, kSize, "bench"));
            memtree_free(c, "bench");
        }
    });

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
           kSize, n, kRepeats);
    printf("%-34s %8s %8s\n", "", "ns/op", "ratio");
    printf("%-34s %8.1f %8s\n", "calloc + free", t_calloc, "1.00");
    printf("%-34s %8.1f %8.2f\n", "memtree_zero + free (top level)", t_top,
           t_top / t_calloc);
    printf("%-34s %8.1f %8.2f\n", "memtree_zero + free (child)", t_child,
           t_child / t_calloc);
    printf("%-34s %8.1f %8s\n", "1000 x calloc, 1000 x free", t_calloc_batch,
           "1.00");
    printf("%-34s %8.1f %8.2f\n", "1000 x memtree_zero, free parent",
           t_tree_batch, t_tree_batch / t_calloc_batch);
    printf("%-34s %8.1f %8.2f\n", "1000 x calloc(128), 1000 x free",
           t_calloc_batch_chunk, t_calloc_batch_chunk / t_calloc_batch);
    printf("heap per live block: calloc %.1f B, memtree %.1f B, "
           "overhead %.1f B\n",
           (double)h_calloc / kLive, (double)h_tree / kLive,
           (double)(h_tree - h_calloc) / kLive);
    return 0;
}
