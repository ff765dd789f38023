/*
 * The security codec's round trips on one input (security_round_trip.cpp):
 * a hook of the fuzz targets and the tests, not part of the codec.
 */
#ifndef FUZZ_SECURITY_ROUND_TRIP_H
#define FUZZ_SECURITY_ROUND_TRIP_H

#include <stddef.h>
#include <stdint.h>

/// Outcome of security_descriptor_fuzz_one.
enum security_fuzz_result {
    SECURITY_FUZZ_REFUSED = 0, /* the input is not a descriptor */
    SECURITY_FUZZ_OK = 1,      /* decoded, and every round trip held */
    SECURITY_FUZZ_MISMATCH = 2 /* a round trip failed: a bug */
};
/*
 * The fuzz entry: decode `data` as a self-relative descriptor (all bytes
 * used), print it, re-encode, decode again and compare records and
 * encodings; then write it as SDDL and, if that succeeds, parse the text
 * and check that it writes back the same text.  Frees all it allocates.
 */
enum security_fuzz_result security_descriptor_fuzz_one(const uint8_t *data,
                                                       size_t size);

#endif
