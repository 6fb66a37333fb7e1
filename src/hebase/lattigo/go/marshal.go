package main

/*
#include <stdint.h>
#include <stdlib.h>
#ifndef KESTROVA_LATTIGO_WRITE_FN
#define KESTROVA_LATTIGO_WRITE_FN
// Receives marshalled bytes; ctx is the caller's opaque output object.
typedef void (*lattigo_write_fn)(void* ctx, const char* data, uint64_t len);
#endif
*/
import "C"

import (
	"encoding/binary"
	"encoding/json"
	"fmt"
	"math"

	"unsafe"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/ring"
	"github.com/tuneinsight/lattigo/v6/ring/ringqp"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

// Saved bytes are untrusted while the module's readers trust the sizes they
// read. So every object is read only into an object shaped by the loading
// parameter set, after a walk over the bytes has checked each size field
// against that shape and the total length against the input: the module's
// reader then never allocates.

type shapeWalker struct {
	b   []byte
	off int
}

func (w *shapeWalker) u64(what string) uint64 {
	if len(w.b)-w.off < 8 {
		panic(fmt.Sprintf("the data end inside the %s", what))
	}
	v := binary.LittleEndian.Uint64(w.b[w.off:])
	w.off += 8
	return v
}

func (w *shapeWalker) expect(v uint64, what string) {
	if got := w.u64(what); got != v {
		panic(fmt.Sprintf("the data do not fit the parameter set: %s is %d, expected %d", what, got, v))
	}
}

func (w *shapeWalker) skip(n int, what string) {
	if n < 0 || len(w.b)-w.off < n {
		panic(fmt.Sprintf("the data end inside the %s", what))
	}
	w.off += n
}

func (w *shapeWalker) poly(p ring.Poly) {
	w.expect(uint64(len(p.Coeffs)), "number of moduli of a polynomial")
	for _, row := range p.Coeffs {
		w.expect(uint64(len(row)), "ring degree of a polynomial")
		w.skip(8*len(row), "coefficients")
	}
}

func (w *shapeWalker) polyQP(p ringqp.Poly) {
	w.poly(p.Q)
	w.poly(p.P)
}

func (w *shapeWalker) vectorQP(v rlwe.VectorQP) {
	w.expect(uint64(len(v)), "size of a key vector")
	for _, p := range v {
		w.polyQP(p)
	}
}

func (w *shapeWalker) gadget(g rlwe.GadgetCiphertext) {
	w.expect(uint64(g.BaseTwoDecomposition), "base-two decomposition")
	w.expect(uint64(len(g.Value)), "number of decomposition rows")
	for _, row := range g.Value {
		w.expect(uint64(len(row)), "number of decomposition columns")
		for _, v := range row {
			w.vectorQP(v)
		}
	}
}

func (w *shapeWalker) end() {
	if w.off != len(w.b) {
		panic(fmt.Sprintf("%d bytes follow the object", len(w.b)-w.off))
	}
}

func bytesOf(data unsafe.Pointer, n C.uint64_t) []byte {
	if n == 0 {
		return []byte{}
	}
	if uint64(n) > 1<<40 {
		panic("the data are too long")
	}
	// Copied: the module keeps no reference to the caller's buffer.
	return C.GoBytes(data, C.int(n))
}

func marshalTo(obj interface{ MarshalBinary() ([]byte, error) }, fn C.lattigo_write_fn, ctx unsafe.Pointer) {
	b, err := obj.MarshalBinary()
	check(err)
	writeOut(fn, ctx, b)
}

// ----- Parameters: our own record of the literal with explicit moduli.

type savedParams struct {
	LogN            int
	Q               []uint64
	P               []uint64
	LogDefaultScale int
}

//export lattigo_marshalBinaryParameters
func lattigo_marshalBinaryParameters(p C.uint64_t, fn C.lattigo_write_fn, ctx unsafe.Pointer, errOut **C.char) {
	defer recoverTo(errOut)
	params := paramsOf(p)
	b, err := json.Marshal(savedParams{LogN: params.LogN(), Q: params.Q(), P: params.P(),
		LogDefaultScale: params.LogDefaultScale()})
	check(err)
	writeOut(fn, ctx, b)
}

//export lattigo_unmarshalBinaryParameters
func lattigo_unmarshalBinaryParameters(data unsafe.Pointer, n C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	var s savedParams
	if err := json.Unmarshal(bytesOf(data, n), &s); err != nil {
		panic("the parameter set data are invalid: " + err.Error())
	}
	checkModuli(s.LogN, s.Q, s.P)
	if s.LogDefaultScale < 1 || s.LogDefaultScale > 120 {
		panic(fmt.Sprintf("log2 of the default scale must be between 1 and 120, but is %d", s.LogDefaultScale))
	}
	params, err := ckks.NewParametersFromLiteral(ckks.ParametersLiteral{
		LogN: s.LogN, Q: s.Q, P: s.P, LogDefaultScale: s.LogDefaultScale,
	})
	check(err)
	return register(&paramsObj{p: params})
}

// ----- Ciphertexts

//export lattigo_marshalBinaryCiphertext
func lattigo_marshalBinaryCiphertext(c C.uint64_t, fn C.lattigo_write_fn, ctx unsafe.Pointer, errOut **C.char) {
	defer recoverTo(errOut)
	marshalTo(ct(c), fn, ctx)
}

func readCiphertext(params ckks.Parameters, b []byte) *rlwe.Ciphertext {
	probe := ckks.NewCiphertext(params, 1, 0)
	metaSize := probe.MetaData.BinarySize()
	w := &shapeWalker{b: b}
	w.skip(1, "ciphertext header")
	if b[0] != 1 {
		panic("the ciphertext data carry no metadata")
	}
	w.skip(metaSize, "ciphertext metadata")
	count := w.u64("number of ciphertext polynomials")
	if count < 1 || count > 3 {
		panic(fmt.Sprintf("a ciphertext of %d polynomials is not supported", count))
	}
	rows := w.u64("number of moduli of a polynomial")
	if rows < 1 || rows > uint64(params.MaxLevel()+1) {
		panic(fmt.Sprintf("a ciphertext over %d moduli does not fit a parameter set of %d", rows, params.MaxLevel()+1))
	}
	target := ckks.NewCiphertext(params, int(count-1), int(rows-1))
	w = &shapeWalker{b: b}
	w.skip(1+metaSize, "ciphertext metadata")
	w.expect(uint64(len(target.Value)), "number of ciphertext polynomials")
	for _, p := range target.Value {
		w.poly(p)
	}
	w.end()
	check(target.UnmarshalBinary(b))
	s := target.Scale.Float64()
	if !target.IsNTT || !target.IsBatched || target.LogDimensions != params.LogMaxDimensions() ||
		math.IsNaN(s) || math.IsInf(s, 0) || s <= 0 {
		panic("the ciphertext metadata do not fit the parameter set")
	}
	return target
}

//export lattigo_unmarshalBinaryCiphertext
func lattigo_unmarshalBinaryCiphertext(p C.uint64_t, data unsafe.Pointer, n C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return register(readCiphertext(paramsOf(p), bytesOf(data, n)))
}

// ----- Keys

//export lattigo_marshalBinarySecretKey
func lattigo_marshalBinarySecretKey(k C.uint64_t, fn C.lattigo_write_fn, ctx unsafe.Pointer, errOut **C.char) {
	defer recoverTo(errOut)
	marshalTo(get[*rlwe.SecretKey](k), fn, ctx)
}

// readShaped checks b with walk against target's shape, then reads b into
// target.
func readShaped[T interface{ UnmarshalBinary([]byte) error }](b []byte, target T, walk func(w *shapeWalker)) T {
	w := &shapeWalker{b: b}
	walk(w)
	w.end()
	check(target.UnmarshalBinary(b))
	return target
}

//export lattigo_unmarshalBinarySecretKey
func lattigo_unmarshalBinarySecretKey(p C.uint64_t, data unsafe.Pointer, n C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	target := rlwe.NewSecretKey(paramsOf(p))
	return register(readShaped(bytesOf(data, n), target, func(w *shapeWalker) { w.polyQP(target.Value) }))
}

//export lattigo_marshalBinaryPublicKey
func lattigo_marshalBinaryPublicKey(k C.uint64_t, fn C.lattigo_write_fn, ctx unsafe.Pointer, errOut **C.char) {
	defer recoverTo(errOut)
	marshalTo(get[*rlwe.PublicKey](k), fn, ctx)
}

//export lattigo_unmarshalBinaryPublicKey
func lattigo_unmarshalBinaryPublicKey(p C.uint64_t, data unsafe.Pointer, n C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	target := rlwe.NewPublicKey(paramsOf(p))
	return register(readShaped(bytesOf(data, n), target, func(w *shapeWalker) { w.vectorQP(target.Value) }))
}

//export lattigo_marshalBinaryRelinearizationKey
func lattigo_marshalBinaryRelinearizationKey(k C.uint64_t, fn C.lattigo_write_fn, ctx unsafe.Pointer, errOut **C.char) {
	defer recoverTo(errOut)
	marshalTo(get[*rlwe.RelinearizationKey](k), fn, ctx)
}

//export lattigo_unmarshalBinaryRelinearizationKey
func lattigo_unmarshalBinaryRelinearizationKey(p C.uint64_t, data unsafe.Pointer, n C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	target := rlwe.NewRelinearizationKey(paramsOf(p))
	return register(readShaped(bytesOf(data, n), target, func(w *shapeWalker) { w.gadget(target.GadgetCiphertext) }))
}

func readGaloisKey(params ckks.Parameters, b []byte) *rlwe.GaloisKey {
	target := rlwe.NewGaloisKey(params)
	nthRoot := params.RingQ().NthRoot()
	return readShaped(b, target, func(w *shapeWalker) {
		g := w.u64("Galois element")
		if g%2 == 0 || g >= nthRoot {
			panic(fmt.Sprintf("%d is not a Galois element of the parameter set", g))
		}
		w.expect(nthRoot, "order of the Galois group")
		w.gadget(target.GadgetCiphertext)
	})
}

// Rotation-key sets: the number of keys, then for each key, by increasing
// Galois element, its length and its bytes.

//export lattigo_marshalBinaryRotationKeys
func lattigo_marshalBinaryRotationKeys(k C.uint64_t, fn C.lattigo_write_fn, ctx unsafe.Pointer, errOut **C.char) {
	defer recoverTo(errOut)
	s := get[*rotKeySet](k)
	els := s.sortedElements()
	out := binary.LittleEndian.AppendUint64(nil, uint64(len(els)))
	for _, g := range els {
		s.mu.RLock()
		key := s.keys[g]
		s.mu.RUnlock()
		b, err := key.MarshalBinary()
		check(err)
		out = binary.LittleEndian.AppendUint64(out, uint64(len(b)))
		out = append(out, b...)
	}
	writeOut(fn, ctx, out)
}

//export lattigo_unmarshalBinaryRotationKeys
func lattigo_unmarshalBinaryRotationKeys(p C.uint64_t, data unsafe.Pointer, n C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	params := paramsOf(p)
	b := bytesOf(data, n)
	w := &shapeWalker{b: b}
	count := w.u64("number of rotation keys")
	if count > params.RingQ().NthRoot()/2 {
		panic(fmt.Sprintf("%d rotation keys are more than the parameter set has Galois elements", count))
	}
	set := newRotKeySet()
	for i := uint64(0); i < count; i++ {
		size := w.u64("length of a rotation key")
		if size > uint64(len(b)-w.off) {
			panic("the data end inside a rotation key")
		}
		start := w.off
		w.skip(int(size), "rotation key")
		key := readGaloisKey(params, b[start:w.off])
		if _, dup := set.keys[key.GaloisElement]; dup {
			panic(fmt.Sprintf("two rotation keys for Galois element %d", key.GaloisElement))
		}
		set.keys[key.GaloisElement] = key
	}
	w.end()
	return register(set)
}
