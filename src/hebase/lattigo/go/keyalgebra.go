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
	"fmt"
	"unsafe"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/ring"
	"github.com/tuneinsight/lattigo/v6/ring/ringqp"
	"github.com/tuneinsight/lattigo/v6/utils"
)

// Key algebra of hierarchical rotation keys. A switching key is an
// *rlwe.EvaluationKey; its rows Value[i][0] are QP ciphertexts
// (rlwe.VectorQP, two QP polynomials, NTT and Montgomery form). Views (a
// key's polynomial, a row, a ciphertext's polynomial) are registered as
// pointers into their parent's storage together with the parent, so the
// parent lives as long as the view.

type polyView struct {
	p      *ring.Poly
	parent any
}

type polyQPView struct {
	p      *ringqp.Poly
	parent any
}

type ctQPView struct {
	v      rlwe.VectorQP
	parent any
}

func polyOf(id C.uint64_t) *ring.Poly     { return get[*polyView](id).p }
func polyQPOf(id C.uint64_t) *ringqp.Poly { return get[*polyQPView](id).p }
func ringOf(id C.uint64_t) *ring.Ring     { return get[*ring.Ring](id) }
func ringQPOf(id C.uint64_t) *ringqp.Ring { return get[*ringqp.Ring](id) }
func swkOf(id C.uint64_t) *rlwe.EvaluationKey {
	return get[*rlwe.EvaluationKey](id)
}

func checkLevels(what string, level, max int) {
	if level < 0 || level > max {
		panic(fmt.Sprintf("%s level %d is outside 0 to %d", what, level, max))
	}
}

//export lattigo_newSecretKey
func lattigo_newSecretKey(p C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return register(rlwe.NewSecretKey(paramsOf(p)))
}

//export lattigo_polyQPSecretKey
func lattigo_polyQPSecretKey(sk C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	k := get[*rlwe.SecretKey](sk)
	return register(&polyQPView{p: &k.Value, parent: k})
}

//export lattigo_polyQ
func lattigo_polyQ(qp C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	v := get[*polyQPView](qp)
	return register(&polyView{p: &v.p.Q, parent: v})
}

//export lattigo_polyP
func lattigo_polyP(qp C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	v := get[*polyQPView](qp)
	return register(&polyView{p: &v.p.P, parent: v})
}

//export lattigo_ringQ
func lattigo_ringQ(p C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return register(paramsOf(p).RingQ())
}

//export lattigo_ringP
func lattigo_ringP(p C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	r := paramsOf(p).RingP()
	if r == nil {
		panic("the parameter set has no P modulus")
	}
	return register(r)
}

//export lattigo_ringQP
func lattigo_ringQP(p C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	r := paramsOf(p).RingQP()
	return register(r)
}

//export lattigo_ringN
func lattigo_ringN(r C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(ringOf(r).N())
}

func qpAt(r C.uint64_t, levelQ, levelP C.uint64_t, in, out *ringqp.Poly) ringqp.Ring {
	rq := ringQPOf(r)
	checkLevels("Q", int(levelQ), rq.LevelQ())
	checkLevels("P", int(levelP), rq.LevelP())
	checkLevels("input Q", int(levelQ), in.Q.Level())
	checkLevels("output Q", int(levelQ), out.Q.Level())
	checkLevels("input P", int(levelP), in.P.Level())
	checkLevels("output P", int(levelP), out.P.Level())
	return rq.AtLevel(int(levelQ), int(levelP))
}

//export lattigo_nttLvlRingQP
func lattigo_nttLvlRingQP(r, levelQ, levelP, in, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	a, b := polyQPOf(in), polyQPOf(out)
	qpAt(r, levelQ, levelP, a, b).NTT(*a, *b)
}

//export lattigo_invNTTLvlRingQP
func lattigo_invNTTLvlRingQP(r, levelQ, levelP, in, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	a, b := polyQPOf(in), polyQPOf(out)
	qpAt(r, levelQ, levelP, a, b).INTT(*a, *b)
}

//export lattigo_mFormLvlRingQP
func lattigo_mFormLvlRingQP(r, levelQ, levelP, in, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	a, b := polyQPOf(in), polyQPOf(out)
	qpAt(r, levelQ, levelP, a, b).MForm(*a, *b)
}

//export lattigo_invMFormLvlRingQP
func lattigo_invMFormLvlRingQP(r, levelQ, levelP, in, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	a, b := polyQPOf(in), polyQPOf(out)
	qpAt(r, levelQ, levelP, a, b).IMForm(*a, *b)
}

func ringAt(r C.uint64_t, level C.uint64_t, polys ...*ring.Poly) *ring.Ring {
	rr := ringOf(r)
	checkLevels("ring", int(level), rr.Level())
	for _, p := range polys {
		checkLevels("polynomial", int(level), p.Level())
		if p.N() != rr.N() {
			panic(fmt.Sprintf("a polynomial of degree %d does not fit a ring of degree %d", p.N(), rr.N()))
		}
	}
	return rr.AtLevel(int(level))
}

//export lattigo_mFormLvlRing
func lattigo_mFormLvlRing(r, level, in, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	a, b := polyOf(in), polyOf(out)
	ringAt(r, level, a, b).MForm(*a, *b)
}

//export lattigo_invMFormLvlRing
func lattigo_invMFormLvlRing(r, level, in, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	a, b := polyOf(in), polyOf(out)
	ringAt(r, level, a, b).IMForm(*a, *b)
}

//export lattigo_copyPoly
func lattigo_copyPoly(dst, src C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	d, s := polyOf(dst), polyOf(src)
	if d.N() != s.N() {
		panic("the polynomials have different degrees")
	}
	// Copies the residues both polynomials have.
	d.CopyLvl(utils.Min(d.Level(), s.Level()), *s)
}

//export lattigo_copyLvl
func lattigo_copyLvl(level, src, dst C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	d, s := polyOf(dst), polyOf(src)
	checkLevels("source", int(level), s.Level())
	checkLevels("destination", int(level), d.Level())
	if d.N() != s.N() {
		panic("the polynomials have different degrees")
	}
	d.CopyLvl(int(level), *s)
}

//export lattigo_copyLvlToOtherLvl
func lattigo_copyLvlToOtherLvl(srcLevel, dstLevel, src, dst C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	d, s := polyOf(dst), polyOf(src)
	checkLevels("source", int(srcLevel), s.Level())
	checkLevels("destination", int(dstLevel), d.Level())
	if d.N() != s.N() {
		panic("the polynomials have different degrees")
	}
	copy(d.Coeffs[dstLevel], s.Coeffs[srcLevel])
}

type basisExtenderObj struct {
	be     *ring.BasisExtender
	rq, rp *ring.Ring
}

//export lattigo_newBasisExtender
func lattigo_newBasisExtender(rq, rp C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	q, p := ringOf(rq), ringOf(rp)
	return register(&basisExtenderObj{be: ring.NewBasisExtender(q, p), rq: q, rp: p})
}

// lattigo_modUpQtoP extends the Q polynomial (levels 0 to levelQ, not NTT)
// to the P moduli (levels 0 to levelP); small coefficients come out centred.
//
//export lattigo_modUpQtoP
func lattigo_modUpQtoP(b, levelQ, levelP, polQ, polP C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	o := get[*basisExtenderObj](b)
	q, p := polyOf(polQ), polyOf(polP)
	checkLevels("Q", int(levelQ), utils.Min(o.rq.Level(), q.Level()))
	checkLevels("P", int(levelP), utils.Min(o.rp.Level(), p.Level()))
	o.be.ModUpQtoP(int(levelQ), int(levelP), *q, *p)
}

//export lattigo_permuteNTTIndex
func lattigo_permuteNTTIndex(r C.uint64_t, galEl C.uint64_t, out *C.uint64_t, capacity C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	rr := ringOf(r)
	if uint64(capacity) != uint64(rr.N()) {
		panic(fmt.Sprintf("the index table needs %d places, %d given", rr.N(), uint64(capacity)))
	}
	index, err := ring.AutomorphismNTTIndex(rr.N(), rr.NthRoot(), uint64(galEl))
	check(err)
	copy(unsafe.Slice((*uint64)(unsafe.Pointer(out)), rr.N()), index)
}

//export lattigo_permuteNTTWithIndexLvl
func lattigo_permuteNTTWithIndexLvl(r, level, in C.uint64_t, index *C.uint64_t, n C.uint64_t, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	a, b := polyOf(in), polyOf(out)
	rr := ringAt(r, level, a, b)
	if uint64(n) != uint64(rr.N()) {
		panic(fmt.Sprintf("the index table has %d entries, the ring degree is %d", uint64(n), rr.N()))
	}
	idx := unsafe.Slice((*uint64)(unsafe.Pointer(index)), int(n))
	for _, v := range idx {
		if v >= uint64(rr.N()) {
			panic("the index table holds an entry beyond the ring degree")
		}
	}
	if a == b {
		tmp := a.CopyNew()
		a = tmp
	}
	rr.AutomorphismNTTWithIndex(*a, idx, *b)
}

//export lattigo_getCiphertextPoly
func lattigo_getCiphertextPoly(c C.uint64_t, i C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	x := ct(c)
	if uint64(i) >= uint64(len(x.Value)) {
		panic(fmt.Sprintf("a ciphertext of degree %d has no polynomial %d", x.Degree(), uint64(i)))
	}
	return register(&polyView{p: &x.Value[i], parent: x})
}

//export lattigo_getCiphertextPolyQP
func lattigo_getCiphertextPolyQP(c C.uint64_t, i C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	v := get[*ctQPView](c)
	if uint64(i) >= uint64(len(v.v)) {
		panic(fmt.Sprintf("no polynomial %d in a QP ciphertext of %d", uint64(i), len(v.v)))
	}
	return register(&polyQPView{p: &v.v[i], parent: v})
}

// Metadata. A ciphertext carries its own (*rlwe.MetaData: scale, slot
// dimensions, NTT and Montgomery flags); the rows of a switching key carry
// none in the module, and are always in the NTT and Montgomery form, the
// metadata the key generator encrypts them with. Metadata handles are
// copies: changing the ciphertext later does not change them.

func rowMetaData() *rlwe.MetaData {
	return &rlwe.MetaData{CiphertextMetaData: rlwe.CiphertextMetaData{IsNTT: true, IsMontgomery: true}}
}

//export lattigo_getCiphertextMetaData
func lattigo_getCiphertextMetaData(c C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	x := ct(c)
	if x.MetaData == nil {
		panic("the ciphertext has no metadata")
	}
	return register(x.MetaData.CopyNew())
}

//export lattigo_setCiphertextMetaData
func lattigo_setCiphertextMetaData(c C.uint64_t, md C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	x, m := ct(c), get[*rlwe.MetaData](md)
	x.MetaData = m.CopyNew()
}

//export lattigo_getCiphertextQPMetaData
func lattigo_getCiphertextQPMetaData(c C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	get[*ctQPView](c)
	return register(rowMetaData())
}

// lattigo_setCiphertextQPMetaData accepts only what a row holds: the NTT
// and Montgomery form (a row has no other metadata to set).
//
//export lattigo_setCiphertextQPMetaData
func lattigo_setCiphertextQPMetaData(c C.uint64_t, md C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	get[*ctQPView](c)
	m := get[*rlwe.MetaData](md)
	if !m.IsNTT || !m.IsMontgomery {
		panic(fmt.Sprintf("a row of a switching key is in the NTT and Montgomery form; metadata with "+
			"IsNTT %v and IsMontgomery %v do not describe it", m.IsNTT, m.IsMontgomery))
	}
}

//export lattigo_newSwitchingKey
func lattigo_newSwitchingKey(p C.uint64_t, levelQ, levelP C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	params := paramsOf(p)
	checkLevels("Q", int(levelQ), params.MaxLevelQ())
	checkLevels("P", int(levelP), params.MaxLevelP())
	lq, lp := int(levelQ), int(levelP)
	return register(rlwe.NewEvaluationKey(params, rlwe.EvaluationKeyParameters{LevelQ: &lq, LevelP: &lp}))
}

//export lattigo_numOfDecomp
func lattigo_numOfDecomp(k C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(len(swkOf(k).Value))
}

//export lattigo_getCiphertextQP
func lattigo_getCiphertextQP(k C.uint64_t, row, col C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	key := swkOf(k)
	if uint64(row) >= uint64(len(key.Value)) || uint64(col) >= uint64(len(key.Value[row])) {
		panic(fmt.Sprintf("the switching key has no row %d column %d", uint64(row), uint64(col)))
	}
	return register(&ctQPView{v: key.Value[row][col], parent: key})
}

//export lattigo_getSwitchingKey
func lattigo_getSwitchingKey(rks C.uint64_t, galEl C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	s := get[*rotKeySet](rks)
	s.mu.RLock()
	k, ok := s.keys[uint64(galEl)]
	s.mu.RUnlock()
	if !ok {
		panic(fmt.Sprintf("no rotation key for Galois element %d", uint64(galEl)))
	}
	return register(&k.EvaluationKey)
}

//export lattigo_setSwitchingKey
func lattigo_setSwitchingKey(rks C.uint64_t, k C.uint64_t, galEl C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	s := get[*rotKeySet](rks)
	key := swkOf(k)
	n := key.Value[0][0][0].Q.N()
	nthRoot := uint64(2 * n)
	if uint64(galEl)%2 == 0 || uint64(galEl) >= nthRoot {
		panic(fmt.Sprintf("%d is not a Galois element of a ring of degree %d", uint64(galEl), n))
	}
	gk := &rlwe.GaloisKey{GaloisElement: uint64(galEl), NthRoot: nthRoot, EvaluationKey: *key}
	s.mu.Lock()
	s.keys[uint64(galEl)] = gk
	s.mu.Unlock()
}

//export lattigo_switchKeys
func lattigo_switchKeys(e, in, k, out C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	a, b := ct(in), ct(out)
	if a == b {
		a = a.CopyNew()
	}
	check(ev(e).ev.ApplyEvaluationKey(a, swkOf(k), b))
}

//export lattigo_marshalBinarySwitchingKey
func lattigo_marshalBinarySwitchingKey(k C.uint64_t, fn C.lattigo_write_fn, ctx unsafe.Pointer, errOut **C.char) {
	defer recoverTo(errOut)
	marshalTo(swkOf(k), fn, ctx)
}

// lattigo_unmarshalBinarySwitchingKey reads a switching key of the parameter
// set at the given Q and P levels.
//
//export lattigo_unmarshalBinarySwitchingKey
func lattigo_unmarshalBinarySwitchingKey(p C.uint64_t, levelQ, levelP C.uint64_t, data unsafe.Pointer, n C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	params := paramsOf(p)
	checkLevels("Q", int(levelQ), params.MaxLevelQ())
	checkLevels("P", int(levelP), params.MaxLevelP())
	lq, lp := int(levelQ), int(levelP)
	target := rlwe.NewEvaluationKey(params, rlwe.EvaluationKeyParameters{LevelQ: &lq, LevelP: &lp})
	return register(readShaped(bytesOf(data, n), target, func(w *shapeWalker) { w.gadget(target.GadgetCiphertext) }))
}
