/*
 * What a fuzz target does when one of its invariants fails: names the
 * check and aborts, so that libFuzzer keeps the input as a finding.
 */
#ifndef FUZZ_CHECK_H
#define FUZZ_CHECK_H

#include <stdio.h>
#include <stdlib.h>

#define FUZZ_CHECK(cond, what)                                                \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "%s(): %s\n", __func__, what);                    \
            abort();                                                          \
        }                                                                     \
    } while (0)

#endif
