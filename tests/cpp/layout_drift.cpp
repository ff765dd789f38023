/*
 * Compiled by the layout_drift tests only: with DRIFT unset every member
 * of these records is described and the file compiles; each DRIFT value
 * leaves one record and its layout apart, which must fail the build.
 */
#include <stdint.h>

#include "ndr_layout.h"

struct t_drift_item {
    uint32_t v;
};
NDR_LAYOUT(t_drift_item, NDR_FIELD(u32, v));

union t_drift_arms {
    uint32_t a;
    uint64_t b;
#if DRIFT == 3
    uint8_t wide[16]; /* larger than every arm */
#endif
};
NDR_UNION_LAYOUT(t_drift_arms, ndr_layout::arm(1, NDR_FIELD(u32, a)),
                 ndr_layout::arm(2, NDR_FIELD(udlong, b)));

/* A member of each kind: the byte array takes one initializer per byte,
 * the union and the blob one each. */
struct t_drift {
    uint16_t version;
    uint8_t hash[16];
    const char *name;
    DATA_BLOB value;
    t_drift_item *one;
    uint32_t count;
    t_drift_item *items;
    union t_drift_arms info;
#if DRIFT == 1
    uint32_t added; /* in the structure only */
#endif
};

NDR_LAYOUT(t_drift, NDR_FIELD(u16, version), NDR_FIELD(bytes, hash),
           NDR_FIELD(string, name), NDR_FIELD(blob, value),
           NDR_FIELD(pointer, one),
#if DRIFT == 2
           NDR_FIELD(u16, version), /* described twice, count left out */
#else
           NDR_FIELD(u32, count),
#endif
           NDR_FIELD(array, items, &R::count),
           NDR_FIELD(switched, info, &R::version));

/* A conformant array describes its count too. */
struct t_drift_conf {
    uint32_t n;
    t_drift_item *items;
};
NDR_LAYOUT(t_drift_conf, NDR_FIELD(conformant, items, &R::n, "n"));
