"""Seeded random walks of tile and tile-tensor calls against numpy, on every backend.

Each walk keeps a few tiles (or tile tensors) and the values numpy says they
hold, and applies random calls to them: sums and products of every form (raw,
copying, with operands of other chain indexes, with the tile itself),
plaintext and scalar operations, rescales, lowerings, scale changes,
rotations, inner sums, masks, the polynomial evaluators and a save and load;
on tile tensors also sums over dimensions, rotations along them and products
of a tensor with a broadcast row. On CKKS the values reach across the whole
declared integer part: magnitudes from 1e-6 up to the largest value a fresh
tile holds at chain index 0 (the largest the encoder accepts there), constants
up to that magnitude and scale changes by factors from 1e-6 to 1e6. Besides
single calls a walk takes roads that are known to be hard for the backends:
two raw products in a row and then a product by a plaintext or a scalar,
products of products not yet rescaled, products not yet rescaled brought down
to a lower chain index and multiplied there, scale changes anywhere on the chain
followed by sums, doublings and constants that take the values to the edge of
the declared part, lowerings after scale changes, products of tiles whose
scale a scale change raised, such tiles in sums with lower ones and then down
the chain, products not yet rescaled taken as operands, and
on BGV products past the depth, calls at the bottom of the chain and raw
products in a row.

A call may be refused (ValueError or RuntimeError). Whatever it does:
- a call that returns gives the values numpy computes: on CKKS within the
  error its path allows, exactly modulo the plaintext modulus (centred) on
  BGV; a call whose exact values would leave the declared part is not made;
- on the backends that report their modulus chain, a call that returns
  leaves a tile whose scale times the declared magnitude fits in half the
  modulus of its chain index (values of the declared part do not wrap);
- a call that raises leaves the tile it works on and every argument exactly
  as they were: the same decrypted values, chain index, scale and size;
- an accepted call leaves the arguments it only reads as they were;
- three kinds of call must not be refused: a scale change by a factor at
  most 1 on a backend that changes scales where the modulus of the tile's
  chain index holds the raised scale times the declared magnitude, a product
  of two relinearized operands (on SEAL_CKKS and OpenFHE_CKKS also of
  products not relinearized, of 3 polynomials) on a road of the context's own
  scales that leaves a level (an operand that is a product not yet rescaled
  is rescaled first), and loading a tile its backend saved (it holds exactly
  what it held).

The error a CKKS path allows is absolute and follows the scales: a fresh
encryption errs by less than 2^(log2(2 * slots) + 5) over its scale, a sum
adds its operands' errors, a product multiplies each operand's error by the
other's magnitude, a scale change by f multiplies the error by f, and every
call adds the rounding of its result's scale (the scale a correct road gives
it, which a result reported at a lower scale does not lower).

The tests run a few walks of each kind on small insecure rings, one walk in
eight on a ring of 4,096 slots. KESTROVA_WALK_SEEDS=N runs N walks per test
instead (KESTROVA_WALK_FIRST_SEED moves the first). Run the file as a script
for many walks, a log of every call and a comparison of two builds:

    python test_scale_walk.py run --kind tiles --backends SEAL_CKKS --count 2000 --log new.jsonl
    python test_scale_walk.py compare old.jsonl new.jsonl

`run` prints the faults, the calls refused, and the largest error seen in
units of the tolerance; `compare` takes the logs of one walk set run on two
builds and, per backend, names the calls that the first build computed right
and the second refuses, and the faults of each, at the first call where the
two walks part.
"""

import argparse
import json
import math
from fractions import Fraction
import os
import random
import sys

import numpy as np
import pytest

# Run as a script, the module reads this repository's resources, as the tests do.
os.environ.setdefault("KESTROVA_RESOURCES_DIR",
                      os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources"))

import _pykestrova_cppwrappers as k  # noqa: E402

# Debug contexts: the backend the walk checks (the first side) and the one
# it runs beside (the second side).
DEBUG_PAIRS = {
    "Debug_SEAL_CKKS_Mockup": ("SEAL_CKKS", "Mockup_Mockup"),
    "Debug_OpenFHE_CKKS_SEAL_CKKS": ("OpenFHE_CKKS", "SEAL_CKKS"),
}
CKKS = ("Mockup_Mockup", "SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS") + tuple(DEBUG_PAIRS)
BGV = "OpenFHE_BGV"
BACKENDS = CKKS + (BGV,)

# Slots, depth, fractional bits and integer bits of the CKKS walks' contexts;
# every eighth walk takes the wide ring.
RINGS = ((1024, 6, 30, 10), (1024, 3, 40, 10), (1024, 4, 30, 20))
WIDE = (4096, 5, 40, 10)
# Slots, depth and plaintext modulus of the BGV walks' contexts (the wide one
# at 128-bit security, as users build it).
BGV_RINGS = ((1024, 2, 12289), (1024, 3, 12289), (1024, 1, 12289))
BGV_WIDE = (4096, 2, 65537)

REFUSALS = (ValueError, RuntimeError)

# Backends that compute a product of a product not relinearized (3
# polynomials): SEAL_CKKS and OpenFHE_CKKS relinearize it first (a copy) where
# the product needs it, the mockup has no polynomials.
RELINEARIZE_FIRST = ("Mockup_Mockup", "SEAL_CKKS", "OpenFHE_CKKS")

# How far past half the modulus of its chain index, less the noise margin the
# encoders leave, the scale of a tile times the declared magnitude may reach,
# relative to it: the rounding of doubles. A scale change is sure to hold
# where it stands that far below it the other way.
HOLDS_SLACK = 2.0 ** -48

# The relative error of bringing a tile to another scale or chain index (for a
# sum, a product or a lowering): where no whole number lands it precisely,
# OpenFHE_CKKS multiplies it by one of 2^19 or more (the nearest to the ratio
# of the scales, or the one below it at the edge of the modulus), which errs by
# 2^-19 of it at most.
ALIGNMENT = 2.0 ** -19

SIGMOIDS = {
    k.SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL: 3,
    k.SigmoidType.SIGMOID_DEGREE_7_POLYNOMIAL: 7,
    k.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL: 9,
}


class Fault(AssertionError):
    """A call that computed a wrong value, changed what it must not change, or
    refused what it must compute. kind names which."""

    def __init__(self, kind, text):
        super().__init__(f"{kind}: {text}")
        self.kind, self.text = kind, text


class Skip(Exception):
    """The call does not fit the walk's state (values that would grow too large)."""


def clip(text, length=400):
    return text if len(text) <= length else text[:length - 3] + "..."


def first_line(e):
    return clip(str(e).splitlines()[0] if str(e) else type(e).__name__, 300)


def same_size(x, y):
    """Whether two sizes (or a tensor's shape and size) agree; a size a
    backend does not report (None) agrees with any."""
    if isinstance(x, tuple) and isinstance(y, tuple):
        return x[0] == y[0] and same_size(x[1], y[1])
    return x is None or y is None or x == y


class State:
    """What a refused call must leave as it was: the decrypted values, the
    chain index, the scale and the size (or, for a tile tensor, the shape and
    the scales of its tiles)."""

    def __init__(self, got, chain_index, scale, size):
        self.got, self.chain_index, self.scale, self.size = got, chain_index, scale, size

    def differs(self, other):
        """What differs from other, or "" when nothing does."""
        out = []
        if self.chain_index != other.chain_index:
            out.append(f"chain index {other.chain_index} -> {self.chain_index}")
        if self.scale != other.scale:
            out.append(f"scale {other.scale} -> {self.scale}")
        if not same_size(self.size, other.size):
            out.append(f"size {other.size} -> {self.size}")
        if self.got.shape != other.got.shape:
            out.append(f"shape of the values {other.got.shape} -> {self.got.shape}")
        elif not np.array_equal(self.got, other.got, equal_nan=self.got.dtype.kind in "fc"):
            change = np.max(np.abs(self.got.astype(complex) - other.got.astype(complex)))
            out.append(f"values (by up to {change:.3g})")
        return ", ".join(out)


class Entry:
    """A tile or tile tensor, the values it holds, its calls so far, its state,
    and what the walk knows of its road: the error its path allows (absolute,
    on CKKS), the levels products may still take on the context's own scales
    (None once a scale was changed, or where the walk does not follow the
    levels), and how far scale changes raised its scale above the scales of
    the context's own road (below 1 where they lowered it)."""

    def __init__(self, tile, values, calls, state, err=0.0, room=None, raised=1.0):
        self.tile, self.values, self.calls, self.state = tile, values, calls, state
        self.err, self.room, self.raised = err, room, raised


class Plan:
    """One call, not yet made: its name, the values it must give, the call
    itself (it returns the result, or None when the result is target), the
    tile it changes (target) and the state that tile had before, the entries
    it reads, and what the result's entry knows. err is the error the
    operands' errors bring into the result, noise the roundings the call adds
    (in units of a fresh encryption's error at the result's scale), raised
    how far scale changes raised the result's scale. must names the rule by
    which the call must not be refused, if any; same is the state the result
    must have exactly (a tile loaded back)."""

    def __init__(self, name, values, run, target=None, before=None, reads=(), err=0.0, room=None,
                 *, noise=1.0, raised=1.0, must=None, same=None):
        self.name, self.values, self.run = name, values, run
        self.target, self.before, self.reads = target, before, reads
        self.err, self.room, self.must = err, room, must
        self.noise, self.raised, self.same = noise, raised, same


class Plain:
    """A plaintext operand, and the state a call that reads it must leave."""

    def __init__(self, walk, plaintext):
        self.tile, self.calls = plaintext, "a plaintext"
        self.state = walk.plain_state(plaintext)


def wide(size):
    """Whether a tile may be a product not relinearized (its size unknown or above 2)."""
    return size is None or size > 2


def least(*rooms):
    return None if any(r is None for r in rooms) else min(rooms)


def less(room, n=1):
    return None if room is None else room - n


def history(entry):
    return entry.calls if len(entry.calls) < 160 else "..." + entry.calls[-157:]


class Walk:
    """One seeded walk on one context: the pool of entries, the calls made and
    what became of them."""

    def __init__(self, backend, he, rng):
        self.backend, self.he, self.rng = backend, he, rng
        self.enc = k.Encoder(he)
        self.top = he.get_top_chain_index()
        self.slots = he.slot_count()
        self.log = []
        self.worst, self.worst_calls = 0.0, ""
        self.rules = True
        self.holds = True

    # ----- values

    def numbers(self):
        """A generator of the walk's own, drawn from its seed."""
        return np.random.default_rng(self.rng.getrandbits(63))

    def chain_index(self):
        """A chain index for a new operand: the top and chain index 0 more often than the others."""
        r = self.rng.random()
        if r < 0.2:
            return 0
        if r < 0.45:
            return self.top
        return self.rng.randint(0, self.top)

    # ----- making calls

    def step(self, plan, a):
        """Makes the call of plan (on entry a or a copy of it); returns the
        result's entry, or None when the call was refused as it may be."""
        calls = a.calls + " ; " + plan.name
        for other in plan.reads:
            if other is not a and " ; " in other.calls:
                calls += f" [that operand: {history(other)}]"
        try:
            result = plan.run()
        except REFUSALS as e:
            message = first_line(e)
            if plan.target is not None and plan.before is not None:
                try:
                    after = self.state(plan.target)
                except REFUSALS as d:
                    raise Fault("changed though refused", f"{calls}: refused ({message}), and then its tile "
                                f"cannot be decrypted: {first_line(d)}") from None
                change = after.differs(plan.before)
                if change:
                    raise Fault("changed though refused", f"{calls}: refused ({message}) after changing its "
                                f"tile: {change}")
            self.check_reads(plan, calls, f"refused ({message})")
            if plan.must and self.rules:
                raise Fault("refused", f"{calls}: refused, but {plan.must}: {message}")
            if plan.must:
                message = f"[{plan.must}] {message}"
            self.log.append([plan.name, "refused", message, clip(calls), 0.0])
            return None
        tile = plan.target if result is None else result
        self.check_reads(plan, calls, "accepted")
        try:
            state = self.state(tile)
        except REFUSALS as e:
            raise Fault("wrong value", f"the result cannot be decrypted after: {calls}: {first_line(e)}") from None
        self.fill_size(state, plan)
        ratio, bound = self.check_value(state, plan, calls)
        if plan.same is not None and state.differs(plan.same):
            raise Fault("wrong value", f"{calls}: the tile loaded back differs from the one saved: "
                        f"{state.differs(plan.same)}")
        if self.holds:
            self.check_holds(state, calls)
        self.log.append([plan.name, "ok", "", clip(calls), ratio])
        # No more levels than the tile has (the mockup spends one on every rescale).
        room = least(plan.room, state.chain_index)
        return Entry(tile, plan.values, calls, state, bound, room, plan.raised)

    def check_reads(self, plan, calls, outcome):
        for entry in plan.reads:
            now = self.plain_state(entry.tile) if isinstance(entry, Plain) else self.state(entry.tile)
            change = now.differs(entry.state)
            if change:
                raise Fault("argument changed", f"{calls}: {outcome}, but an argument it only reads changed: "
                            f"{change} (the argument: {history(entry)})")

    def check_value(self, state, plan, calls):
        """Raises a Fault where the values are wrong; returns the error in
        units of what the path allows, and what it allows."""
        raise NotImplementedError

    def check_holds(self, state, calls):
        """Raises a Fault where the tile cannot hold the declared part."""

    def fill_size(self, state, plan):
        """Fills in the size of a result whose backend does not report it."""

    # ----- the walk

    def run(self, steps, calls):
        rng = self.rng
        self.pool = [self.fresh(self.top), self.fresh()]
        weights = [w for _, w in calls]
        functions = [f for f, _ in calls]
        made = 0
        while made < steps:
            i = rng.randrange(len(self.pool))
            a, b = self.pool[i], self.pool[rng.randrange(len(self.pool))]
            call = rng.choices(functions, weights)[0]
            before = len(self.log)
            try:
                result = call(self, a, b)
            except Skip:
                result = None
            made += max(1, len(self.log) - before)
            if result is not None:
                self.pool[i] = result
            # Drawn whatever the call did, so that two builds walk alike up to
            # the first call that ends otherwise.
            grow, renew, which = rng.random(), rng.random(), rng.random()
            if grow < 0.15 and len(self.pool) < 4:
                self.pool.append(self.fresh())
            if renew < 0.08:
                self.pool[int(which * len(self.pool))] = self.fresh()

    def make(self, plan, a):
        return self.step(plan, a)


# ===== CKKS tiles =====================================================================================


class Facts:
    """What the walks read off a CKKS context once: the declared magnitude
    (the largest value the encoder accepts at chain index 0; the mockup, which
    holds any value, takes half of 2^integer, as the others nearly do), the
    scale of a fresh encryption at each chain index, and log2 of half the
    modulus of each chain index (None where the backend does not report its
    modulus chain)."""

    def __init__(self, he, first, slots, fraction, integer):
        enc = k.Encoder(he)
        top = he.get_top_chain_index()
        v = np.zeros(slots)

        def holds(x):
            v[0] = x
            try:
                enc.encode(v, 0)
                return True
            except REFUSALS:
                return False

        lo, hi = 1.0, 2.0 ** (integer + 2)
        if first == "Mockup_Mockup" or holds(hi):
            self.edge = 2.0 ** (integer - 1)
        else:
            for _ in range(64):
                mid = (lo + hi) / 2
                if holds(mid):
                    lo = mid
                else:
                    hi = mid
            self.edge = lo
        if first == "Mockup_Mockup":
            self.base = [2.0 ** fraction] * (top + 1)
        else:
            self.base = [enc.encode_encrypt(np.zeros(slots), ci).get_scale() for ci in range(top + 1)]
        try:
            moduli = [int(q) for q in he.get_modulus_chain()][:top + 1]
        except REFUSALS:
            moduli = []
        self.holds = None
        if len(moduli) == top + 1:
            # Half the modulus of each chain index less the noise margin the
            # encoders leave (2^7 times the square root of the ring degree),
            # exactly.
            margin = Fraction(2 ** 7) * Fraction(math.sqrt(2 * slots))
            self.holds = [Fraction(math.prod(moduli[:ci + 1]), 2) - margin for ci in range(top + 1)]

    def held(self, ci, scale, slack):
        """Whether the modulus of chain index ci holds the declared magnitude at
        scale, with slack relative to it (the rounding of doubles one way, or
        a room the other)."""
        return Fraction(scale) * Fraction(self.edge) <= self.holds[ci] * (1 + Fraction(slack))


_facts = {}


class CkksWalk(Walk):
    def __init__(self, backend, he, rng, requirement):
        super().__init__(backend, he, rng)
        _, _, self.fraction, self.integer = requirement
        # The backend whose tiles the walk checks: a debug context answers for its first side.
        self.sides = DEBUG_PAIRS.get(backend, (backend,))
        self.first = self.sides[0]
        self.mockup = self.first == "Mockup_Mockup"
        self.complex = he.get_traits().supports_complex_numbers
        self.fe = k.FunctionEvaluator(he)
        # Backends whose ciphertexts carry a scale that a scale change sets.
        self.scales = self.first in ("SEAL_CKKS", "OpenFHE_CKKS")
        # The size of a tile that decrypts but does not report its size.
        self.unknown_size = None if backend in DEBUG_PAIRS else 2
        if (backend, requirement) not in _facts:
            _facts[(backend, requirement)] = Facts(he, self.first, self.slots, self.fraction, self.integer)
        self.facts = _facts[(backend, requirement)]
        self.edge = self.facts.edge
        self.nominal = 2.0 ** self.fraction
        # A fresh encryption errs by less than this over its scale: twice
        # toleranceOf of the C++ tests (a ring of twice the slots).
        self.noise = 2.0 ** (np.log2(2 * self.slots) + 5)
        # Products, rescales and decryptions (OpenFHE_CKKS rescales a product
        # first) of ciphertexts not relinearized multiply the rounding by
        # powers of the secret key, whose size grows with the ring: a raw
        # product decrypted on OpenFHE_CKKS erred by up to 17 roundings at
        # 1,024 slots.
        self.unrelinearized = 32.0 * max(1, self.slots // 1024)

    # ----- values

    def magnitude(self, limit=None):
        """A magnitude for new values: the edge of the declared part, 1, or
        one from 1e-6 up to the edge (log-uniform); no more than limit."""
        top = self.edge if limit is None else min(self.edge, limit)
        r = self.rng.random()
        if r < 0.25:
            return top
        if r < 0.4 and top >= 1:
            return 1.0
        return 10.0 ** self.rng.uniform(min(-6.0, math.log10(top)), math.log10(top))

    def values(self, magnitude=None):
        """Values up to a magnitude, one of them at the magnitude itself."""
        m = self.magnitude() if magnitude is None else min(magnitude, self.edge)
        v = self.numbers().uniform(-m, m, self.slots)
        v[self.rng.randrange(self.slots)] = self.rng.choice((m, -m))
        return v

    def constant(self, limit=None):
        """A constant from 1e-6 up to limit or the edge, either sign."""
        return self.magnitude(limit) * self.rng.choice((1.0, -1.0))

    def to_edge(self, values):
        """A constant that takes the largest or the smallest of the values to
        the edge of the declared part, or inside it. Not onto the edge itself:
        values of the declared magnitude in every slot stand at exactly half
        the modulus at chain index 0, where the noise wraps them half the
        time, on every backend."""
        v = np.real(values)
        u = self.rng.choice((0.999, 0.999, 0.99, 0.9, 0.5))
        if self.rng.random() < 0.5:
            return u * self.edge - float(np.max(v))
        return -u * self.edge - float(np.min(v))

    def factor(self, limit=None):
        """A scale change's factor: from 1e-6 up to 1e6 (or limit;
        log-uniform), or one of a few round ones."""
        if self.rng.random() < 0.3:
            return self.rng.choice((0.5, 2.0, 3.0, 1 / 3.0, 0.25, 1.0, 0.1, 10.0))
        top = 6.0 if limit is None else max(-6.0, min(6.0, math.log10(limit)))
        return 10.0 ** self.rng.uniform(-6.0, top)

    def mag(self, *entries):
        return max(float(np.max(np.abs(e.values))) for e in entries)

    def room_for(self, *entries):
        """How far the values of these entries may still grow."""
        m = self.mag(*entries)
        return self.edge / m if m > 0 else math.inf

    def fresh(self, chain_index=None, magnitude=None):
        if chain_index is None:
            chain_index = self.chain_index()
        v = self.values(magnitude)
        tile = self.enc.encode_encrypt(v, chain_index)
        state = self.state(tile)
        state.size = state.size or 2
        return Entry(tile, v, f"fresh at {chain_index} (up to {np.max(np.abs(v)):.4g})", state,
                     self.rounding(state, 1.0), chain_index)

    def decrypt(self, tile):
        """The values and the size: 3 for a product not relinearized (Lattigo_CKKS,
        which does not report sizes, decrypts only the others; a debug context
        reports none, and its size is None)."""
        decode = self.enc.decrypt_decode_complex if self.complex else self.enc.decrypt_decode_double
        try:
            size = tile.get_size()
        except REFUSALS:
            size = None
        try:
            return np.array(decode(tile)), size or self.unknown_size
        except REFUSALS:
            if size is not None:
                raise
            copy = k.CTile(tile)
            copy.relinearize()
            return np.array(decode(copy)), 3

    def state(self, tile):
        got, size = self.decrypt(tile)
        return State(got, tile.get_chain_index(), tile.get_scale(), size)

    def plain_state(self, p):
        decode = self.enc.decode_complex if self.complex else self.enc.decode_double
        return State(np.array(decode(p)), p.get_chain_index(), p.get_scale(), None)

    # ----- what a path allows

    def estimated_size(self, plan):
        """The size a call leaves, as far as the walk knows it: 3 after a raw
        product, 2 after a call that relinearizes, else the largest of the
        entries it reads."""
        call = plan.name.split("(")[0].split(" ")[0]
        if call in RAW_PRODUCTS:
            return 3
        if call in RELINEARIZING or not plan.reads:
            return 2
        sizes = [self.size_of(e.state) or 3 for e in plan.reads if not isinstance(e, Plain)]
        return max(sizes, default=2)

    def size_of(self, state):
        return state.size

    def fill_size(self, state, plan):
        if state.size is None:
            state.size = self.estimated_size(plan)

    def scale_of(self, x):
        """The scale of a tile or plaintext, the nominal one on the mockup (whose scale is a label)."""
        return self.nominal if self.mockup else x.get_scale()

    def own_scale(self, ci):
        return self.facts.base[min(max(ci, 0), self.top)]

    def rounding(self, state, raised):
        """The error one rounding brings at the scale a correct road gives a
        result: its scale as reported, but no more than twice its chain
        index's own scale times how far scale changes raised it (a product not
        yet rescaled is rescaled before it is decrypted or taken further), and
        no less than half its chain index's own scale, lowered as far as scale
        changes lowered it (a result reported at a lower scale lost precision
        that a correct road keeps)."""
        if self.mockup:
            return self.noise / self.nominal
        own = self.own_scale(state.chain_index)
        scale = max(min(state.scale, 2 * own * raised), own * min(1.0, raised) / 2)
        return self.noise / scale

    def pending(self, e):
        """Whether an entry is a product not yet rescaled: its scale is far
        above its chain index's own times how far scale changes raised it."""
        scale = self.tile_scale(e.state)
        return not self.mockup and scale > 2.0 ** (self.fraction / 2) * self.own_scale(e.state.chain_index) * \
            max(1.0, e.raised)

    def tile_scale(self, state):
        return state.scale

    def kept(self, e, ci):
        """How far scale changes raised an operand's scale once it is brought
        to chain index ci: a lowering may land on the chain index's own scale."""
        return e.raised if e.state.chain_index <= ci else min(1.0, e.raised)

    def raised_product(self, a, b):
        ci = min(a.state.chain_index, b.state.chain_index)
        return self.kept(a, ci) * self.kept(b, ci)

    def raised_sum(self, a, b):
        ci = min(a.state.chain_index, b.state.chain_index)
        return min(self.kept(a, ci), self.kept(b, ci))

    def check_value(self, state, plan, calls):
        error = float(np.max(np.abs(state.got - plan.values)))
        noise = plan.noise * (self.unrelinearized if wide(state.size) else 1.0)
        tolerance = plan.err + noise * self.rounding(state, plan.raised)
        if not error <= tolerance:
            raise Fault("wrong value", f"error {error:.3g} beyond {tolerance:.3g} (values up to "
                        f"{np.max(np.abs(plan.values)):.4g}) after: {calls}; the result at chain index "
                        f"{state.chain_index} with scale {state.scale:.6g}")
        if error / tolerance > self.worst:
            self.worst, self.worst_calls = error / tolerance, calls
        return error / tolerance, tolerance

    def check_holds(self, state, calls):
        if self.facts.holds is None:
            return
        scales = state.scale if isinstance(state.scale, tuple) else ((state.chain_index, state.scale),)
        for ci, scale in scales:
            if not self.facts.held(ci, scale, HOLDS_SLACK):
                need = math.log2(scale * self.edge)
                raise Fault("beyond the declared part", f"{calls}: the result at chain index {ci} with scale "
                            f"{scale:.17g} cannot hold values of magnitude {self.edge:.17g} (the scale times "
                            f"that magnitude is 2^{need:.9f}, half the modulus less the noise margin "
                            f"2^{math.log2(self.facts.holds[ci]):.9f})")

    def make(self, plan, a):
        # The library promises no values beyond the declared part: such a call is not made.
        if float(np.max(np.abs(plan.values))) > self.edge:
            raise Skip()
        return self.step(plan, a)

    def degree(self, *entries):
        return self.unrelinearized if any(wide(e.state.size) for e in entries) else 1.0

    def product_must(self, *entries):
        """The rule by which a product of these operands must be computed: both
        relinearized (or, on the backends that relinearize such an operand
        first, products not relinearized of 3 polynomials), on the context's
        own scales, a level left for the result once an operand not yet
        rescaled is rescaled. Not on a debug context, whose sides may stand
        at different chain indexes (the mockup spends a level on every
        rescale)."""
        room = least(*(e.room for e in entries))
        if room is None or room < 1 or self.backend in DEBUG_PAIRS:
            return None
        # An operand not yet rescaled is brought to the lowest chain index of
        # the operands and rescaled there.
        if any(self.pending(e) for e in entries) and min(e.state.chain_index for e in entries) < 2:
            return None
        size = max(e.state.size for e in entries)
        if size > 3 or (size > 2 and not all(side in RELINEARIZE_FIRST for side in self.sides)):
            return None
        return "a product with a level left is computed"

    def product_err(self, a, b):
        """The error two operands' errors bring into their product, and that
        of bringing one to the other's scale."""
        return self.mag(a) * b.err + self.mag(b) * a.err + a.err * b.err + \
            self.mag(a) * self.mag(b) * self.alignment(a, b)

    def alignment(self, a, b, ci=None, scale=None):
        """The relative error of bringing two operands (or one and a
        plaintext at chain index ci and scale) to one chain index and scale:
        none where they are at one already."""
        ci_b = b.state.chain_index if ci is None else ci
        scale_b = self.tile_scale(b.state) if scale is None else scale
        if a.state.chain_index == ci_b and abs(self.tile_scale(a.state) / scale_b - 1) < 1e-9:
            return 0.0
        return ALIGNMENT

    def sum_noise(self, *magnitudes):
        """The roundings of a sum or a lowering: its own, and those of an
        operand brought to another chain index or scale (a product by one),
        which grow with the operand's values."""
        return 1 + sum(magnitudes)

    def product_noise(self, *magnitudes):
        """The roundings of a product: its own, and those of an operand not
        yet rescaled, which the other operand multiplies."""
        return 2 * self.sum_noise(*magnitudes)


def copy_of(a):
    return k.CTile(a.tile)


def call_fresh(w, a, b):
    return w.fresh()


def call_sum(w, a, b, name=None, itself=None):
    name = name or w.rng.choice(["add", "sub", "add_raw", "sub_raw", "add_tile", "sub_tile"])
    c = copy_of(a)
    other, reads, what = b.tile, (a, b), f"tile at {b.tile.get_chain_index()}"
    if itself or (itself is None and w.rng.random() < 0.1):
        other, b, reads, what = c, a, (a,), "itself"
    v = a.values - b.values if "sub" in name else a.values + b.values
    return w.make(Plan(f"{name}({what})", v, lambda: getattr(c, name)(other), c, a.state, reads,
                       a.err + b.err + (w.mag(a) + w.mag(b)) * w.alignment(a, b),
                       least(a.room, b.room), noise=w.sum_noise(w.mag(a), w.mag(b)) * w.degree(a, b),
                       raised=w.raised_sum(a, b)), a)


PRODUCTS = ["multiply", "multiply_raw", "get_multiply", "get_multiply_raw", "square", "square_raw",
            "multiply_tile", "multiply_tile_raw"]
# Calls that leave a product not relinearized, and calls that relinearize
# what they leave (by name, for the backends that do not report sizes).
RAW_PRODUCTS = ("multiply_raw", "get_multiply_raw", "square_raw", "get_square_raw", "multiply_tile_raw")
RELINEARIZING = ("relinearize", "relinearize_and_rescale", "multiply", "get_multiply", "square", "get_square",
                 "multiply_tile", "multiply_tile_tensor", "sigmoid", "pow", "poly_eval")


def call_product(w, a, b, name=None):
    name = name or w.rng.choice(PRODUCTS)
    if name.startswith("square"):
        c = copy_of(a)
        return w.make(Plan(name, a.values * a.values, lambda: getattr(c, name)(), c, a.state, (a,),
                           w.product_err(a, a), less(a.room), noise=w.product_noise(w.mag(a), w.mag(a)) * w.degree(a),
                           raised=a.raised ** 2, must=w.product_must(a)), a)
    must = w.product_must(a, b)
    if name.startswith("get_"):
        return w.make(Plan(f"{name}(tile at {b.tile.get_chain_index()})", a.values * b.values,
                           lambda: getattr(a.tile, name)(b.tile), None, None, (a, b), w.product_err(a, b),
                           less(least(a.room, b.room)), noise=w.product_noise(w.mag(a), w.mag(b)) * w.degree(a, b),
                           raised=w.raised_product(a, b), must=must), a)
    c = copy_of(a)
    other, reads, what = b.tile, (a, b), f"tile at {b.tile.get_chain_index()}"
    if w.rng.random() < 0.1:
        other, b, reads, what = c, a, (a,), "itself"
    return w.make(Plan(f"{name}({what})", a.values * b.values, lambda: getattr(c, name)(other), c, a.state,
                       reads, w.product_err(a, b), less(least(a.room, b.room)),
                       noise=w.product_noise(w.mag(a), w.mag(b)) * w.degree(a, b), raised=w.raised_product(a, b),
                       must=must), a)


def call_rescale(w, a, b, name=None):
    name = name or w.rng.choice(["relinearize", "rescale", "rescale_raw"])
    c = copy_of(a)
    # A rescale of a tile that is not a product lands on the lower chain index's own scale at best.
    raised = a.raised if w.pending(a) or name == "relinearize" else min(1.0, a.raised)
    return w.make(Plan(name, a.values, lambda: getattr(c, name)(), c, a.state, (a,), a.err, a.room,
                       noise=w.degree(a), raised=raised), a)


def call_lower(w, a, b, target=None):
    c = copy_of(a)
    if target is None and w.rng.random() < 0.3:
        target = -1
    if target == -1:
        return w.make(Plan("reduce_chain_index", a.values, c.reduce_chain_index, c, a.state, (a,),
                           a.err + w.mag(a) * ALIGNMENT, least(a.room, c.get_chain_index() - 1),
                           noise=w.sum_noise(w.mag(a)) * w.degree(a), raised=min(1.0, a.raised)), a)
    if target is None:
        target = w.rng.randint(0, c.get_chain_index())
    return w.make(Plan(f"set_chain_index({target})", a.values, lambda: c.set_chain_index(target), c, a.state,
                       (a,), a.err + w.mag(a) * ALIGNMENT, least(a.room, target),
                       noise=w.sum_noise(w.mag(a)) * w.degree(a), raised=w.kept(a, target)), a)


def call_plain(w, a, b, name=None):
    name = name or w.rng.choice(["add_plain", "sub_plain", "add_plain_raw", "sub_plain_raw", "multiply_plain",
                                 "multiply_plain_raw", "get_multiply_plain", "get_multiply_plain_raw"])
    product = "multiply" in name
    pv = w.values(w.magnitude(w.room_for(a) if product else None))
    ci = w.rng.choice([a.tile.get_chain_index(), w.rng.randint(0, w.top)])
    encoder, scale, room = w.enc, "", least(a.room, ci)
    if w.first == "SEAL_CKKS" and w.rng.random() < 0.2:
        # A plaintext of another scale.
        encoder = k.Encoder(w.he)
        encoder.set_default_scale(encoder.get_default_scale(ci) * w.rng.choice([2.0, 0.5, 1 + 1e-4]))
        scale, room = " of another scale", None
    try:
        p = encoder.encode(pv, ci)
    except REFUSALS:
        # A plaintext of a higher scale holds less than the declared part at chain index 0.
        raise Skip() from None
    # The rounding of the plaintext's encoding, in every slot.
    rounding = w.slots / w.scale_of(p)
    pm = float(np.max(np.abs(pv)))
    v = a.values * pv if product else (a.values - pv if "sub" in name else a.values + pv)
    if product:
        err = w.mag(a) * rounding + pm * a.err + rounding * a.err + \
            w.mag(a) * pm * w.alignment(a, a, ci, w.scale_of(p))
        noise = w.product_noise(w.mag(a), pm) * w.degree(a)
        raised = w.kept(a, ci) * w.scale_of(p) / w.own_scale(ci)
        room = less(room)
    else:
        err = a.err + rounding + (w.mag(a) + pm) * w.alignment(a, a, ci, w.scale_of(p))
        noise, raised = w.sum_noise(w.mag(a), pm) * w.degree(a), w.kept(a, ci)
    plan_name = f"{name}(plaintext at {ci}{scale}, up to {pm:.4g})"
    reads = (a, Plain(w, p))
    if name.startswith("get_"):
        return w.make(Plan(plan_name, v, lambda: getattr(a.tile, name)(p), None, None, reads, err, room,
                           noise=noise, raised=raised), a)
    c = copy_of(a)
    return w.make(Plan(plan_name, v, lambda: getattr(c, name)(p), c, a.state, reads, err, room, noise=noise,
                       raised=raised), a)


def call_scalar(w, a, b, name=None, s=None):
    name = name or w.rng.choice(["add_scalar", "multiply_scalar_float", "multiply_scalar_int",
                                 "multiply_scalar_raw"])
    c = copy_of(a)
    # The rounding of a constant encoded at the tile's scale or the context's own.
    rounding = 2.0 / min(w.nominal, w.scale_of(a.tile))
    if name == "add_scalar":
        if s is None:
            s = w.to_edge(a.values) if w.rng.random() < 0.35 else w.constant()
        return w.make(Plan(f"add_scalar({s:.6g})", a.values + s, lambda: c.add_scalar(s), c, a.state, (a,),
                           a.err + rounding, a.room, noise=w.degree(a), raised=a.raised), a)
    if name == "multiply_scalar_int":
        if s is None:
            r = w.rng.random()
            s = w.rng.choice([-5, -4, -1, 0, 1, 2, 3, 7]) if r < 0.7 else \
                int(w.rng.choice((1, -1)) * max(1, math.floor(min(w.room_for(a), w.edge) * w.rng.random())))
        return w.make(Plan(f"multiply_scalar({s})", a.values * s, lambda: c.multiply_scalar(s), c, a.state, (a,),
                           abs(s) * a.err, a.room, noise=w.degree(a), raised=a.raised), a)
    if s is None:
        limit = min(w.room_for(a), w.edge)
        s = w.rng.choice((1.0, -1.0)) * limit * w.rng.choice((0.999, 0.99, 0.9)) if w.rng.random() < 0.25 \
            else w.constant(limit)
    method = c.multiply_scalar_raw if name == "multiply_scalar_raw" else c.multiply_scalar
    return w.make(Plan(f"{name}({s:.6g})", a.values * s, lambda: method(s), c, a.state, (a,),
                       abs(s) * a.err + w.mag(a) * rounding, less(a.room),
                       noise=w.product_noise(w.mag(a), abs(s)) * w.degree(a), raised=a.raised), a)


def scale_must(w, a, factor):
    """A scale change by a factor at most 1 leaves the stored integers as they
    were; where the modulus of the tile's chain index holds the raised scale
    times the declared magnitude, nothing can wrap."""
    if not w.scales or not 0 < factor <= 1 or w.facts.holds is None:
        return None
    if not w.facts.held(a.state.chain_index, a.state.scale / factor, -2.0 ** -40):
        return None
    return "a scale change by a factor at most 1 where the modulus holds the raised scale is computed"


def call_scale(w, a, b, factor=None, name=None):
    c = copy_of(a)
    name = name or ("multiply_by_changing_scale" if factor is not None or w.rng.random() < 0.6 else "set_scale")
    if name == "multiply_by_changing_scale":
        f = factor or w.factor(w.room_for(a))
        return w.make(Plan(f"multiply_by_changing_scale({f:.6g})", a.values * f,
                           lambda: c.multiply_by_changing_scale(f), c, a.state, (a,), f * a.err, None,
                           noise=w.sum_noise(f * w.mag(a)) * w.degree(a), raised=a.raised / f,
                           must=scale_must(w, a, f)), a)
    if w.backend in DEBUG_PAIRS:
        # A debug context sets the scale its first side reports on both sides,
        # whose scales differ (and mean nothing to the mockup, whose scale is a
        # label): its sides would hold different values.
        raise Skip()
    # The scale set to the scale times r: a change by the factor 1 / r.
    r = 1 / factor if factor else w.rng.choice([0.5, 2.0, 1 + 1e-4, 1 - 1e-6, 1 / w.factor(w.room_for(a))])
    # The mockup computes on the values themselves: its scale is a label.
    v = a.values if w.mockup else a.values / r
    return w.make(Plan(f"set_scale(scale * {r:.6g})", v, lambda: c.set_scale(c.get_scale() * r), c, a.state,
                       (a,), a.err if w.mockup else a.err / r, None,
                       noise=w.sum_noise(float(np.max(np.abs(v)))) * w.degree(a), raised=a.raised * r,
                       must=scale_must(w, a, 1 / r)), a)


def call_move(w, a, b, name=None):
    name = name or w.rng.choice(["negate", "rotate", "rotate", "conjugate"])
    c = copy_of(a)
    if name == "negate":
        return w.make(Plan("negate", -a.values, c.negate, c, a.state, (a,), a.err, a.room, noise=0,
                           raised=a.raised), a)
    if name == "conjugate":
        return w.make(Plan("conjugate", np.conj(a.values), c.conjugate, c, a.state, (a,), a.err, a.room,
                           noise=3 * w.degree(a), raised=a.raised), a)
    n = w.rng.choice([1, 2, 5, -3, w.slots // 2 + 1])
    return w.make(Plan(f"rotate({n})", np.roll(a.values, -n), lambda: c.rotate(n), c, a.state, (a,), a.err,
                       a.room, noise=3 * w.degree(a), raised=a.raised), a)


def call_slots(w, a, b, name=None):
    """Sums of all slots and masks of the last ones."""
    name = name or w.rng.choice(["inner_sum", "clear_last_n_slots", "multiply_imaginary_unit"])
    c = copy_of(a)
    if name == "inner_sum":
        # Every partial sum stays within the declared part.
        if float(np.sum(np.abs(a.values))) > w.edge:
            raise Skip()
        # The errors of every slot summed, after a rotation per bit of the
        # slot count.
        return w.make(Plan("inner_sum", np.full(w.slots, np.sum(a.values)), c.inner_sum, c, a.state, (a,),
                           2 * math.sqrt(w.slots) * a.err, a.room,
                           noise=3 * math.log2(w.slots) * w.degree(a), raised=a.raised), a)
    rounding = w.slots / w.nominal
    if name == "multiply_imaginary_unit":
        return w.make(Plan(name, a.values * 1j, c.multiply_imaginary_unit, c, a.state, (a,),
                           a.err + w.mag(a) * rounding, None, noise=w.product_noise(w.mag(a), 1) * w.degree(a),
                           raised=a.raised), a)
    n = w.rng.choice([1, 5, w.slots // 3])
    v = a.values.copy()
    v[w.slots - n:] = 0
    return w.make(Plan(f"clear_last_n_slots({n})", v, lambda: c.clear_last_n_slots(n), c, a.state, (a,),
                       a.err + w.mag(a) * rounding, less(a.room), noise=w.product_noise(w.mag(a), 1) * w.degree(a),
                       raised=a.raised), a)


def call_reload(w, a, b):
    """The tile saved and loaded back, by either loader: it holds what it held."""
    tensor = isinstance(a.tile, k.CTileTensor)
    if not np.any(a.state.got):
        # Saving encrypts a zero into a transparent ciphertext (a product by
        # the integer 0 on SEAL_CKKS), as the library means it to: the tile
        # holds noise from then on.
        a.tile.save_to_buffer()
        known = a.state
        a.state = w.state(a.tile)
        size = a.state.size[1] if isinstance(a.state.size, tuple) else a.state.size
        if size is None:
            # A backend that does not report sizes: the size the walk knew.
            a.state.size = known.size
    if w.rng.random() < 0.5:
        load = k.load_ctiletensor if tensor else k.load_ctile
        name, run = f"{load.__name__}(save_to_buffer)", lambda: load(w.he, a.tile.save_to_buffer())
    else:
        c = k.CTileTensor(w.he) if tensor else k.CTile(w.he)
        name = "load_from_buffer(save_to_buffer)"

        def run():
            c.load_from_buffer(a.tile.save_to_buffer())
            return c
    return w.make(Plan(name, a.values, run, None, None, (a,), a.err, a.room, noise=0, raised=a.raised,
                       must="a tile its backend saved loads back", same=a.state), a)


_mockups = {}


def mockup_sigmoid(values, kind):
    """The sigmoid polynomial of the values, evaluated on the mockup."""
    slots = len(values)
    if slots not in _mockups:
        he = k.MockupContext()
        he.init(k.HeConfigRequirement.insecure(slots, 12, 40, 10))
        _mockups[slots] = he
    he = _mockups[slots]
    enc = k.Encoder(he)
    out = k.CTile(he)
    k.FunctionEvaluator(he).sigmoid(out, enc.encode_encrypt(values), kind)
    return np.array(enc.decrypt_decode_double(out))


def call_polynomial(w, a, b):
    """The polynomial evaluators, on values up to 4: the error of the input
    and the roundings grow with the degree and the values."""
    if w.mag(a) > 4 or np.iscomplexobj(a.values):
        raise Skip()
    out = k.CTile(w.he)
    r = w.rng.random()
    if r < 0.35:
        kind = w.rng.choice(list(SIGMOIDS))
        degree, growth, name = SIGMOIDS[kind], 4 * SIGMOIDS[kind], f"sigmoid of degree {SIGMOIDS[kind]}"
        v, run = mockup_sigmoid(a.values, kind), lambda: w.fe.sigmoid(out, a.tile, kind)
    elif r < 0.55:
        degree = w.rng.randint(1, 4)
        growth, name = 2 ** (degree + 1), f"pow({degree})"
        v, run = a.values ** degree, lambda: w.fe.pow(out, a.tile, degree)
    else:
        degree = w.rng.randint(1, 5)
        coefs = [w.rng.uniform(-1, 1) for _ in range(degree + 1)]
        kind = w.rng.choice(list(k.EvalType.__members__.values()))
        growth, name = 2 ** (degree + 2), f"poly_eval of degree {degree}, {kind.name}"
        v = sum(c * a.values ** e for e, c in enumerate(coefs))
        run = lambda: w.fe.poly_eval(out, a.tile, coefs, kind)  # noqa: E731
    growth *= max(1.0, float(np.max(np.abs(v))))
    return w.make(Plan(name, v, run, out, None, (a,), growth * a.err, None, noise=growth * w.degree(a),
                       raised=min(1.0, a.raised)), a)


# ----- roads: several calls in a row, each made and checked as a call of its own

def levels_from(w, least_index):
    if w.top < least_index:
        raise Skip()
    return w.rng.randint(least_index, w.top)


def road_two_raw_products(w, a, b):
    """Two raw products in a row, then a product by a plaintext or a scalar, a
    mask, a rescale or a rotation of the tile of degree 3 or more."""
    ci = levels_from(w, 1)
    x = w.fresh(ci)
    x = call_product(w, x, x, "square_raw")
    if x is None:
        return None
    x = call_product(w, x, w.fresh(ci, w.magnitude(w.room_for(x))),
                     w.rng.choice(["multiply_raw", "multiply_tile_raw", "square_raw"]))
    if x is None:
        return None
    last = w.rng.choice(["plain", "scalar", "int", "imaginary", "clear", "rescale", "relinearize", "rotate",
                         "product"])
    if last == "plain":
        return call_plain(w, x, x, w.rng.choice(["multiply_plain", "get_multiply_plain", "multiply_plain_raw"]))
    if last == "scalar":
        return call_scalar(w, x, x, w.rng.choice(["multiply_scalar_float", "multiply_scalar_raw"]))
    if last == "int":
        return call_scalar(w, x, x, "multiply_scalar_int")
    if last == "imaginary":
        return call_slots(w, x, x, "multiply_imaginary_unit")
    if last == "clear":
        return call_slots(w, x, x, "clear_last_n_slots")
    if last in ("rescale", "relinearize"):
        return call_rescale(w, x, x, last)
    if last == "rotate":
        return call_move(w, x, x, "rotate")
    return call_product(w, x, w.fresh(ci, w.magnitude(w.room_for(x))), w.rng.choice(["multiply", "square"]))


def road_products_not_rescaled(w, a, b):
    """Products of a product not yet rescaled, with levels left: one squared
    twice, after a fresh tile was added, times another, times a fresh tile
    and squared twice, and a sum of two multiplied three times."""
    ci = levels_from(w, 3)
    form = w.rng.randrange(5)

    def raw_product():
        x = w.fresh(ci)
        p = call_product(w, x, w.fresh(ci, w.magnitude(w.room_for(x))),
                         w.rng.choice(["get_multiply_raw", "multiply_raw"]))
        return p and call_rescale(w, p, p, "relinearize")

    p = raw_product()
    if p is None:
        return None
    if form == 1:
        p = call_sum(w, p, w.fresh(ci), "add", itself=False)
    elif form == 2:
        q = raw_product()
        p = q and call_product(w, p, q, "multiply")
    elif form == 3:
        p = call_product(w, p, w.fresh(ci, w.magnitude(w.room_for(p))), "multiply")
    elif form == 4:
        q = raw_product()
        p = q and call_sum(w, p, q, "add", itself=False)
    times = 3 if form == 4 else 2
    for _ in range(times):
        if p is None:
            return None
        if form == 4:
            p = call_product(w, p, w.fresh(ci, w.magnitude(w.room_for(p))), "multiply")
        else:
            p = call_product(w, p, p, "square")
    return p


def grow_to_edge(w, x):
    """A sum, a doubling or a constant that takes the values towards the edge
    of the declared part: a constant to the edge, doublings as long as they
    stay inside, a fresh tile of the magnitude left, or a product by an
    integer."""
    how = w.rng.choice(["edge", "edge", "double", "add", "int"])
    if how == "edge":
        return call_scalar(w, x, x, "add_scalar", w.to_edge(x.values))
    if how == "double":
        for _ in range(w.rng.randint(1, max(1, min(12, int(math.log2(max(w.room_for(x), 2))))))):
            if x is None or w.room_for(x) < 2:
                break
            x = call_sum(w, x, x, w.rng.choice(["add", "add_raw", "add_tile"]), itself=True)
        return x
    if how == "add":
        left = w.edge - w.mag(x)
        if left <= 0:
            raise Skip()
        return call_sum(w, x, w.fresh(x.tile.get_chain_index(), left), w.rng.choice(["add", "sub"]),
                        itself=False)
    s = max(2, math.floor(min(w.room_for(x), w.edge)))
    return call_scalar(w, x, x, "multiply_scalar_int", w.rng.choice((s, -s, 2, 7)))


def road_scale_changes(w, a, b):
    """A scale change by a factor from 1e-6 to 1e6, or a scale set, anywhere
    on the chain (chain index 0 too), then sums, doublings and constants that
    take the values to the edge of the declared part, another change, or a
    product."""
    x = w.fresh(w.chain_index())
    x = call_scale(w, x, x)
    for _ in range(w.rng.randint(1, 3)):
        if x is None:
            return None
        then = w.rng.choice(["grow", "grow", "grow", "scale", "negate", "rotate", "product", "plain"])
        if then == "grow":
            x = grow_to_edge(w, x)
        elif then == "scale":
            x = call_scale(w, x, x)
        elif then in ("negate", "rotate"):
            x = call_move(w, x, x, then)
        elif then == "product":
            x = call_product(w, x, w.fresh(x.tile.get_chain_index(), w.magnitude(w.room_for(x))),
                             w.rng.choice(["multiply", "square"]))
        else:
            x = call_plain(w, x, x, "multiply_plain")
    return x


def road_lowerings_after_scale_changes(w, a, b):
    """A scale change above chain index 0, the values taken to the edge of
    the declared part or not, then a lowering (to chain index 0 often), and
    a sum, a constant or a product after it."""
    x = w.fresh(levels_from(w, 1))
    x = call_scale(w, x, x)
    if x is not None and w.rng.random() < 0.6:
        x = grow_to_edge(w, x)
    if x is None:
        return None
    ci = x.tile.get_chain_index()
    x = call_lower(w, x, x, w.rng.choice([0, 0, -1, w.rng.randint(0, ci)]))
    if x is None:
        return None
    then = w.rng.choice(["grow", "add", "product", "scale", "none"])
    if then == "grow":
        return grow_to_edge(w, x)
    if then == "add":
        return call_sum(w, x, w.fresh(w.rng.randint(0, w.top)), "add", itself=False)
    if then == "product":
        return call_product(w, x, w.fresh(x.tile.get_chain_index(), w.magnitude(w.room_for(x))), "multiply")
    if then == "scale":
        return call_scale(w, x, x)
    return x


def road_products_of_raised(w, a, b):
    """A tile whose scale a scale change raised (a factor below 1), lowered
    by a level or not, in a product of every form: by a tile, itself, a
    plaintext, a real or an integer constant; then another product or a
    constant to the edge."""
    x = w.fresh(levels_from(w, 1))
    x = call_scale(w, x, x, 10.0 ** w.rng.uniform(-6, 0))
    if x is not None and w.rng.random() < 0.3:
        x = call_lower(w, x, x, -1)
    for step in range(w.rng.randint(1, 2)):
        if x is None:
            return None
        form = w.rng.choice(["multiply", "get_multiply", "square", "multiply_plain", "get_multiply_plain",
                             "multiply_scalar_float", "multiply_scalar_int", "multiply_raw"])
        if form in ("multiply", "get_multiply", "multiply_raw"):
            other = w.fresh(x.tile.get_chain_index(), w.magnitude(w.room_for(x)))
            x = call_product(w, x, other, form)
            if x is not None and form == "multiply_raw":
                x = call_rescale(w, x, x, "relinearize")
        elif form == "square":
            x = call_product(w, x, x, "square")
        elif form.endswith("plain"):
            x = call_plain(w, x, x, form)
        else:
            x = call_scalar(w, x, x, form)
    if x is not None and w.rng.random() < 0.4:
        x = call_scalar(w, x, x, "add_scalar", w.to_edge(x.values))
    return x


def road_raised_beside_lower_tiles(w, a, b):
    """A tile whose scale a scale change raised (a factor from 1e-6 to 1)
    brought down beside a lower tile: in a sum with a fresh tile one or more
    chain indexes down, or lowered there; then squares, products by fresh
    tiles and sums with fresh tiles at its chain index or below, down the
    chain (a landing a hair off the scale of its chain index showed in the
    next sum with a fresh tile, a product not yet rescaled left by the sum at
    chain index 1 in the next square)."""
    x = w.fresh(levels_from(w, 1))
    x = call_scale(w, x, x, 10.0 ** w.rng.uniform(-6, 0))
    if x is None:
        return None
    target = w.rng.randint(0, x.tile.get_chain_index() - 1)
    if w.rng.random() < 0.3:
        x = call_lower(w, x, x, target)
    else:
        x = call_sum(w, x, w.fresh(target, w.magnitude(w.edge - w.mag(x) + 1e-12)), w.rng.choice(["add", "sub"]),
                     itself=False)
    for _ in range(w.rng.randint(1, 3)):
        if x is None:
            return None
        ci = x.tile.get_chain_index()
        then = w.rng.choice(["square", "product", "sum", "sum"])
        if then == "square" and ci >= 1:
            x = call_product(w, x, x, "square")
        elif then == "product" and ci >= 1:
            x = call_product(w, x, w.fresh(ci, w.magnitude(w.room_for(x))), "multiply")
        else:
            x = call_sum(w, x, w.fresh(w.rng.randint(0, ci), w.magnitude(w.edge - w.mag(x) + 1e-12)), "add",
                         itself=False)
    return x


def road_operand_first_rescales(w, a, b):
    """A product not yet rescaled (relinearized or not), its values near the
    edge of the declared part, scaled or not, taken as an operand: of a
    product, a square, a plaintext or scalar product, a sum, a constant to
    the edge or a lowering."""
    ci = levels_from(w, 2)
    x = w.fresh(ci)
    p = call_product(w, x, w.fresh(ci, w.room_for(x) * w.rng.choice((0.999, 0.99, 0.5, 1e-3))),
                     w.rng.choice(["multiply_raw", "get_multiply_raw", "square_raw"]))
    if p is not None and (w.rng.random() < 0.6 or not all(side in RELINEARIZE_FIRST for side in w.sides)):
        p = call_rescale(w, p, p, "relinearize")
    if p is not None and w.rng.random() < 0.3:
        p = call_scale(w, p, p)
    if p is None:
        return None
    then = w.rng.choice(["multiply", "square", "plain", "scalar", "add", "edge", "lower", "multiply_raw"])
    if then in ("multiply", "multiply_raw"):
        q = call_product(w, p, w.fresh(w.rng.choice([ci, ci - 1]), w.magnitude(w.room_for(p))), then)
        return q and (call_rescale(w, q, q, "relinearize") if then == "multiply_raw" else q)
    if then == "square":
        return call_product(w, p, p, "square")
    if then == "plain":
        return call_plain(w, p, p, w.rng.choice(["multiply_plain", "add_plain", "get_multiply_plain"]))
    if then == "scalar":
        return call_scalar(w, p, p, w.rng.choice(["multiply_scalar_float", "multiply_scalar_int"]))
    if then == "add":
        return call_sum(w, p, w.fresh(w.rng.randint(0, ci), w.magnitude(w.edge - w.mag(p) + 1e-12)),
                        w.rng.choice(["add", "sub", "add_raw"]), itself=False)
    if then == "edge":
        return call_scalar(w, p, p, "add_scalar", w.to_edge(p.values))
    return call_lower(w, p, p, w.rng.choice([-1, 0, w.rng.randint(0, ci)]))


def road_products_brought_down(w, a, b):
    """A product not yet rescaled (relinearized or not) brought down to a
    chain index above 0 by set_chain_index, reduce_chain_index or a sum with a
    fresh tile there, then multiplied by a fresh tile there, squared, or added
    to a fresh tile at the chain index it reached: where the lowering left the
    product's scale a hair off the chain index's, the product that followed
    stood beyond what the modulus below holds, or lost bits in the sum."""
    ci = levels_from(w, 2)
    x = w.fresh(ci)
    p = call_product(w, x, w.fresh(ci, w.magnitude(w.room_for(x))),
                     w.rng.choice(["multiply_raw", "get_multiply_raw", "square_raw"]))
    if p is not None and (w.rng.random() < 0.7 or not all(side in RELINEARIZE_FIRST for side in w.sides)):
        p = call_rescale(w, p, p, "relinearize")
    if p is None:
        return None
    # Half the time to chain index 2, whose products land at chain index 1,
    # where a product not yet rescaled stands at the edge of what the modulus
    # holds.
    target = 2 if ci >= 3 and w.rng.random() < 0.5 else w.rng.randint(1, ci - 1)
    how = w.rng.choice(["set_chain_index", "set_chain_index", "reduce_chain_index", "sum"])
    if how == "sum":
        p = call_sum(w, w.fresh(target, w.magnitude(w.edge - w.mag(p) + 1e-12)), p,
                     w.rng.choice(["add", "sub", "add_raw"]), itself=False)
    else:
        p = call_lower(w, p, p, target if how == "set_chain_index" else -1)
    if p is None:
        return None
    at = p.tile.get_chain_index()
    then = w.rng.choice(["multiply", "multiply", "square", "add"])
    if then == "add" or at == 0:
        return call_sum(w, p, w.fresh(w.rng.randint(0, at), w.magnitude(w.edge - w.mag(p) + 1e-12)),
                        w.rng.choice(["add", "sub"]), itself=False)
    if then == "square":
        return call_product(w, p, p, "square")
    return call_product(w, p, w.fresh(at, w.magnitude(w.room_for(p))), "multiply")


CKKS_CALLS = [(call_fresh, 1), (call_reload, 0.3), (call_sum, 2), (call_product, 2), (call_rescale, 1),
              (call_lower, 1), (call_plain, 1), (call_scalar, 1.5), (call_scale, 1.5), (call_move, 1),
              (call_slots, 0.5), (call_polynomial, 1), (road_two_raw_products, 0.3),
              (road_products_not_rescaled, 0.3), (road_scale_changes, 0.4), (road_lowerings_after_scale_changes, 0.3),
              (road_products_of_raised, 0.3), (road_operand_first_rescales, 0.3),
              (road_raised_beside_lower_tiles, 0.3)]


# ===== BGV tiles ======================================================================================


class BgvWalk(Walk):
    def __init__(self, backend, he, rng, t):
        super().__init__(backend, he, rng)
        self.t = t

    def centred(self, v):
        r = np.mod(np.asarray(v, dtype=np.int64), self.t)
        return np.where(r > self.t // 2, r - self.t, r)

    def values(self):
        """Values over the whole range of the plaintext modulus."""
        h = self.t // 2
        return self.numbers().integers(-h, h, self.slots, endpoint=True, dtype=np.int64)

    def fresh(self, chain_index=None):
        if chain_index is None:
            chain_index = self.chain_index()
        v = self.values()
        tile = self.enc.encode_encrypt(v, chain_index)
        return Entry(tile, v, f"fresh at {chain_index}", self.state(tile))

    def state(self, tile):
        try:
            size = tile.get_size()
        except REFUSALS:
            size = None
        return State(np.array(self.enc.decrypt_decode_int(tile), dtype=np.int64), tile.get_chain_index(),
                     tile.get_scale(), size)

    def plain_state(self, p):
        return State(np.array(self.enc.decode_int(p), dtype=np.int64), p.get_chain_index(), p.get_scale(), None)

    def check_value(self, state, plan, calls):
        got = state.got[:self.slots]
        want = self.centred(plan.values)
        wrong = np.flatnonzero(got != want)
        if len(wrong):
            i = wrong[0]
            raise Fault("wrong value", f"{len(wrong)} of {self.slots} slots wrong (slot {i}: {got[i]} where "
                        f"{want[i]} is due, modulo {self.t}) after: {calls}; the result at chain index "
                        f"{state.chain_index}")
        return 0.0, 0.0

    def make(self, plan, a):
        plan.values = self.centred(plan.values)
        return self.step(plan, a)

    def inverse(self, n):
        return pow(int(n), -1, self.t)


def bgv_sum(w, a, b, name=None):
    name = name or w.rng.choice(["add", "sub", "add_raw", "sub_raw", "add_tile", "sub_tile"])
    c = copy_of(a)
    other, reads, what = b.tile, (a, b), f"tile at {b.tile.get_chain_index()}"
    if w.rng.random() < 0.1:
        other, b, reads, what = c, a, (a,), "itself"
    v = a.values - b.values if "sub" in name else a.values + b.values
    return w.make(Plan(f"{name}({what})", v, lambda: getattr(c, name)(other), c, a.state, reads), a)


def bgv_product(w, a, b, name=None):
    name = name or w.rng.choice(PRODUCTS)
    if name.startswith("square"):
        c = copy_of(a)
        return w.make(Plan(name, a.values * a.values, lambda: getattr(c, name)(), c, a.state, (a,)), a)
    if name.startswith("get_"):
        return w.make(Plan(f"{name}(tile at {b.tile.get_chain_index()})", a.values * b.values,
                           lambda: getattr(a.tile, name)(b.tile), None, None, (a, b)), a)
    c = copy_of(a)
    other, reads, what = b.tile, (a, b), f"tile at {b.tile.get_chain_index()}"
    if w.rng.random() < 0.1:
        other, b, reads, what = c, a, (a,), "itself"
    return w.make(Plan(f"{name}({what})", a.values * b.values, lambda: getattr(c, name)(other), c, a.state,
                       reads), a)


def bgv_plain(w, a, b, name=None):
    name = name or w.rng.choice(["add_plain", "sub_plain", "add_plain_raw", "sub_plain_raw", "multiply_plain",
                                 "multiply_plain_raw", "get_multiply_plain", "get_multiply_plain_raw"])
    pv = w.values()
    ci = w.rng.choice([a.tile.get_chain_index(), w.rng.randint(0, w.top)])
    p = w.enc.encode(pv, ci)
    v = a.values * pv if "multiply" in name else (a.values - pv if "sub" in name else a.values + pv)
    reads = (a, Plain(w, p))
    if name.startswith("get_"):
        return w.make(Plan(f"{name}(plaintext at {ci})", v, lambda: getattr(a.tile, name)(p), None, None, reads), a)
    c = copy_of(a)
    return w.make(Plan(f"{name}(plaintext at {ci})", v, lambda: getattr(c, name)(p), c, a.state, reads), a)


def bgv_scalar(w, a, b, name=None):
    name = name or w.rng.choice(["add_scalar", "multiply_scalar", "multiply_scalar", "multiply_scalar_float",
                                 "multiply_scalar_raw"])
    c = copy_of(a)
    h = w.t // 2
    # Whole numbers of any size are taken modulo t: the values' change is that of the residue.
    s = w.rng.choice([-1, 0, 2, 3, w.rng.randint(-h, h), w.rng.choice([2**53 + 1, -(2**64) - 5, 2**100 + 7])])
    if name == "add_scalar":
        return w.make(Plan(f"add_scalar({s})", a.values + s % w.t, lambda: c.add_scalar(s), c, a.state, (a,)), a)
    if name == "multiply_scalar":
        return w.make(Plan(f"multiply_scalar({s})", a.values * (s % w.t), lambda: c.multiply_scalar(s), c, a.state,
                           (a,)), a)
    # Whole numbers as floats, by their own values.
    f = float(s)
    method = c.multiply_scalar_raw if name == "multiply_scalar_raw" else c.multiply_scalar
    return w.make(Plan(f"{name.replace('_float', '')}({f})", a.values * (int(f) % w.t), lambda: method(f), c,
                       a.state, (a,)), a)


def bgv_rescale(w, a, b, name=None):
    name = name or w.rng.choice(["relinearize", "rescale", "rescale_raw"])
    c = copy_of(a)
    return w.make(Plan(name, a.values, lambda: getattr(c, name)(), c, a.state, (a,)), a)


def bgv_lower(w, a, b, target=None):
    """A lowering: to target, by one when target is -1, or one the walk draws."""
    c = copy_of(a)
    if target == -1 or (target is None and w.rng.random() < 0.3):
        return w.make(Plan("reduce_chain_index", a.values, c.reduce_chain_index, c, a.state, (a,)), a)
    if target is None:
        target = w.rng.choice([0, w.rng.randint(0, c.get_chain_index())])
    return w.make(Plan(f"set_chain_index({target})", a.values, lambda: c.set_chain_index(target), c, a.state,
                       (a,)), a)


def bgv_move(w, a, b, name=None):
    name = name or w.rng.choice(["negate", "rotate", "inner_sum", "clear_last_n_slots", "scale"])
    c = copy_of(a)
    if name == "negate":
        return w.make(Plan("negate", -a.values, c.negate, c, a.state, (a,)), a)
    if name == "rotate":
        n = w.rng.choice([1, 3, -2, w.slots // 2 + 1])
        return w.make(Plan(f"rotate({n})", np.roll(a.values, -n), lambda: c.rotate(n), c, a.state, (a,)), a)
    if name == "inner_sum":
        return w.make(Plan("inner_sum", np.full(w.slots, np.sum(a.values)), c.inner_sum, c, a.state, (a,)), a)
    if name == "clear_last_n_slots":
        n = w.rng.choice([1, 5, w.slots // 3])
        v = a.values.copy()
        v[w.slots - n:] = 0
        return w.make(Plan(f"clear_last_n_slots({n})", v, lambda: c.clear_last_n_slots(n), c, a.state, (a,)), a)
    # The only meaning a scale change can have modulo t: the values times the
    # factor (of either sign, of any size), a fraction taken as the inverse of
    # its denominator.
    f = w.rng.choice([3.0, 2.0, 0.5, 1.0, 1e6, 1e-6, 65536.0, float(w.t), 1 / 3.0, 7.0, -1.0, -3, 2.0**60,
                      2**64 + 5, w.t + 1])
    v = a.values * (int(f) % w.t) if abs(f) >= 1 else a.values * w.inverse(round(1 / f))
    return w.make(Plan(f"multiply_by_changing_scale({f})", v, lambda: c.multiply_by_changing_scale(f), c,
                       a.state, (a,)), a)


def bgv_road_past_the_depth(w, a, b):
    """Products from the top until one is past the depth, in one form."""
    x = w.fresh(w.top)
    form = w.rng.choice(["square", "multiply", "get_multiply", "multiply_plain", "multiply_scalar", "raw"])
    for _ in range(w.top + 1):
        if form in ("square", "multiply", "get_multiply"):
            x = bgv_product(w, x, w.fresh(x.tile.get_chain_index()) if form != "square" else x, form)
        elif form == "multiply_plain":
            x = bgv_plain(w, x, x, "multiply_plain")
        elif form == "multiply_scalar":
            x = bgv_scalar(w, x, x, "multiply_scalar")
        else:
            x = bgv_product(w, x, w.fresh(x.tile.get_chain_index()), "multiply_raw")
            x = x and bgv_rescale(w, x, x, "relinearize")
            x = x and bgv_rescale(w, x, x, "rescale")
        if x is None:
            return None
    return x


def bgv_road_bottom(w, a, b):
    """A call at chain index 0: on a fresh tile, or on a product or an inner sum lowered there."""
    x = w.fresh(0)
    if w.rng.random() < 0.5 and w.top > 0:
        x = w.fresh(w.top)
        first = w.rng.choice(["square", "multiply_scalar", "inner_sum"])
        if first == "square":
            x = bgv_product(w, x, x, "square")
        else:
            x = bgv_scalar(w, x, x, first) if first == "multiply_scalar" else bgv_move(w, x, x, first)
        x = x and (bgv_lower(w, x, x, 0) if w.rng.random() < 0.5 else bgv_lower(w, x, x, -1))
        if x is None:
            return None
        while x.tile.get_chain_index() > 0:
            x = bgv_lower(w, x, x, x.tile.get_chain_index() - 1)
            if x is None:
                return None
    then = w.rng.choice(["scalar", "plain", "clear", "raw", "inner_sum", "rotate", "add"])
    if then == "scalar":
        return bgv_scalar(w, x, x, w.rng.choice(["multiply_scalar", "multiply_scalar_raw"]))
    if then == "plain":
        return bgv_plain(w, x, x, w.rng.choice(["multiply_plain", "multiply_plain_raw"]))
    if then == "clear":
        return bgv_move(w, x, x, "clear_last_n_slots")
    if then == "raw":
        return bgv_product(w, x, w.fresh(0), w.rng.choice(["multiply_raw", "square_raw"]))
    if then in ("inner_sum", "rotate"):
        return bgv_move(w, x, x, then)
    return bgv_sum(w, x, w.fresh(0), "add")


def bgv_road_raw_twice(w, a, b):
    """Two raw products in a row with levels left, relinearized between or not,
    and the result saved and loaded back."""
    x = w.fresh(w.top)
    x = bgv_product(w, x, x, "square_raw")
    if x is not None and w.rng.random() < 0.3:
        x = bgv_rescale(w, x, x, "relinearize")
    x = x and bgv_product(w, x, w.fresh(w.top), w.rng.choice(["multiply_raw", "square_raw"]))
    return x and call_reload(w, x, x)


BGV_CALLS = [(call_fresh, 1), (call_reload, 0.3), (bgv_sum, 2), (bgv_product, 2), (bgv_rescale, 1),
             (bgv_lower, 1), (bgv_plain, 1), (bgv_scalar, 1), (bgv_move, 2), (bgv_road_past_the_depth, 0.3),
             (bgv_road_bottom, 0.3), (bgv_road_raw_twice, 0.3)]


# ===== tile tensors ===================================================================================


class TensorWalk(CkksWalk):
    """A walk of tile tensors of one layout (several tiles) and rows broadcast along its first dimension."""

    def __init__(self, backend, he, rng, requirement):
        super().__init__(backend, he, rng, requirement)
        self.complex = False
        self.tt = k.TTEncoder(he)
        bits = int(math.log2(self.slots))
        t0 = 2 ** rng.randint(1, bits - 1)
        self.tiles = (t0, self.slots // t0)
        self.sizes = (rng.randint(1, 2 * t0), rng.randint(1, min(2 * self.tiles[1], 64)))
        self.interleaved = (0,) if rng.random() < 0.3 else ()
        self.layout = f"tiles {self.tiles}, sizes {self.sizes}" + (", dim 0 interleaved" if self.interleaved else "")

    def shape(self, row=False):
        s = k.TTShape()
        for d, t in enumerate(self.tiles):
            s.add_dim(k.TTDim(-1, t, is_interleaved=d in self.interleaved))
        return s.get_with_duplicated_dims([0]) if row else s

    def values(self, row=False, magnitude=None):
        m = self.magnitude() if magnitude is None else min(magnitude, self.edge)
        v = self.numbers().uniform(-m, m, ((1,) if row else self.sizes[:1]) + self.sizes[1:])
        v.flat[self.rng.randrange(v.size)] = self.rng.choice((m, -m))
        return v

    def fresh(self, chain_index=None, row=None, magnitude=None):
        if chain_index is None:
            chain_index = self.chain_index()
        if row is None:
            row = self.rng.random() < 0.2
        v = self.values(row, magnitude)
        tensor = self.tt.encode_encrypt(self.shape(row), v, chain_index)
        state = self.state(tensor)
        state.size = (state.size[0], state.size[1] or 2)
        return Entry(tensor, v, f"fresh {'row ' if row else ''}at {chain_index} (up to {np.max(np.abs(v)):.4g})",
                     state, self.rounding(self.tile_state(state), 1.0), chain_index)

    def state(self, tensor):
        """The state of a tensor: its values, chain index, the chain index and
        scale of each tile, and its shape and largest tile size."""
        tiles = [tensor.get_tile_by_flat_index(i) for i in range(tensor.get_num_used_tiles())]
        try:
            size = max(t.get_size() for t in tiles)
        except REFUSALS:
            size = None
        try:
            got = np.array(self.tt.decrypt_decode_double(tensor))
        except REFUSALS:
            if size is not None:
                raise
            # Lattigo_CKKS decrypts ciphertexts of degree 1 only.
            copy = k.CTileTensor(tensor)
            copy.relinearize()
            got, size = np.array(self.tt.decrypt_decode_double(copy)), 3
        return State(got, tensor.get_chain_index(), tuple((t.get_chain_index(), t.get_scale()) for t in tiles),
                     (tensor.get_shape().to_string(), size or self.unknown_size))

    def tile_scale(self, state):
        return min(s for _, s in state.scale) if state.scale else self.nominal

    def tile_state(self, state):
        """The state of a tensor as one tile's: the lowest scale of its tiles and its largest size."""
        return State(state.got, state.chain_index, self.tile_scale(state), state.size[1])

    def plain_state(self, p):
        tiles = [p.get_tile_by_flat_index(i) for i in range(p.get_num_used_tiles())]
        return State(np.array(self.tt.decode_double(p)), p.get_chain_index(),
                     tuple((t.get_chain_index(), t.get_scale()) for t in tiles), p.get_shape().to_string())

    def check_value(self, state, plan, calls):
        if state.got.shape != np.shape(plan.values):
            raise Fault("wrong value", f"values of shape {state.got.shape} where {np.shape(plan.values)} is due "
                        f"after: {calls}")
        return super().check_value(self.tile_state(state), plan, calls)

    def degree(self, *entries):
        return self.unrelinearized if any(wide(e.state.size[1]) for e in entries) else 1.0

    def size_of(self, state):
        return state.size[1]

    def fill_size(self, state, plan):
        if state.size[1] is None:
            state.size = (state.size[0], self.estimated_size(plan))

    def plain_scale(self, p):
        """The lowest scale of a plaintext tensor's tiles (the nominal one on the mockup)."""
        if self.mockup:
            return self.nominal
        return min(p.get_tile_by_flat_index(i).get_scale() for i in range(p.get_num_used_tiles()))

    def summed(self, n, dim):
        """The growth of a sum over dim of n elements: the error of each
        element, and of every slot of the tile along dim (the unused ones hold
        rounded zeros), after a rotation per bit of the tile size."""
        return 3 * (n + 2 * math.sqrt(self.tiles[dim]))


def tensor_copy(a):
    return k.CTileTensor(a.tile)


def tensor_binary(w, a, b, name=None):
    name = name or w.rng.choice(["add", "sub", "add_raw", "sub_raw", "add_tile_tensor", "sub_tile_tensor_raw",
                                 "get_add", "get_sub", "multiply", "multiply_raw", "multiply_tile_tensor",
                                 "get_multiply", "get_multiply_raw"])
    product = "multiply" in name
    if product:
        v = a.values * b.values
        err, noise = w.product_err(a, b), w.product_noise(w.mag(a), w.mag(b)) * w.degree(a, b)
        room, raised = less(least(a.room, b.room)), w.raised_product(a, b)
    else:
        v = a.values - b.values if "sub" in name else a.values + b.values
        err = a.err + b.err + (w.mag(a) + w.mag(b)) * w.alignment(a, b)
        noise = w.sum_noise(w.mag(a), w.mag(b)) * w.degree(a, b)
        room, raised = least(a.room, b.room), w.raised_sum(a, b)
    what = f"{name}({'row ' if b.values.shape[0] == 1 else ''}tensor at {b.tile.get_chain_index()})"
    if name.startswith("get_"):
        return w.make(Plan(what, v, lambda: getattr(a.tile, name)(b.tile), None, None, (a, b), err, room,
                           noise=noise, raised=raised), a)
    c = tensor_copy(a)
    return w.make(Plan(what, v, lambda: getattr(c, name)(b.tile), c, a.state, (a, b), err, room, noise=noise,
                       raised=raised), a)


def tensor_square(w, a, b, name=None):
    name = name or w.rng.choice(["square", "square_raw", "get_square", "get_square_raw"])
    err, noise = w.product_err(a, a), w.product_noise(w.mag(a), w.mag(a)) * w.degree(a)
    if name.startswith("get_"):
        return w.make(Plan(name, a.values ** 2, lambda: getattr(a.tile, name)(), None, None, (a,), err,
                           less(a.room), noise=noise, raised=a.raised ** 2), a)
    c = tensor_copy(a)
    return w.make(Plan(name, a.values ** 2, lambda: getattr(c, name)(), c, a.state, (a,), err, less(a.room),
                       noise=noise, raised=a.raised ** 2), a)


def tensor_plain(w, a, b, name=None):
    name = name or w.rng.choice(["add_plain", "sub_plain_raw", "multiply_plain", "multiply_plain_raw",
                                 "get_multiply_plain", "get_add_plain"])
    product = "multiply" in name
    row = w.rng.random() < 0.3
    pv = w.values(row, w.magnitude(w.room_for(a) if product else None))
    ci = w.rng.choice([a.tile.get_chain_index(), w.rng.randint(0, w.top)])
    p = w.tt.encode(w.shape(row), pv, ci)
    rounding = w.slots / w.plain_scale(p)
    pm = float(np.max(np.abs(pv)))
    if product:
        v = a.values * pv
        err = w.mag(a) * rounding + pm * a.err + rounding * a.err + \
            w.mag(a) * pm * w.alignment(a, a, ci, w.plain_scale(p))
        noise, room = w.product_noise(w.mag(a), pm) * w.degree(a), less(least(a.room, ci))
        raised = w.kept(a, ci) * w.plain_scale(p) / w.own_scale(ci)
    else:
        v = a.values - pv if "sub" in name else a.values + pv
        err = a.err + rounding + (w.mag(a) + pm) * w.alignment(a, a, ci, w.plain_scale(p))
        noise, room, raised = w.sum_noise(w.mag(a), pm) * w.degree(a), least(a.room, ci), w.kept(a, ci)
    what = f"{name}({'row ' if row else ''}plaintext at {ci}, up to {pm:.4g})"
    reads = (a, Plain(w, p))
    if name.startswith("get_"):
        return w.make(Plan(what, v, lambda: getattr(a.tile, name)(p), None, None, reads, err, room, noise=noise,
                           raised=raised), a)
    c = tensor_copy(a)
    return w.make(Plan(what, v, lambda: getattr(c, name)(p), c, a.state, reads, err, room, noise=noise,
                       raised=raised), a)


def tensor_scalar(w, a, b, name=None):
    name = name or w.rng.choice(["add_scalar", "multiply_scalar_int", "multiply_scalar_float",
                                 "multiply_scalar_raw", "get_multiply_scalar"])
    c = tensor_copy(a)
    rounding = 2.0 / min(w.nominal, w.tile_state(a.state).scale if not w.mockup else w.nominal)
    if name == "add_scalar":
        s = w.to_edge(a.values) if w.rng.random() < 0.35 else w.constant()
        return w.make(Plan(f"add_scalar({s:.6g})", a.values + s, lambda: c.add_scalar(s), c, a.state, (a,),
                           a.err + rounding, a.room, noise=w.degree(a), raised=a.raised), a)
    if name == "multiply_scalar_int":
        s = w.rng.choice([-3, -1, 0, 2]) if w.rng.random() < 0.7 else \
            int(w.rng.choice((1, -1)) * max(1, math.floor(min(w.room_for(a), w.edge) * w.rng.random())))
        return w.make(Plan(f"multiply_scalar({s})", a.values * s, lambda: c.multiply_scalar(s), c, a.state, (a,),
                           abs(s) * a.err, a.room, noise=w.degree(a), raised=a.raised), a)
    s = w.constant(w.room_for(a))
    err = abs(s) * a.err + w.mag(a) * rounding
    noise = w.product_noise(w.mag(a), abs(s)) * w.degree(a)
    if name == "get_multiply_scalar":
        return w.make(Plan(f"get_multiply_scalar({s:.6g})", a.values * s, lambda: a.tile.get_multiply_scalar(s),
                           None, None, (a,), err, less(a.room), noise=noise, raised=a.raised), a)
    method = c.multiply_scalar_raw if name == "multiply_scalar_raw" else c.multiply_scalar
    return w.make(Plan(f"{name}({s:.6g})", a.values * s, lambda: method(s), c, a.state, (a,), err, less(a.room),
                       noise=noise, raised=a.raised), a)


def tensor_rescale(w, a, b, name=None):
    name = name or w.rng.choice(["relinearize", "rescale", "relinearize_and_rescale", "get_rescale",
                                 "clear_unknowns", "get_clear_unknowns"])
    # Clearing the unknowns multiplies by a mask.
    mask = "clear" in name
    err = a.err + (w.mag(a) * w.slots / w.nominal if mask else 0.0)
    noise = (w.product_noise(w.mag(a), 1) if mask else 1) * w.degree(a)
    room = less(a.room) if mask else a.room
    # A rescale of a tensor that is not a product lands on the lower chain index's own scale at best.
    raised = a.raised if w.pending(a) or "rescale" not in name else min(1.0, a.raised)
    if name.startswith("get_"):
        return w.make(Plan(name, a.values, lambda: getattr(a.tile, name)(), None, None, (a,), err, room,
                           noise=noise, raised=raised), a)
    c = tensor_copy(a)
    return w.make(Plan(name, a.values, lambda: getattr(c, name)(), c, a.state, (a,), err, room, noise=noise,
                       raised=raised), a)


def tensor_lower(w, a, b):
    c = tensor_copy(a)
    if w.rng.random() < 0.3:
        return w.make(Plan("reduce_chain_index", a.values, c.reduce_chain_index, c, a.state, (a,),
                           a.err + w.mag(a) * ALIGNMENT, least(a.room, c.get_chain_index() - 1),
                           noise=w.sum_noise(w.mag(a)) * w.degree(a), raised=min(1.0, a.raised)), a)
    target = w.rng.randint(0, c.get_chain_index())
    return w.make(Plan(f"set_chain_index({target})", a.values, lambda: c.set_chain_index(target), c, a.state,
                       (a,), a.err + w.mag(a) * ALIGNMENT, least(a.room, target),
                       noise=w.sum_noise(w.mag(a)) * w.degree(a), raised=w.kept(a, target)), a)


def tensor_move(w, a, b, name=None):
    name = name or w.rng.choice(["negate", "rotate_along_dim", "rotate_along_dim", "sum_over_dim",
                                 "get_sum_over_dim", "multiply_and_sum"])
    c = tensor_copy(a)
    if name == "negate":
        return w.make(Plan("negate", -a.values, c.negate, c, a.state, (a,), a.err, a.room, noise=0,
                           raised=a.raised), a)
    dim = w.rng.randrange(2)
    n = a.values.shape[dim]
    if name == "rotate_along_dim":
        rot = w.rng.choice([1, -1, n + 1, 2])
        return w.make(Plan(f"rotate_along_dim({dim}, {rot})", np.roll(a.values, -rot, axis=dim),
                           lambda: c.rotate_along_dim(dim, rot), c, a.state, (a,),
                           a.err + w.mag(a) * w.slots / w.nominal, less(a.room),
                           noise=w.product_noise(w.mag(a), 1) * 3 * w.degree(a), raised=a.raised), a)
    if name == "multiply_and_sum":
        terms = a.values * b.values
        # Every partial sum stays within the declared part.
        if float(np.max(np.sum(np.abs(terms), axis=dim))) > w.edge:
            raise Skip()
        v = np.sum(terms, axis=dim, keepdims=True)
        summed = w.summed(max(n, b.values.shape[dim]), dim)
        return w.make(Plan(f"get_multiply_and_sum(tensor at {b.tile.get_chain_index()}, {dim})", v,
                           lambda: a.tile.get_multiply_and_sum(b.tile, dim), None, None, (a, b),
                           summed * w.product_err(a, b),
                           None, noise=summed * w.product_noise(w.mag(a), w.mag(b)) * w.degree(a, b),
                           raised=w.raised_product(a, b)), a)
    if float(np.max(np.sum(np.abs(a.values), axis=dim))) > w.edge:
        raise Skip()
    v = np.sum(a.values, axis=dim, keepdims=True)
    summed = w.summed(n, dim)
    if name == "get_sum_over_dim":
        return w.make(Plan(f"get_sum_over_dim({dim})", v, lambda: a.tile.get_sum_over_dim(dim), None, None, (a,),
                           summed * a.err, None, noise=summed * w.product_noise(w.mag(a), 1) * w.degree(a),
                           raised=a.raised), a)
    return w.make(Plan(f"sum_over_dim({dim})", v, lambda: c.sum_over_dim(dim), c, a.state, (a,), summed * a.err,
                       None, noise=summed * w.product_noise(w.mag(a), 1) * w.degree(a), raised=a.raised), a)


def tensor_road_two_raw_products(w, a, b):
    """Two raw products in a row, then a product by a scalar or a plaintext."""
    ci = levels_from(w, 1)
    x = w.fresh(ci, row=False)
    x = tensor_square(w, x, x, "square_raw")
    x = x and tensor_binary(w, x, w.fresh(ci, row=False, magnitude=w.magnitude(w.room_for(x))), "multiply_raw")
    if x is None:
        return None
    last = w.rng.choice(["scalar", "plain", "product", "rescale"])
    if last == "scalar":
        return tensor_scalar(w, x, x, w.rng.choice(["multiply_scalar_float", "multiply_scalar_int",
                                                    "get_multiply_scalar", "multiply_scalar_raw"]))
    if last == "plain":
        return tensor_plain(w, x, x, "multiply_plain")
    if last == "product":
        return tensor_binary(w, x, w.fresh(ci, row=False, magnitude=w.magnitude(w.room_for(x))), "multiply")
    return tensor_rescale(w, x, x, "relinearize_and_rescale")


TENSOR_CALLS = [(call_fresh, 1), (call_reload, 0.3), (tensor_binary, 3), (tensor_square, 1), (tensor_plain, 1),
                (tensor_scalar, 1), (tensor_rescale, 1), (tensor_lower, 1), (tensor_move, 2),
                (tensor_road_two_raw_products, 0.3)]


# ===== kinds of walk, roads, contexts =====================================================================

# Walks of one road only: the walk they take (of CKKS tiles, of tile tensors
# on the CKKS backends, of BGV tiles) and their calls.
ROADS = {
    "two raw products": ("ckks", [(road_two_raw_products, 1)]),
    "two raw products of tensors": ("tensors", [(tensor_road_two_raw_products, 1)]),
    "products not yet rescaled": ("ckks", [(road_products_not_rescaled, 1)]),
    "scale changes": ("ckks", [(road_scale_changes, 1)]),
    "lowerings after scale changes": ("ckks", [(road_lowerings_after_scale_changes, 1)]),
    "products of raised scales": ("ckks", [(road_products_of_raised, 1)]),
    "operand-first rescales": ("ckks", [(road_operand_first_rescales, 1)]),
    "products brought down": ("ckks", [(road_products_brought_down, 1)]),
    "raised tiles beside lower ones": ("ckks", [(road_raised_beside_lower_tiles, 1)]),
    "BGV scale changes": ("bgv", [(lambda w, a, b: bgv_move(w, a, b, "scale"), 1)]),
    "BGV past the depth": ("bgv", [(bgv_road_past_the_depth, 1)]),
    "BGV bottom of the chain": ("bgv", [(bgv_road_bottom, 1)]),
    "BGV raw products in a row": ("bgv", [(bgv_road_raw_twice, 1)]),
}


def family(backend, kind):
    """The walk a kind ("tiles", "tensors" or a road) takes on backend, or None where it has none."""
    if kind == "tiles":
        return "bgv" if backend == BGV else "ckks"
    found = "tensors" if kind == "tensors" else ROADS[kind][0]
    return found if (found == "bgv") == (backend == BGV) else None


_contexts = {}


def context(backend, ring):
    if (backend, ring) not in _contexts:
        if backend == BGV:
            slots, depth, t = ring
            if ring == BGV_WIDE:
                req = k.HeConfigRequirement(slots, depth, 40, 10, 128)
            else:
                req = k.HeConfigRequirement.insecure(slots, depth, 40, 10)
            req.plaintext_modulus = t
            he = k.OpenFheBgvContext()
            he.init(req)
            _contexts[(backend, ring)] = he
        elif backend in DEBUG_PAIRS:
            sides = [context(side, ring) for side in DEBUG_PAIRS[backend]]
            # The sides are compared within four times the declared
            # magnitude: far above the error of any path the walks take (a
            # product of a value near 1e-6 and one near the edge errs by a
            # tenth of its values), so that a comparison never refuses a call
            # by chance; the walk checks the first side's values itself.
            _contexts[(backend, ring)] = k.DebugContext(sides[0], sides[1], 2.0 ** (ring[3] + 1))
        else:
            _contexts[(backend, ring)] = k.HeContext.create(backend, k.HeConfigRequirement.insecure(*ring))
    return _contexts[(backend, ring)]


def ring_of(backend, seed, rng):
    rings = BGV_RINGS if backend == BGV else RINGS
    if seed % 8 == 7:
        return BGV_WIDE if backend == BGV else WIDE
    return rings[rng.randrange(len(rings))]


class Outcome:
    """A walk's log and what it found."""

    def __init__(self, backend, kind, seed, ring, log, fault, worst, worst_calls):
        self.backend, self.kind, self.seed, self.ring = backend, kind, seed, ring
        self.log, self.fault, self.worst, self.worst_calls = log, fault, worst, worst_calls

    def where(self):
        return f"{self.backend}, {self.kind} walk {self.seed} on {self.ring}"

    def record(self):
        return {"backend": self.backend, "kind": self.kind, "seed": self.seed, "ring": self.ring,
                "log": self.log, "fault": self.fault and [self.fault.kind, self.fault.text]}


def walk(backend, kind, seed, steps, rules=True, holds=True):
    """Walk number seed of this kind ("tiles", "tensors" or a road) on backend."""
    rng = random.Random(f"{kind} {seed}")
    ring = ring_of(backend, seed, rng)
    he = context(backend, ring)
    walk_of = family(backend, kind)
    calls = ROADS[kind][1] if kind in ROADS else None
    if walk_of == "bgv":
        w = BgvWalk(backend, he, rng, ring[2])
        calls = calls or BGV_CALLS
    elif walk_of == "tensors":
        w = TensorWalk(backend, he, rng, ring)
        calls = calls or TENSOR_CALLS
    elif walk_of == "ckks":
        w = CkksWalk(backend, he, rng, ring)
        calls = calls or CKKS_CALLS
    else:
        raise ValueError(f"no {kind} walks on {backend}")
    fault = None
    w.rules, w.holds = rules, holds
    try:
        w.run(steps, calls)
    except Fault as e:
        fault = e
        w.log.append(["", "fault", f"{e.kind}: {e.text}", "", 0.0])
    ring_name = f"{'' if backend == BGV and ring == BGV_WIDE else 'insecure'}{ring}"
    if walk_of == "tensors":
        ring_name += f", {w.layout}"
    return Outcome(backend, kind, seed, ring_name, w.log, fault, w.worst, w.worst_calls)


def seeds(default):
    first = int(os.environ.get("KESTROVA_WALK_FIRST_SEED", "0"))
    return range(first, first + int(os.environ.get("KESTROVA_WALK_SEEDS", default)))


def run_walks(backend, kind, count, steps):
    """count walks (KESTROVA_WALK_SEEDS to choose), fewer on Lattigo_CKKS, which
    computes about five times slower than the others, and on the debug
    contexts, which compute on two backends and compare them after every call;
    every eighth walk is on the wide ring."""
    if backend == "Lattigo_CKKS" or backend in DEBUG_PAIRS:
        count = max(6, count * 2 // 5)
    faults = []
    for seed in seeds(count):
        out = walk(backend, kind, seed, steps)
        if out.fault:
            faults.append(f"{out.where()}: {out.fault}")
    assert not faults, f"{len(faults)} walks found faults:\n" + "\n".join(faults[:10])


# ===== the tests ==========================================================================================

# Faults the walks find whose mends have not landed yet: each mark names
# what it waits for, and goes once that has landed (strict: a walk that
# passes under its mark fails).


def known(*reasons):
    return pytest.mark.xfail(reason="; ".join(reasons), strict=True)


TILE_MARKS = {}
TENSOR_MARKS = {}
ROAD_MARKS = {}


def params(backends, marks):
    return [pytest.param(b, marks=marks[b]) if b in marks else b for b in backends]


@pytest.mark.parametrize("backend", params(BACKENDS, TILE_MARKS))
def test_tile_walks_find_no_fault(backend):
    run_walks(backend, "tiles", 32, 12)


@pytest.mark.parametrize("backend", params(CKKS, TENSOR_MARKS))
def test_tile_tensor_walks_find_no_fault(backend):
    run_walks(backend, "tensors", 12, 10)


ROAD_CASES = [(road, backend) for road in ROADS for backend in BACKENDS if family(backend, road)]


@pytest.mark.parametrize("road,backend", [
    pytest.param(r, b, marks=ROAD_MARKS[(r, b)]) if (r, b) in ROAD_MARKS else (r, b) for r, b in ROAD_CASES])
def test_roads_find_no_fault(road, backend):
    run_walks(backend, road, 10, 6)


# ===== by hand: many walks, logs, and two builds compared =======================================================

def command_run(args):
    backends = args.backends.split(",")
    kinds = args.kind.split(",")
    out = open(args.log, "w") if args.log else None
    total, faults, refused, spreads = 0, {}, {}, {}
    worst, where = 0.0, ""
    for seed in range(args.first, args.first + args.count):
        for kind in kinds:
            for backend in backends:
                if family(backend, kind) is None:
                    continue
                o = walk(backend, kind, seed, args.steps, not args.no_rules, not args.no_holds)
                total += 1
                if out:
                    out.write(json.dumps(o.record()) + "\n")
                for name, outcome, message, _, ratio in o.log:
                    call = name.split("(")[0]
                    if outcome == "ok" and ratio > spreads.get((backend, call), (0, ""))[0]:
                        spreads[(backend, call)] = (ratio, f"{o.where()}: {_}")
                    if outcome == "refused":
                        key = (backend, name.split("(")[0], message[:90])
                        refused[key] = refused.get(key, 0) + 1
                if o.fault:
                    faults.setdefault((backend, o.fault.kind), []).append(f"{o.where()}: {o.fault.text}")
                if o.worst > worst:
                    worst, where = o.worst, f"{o.where()}: {o.worst_calls}"
    for (backend, kind), texts in sorted(faults.items()):
        print(f"== {backend}: {len(texts)} walks ended in '{kind}'")
        for t in texts[:args.show]:
            print("   " + t)
    if args.refusals:
        print("== refusals (backend, call, message): count")
        for key, n in sorted(refused.items(), key=lambda kv: -kv[1]):
            print(f"   {n:6d}  {key[0]}  {key[1]}: {key[2]}")
    if args.spread:
        print("== the largest error of each call in units of its tolerance")
        for (backend, call), (ratio, where) in sorted(spreads.items()):
            print(f"   {backend:14s} {call:28s} {ratio:.3g}   {clip(where, 200)}")
    nfaults = sum(len(v) for v in faults.values())
    print(f"{total} walks of {args.steps} calls, {nfaults} faults, largest error {worst:.3g} of the tolerance, "
          f"after {where}")
    return 1 if nfaults else 0


def command_compare(args):
    def load(path):
        walks = {}
        with open(path) as f:
            for line in f:
                r = json.loads(line)
                walks[(r["backend"], r["kind"], r["seed"])] = r
        return walks

    before, after = load(args.before), load(args.after)
    report = {}
    for key in sorted(set(before) & set(after)):
        b, a = before[key]["log"], after[key]["log"]
        for x, y in zip(b, a):
            if x[0] != y[0] and x[1] != "fault" and y[1] != "fault":
                group = "parted"  # different calls: the walks no longer compare
            elif x[1] == y[1] and x[1] != "fault":
                continue
            else:
                said = {"ok": "right", "refused": "refused", "fault": "a fault"}
                group = f"{said[x[1]]} before, {said[y[1]]} now"
            text = f"{key[1]} walk {key[2]} on {before[key]['ring']}: {y[3] or x[3]}"
            if y[1] == "refused" or y[1] == "fault":
                text += f"\n        now: {y[2]}"
            if x[1] in ("refused", "fault"):
                text += f"\n        before: {x[2]}"
            report.setdefault(key[0], {}).setdefault(group, []).append(text)
            break
    for backend, groups in sorted(report.items()):
        walks = sum(1 for key in after if key[0] == backend)
        print(f"== {backend} ({walks} walks)")
        for group, texts in sorted(groups.items()):
            print(f"  -- {group}: {len(texts)}")
            if group != "parted":
                for t in texts[:args.show]:
                    print("     " + t)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run", help="run walks, print their faults, optionally log every call")
    run.add_argument("--kind", default="tiles",
                     help="tiles, tensors or a road (" + ", ".join(ROADS) + "); several with commas")
    run.add_argument("--backends", default=",".join(BACKENDS))
    run.add_argument("--first", type=int, default=0)
    run.add_argument("--count", type=int, default=100)
    run.add_argument("--steps", type=int, default=12)
    run.add_argument("--log", help="a file for the log of every call (JSON lines), for compare")
    run.add_argument("--show", type=int, default=5, help="faults shown per backend and kind")
    run.add_argument("--refusals", action="store_true", help="count the refusals by call and message")
    run.add_argument("--spread", action="store_true", help="the largest error of each call, of its tolerance")
    run.add_argument("--no-rules", action="store_true", help="take every refusal as allowed")
    run.add_argument("--no-holds", action="store_true",
                     help="do not check that the tiles hold the declared part (find the values it leaves wrong)")
    compare = sub.add_parser("compare", help="compare the logs of one walk set run on two builds")
    compare.add_argument("before")
    compare.add_argument("after")
    compare.add_argument("--show", type=int, default=20)
    args = parser.parse_args(argv[1:])
    return command_run(args) if args.command == "run" else command_compare(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
