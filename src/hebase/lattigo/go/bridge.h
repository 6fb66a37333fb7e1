#ifndef KESTROVA_LATTIGO_BRIDGE_H
#define KESTROVA_LATTIGO_BRIDGE_H
#include <stdint.h>
#include <stdlib.h>
/* Receives marshalled bytes: ctx is the caller's opaque output object. */
typedef void (*lattigo_write_fn)(void* ctx, const char* data, uint64_t len);
#endif
