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
	"encoding/json"
	"fmt"
	"os"
	"runtime/debug"
	"sort"
	"sync"
	"unsafe"

	"github.com/tuneinsight/lattigo/v6/circuits/ckks/bootstrapping"
	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/ring"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
	"github.com/tuneinsight/lattigo/v6/utils"
)

// Bootstrapping sets by index:
//
//	0-3  the module's dense presets N16QP1767H32768H32, N16QP1788H32768H32,
//	     N16QP1793H32768H32, N15QP880H16384H32;
//	4    residual moduli 60 and nine 40, P 60, scale 2^40, with
//	     N16QP1767's circuit and one P modulus of 60 bits: its chain is the
//	     small set of the hierarchical bootstrappable pair;
//	5    for tests only (NOT secure): N16QP1767H32768H32 at ring degree 2^13
//	     with two residual moduli and one P modulus (60 bits), the message ratio raised
//	     by 3 bits as the module does for its short tests.
//
// The bootstrapping chain draws its secret as the residual set names it
// (ternary, weight N/2 for the presets), not with the chain's own default.
const numBootstrappingSets = 6

type btpObj struct {
	index int
	p     bootstrapping.Parameters
}

var (
	btpCacheMu sync.Mutex
	btpCache   = map[int]*btpObj{}
)

func btpLiteral(i int) (ckks.ParametersLiteral, bootstrapping.ParametersLiteral) {
	switch {
	case i >= 0 && i < 4:
		d := bootstrapping.DefaultParametersDense[i]
		return d.SchemeParams, d.BootstrappingParams
	case i == 4:
		d := bootstrapping.DefaultParametersDense[0]
		res := d.SchemeParams
		res.LogQ = append([]int{60}, repeat(40, 9)...)
		res.LogP = []int{60}
		res.LogDefaultScale = 40
		lit := d.BootstrappingParams
		lit.LogP = []int{60}
		return res, lit
	case i == 5:
		d := bootstrapping.DefaultParametersDense[0]
		res := d.SchemeParams
		res.LogN = 13
		res.LogQ = []int{60, 40}
		res.LogP = []int{60}
		res.Xs = ring.Ternary{H: 1 << 12}
		lit := d.BootstrappingParams
		lit.LogN = utils.Pointy(13)
		lit.LogP = []int{60}
		lit.LogMessageRatio = utils.Pointy(bootstrapping.DefaultLogMessageRatio + 16 - 13)
		return res, lit
	}
	panic(fmt.Sprintf("no bootstrapping parameter set %d (0 to %d)", i, numBootstrappingSets-1))
}

// bootstrappingSet builds set i once per process (building the N=2^16 sets
// generates many primes).
func bootstrappingSet(i int) *btpObj {
	btpCacheMu.Lock()
	defer btpCacheMu.Unlock()
	if o, ok := btpCache[i]; ok {
		return o
	}
	resLit, lit := btpLiteral(i)
	res, err := ckks.NewParametersFromLiteral(resLit)
	check(err)
	lit.Xs = resLit.Xs
	p, err := bootstrapping.NewParametersFromLiteral(res, lit)
	check(err)
	o := &btpObj{index: i, p: p}
	btpCache[i] = o
	return o
}

func btpOf(id C.uint64_t) *btpObj { return get[*btpObj](id) }

//export lattigo_getBootstrappingParams
func lattigo_getBootstrappingParams(index C.uint8_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return register(bootstrappingSet(int(index)))
}

//export lattigo_params
func lattigo_params(index C.uint8_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return register(&paramsObj{p: bootstrappingSet(int(index)).p.BootstrappingParameters})
}

//export lattigo_bootstrappingParamsOf
func lattigo_bootstrappingParamsOf(b C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return register(&paramsObj{p: btpOf(b).p.BootstrappingParameters})
}

//export lattigo_ephemeralSecretWeight
func lattigo_ephemeralSecretWeight(b C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(btpOf(b).p.EphemeralSecretWeight)
}

// lattigo_bootstrappingOutputLevel: the level of a bootstrapped ciphertext
// (the residual set's top).
//
//export lattigo_bootstrappingOutputLevel
func lattigo_bootstrappingOutputLevel(b C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	return C.uint64_t(btpOf(b).p.ResidualParameters.MaxLevel())
}

// lattigo_bootstrappingRotationSteps writes the rotation steps of the
// bootstrapping circuit's Galois elements (conjugation left out), increasing,
// and returns their count; with capacity 0 it only counts.
//
//export lattigo_bootstrappingRotationSteps
func lattigo_bootstrappingRotationSteps(b C.uint64_t, out *C.int64_t, capacity C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	p := btpOf(b).p
	chain := p.BootstrappingParameters
	conj := chain.GaloisElementForComplexConjugation()
	var steps []int64
	for _, g := range p.GaloisElements(chain) {
		if g != conj {
			steps = append(steps, int64(chain.SolveDiscreteLogGaloisElement(g)))
		}
	}
	sort.Slice(steps, func(i, j int) bool { return steps[i] < steps[j] })
	if capacity > 0 {
		if uint64(capacity) < uint64(len(steps)) {
			panic(fmt.Sprintf("%d steps do not fit in %d places", len(steps), uint64(capacity)))
		}
		copy(unsafe.Slice((*int64)(unsafe.Pointer(out)), len(steps)), steps)
	}
	return C.uint64_t(len(steps))
}

//export lattigo_genBootstrappingKey
func lattigo_genBootstrappingKey(kg C.uint64_t, p C.uint64_t, b C.uint64_t, sk C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	get[*keyGenObj](kg)
	checkSameRing(paramsOf(p), btpOf(b))
	keys, _, err := btpOf(b).p.GenEvaluationKeys(get[*rlwe.SecretKey](sk))
	check(err)
	return register(keys)
}

func checkSameRing(params ckks.Parameters, b *btpObj) {
	chain := b.p.BootstrappingParameters
	if params.LogN() != chain.LogN() || params.QCount() != chain.QCount() {
		panic("the parameter set is not the bootstrapping set's chain")
	}
	for i, q := range params.Q() {
		if q != chain.Q()[i] {
			panic("the parameter set is not the bootstrapping set's chain")
		}
	}
}

// lattigo_genBootstrapSwkPair: the dense-to-sparse key (first; its sparse
// side over the first Q and P modulus of the chain) and the sparse-to-dense
// key (second), under a fresh sparse secret of the ephemeral weight.
//
//export lattigo_genBootstrapSwkPair
func lattigo_genBootstrapSwkPair(p C.uint64_t, b C.uint64_t, sk C.uint64_t, first *C.uint64_t, second *C.uint64_t, errOut **C.char) {
	defer recoverTo(errOut)
	bo := btpOf(b)
	checkSameRing(paramsOf(p), bo)
	chain := bo.p.BootstrappingParameters
	if bo.p.EphemeralSecretWeight == 0 {
		panic("the bootstrapping set uses no ephemeral secret")
	}
	sparse, err := rlwe.NewParametersFromLiteral(rlwe.ParametersLiteral{
		LogN: chain.LogN(), Q: chain.Q()[:1], P: chain.P()[:1],
	})
	check(err)
	dense := get[*rlwe.SecretKey](sk)
	kgSparse := rlwe.NewKeyGenerator(sparse)
	skSparse := kgSparse.GenSecretKeyWithHammingWeightNew(bo.p.EphemeralSecretWeight)
	d2s := kgSparse.GenEvaluationKeyNew(dense, skSparse)
	s2d := rlwe.NewKeyGenerator(chain).GenEvaluationKeyNew(skSparse, dense)
	*first = register(d2s)
	*second = register(s2d)
}

//export lattigo_genBootstrappingKeyByParams
func lattigo_genBootstrappingKeyByParams(rlk C.uint64_t, rks C.uint64_t, second C.uint64_t, first C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	set := get[*rotKeySet](rks)
	var gks []*rlwe.GaloisKey
	for _, g := range set.sortedElements() {
		set.mu.RLock()
		gks = append(gks, set.keys[g])
		set.mu.RUnlock()
	}
	return register(&bootstrapping.EvaluationKeys{
		EvkDenseToSparse:    get[*rlwe.EvaluationKey](first),
		EvkSparseToDense:    get[*rlwe.EvaluationKey](second),
		MemEvaluationKeySet: rlwe.NewMemEvaluationKeySet(get[*rlwe.RelinearizationKey](rlk), gks...),
	})
}

// lattigo_bootstrappingKeyBytes: the bytes of a bootstrapping key set
// (relinearisation, Galois and sparse-secret switching keys), and in
// oneGalois those of one of its Galois keys (0 when it holds none).
//
//export lattigo_bootstrappingKeyBytes
func lattigo_bootstrappingKeyBytes(key C.uint64_t, oneGalois *C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	keys := get[*bootstrapping.EvaluationKeys](key)
	*oneGalois = 0
	if keys.MemEvaluationKeySet != nil {
		for _, g := range keys.MemEvaluationKeySet.GetGaloisKeysList() {
			if gk, err := keys.MemEvaluationKeySet.GetGaloisKey(g); err == nil && gk != nil {
				*oneGalois = C.uint64_t(gk.BinarySize())
				break
			}
		}
	}
	return C.uint64_t(keys.BinarySize())
}

// The module's bootstrapping evaluator keeps buffers: calls are serialised.
type bootstrapperObj struct {
	mu sync.Mutex
	ev *bootstrapping.Evaluator
	bo *btpObj
}

//export lattigo_newBootstrapper
func lattigo_newBootstrapper(p C.uint64_t, b C.uint64_t, key C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	bo := btpOf(b)
	checkSameRing(paramsOf(p), bo)
	ev, err := bootstrapping.NewEvaluator(bo.p, get[*bootstrapping.EvaluationKeys](key))
	check(err)
	return register(&bootstrapperObj{ev: ev, bo: bo})
}

//export lattigo_bootstrap
func lattigo_bootstrap(bts C.uint64_t, c C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	o := get[*bootstrapperObj](bts)
	in := ct(c)
	if in.Degree() != 1 {
		panic(fmt.Sprintf("cannot bootstrap a ciphertext of degree %d; relinearize it first", in.Degree()))
	}
	// The module scales its input in place: work on a copy.
	x := in.CopyNew()
	o.mu.Lock()
	defer o.mu.Unlock()
	out, err := o.ev.Bootstrap(x)
	check(err)
	return register(out)
}

// Bootstrapping sets are saved as their index: the sets are fixed.
type savedBootstrapParams struct{ Index int }

//export lattigo_marshalBinaryBootstrapParameters
func lattigo_marshalBinaryBootstrapParameters(b C.uint64_t, fn C.lattigo_write_fn, ctx unsafe.Pointer, errOut **C.char) {
	defer recoverTo(errOut)
	data, err := json.Marshal(savedBootstrapParams{Index: btpOf(b).index})
	check(err)
	writeOut(fn, ctx, data)
}

//export lattigo_unmarshalBinaryBootstrapParameters
func lattigo_unmarshalBinaryBootstrapParameters(data unsafe.Pointer, n C.uint64_t, errOut **C.char) C.uint64_t {
	defer recoverTo(errOut)
	var s savedBootstrapParams
	if err := json.Unmarshal(bytesOf(data, n), &s); err != nil {
		panic("the bootstrapping parameter data are invalid: " + err.Error())
	}
	if s.Index < 0 || s.Index >= numBootstrappingSets {
		panic(fmt.Sprintf("no bootstrapping parameter set %d", s.Index))
	}
	return register(bootstrappingSet(s.Index))
}

// The bootstrapping sets hold gigabytes of keys: unless the user tuned the
// collector, collect at 25% growth instead of Go's 100%.
func init() {
	if os.Getenv("GOGC") == "" && os.Getenv("GOMEMLIMIT") == "" {
		debug.SetGCPercent(25)
	}
}
