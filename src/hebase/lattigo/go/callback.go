package main

/*
#include <stdint.h>
#include <stdlib.h>
#ifndef KESTROVA_LATTIGO_WRITE_FN
#define KESTROVA_LATTIGO_WRITE_FN
// Receives marshalled bytes; ctx is the caller's opaque output object.
typedef void (*lattigo_write_fn)(void* ctx, const char* data, uint64_t len);
#endif
static inline void lattigoCallWrite(lattigo_write_fn f, void* ctx, const char* data, uint64_t len)
{
	f(ctx, data, len);
}
*/
import "C"

import "unsafe"

// writeOut hands b to the caller's write callback.
func writeOut(fn C.lattigo_write_fn, ctx unsafe.Pointer, b []byte) {
	if fn == nil {
		panic("no write callback")
	}
	if len(b) == 0 {
		C.lattigoCallWrite(fn, ctx, nil, 0)
		return
	}
	C.lattigoCallWrite(fn, ctx, (*C.char)(unsafe.Pointer(&b[0])), C.uint64_t(len(b)))
}
