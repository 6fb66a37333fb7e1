// Package main is the C bridge between Kestrova and the Lattigo module: it is
// built with -buildmode=c-shared into liblattigo.so and exports one C
// function per operation, each named lattigo_<operation>.
//
// Go objects never cross into C. They live in a locked handle table that maps
// a 64-bit id (never 0) to the object and a reference count; C++ holds ids
// only and adds or drops references with lattigo_incref / lattigo_decref.
//
// Every exported function takes, as its last argument, a pointer to a C
// string that receives an error message (allocated with malloc; free it with
// lattigo_freeString). Panics of the module are recovered and reported there.
package main

/*
#include <stdint.h>
#include <stdlib.h>
*/
import "C"

import (
	"fmt"
	"runtime"
	"sync"
	"unsafe"
)

type handleEntry struct {
	obj  any
	refs int64
}

var (
	tableMu sync.RWMutex
	table   = map[uint64]*handleEntry{}
	nextID  uint64
)

// register stores obj with one reference and returns its new id.
func register(obj any) C.uint64_t {
	tableMu.Lock()
	defer tableMu.Unlock()
	nextID++
	table[nextID] = &handleEntry{obj: obj, refs: 1}
	return C.uint64_t(nextID)
}

func lookup(id C.uint64_t) any {
	if id == 0 {
		panic("empty handle")
	}
	tableMu.RLock()
	e, ok := table[uint64(id)]
	tableMu.RUnlock()
	if !ok {
		panic(fmt.Sprintf("unknown handle %d", uint64(id)))
	}
	return e.obj
}

// get returns the object of an id as type T, or panics with a clear message.
func get[T any](id C.uint64_t) T {
	obj := lookup(id)
	v, ok := obj.(T)
	if !ok {
		var want T
		panic(fmt.Sprintf("handle %d holds a %T, not a %T", uint64(id), obj, want))
	}
	return v
}

// recoverTo turns a panic of the calling exported function into an error
// message in *errOut. Used as `defer recoverTo(errOut)`.
func recoverTo(errOut **C.char) {
	if r := recover(); r != nil {
		setErr(errOut, fmt.Sprint(r))
	}
}

func setErr(errOut **C.char, msg string) {
	if errOut != nil && *errOut == nil {
		*errOut = C.CString(msg)
	}
}

// check panics with err when it is not nil; the panic is recovered by
// recoverTo and reported to the caller.
func check(err error) {
	if err != nil {
		panic(err.Error())
	}
}

//export lattigo_incref
func lattigo_incref(id C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	tableMu.Lock()
	defer tableMu.Unlock()
	e, ok := table[uint64(id)]
	if !ok {
		panic(fmt.Sprintf("incref of unknown handle %d", uint64(id)))
	}
	e.refs++
}

//export lattigo_decref
func lattigo_decref(id C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	tableMu.Lock()
	defer tableMu.Unlock()
	e, ok := table[uint64(id)]
	if !ok {
		panic(fmt.Sprintf("decref of unknown handle %d", uint64(id)))
	}
	e.refs--
	if e.refs <= 0 {
		delete(table, uint64(id))
	}
}

//export lattigo_refCount
func lattigo_refCount(id C.uint64_t, errOut **C.char) C.int64_t {
	defer recoverTo(errOut)
	tableMu.RLock()
	defer tableMu.RUnlock()
	if e, ok := table[uint64(id)]; ok {
		return C.int64_t(e.refs)
	}
	return 0
}

//export lattigo_liveHandles
func lattigo_liveHandles() C.uint64_t {
	tableMu.RLock()
	defer tableMu.RUnlock()
	return C.uint64_t(len(table))
}

//export lattigo_freeString
func lattigo_freeString(s *C.char) {
	C.free(unsafe.Pointer(s))
}

//export lattigo_nop
func lattigo_nop(errOut **C.char) {
	defer recoverTo(errOut)
}

// lattigo_collectGarbage runs a full collection of the Go heap (benchmarks
// call it between measurements so that each starts from the same state).
//
//export lattigo_collectGarbage
func lattigo_collectGarbage(errOut **C.char) {
	defer recoverTo(errOut)
	runtime.GC()
}

func main() {}
