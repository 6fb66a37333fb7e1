package main

/*
#include <stdint.h>
#include <stdlib.h>
*/
import "C"

import (
	"fmt"
	"math"
	"math/big"
	"unsafe"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

type encoderObj struct{ params *paramsObj }

type encryptorObj struct {
	params ckks.Parameters
	enc    *rlwe.Encryptor
}

type decryptorObj struct{ dec *rlwe.Decryptor }

type evaluatorObj struct {
	params ckks.Parameters
	ev     *ckks.Evaluator
}

func ct(id C.uint64_t) *rlwe.Ciphertext { return get[*rlwe.Ciphertext](id) }
func pt(id C.uint64_t) *rlwe.Plaintext  { return get[*rlwe.Plaintext](id) }
func ev(id C.uint64_t) *evaluatorObj    { return get[*evaluatorObj](id) }

//export lattigo_newEncoder
func lattigo_newEncoder(p C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	o := get[*paramsObj](p)
	o.encoder()
	return register(&encoderObj{params: o})
}

//export lattigo_newPlaintext
func lattigo_newPlaintext(p C.uint64_t, level C.int64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	params := paramsOf(p)
	checkLevel(params, int64(level))
	return register(ckks.NewPlaintext(params, int(level)))
}

func checkLevel(params ckks.Parameters, level int64) {
	if level < 0 || level > int64(params.MaxLevel()) {
		panic(fmt.Sprintf("level %d is outside 0 to %d", level, params.MaxLevel()))
	}
}

//export lattigo_encode
func lattigo_encode(enc C.uint64_t, values *C.double, logLen C.uint64_t, plain C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	e := get[*encoderObj](enc)
	p := pt(plain)
	if int(logLen) > e.params.p.LogMaxSlots() {
		panic(fmt.Sprintf("cannot encode 2^%d values into %d slots", uint64(logLen), e.params.p.MaxSlots()))
	}
	vals := unsafe.Slice((*float64)(unsafe.Pointer(values)), 1<<uint(logLen))
	p.LogDimensions.Cols = int(logLen)
	check(e.params.encoder().Encode(vals, p))
}

//export lattigo_decode
func lattigo_decode(enc C.uint64_t, plain C.uint64_t, logSlots C.uint64_t, out *C.double, errOut **C.char) {
	defer recoverTo(errOut)
	e := get[*encoderObj](enc)
	p := pt(plain)
	if int(logSlots) != p.LogDimensions.Cols {
		panic(fmt.Sprintf("the plaintext holds 2^%d slots, not 2^%d", p.LogDimensions.Cols, uint64(logSlots)))
	}
	dst := unsafe.Slice((*float64)(unsafe.Pointer(out)), 1<<uint(logSlots))
	check(e.params.encoder().Decode(p, dst))
}

//export lattigo_newEncryptorFromPk
func lattigo_newEncryptorFromPk(p C.uint64_t, pk C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	params := paramsOf(p)
	return register(&encryptorObj{params: params, enc: rlwe.NewEncryptor(params, get[*rlwe.PublicKey](pk))})
}

//export lattigo_encryptNew
func lattigo_encryptNew(enc C.uint64_t, plain C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	c, err := get[*encryptorObj](enc).enc.EncryptNew(pt(plain))
	check(err)
	return register(c)
}

//export lattigo_newDecryptor
func lattigo_newDecryptor(p C.uint64_t, sk C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return register(&decryptorObj{dec: rlwe.NewDecryptor(paramsOf(p), get[*rlwe.SecretKey](sk))})
}

//export lattigo_decryptNew
func lattigo_decryptNew(dec C.uint64_t, c C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	x := ct(c)
	if x.Degree() != 1 {
		panic(fmt.Sprintf("cannot decrypt a ciphertext of degree %d; relinearize it first", x.Degree()))
	}
	return register(get[*decryptorObj](dec).dec.DecryptNew(x))
}

//export lattigo_newEvaluator
func lattigo_newEvaluator(p C.uint64_t, evk C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	params := paramsOf(p)
	return register(&evaluatorObj{params: params, ev: ckks.NewEvaluator(params, get[*evalKeySet](evk))})
}

//export lattigo_add
func lattigo_add(e, a, b, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	check(ev(e).ev.Add(ct(a), ct(b), ct(out)))
}

//export lattigo_sub
func lattigo_sub(e, a, b, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	check(ev(e).ev.Sub(ct(a), ct(b), ct(out)))
}

//export lattigo_addPlain
func lattigo_addPlain(e, a, p, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	check(ev(e).ev.Add(ct(a), pt(p), ct(out)))
}

//export lattigo_subPlain
func lattigo_subPlain(e, a, p, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	check(ev(e).ev.Sub(ct(a), pt(p), ct(out)))
}

//export lattigo_mulPlain
func lattigo_mulPlain(e, a, p, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	check(ev(e).ev.Mul(ct(a), pt(p), ct(out)))
}

//export lattigo_mul
func lattigo_mul(e, a, b, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	check(ev(e).ev.Mul(ct(a), ct(b), ct(out)))
}

//export lattigo_mulRelin
func lattigo_mulRelin(e, a, b, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	check(ev(e).ev.MulRelin(ct(a), ct(b), ct(out)))
}

//export lattigo_relinearize
func lattigo_relinearize(e, in, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	check(ev(e).ev.Relinearize(ct(in), ct(out)))
}

//export lattigo_neg
func lattigo_neg(e, in, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	check(ev(e).ev.Mul(ct(in), -1, ct(out)))
}

func finite(v C.double) float64 {
	f := float64(v)
	if math.IsNaN(f) || math.IsInf(f, 0) {
		panic(fmt.Sprintf("the constant %v is not a finite number", f))
	}
	return f
}

//export lattigo_multByConst
func lattigo_multByConst(e, in, out C.uint64_t, v C.double, errOut **C.char) {
	defer recoverTo(errOut)
	check(ev(e).ev.Mul(ct(in), finite(v), ct(out)))
}

// positiveScale refuses a scale that is not a finite number above zero.
func positiveScale(v C.double) rlwe.Scale {
	f := float64(v)
	if math.IsNaN(f) || math.IsInf(f, 0) || f <= 0 {
		panic(fmt.Sprintf("the scale %v is not a finite number above zero", f))
	}
	return rlwe.NewScale(f)
}

// lattigo_mulByConstantAtScale multiplies by v encoded at constScale: by the
// integer nearest v * constScale, the output's scale being the input's times
// constScale (the rescale that follows divides by a prime of the caller's
// choice of constScale).
//
//export lattigo_mulByConstantAtScale
func lattigo_mulByConstantAtScale(e, in C.uint64_t, v, constScale C.double, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	s := positiveScale(constScale)
	x := ct(in)
	scale := x.Scale.Mul(s)
	k := new(big.Float).SetPrec(256).SetFloat64(finite(v))
	k.Mul(k, new(big.Float).SetPrec(256).SetFloat64(float64(constScale)))
	half := big.NewFloat(0.5)
	if k.Sign() < 0 {
		k.Sub(k, half)
	} else {
		k.Add(k, half)
	}
	rounded, _ := k.Int(nil) // toward zero: the nearest integer, halves away from zero
	check(ev(e).ev.Mul(x, rounded, ct(out)))
	ct(out).Scale = scale
}

//export lattigo_setCiphertextScale
func lattigo_setCiphertextScale(c C.uint64_t, scale C.double, errOut **C.char) {
	defer recoverTo(errOut)
	ct(c).Scale = positiveScale(scale)
}

//export lattigo_plaintextScale
func lattigo_plaintextScale(p C.uint64_t, errOut **C.char) C.double {
	defer recoverTo(errOut)
	return C.double(pt(p).Scale.Float64())
}

//export lattigo_setPlaintextScale
func lattigo_setPlaintextScale(p C.uint64_t, scale C.double, errOut **C.char) {
	defer recoverTo(errOut)
	pt(p).Scale = positiveScale(scale)
}

//export lattigo_addConst
func lattigo_addConst(e, in, out C.uint64_t, v C.double, errOut **C.char) {
	defer recoverTo(errOut)
	check(ev(e).ev.Add(ct(in), finite(v), ct(out)))
}

//export lattigo_rescale
func lattigo_rescale(e, in, out C.uint64_t, minScale C.double, errOut **C.char) {
	defer recoverTo(errOut)
	check(ev(e).ev.RescaleTo(ct(in), rlwe.NewScale(finite(minScale)), ct(out)))
}

//export lattigo_dropLevel
func lattigo_dropLevel(e, c C.uint64_t, levels C.int64_t, errOut **C.char) {
	defer recoverTo(errOut)
	x := ct(c)
	if levels < 0 || int64(levels) > int64(x.Level()) {
		panic(fmt.Sprintf("cannot drop %d levels from a ciphertext at level %d", int64(levels), x.Level()))
	}
	ev(e).ev.DropLevel(x, int(levels))
}

//export lattigo_rotate
func lattigo_rotate(e, in C.uint64_t, step C.int64_t, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	check(ev(e).ev.Rotate(ct(in), int(step), ct(out)))
}

//export lattigo_newCiphertext
func lattigo_newCiphertext(p C.uint64_t, degree, level C.int64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	params := paramsOf(p)
	checkLevel(params, int64(level))
	if degree < 0 || degree > 2 {
		panic(fmt.Sprintf("ciphertext degree %d is outside 0 to 2", int64(degree)))
	}
	return register(ckks.NewCiphertext(params, int(degree), int(level)))
}

//export lattigo_copyNew
func lattigo_copyNew(c C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return register(ct(c).CopyNew())
}

//export lattigo_level
func lattigo_level(c C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(ct(c).Level())
}

//export lattigo_ciphertextDegree
func lattigo_ciphertextDegree(c C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(ct(c).Degree())
}

//export lattigo_ciphertextGetScale
func lattigo_ciphertextGetScale(c C.uint64_t, errOut **C.char) C.double {
	defer recoverTo(errOut)
	return C.double(ct(c).Scale.Float64())
}

//export lattigo_plaintextLevel
func lattigo_plaintextLevel(p C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(pt(p).Level())
}
