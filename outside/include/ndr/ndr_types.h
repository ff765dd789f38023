/* Scalar types shared by the records and the NDR codec. */
#ifndef NDR_TYPES_H
#define NDR_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef uint64_t udlong; /* 8 bytes on the wire, aligned to 4 */
typedef uint64_t NTTIME; /* 100 ns units since 1601-01-01 UTC */

/// A byte buffer: data and length.  data may be NULL when length is 0.
typedef struct {
    uint8_t *data;
    size_t length;
} DATA_BLOB;

#endif
