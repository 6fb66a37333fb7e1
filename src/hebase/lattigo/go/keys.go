package main

/*
#include <stdint.h>
#include <stdlib.h>
*/
import "C"

import (
	"fmt"
	"sort"
	"sync"
	"unsafe"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

type keyGenObj struct {
	params ckks.Parameters
	kg     *rlwe.KeyGenerator
}

// rotKeySet holds rotation (Galois) keys by Galois element. Keys may be
// stored while evaluators read the set.
type rotKeySet struct {
	mu   sync.RWMutex
	keys map[uint64]*rlwe.GaloisKey
}

func newRotKeySet() *rotKeySet { return &rotKeySet{keys: map[uint64]*rlwe.GaloisKey{}} }

func (s *rotKeySet) sortedElements() []uint64 {
	s.mu.RLock()
	defer s.mu.RUnlock()
	r := make([]uint64, 0, len(s.keys))
	for g := range s.keys {
		r = append(r, g)
	}
	sort.Slice(r, func(i, j int) bool { return r[i] < r[j] })
	return r
}

// evalKeySet is the module's evaluation-key interface over a relinearisation
// key and a rotation-key set; it refers to the set, so keys stored there
// later are seen by evaluators made before.
type evalKeySet struct {
	rlk *rlwe.RelinearizationKey
	rot *rotKeySet
}

func (e *evalKeySet) GetGaloisKey(galEl uint64) (*rlwe.GaloisKey, error) {
	if e.rot != nil {
		e.rot.mu.RLock()
		k, ok := e.rot.keys[galEl]
		e.rot.mu.RUnlock()
		if ok {
			return k, nil
		}
	}
	return nil, fmt.Errorf("no rotation key for Galois element %d", galEl)
}

func (e *evalKeySet) GetGaloisKeysList() []uint64 {
	if e.rot == nil {
		return nil
	}
	return e.rot.sortedElements()
}

func (e *evalKeySet) GetRelinearizationKey() (*rlwe.RelinearizationKey, error) {
	if e.rlk == nil {
		return nil, fmt.Errorf("no relinearization key")
	}
	return e.rlk, nil
}

//export lattigo_newKeyGenerator
func lattigo_newKeyGenerator(p C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	params := paramsOf(p)
	return register(&keyGenObj{params: params, kg: rlwe.NewKeyGenerator(params)})
}

//export lattigo_genKeyPair
func lattigo_genKeyPair(kg C.uint64_t, sk *C.uint64_t, pk *C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	g := get[*keyGenObj](kg)
	s, k := g.kg.GenKeyPairNew()
	*sk = register(s)
	*pk = register(k)
}

// lattigo_genKeyPairSparse draws a key pair whose secret has exactly h
// coefficients that are not zero (each 1 or -1).
//
//export lattigo_genKeyPairSparse
func lattigo_genKeyPairSparse(kg C.uint64_t, h C.uint64_t, sk *C.uint64_t, pk *C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	g := get[*keyGenObj](kg)
	n := uint64(g.params.N())
	if h == 0 || uint64(h) > n {
		panic(fmt.Sprintf("a Hamming weight of %d is outside 1 to the ring degree %d", uint64(h), n))
	}
	s := g.kg.GenSecretKeyWithHammingWeightNew(int(h))
	*sk = register(s)
	*pk = register(g.kg.GenPublicKeyNew(s))
}

//export lattigo_genRelinearizationKey
func lattigo_genRelinearizationKey(kg C.uint64_t, sk C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	g := get[*keyGenObj](kg)
	return register(g.kg.GenRelinearizationKeyNew(get[*rlwe.SecretKey](sk)))
}

//export lattigo_genRotationKeysForRotations
func lattigo_genRotationKeysForRotations(kg C.uint64_t, sk C.uint64_t, steps *C.int64_t, n C.uint64_t,
	conjugate C.uint8_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	g := get[*keyGenObj](kg)
	key := get[*rlwe.SecretKey](sk)
	var list []int64
	if n > 0 {
		list = unsafe.Slice((*int64)(unsafe.Pointer(steps)), int(n))
	}
	elements := []uint64{}
	for _, s := range list {
		elements = append(elements, g.params.GaloisElementForRotation(int(s)))
	}
	if conjugate != 0 {
		elements = append(elements, g.params.GaloisElementForComplexConjugation())
	}
	set := newRotKeySet()
	for _, e := range elements {
		if _, ok := set.keys[e]; !ok {
			set.keys[e] = g.kg.GenGaloisKeyNew(e, key)
		}
	}
	return register(set)
}

//export lattigo_newRotationKeySet
func lattigo_newRotationKeySet(errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return register(newRotKeySet())
}

//export lattigo_getNumSwitchingKeys
func lattigo_getNumSwitchingKeys(rks C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	s := get[*rotKeySet](rks)
	s.mu.RLock()
	defer s.mu.RUnlock()
	return C.uint64_t(len(s.keys))
}

//export lattigo_getGaloisElementsOfRotationKeys
func lattigo_getGaloisElementsOfRotationKeys(rks C.uint64_t, out *C.uint64_t, capacity C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	els := get[*rotKeySet](rks).sortedElements()
	if uint64(len(els)) > uint64(capacity) {
		panic(fmt.Sprintf("the set holds %d keys, more than the %d places given", len(els), uint64(capacity)))
	}
	if len(els) == 0 {
		return
	}
	dst := unsafe.Slice((*uint64)(unsafe.Pointer(out)), len(els))
	copy(dst, els)
}

//export lattigo_switchingKeyExist
func lattigo_switchingKeyExist(rks C.uint64_t, galEl C.uint64_t, errOut **C.char) C.uint8_t {
	defer recoverTo(errOut)
	s := get[*rotKeySet](rks)
	s.mu.RLock()
	defer s.mu.RUnlock()
	if _, ok := s.keys[uint64(galEl)]; ok {
		return 1
	}
	return 0
}

//export lattigo_makeEvaluationKey
func lattigo_makeEvaluationKey(rlk C.uint64_t, rks C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	e := &evalKeySet{}
	if rlk != 0 {
		e.rlk = get[*rlwe.RelinearizationKey](rlk)
	}
	if rks != 0 {
		e.rot = get[*rotKeySet](rks)
	}
	return register(e)
}

//export lattigo_makeEmptyEvaluationKey
func lattigo_makeEmptyEvaluationKey(errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return register(&evalKeySet{})
}
