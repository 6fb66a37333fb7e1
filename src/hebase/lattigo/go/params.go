package main

/*
#include <stdint.h>
#include <stdlib.h>
*/
import "C"

import (
	"fmt"
	"math/big"
	"sync"
	"unsafe"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

// paramsObj is a CKKS parameter set with the one encoder shared by every user
// of that set (the encoder's buffers are pooled, so it may be used from many
// threads at once).
type paramsObj struct {
	p       ckks.Parameters
	encOnce sync.Once
	enc     *ckks.Encoder
}

func (o *paramsObj) encoder() *ckks.Encoder {
	o.encOnce.Do(func() { o.enc = ckks.NewEncoder(o.p) })
	return o.enc
}

const (
	minLogN       = 10
	maxLogN       = 16
	maxModuli     = 255
	maxModulusBit = 61
)

// Bit sizes of the five published classical CKKS sets, in order
// PN12QP109, PN13QP218, PN14QP438, PN15QP880, PN16QP1761.
var classicalSets = []struct {
	logN, logScale int
	logQ, logP     []int
}{
	{12, 32, []int{38, 32}, []int{39}},
	{13, 30, []int{33, 30, 30, 30, 30, 30}, []int{35}},
	{14, 34, []int{45, 34, 34, 34, 34, 34, 34, 34, 34, 34}, []int{44, 43}},
	{15, 40, append([]int{51}, repeat(40, 17)...), []int{50, 50, 50}},
	{16, 45, append([]int{56}, repeat(45, 33)...), []int{55, 55, 55, 55}},
}

func repeat(v, n int) []int {
	r := make([]int, n)
	for i := range r {
		r[i] = v
	}
	return r
}

// checkLogLiteral refuses literals the module would reject late or that
// would allocate rings far beyond the supported sizes.
func checkLogLiteral(logN int, logQ, logP []int, logScale int) {
	if logN < minLogN || logN > maxLogN {
		panic(fmt.Sprintf("log2 of the ring degree must be between %d and %d, but is %d", minLogN, maxLogN, logN))
	}
	if len(logQ) < 1 || len(logQ) > maxModuli || len(logP) > maxModuli {
		panic(fmt.Sprintf("between 1 and %d Q moduli and at most %d P moduli are supported", maxModuli, maxModuli))
	}
	for _, b := range append(append([]int{}, logQ...), logP...) {
		if b < logN+2 || b > rlwe.MaxModuliSize {
			panic(fmt.Sprintf("a modulus of %d bits is not supported at log2 ring degree %d (between %d and %d bits)", b, logN, logN+2, rlwe.MaxModuliSize))
		}
	}
	if logScale < 1 || logScale > 120 {
		panic(fmt.Sprintf("log2 of the default scale must be between 1 and 120, but is %d", logScale))
	}
}

func newParamsFromLog(logN int, logQ, logP []int, logScale int) *paramsObj {
	checkLogLiteral(logN, logQ, logP, logScale)
	p, err := ckks.NewParametersFromLiteral(ckks.ParametersLiteral{
		LogN: logN, LogQ: logQ, LogP: logP, LogDefaultScale: logScale,
	})
	check(err)
	return &paramsObj{p: p}
}

// checkModuli verifies explicit moduli as the saved form carries them.
func checkModuli(logN int, q, p []uint64) {
	if logN < minLogN || logN > maxLogN {
		panic(fmt.Sprintf("log2 of the ring degree must be between %d and %d, but is %d", minLogN, maxLogN, logN))
	}
	if len(q) < 1 || len(q) > maxModuli || len(p) > maxModuli {
		panic(fmt.Sprintf("between 1 and %d Q moduli and at most %d P moduli are supported", maxModuli, maxModuli))
	}
	twoN := uint64(2) << uint(logN)
	seen := map[uint64]bool{}
	for _, m := range append(append([]uint64{}, q...), p...) {
		if m < 3 || m >= uint64(1)<<maxModulusBit || m%twoN != 1 || seen[m] ||
			!new(big.Int).SetUint64(m).ProbablyPrime(20) {
			panic(fmt.Sprintf("modulus %d is not a distinct NTT-friendly prime below 2^%d", m, maxModulusBit))
		}
		seen[m] = true
	}
}

func paramsOf(id C.uint64_t) ckks.Parameters { return get[*paramsObj](id).p }

//export lattigo_getDefaultClassicalParams
func lattigo_getDefaultClassicalParams(index C.uint8_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	i := int(index)
	if i >= len(classicalSets) {
		panic(fmt.Sprintf("no classical parameter set %d", i))
	}
	s := classicalSets[i]
	return register(newParamsFromLog(s.logN, s.logQ, s.logP, s.logScale))
}

func byteList(ptr *C.uint8_t, n C.uint8_t) []int {
	if n == 0 {
		return nil
	}
	raw := unsafe.Slice((*uint8)(unsafe.Pointer(ptr)), int(n))
	r := make([]int, len(raw))
	for i, b := range raw {
		r[i] = int(b)
	}
	return r
}

// logLiteral reads the sizes of lattigo_newParametersFromLogModuli and
// lattigo_checkLogModuli.
func logLiteral(logN C.uint64_t, logQ *C.uint8_t, numQ C.uint8_t, logP *C.uint8_t, numP C.uint8_t) (int, []int, []int) {
	if logN > 64 {
		panic(fmt.Sprintf("log2 of the ring degree must be between %d and %d, but is %d", minLogN, maxLogN, uint64(logN)))
	}
	return int(logN), byteList(logQ, numQ), byteList(logP, numP)
}

//export lattigo_newParametersFromLogModuli
func lattigo_newParametersFromLogModuli(logN C.uint64_t, logQ *C.uint8_t, numQ C.uint8_t,
	logP *C.uint8_t, numP C.uint8_t, logScale C.uint8_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	n, q, p := logLiteral(logN, logQ, numQ, logP, numP)
	return register(newParamsFromLog(n, q, p, int(logScale)))
}

// lattigo_checkLogModuli reports, as its error, why
// lattigo_newParametersFromLogModuli would refuse these sizes: a size out of
// range, or fewer NTT-friendly primes of a size than the ring needs. It draws
// the primes as that function does, without building the rings.
//
//export lattigo_checkLogModuli
func lattigo_checkLogModuli(logN C.uint64_t, logQ *C.uint8_t, numQ C.uint8_t,
	logP *C.uint8_t, numP C.uint8_t, logScale C.uint8_t, errOut **C.char) {
	defer recoverTo(errOut)
	n, q, p := logLiteral(logN, logQ, numQ, logP, numP)
	checkLogLiteral(n, q, p, int(logScale))
	_, _, err := rlwe.GenModuli(n+1, q, p)
	check(err)
}

//export lattigo_numSlots
func lattigo_numSlots(p C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(paramsOf(p).MaxSlots())
}

//export lattigo_logSlots
func lattigo_logSlots(p C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(paramsOf(p).LogMaxSlots())
}

//export lattigo_logN
func lattigo_logN(p C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(paramsOf(p).LogN())
}

//export lattigo_maxLevel
func lattigo_maxLevel(p C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(paramsOf(p).MaxLevel())
}

//export lattigo_qiCount
func lattigo_qiCount(p C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(paramsOf(p).QCount())
}

//export lattigo_piCount
func lattigo_piCount(p C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(paramsOf(p).PCount())
}

//export lattigo_paramsScale
func lattigo_paramsScale(p C.uint64_t, errOut **C.char) C.double {
	defer recoverTo(errOut)
	return C.double(paramsOf(p).DefaultScale().Float64())
}

//export lattigo_getQi
func lattigo_getQi(p C.uint64_t, i C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	q := paramsOf(p).Q()
	if uint64(i) >= uint64(len(q)) {
		panic(fmt.Sprintf("no Q modulus %d (the set has %d)", uint64(i), len(q)))
	}
	return C.uint64_t(q[i])
}

//export lattigo_getPi
func lattigo_getPi(p C.uint64_t, i C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	m := paramsOf(p).P()
	if uint64(i) >= uint64(len(m)) {
		panic(fmt.Sprintf("no P modulus %d (the set has %d)", uint64(i), len(m)))
	}
	return C.uint64_t(m[i])
}

//export lattigo_logQP
func lattigo_logQP(p C.uint64_t, errOut **C.char) C.double {
	defer recoverTo(errOut)
	return C.double(paramsOf(p).LogQP())
}

//export lattigo_galoisElementForColumnRotationBy
func lattigo_galoisElementForColumnRotationBy(p C.uint64_t, step C.int64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(paramsOf(p).GaloisElementForRotation(int(step)))
}

//export lattigo_galoisElementForConjugation
func lattigo_galoisElementForConjugation(p C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(paramsOf(p).GaloisElementForComplexConjugation())
}

//export lattigo_rotationFromGaloisElement
func lattigo_rotationFromGaloisElement(p C.uint64_t, galEl C.uint64_t, errOut **C.char) C.int64_t {
	defer recoverTo(errOut)
	params := paramsOf(p)
	g := uint64(galEl)
	if g%2 == 0 || g >= params.RingQ().NthRoot() {
		panic(fmt.Sprintf("%d is not a Galois element of this parameter set", g))
	}
	return C.int64_t(params.SolveDiscreteLogGaloisElement(g))
}
