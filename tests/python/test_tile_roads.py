"""Every way a CKKS tile is born or changed and every landing the library
makes on its own, each followed by products down to chain index 0 and by sums
with fresh tiles near the edge of the declared integer part, beside the
ordinary road.

A tile is born by an encryption (fresh, of a plaintext whose scale was set, of
values encoded at a default scale), changed by a scale change or a scale set
(factors from 1e-6 to 1e6, whole and not, both ways), by a product (raw, not
relinearized, or not), and lowered (fresh, raised, lowered by a scale change,
products rescaled, relinearized and not rescaled, raw) to every lower chain
index by each road that lowers (set_chain_index, reduce_chain_index, a sum with
a tile there). Two operands are brought to one scale or chain index (sums of
tiles whose scales a scale change moved, of products not yet rescaled, of
tiles of other chain indexes, either operand first; products across chain
indexes), and operands whose scale a scale change moved are taken into
products, which raise or rescale them first. Then constants take the values to
0.999 of the declared edge, of either sign, and the tile goes down to chain
index 0 by products (by a fresh tile; where it starts also by a plaintext, a
constant and itself), with a sum with a fresh tile near the edge at every
chain index it reaches (where it starts, either operand first).

Each road runs beside its ordinary road: the same values by the road a user
takes without the library's help (the values encrypted at the context's own
scale, a product by the factor with multiply_scalar in place of the scale
change, the product relinearized and rescaled before it goes anywhere, values
brought to another chain index by decrypting and encrypting them there),
followed by the same calls. A result of the road is right within 2 bits of the
ordinary road's (its error at most 4 times the ordinary road's, times the
precision a scale change by a factor above 1 or a scale set above a chain
index's own gives up, which is the user's choice and no road of the library),
or the call is refused, and then the tile and every argument are as they were.
A road on the context's own scales (no scale chosen by the user on it) is not
refused where its ordinary road computes, beyond the refusals the docs name
(a product of a tile not relinearized on "Lattigo_CKKS"). Every tile handed
back saves and loads. What the previous release computed right on the tests'
roads off the context's own scales (tests/fixtures/roads/previous_release.tsv.xz)
computes, within 2 bits of the ordinary road or of that release's error,
unless a value of the declared part would wrap at the scale that release left
there. Tiles that release saved after ordinary computations
(tests/fixtures/roads/*.tar.xz, make_saved_tiles.py there) load, hold their
values and compute on.

The backends run in their every mode: "SEAL_CKKS" with accurate scaling off
too ("SEAL_CKKS/nominal"); the others have no nominal mode (NO_NOMINAL says
why). The tests run two rings on every backend and a few landings at a 128-bit
preset; KESTROVA_ROADS_WIDE=1 runs every ring of WIDE_RINGS (20 to 60
fractional bits, the presets) instead. As a script:

    PYTHONPATH=build/python .venv/bin/python tests/python/test_tile_roads.py show SEAL_CKKS [--all]
    .venv/bin/python tests/python/test_tile_roads.py beside \\
        --before ../prev/build/python --after build/python [--rings wide] [--census DIR]
    .venv/bin/python tests/python/test_tile_roads.py previous --before ../prev/build/python

`show` prints every road's largest ratios of errors, the faults and (--all)
every refusal. `beside` runs the table with two builds' modules in child
processes (the same values, the same roads) and prints, per backend, what the
first build computed right that the second refuses or gets wrong (within 2
bits of the ordinary road or of the first build's error), saying where a value
of the declared part would wrap at the scale the first build left, and what the
first build got wrong that the second computes; --census writes one file per
backend, a line per road, worst first. `previous` writes the fixture of the
previous release's results again (after the table changes).
"""

import argparse
import importlib.util
import json
import lzma
import math
import os
import re
import subprocess
import sys
import tarfile
import time
from fractions import Fraction

import numpy as np
import pytest

os.environ.setdefault("KESTROVA_RESOURCES_DIR",
                      os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources"))

try:
    import _pykestrova_cppwrappers as k  # noqa: E402
except ImportError:
    # "beside" and "previous" run the builds' modules in child processes only.
    if __name__ != "__main__" or sys.argv[1:2] not in (["beside"], ["previous"]):
        raise

# A backend, or a backend in a mode of its own after a slash.
BACKENDS = ("SEAL_CKKS", "SEAL_CKKS/nominal", "OpenFHE_CKKS", "Lattigo_CKKS", "Mockup_Mockup",
            "Debug_SEAL_CKKS_OpenFHE_CKKS")
# The sides of the debug contexts: the table checks the first.
DEBUG_SIDES = {
    "Debug_SEAL_CKKS_OpenFHE_CKKS": ("SEAL_CKKS", "OpenFHE_CKKS"),
    "Debug_SEAL_CKKS/nominal_OpenFHE_CKKS": ("SEAL_CKKS/nominal", "OpenFHE_CKKS"),
}
# The backends that have no nominal mode, and why.
NO_NOMINAL = {
    "OpenFHE_CKKS": "flexible automatic scaling only: the scale of each chain index follows its primes",
    "Lattigo_CKKS": "one scale per chain index, built down from the default scale as accurate scaling is",
    "Mockup_Mockup": "its scale is a label on values it holds in the clear",
}

# Rings: slots, depth, fractional and integer bits, and the security level
# where it is not insecure. In the tests: a scale of 2^30, where every
# rounding is far above the rounding of doubles, and one of 2^50, where a
# factor rounded to a whole number shows.
RINGS = ((1024, 4, 30, 10), (1024, 3, 50, 10))
# Every fractional part from 20 to 60 bits that some backend takes, the rings
# of the issues the table was widened for, and the 128-bit presets.
PRESETS = ((16384, 6, 40, 10, 128), (8192, 4, 30, 10, 128))
WIDE_RINGS = ((512, 3, 40, 10), (1024, 3, 20, 10), (1024, 4, 25, 10), (1024, 4, 30, 10), (2048, 8, 30, 20),
              (1024, 3, 40, 10), (1024, 8, 40, 10), (4096, 4, 40, 10), (1024, 3, 50, 10), (1024, 2, 55, 5),
              (1024, 2, 58, 2), (1024, 2, 59, 1), (1024, 2, 60, 0)) + PRESETS

# Scale changes: multiply_by_changing_scale(f) multiplies the values by f.
# 1 / 1.004 leaves a scale within a hundredth of a bit of the largest the
# modulus holds; no whole number above 1 takes a scale lowered by 1.99 back;
# 2^19 + 0.5 is a factor no whole number near it takes exactly.
FACTORS = (1e-6, 1e-3, 1 / 1234.5, 0.37, 1 / 1.004, 1.0, 1.99, 3.0, 1234.5, 2.0 ** 19 + 0.5, 1e6)
# Births: the scale a plaintext or an encoder is set to, over its own.
BIRTHS = (1e-3, 0.25, 4.0, 1e3)
# Pairs of factors whose tiles meet in a product: one lowered, one raised.
PAIRS = ((1.5e5, 6.5e-5), (3.0, 0.37), (1234.5, 1e-3))

# What the table takes in each profile: "full" by hand, "tests" in the
# tests, "sparse" at the presets and on large or deep rings, where every call
# costs many times more. factors: the scale changes that start a road and the
# raised operands of products; births: the scales plaintexts and encoders
# are set to; lowered, edge_lowered: the scale changes of tiles lowered (the
# latter with values at the edge); operands: of tiles brought to another's
# scale or chain index; others: the scale changes of a second operand of a
# sum; pairs: tiles whose scales changed both ways in a product; constants:
# in how many parts a constant takes values to the edge; kinds: the products
# that start the descent (then a fresh tile's); either: both operand orders
# of a sum with a fresh tile where the descent starts; sparse: a few chain
# indexes only.
KINDS = ("a fresh tile", "a plaintext", "a constant", "itself")
PROFILES = {
    "full": dict(factors=FACTORS, births=BIRTHS, lowered=(1e-3, 0.37, 1 / 1.004, 3.0, 1234.5),
                 edge_lowered=(0.37, 3.0, 1234.5), operands=(1e-3, 0.37, 1 / 1.004, 3.0, 1234.5, 2.0 ** 19 + 0.5),
                 others=(0.37, 3.0, 1234.5), pairs=PAIRS, constants=(1, 8), kinds=KINDS, either=True, sparse=False),
    "tests": dict(factors=(1e-6, 1e-3, 0.37, 1 / 1.004, 3.0, 1234.5, 2.0 ** 19 + 0.5, 1e6), births=(1e-3, 4.0),
                  lowered=(1e-3, 0.37, 3.0, 2.0 ** 19 + 0.5), edge_lowered=(1234.5,),
                  operands=(1e-3, 1 / 1.004, 3.0, 2.0 ** 19 + 0.5), others=(3.0,), pairs=PAIRS[:1], constants=(1,),
                  kinds=KINDS, either=True, sparse=False),
    "sparse": dict(factors=(1e-3, 3.0, 2.0 ** 19 + 0.5), births=(), lowered=(0.37, 3.0), edge_lowered=(),
                   operands=(0.37, 3.0), others=(3.0,), pairs=(), constants=(1,), kinds=("a fresh tile",),
                   either=False, sparse=True),
}

# Within 2 bits of the ordinary road.
BITS = 4.0

REFUSALS = (ValueError, RuntimeError)

# Refusals the docs name for roads on the context's own scales.
DOCUMENTED = ("relinearize it first",)


class Road:
    """A tile on its road beside the tile on the ordinary road, the values
    both hold, how much precision the user gave up on the way, and whether
    the road keeps to the context's own scales (no scale chosen by the user)."""

    def __init__(self, tile, ordinary, values, given_up=1.0, own=True):
        self.tile, self.ordinary, self.values, self.given_up, self.own = tile, ordinary, values, given_up, own


class Table:
    def __init__(self, backend, ring=RINGS[0], profile=None, he=None):
        self.backend, self.ring = backend, ring
        self.first = DEBUG_SIDES.get(backend, (backend,))[0]
        self.mockup = backend == "Mockup_Mockup"
        self.debug = backend in DEBUG_SIDES
        if profile is None:
            profile = "sparse" if len(ring) > 4 or ring[0] >= 4096 or ring[1] >= 6 else "full"
        self.profile = profile
        self.p = PROFILES[profile]
        self.factors = self.p["factors"]
        self.he = he or context(backend, ring)
        self.enc = k.Encoder(self.he)
        self.slots = self.he.slot_count()
        self.top = self.he.get_top_chain_index()
        self.fraction = ring[2]
        self.edge = 0.999 * declared_edge(self.he, self.mockup, ring)
        # The smallest error the table tells apart: the rounding of doubles
        # at the edge.
        self.floor = 2.0 ** -40 * self.edge
        own = [self.fresh(np.zeros(self.slots), ci) for ci in range(self.top + 1)]
        self.own_scales = [2.0 ** self.fraction if self.mockup else t.get_scale() for t in own]
        # Whether rescale rescales a product not yet rescaled.
        p = self.fresh(np.zeros(self.slots), self.top)
        p.multiply_raw(self.fresh(np.zeros(self.slots), self.top))
        p.rescale()
        self.rescales = p.get_chain_index() < self.top
        # The largest error of a fresh encryption at the context's scale (of
        # a rescale too), at any chain index, twice over: what a call adds
        # where it rounds at the context's scale.
        self.unit = 2 * max(self.error(t, 0) for t in own)
        self.faults, self.ratios, self.refused, self.count, self.log = [], [], [], 0, []
        self.part = None
        self.last_refusal = ""
        i = np.arange(self.slots)
        small = min(1.0, self.edge)
        self.x = 0.45 * small * np.sin(0.37 * i + 0.2)
        self.u = 0.9 * small * np.cos(0.13 * i + 0.5)
        # The shape of the values a fresh tile near the edge adds.
        self.w = np.sin(0.21 * i + 1.0)

    # ----- tiles

    def fresh(self, values, ci):
        """A fresh tile at chain index ci (or at the chain index of the tile ci)."""
        return self.enc.encode_encrypt(values, ci if isinstance(ci, int) else ci.get_chain_index())

    def saved(self, tile):
        return tile.save_to_buffer()

    def decrypt(self, tile):
        try:
            return self.enc.decrypt_decode_double(tile)
        except REFUSALS:
            # Lattigo_CKKS decrypts no product not relinearized: a copy
            # relinearized.
            tile = k.CTile(tile)
            tile.relinearize()
            return self.enc.decrypt_decode_double(tile)

    def error(self, tile, values):
        return float(np.max(np.abs(self.decrypt(tile) - values)))

    def level(self, tile):
        """The chain index from which a tile's next product starts: one below
        its own for a product not yet rescaled, which the library rescales
        first. Where rescale does so (a rescale of a copy tells), and where
        it leaves such products to the next product ("OpenFHE_CKKS"), the
        scale tells: above its chain index's own by more than half the
        fractional bits (a scale change by 1e-6 at 20 bits looks alike)."""
        ci = tile.get_chain_index()
        if ci == 0:
            return 0
        c = k.CTile(tile)
        try:
            c.rescale()
        except REFUSALS:
            # A product whose rescale is due, refused where it would land
            # beyond what the chain index below holds.
            return ci - 1
        if c.get_chain_index() < ci:
            return c.get_chain_index()
        if self.rescales or self.mockup:
            return ci
        return ci - 1 if tile.get_scale() > self.own_scales[ci] * 2.0 ** (self.fraction / 2) else ci

    def pending(self, tile):
        return self.level(tile) < tile.get_chain_index()

    def at(self, ordinary, ci):
        """The ordinary road brought to chain index ci by hand: its values
        (errors and all) decrypted and encrypted there."""
        if ordinary.get_chain_index() == ci and not self.pending(ordinary):
            return ordinary
        # Its errors may take values at the edge beyond it: they stay within.
        edge = self.edge / 0.999
        return self.fresh(np.clip(self.decrypt(ordinary), -edge, edge), ci)

    def near_edge(self, values):
        """Values a fresh tile adds to take values near the edge."""
        return (self.edge - float(np.max(np.abs(values)))) * self.w

    # ----- checks

    def note(self, where, outcome, **facts):
        self.log.append(dict(road=where, outcome=outcome, part=self.part, **facts))

    def call(self, where, tile, run, *reads, ordinary=False):
        """Runs run(), which changes tile; a refusal must leave tile and every
        read as they were. Returns whether the call was made."""
        kept = tuple(t for t in (tile,) + reads if t is not None)
        before = [self.saved(t) for t in kept]
        try:
            run()
            return True
        except REFUSALS as e:
            after = [self.saved(t) for t in kept]
            text = first_line(e)
            if after != before:
                self.faults.append(f"{where}: refused ({text}), and changed a tile")
                self.note(where, "changed", text=text)
            elif not ordinary:
                self.note(where, "refused", text=text)
            self.refused.append(f"{where}{' [ordinary]' if ordinary else ''}: {text}")
            self.last_refusal = text
            return False

    def compare(self, where, road):
        """The road's result against the ordinary road's and the values."""
        self.count += 1
        got = self.error(road.tile, road.values)
        want = self.error(road.ordinary, road.values)
        # The rounding at a scale that a scale change (or a birth) took below
        # the context's own is larger by the factor: what the user chose.
        own = want + (road.given_up - 1) * self.unit
        allowed = BITS * own + self.floor
        self.ratios.append((got / max(own, self.floor), where))
        facts = dict(err=got, ordinary=want, allowed=allowed, ci=road.tile.get_chain_index(),
                     scale=road.tile.get_scale(), own=road.own)
        if want > float(np.max(np.abs(road.values))):
            if road.given_up * self.unit * 4 >= float(np.max(np.abs(road.values))):
                # The user gave up every bit of the values (a scale taken
                # down to a few units at 20 bits): nothing is left to compare.
                self.note(where, "lost", **facts)
                return False
            self.faults.append(f"{where}: the ordinary road lost the values (error {want:.3g})")
            self.note(where, "wrong", **facts)
            return False
        if not got <= allowed:
            self.faults.append(f"{where}: error {got:.3g}, the ordinary road's {want:.3g}"
                               f" (times {road.given_up:.3g} given up)")
            self.note(where, "wrong", **facts)
        else:
            self.note(where, "right", **facts)
        # Every tile handed back saves and loads as it is.
        try:
            loaded = k.load_ctile(self.he, self.saved(road.tile))
        except REFUSALS as e:
            self.faults.append(f"{where}: saved, but does not load: {first_line(e)}")
            self.note(where + " ; saved and loaded", "noload", text=first_line(e))
            return True
        if self.saved(loaded) != self.saved(road.tile):
            self.faults.append(f"{where}: loaded other than it was saved")
            self.note(where + " ; saved and loaded", "noload", text="loaded other than it was saved")
        return True

    def must(self, where):
        """A refusal on a road of the context's own scales where its ordinary
        road computes: a fault, unless the docs name it."""
        if not any(d in self.last_refusal for d in DOCUMENTED):
            self.faults.append(f"{where}: refused on the context's own scales where the ordinary road computes "
                               f"({self.last_refusal})")
            self.log[-1]["must"] = True

    def step(self, where, road, run, run_ordinary, values, given_up=None, reads=(), follow=False):
        """One call on a road and on its ordinary road (copies of both; run
        and run_ordinary change the tile they are given or return the tile
        that holds the result), then the results compared (and followed).
        Returns the results' road, or None where the road is refused (see
        must) or its ordinary road is."""
        t, o = k.CTile(road.tile), k.CTile(road.ordinary)
        made, made_ordinary = [], []
        done = self.call(where, t, lambda: made.append(run(t) or t), *reads)
        done_ordinary = self.call(where, o, lambda: made_ordinary.append(run_ordinary(o) or o), ordinary=True)
        if not done:
            if road.own and done_ordinary:
                self.must(where)
            self.log[-1]["own"] = road.own
            return None
        if not done_ordinary:
            # The ordinary road spent a level the road did not (a product by
            # the factor of a scale change): from here it goes by hand.
            o = self.at(road.ordinary, self.level(road.tile))
            if not self.call(where, o, lambda: made_ordinary.append(run_ordinary(o) or o), ordinary=True):
                self.note(where, "unmatched")
                return None
        result = Road(made[0], made_ordinary[0], values, road.given_up if given_up is None else given_up, road.own)
        if follow:
            self.follow(where, result)
        elif not self.compare(where, result):
            return None
        return result

    # ----- what follows every road

    def follow(self, where, road):
        """Constants to either edge, then products down to chain index 0 with
        a sum with a fresh tile near the edge at every chain index (nothing
        where road is None)."""
        if road is None or not self.compare(where, road):
            return
        m = float(np.max(np.abs(road.values)))
        if m > self.edge:
            return
        for sign in (1, -1):
            c = sign * (self.edge - m)
            # In one constant, and in eight of an eighth of it each: each
            # within what a tile born beyond the rule took on its own.
            for parts in self.p["constants"]:
                t, o = k.CTile(road.tile), k.CTile(road.ordinary)
                name = where + (f" ; add_scalar({'+' if sign > 0 else '-'}edge)" if parts == 1 else
                                f" ; add_scalar({'+' if sign > 0 else '-'}edge / 8) x 8")
                for _ in range(parts):
                    if not (self.call(name, t, lambda: t.add_scalar(c / parts))
                            and self.call(name, o, lambda: o.add_scalar(c / parts), ordinary=True)):
                        break
                else:
                    self.compare(name, Road(t, o, road.values + c, road.given_up))
        self.descend(where, road)

    def sum_with_fresh(self, where, road, either=False):
        """A sum with a fresh tile near the edge at the road's chain index
        (where either, also the fresh tile first)."""
        w = self.near_edge(road.values)
        f1 = self.fresh(w, self.level(road.tile))
        self.step(f"{where} ; plus a fresh tile", road, lambda t: t.add(f1), lambda o: plus(o, self.fresh(w, o)),
                  road.values + w, reads=(f1,))
        if either:
            f2 = self.fresh(w, self.level(road.tile))
            self.step(f"{where} ; a fresh tile plus it", road, lambda t: plus(f2, t),
                      lambda o: plus(self.fresh(w, o), o), road.values + w, reads=(f2,))

    def product(self, where, road, kind):
        """A product that takes the road one chain index down."""
        ci = road.tile.get_chain_index()
        u = self.u
        if kind == "a fresh tile":
            f1 = self.fresh(u, ci)
            return self.step(f"{where} ; times {kind}", road, lambda t: t.multiply(f1),
                             lambda o: o.multiply(self.fresh(u, o)), road.values * u, reads=(f1,))
        if kind == "a plaintext":
            p1 = self.enc.encode(u, ci)
            return self.step(f"{where} ; times {kind}", road, lambda t: t.multiply_plain(p1),
                             lambda o: o.multiply_plain(self.enc.encode(u, o.get_chain_index())),
                             road.values * u, reads=(p1,))
        if kind == "a constant":
            return self.step(f"{where} ; times 0.7", road, lambda t: t.multiply_scalar(0.7),
                             lambda o: o.multiply_scalar(0.7), road.values * 0.7)
        if float(np.max(np.abs(road.values))) ** 2 > self.edge:
            return None
        return self.step(f"{where} ; squared", road, lambda t: t.square(), lambda o: o.square(),
                         road.values ** 2, road.given_up * 2)

    def descend(self, where, road):
        """Products down to chain index 0 (where the road starts, by each kind
        of operand), a sum with a fresh tile at every chain index reached."""
        first = True
        while road is not None:
            # The ordinary road waits where the road's next product starts.
            road = Road(road.tile, self.at(road.ordinary, self.level(road.tile)), road.values, road.given_up,
                        road.own)
            self.sum_with_fresh(where, road, either=first and self.p["either"])
            if road.tile.get_chain_index() == 0:
                return
            kinds = self.p["kinds"] if first else ("a fresh tile",)
            below = None
            for kind in kinds:
                made = self.product(where, road, kind)
                name = f"{where} ; " + ("squared" if kind == "itself" else
                                        "times 0.7" if kind == "a constant" else f"times {kind}")
                if kind == "a fresh tile":
                    below = (name, made)
                elif made is not None:
                    self.sum_with_fresh(name, Road(made.tile, self.at(made.ordinary, self.level(made.tile)),
                                                   made.values, made.given_up, made.own))
            where, road = below
            first = False

    # ----- births

    def births(self):
        for ci in range(self.top + 1):
            self.follow(f"fresh at {ci}", Road(self.fresh(self.x, ci), self.fresh(self.x, ci), self.x))
            for g in self.p["births"]:
                given_up = max(1.0, 1 / g)
                if not self.debug:
                    where = f"a plaintext at {ci} whose scale was set times {g:.10g}, encrypted"
                    try:
                        # Values x g that read as x at the scale set.
                        p = self.enc.encode(self.x * (1 if self.mockup else g), ci)
                        p.set_scale(p.get_scale() * g)
                    except REFUSALS:
                        p = None
                    made = []
                    if p is not None and self.call(where, None, lambda: made.append(self.enc.encrypt_tile(p)), p):
                        self.follow(where, Road(made[0], self.fresh(self.x, ci), self.x, given_up, g == 1))
                where = f"encoded at {ci} at the default scale times {g:.10g}, encrypted"
                try:
                    self.enc.set_default_scale(self.enc.get_default_scale(ci) * g)
                except REFUSALS:
                    continue
                made = []
                try:
                    self.call(where, None, lambda: made.append(self.enc.encode_encrypt(self.x, ci)))
                finally:
                    self.enc.restore_default_scale()
                if made:
                    self.follow(where, Road(made[0], self.fresh(self.x, ci), self.x, given_up, g == 1))

    # ----- scale changes

    def changed(self, ci, f, by_set=False):
        """A fresh tile at ci whose scale changed by f, beside the product by f
        (at chain index 0, where no level is left for it, beside a fresh
        encryption of the values); None where the change is refused. The
        values start at x / f where f is above 1 (as a user would take a
        value down a scale), and end at x times f where it is below."""
        start = self.x / f if f > 1 else self.x
        t = self.fresh(start, ci)
        where = f"fresh at {ci}, " + (f"set_scale(scale / {f:.10g})" if by_set else
                                      f"multiply_by_changing_scale({f:.10g})")
        if by_set:
            ok = self.call(where, t, lambda: t.set_scale(t.get_scale() / f))
        else:
            ok = self.call(where, t, lambda: t.multiply_by_changing_scale(f))
        if not ok:
            return None
        if by_set and self.mockup:
            # The mockup's scale is a label: the values stay.
            return where, Road(t, self.fresh(start, ci), start, own=f == 1)
        values = start * f
        o = self.fresh(start, ci)
        try:
            if ci == 0:
                raise ValueError("no level is left for the product by the factor")
            if f != 1:
                o.multiply_scalar(f)
        except REFUSALS:
            # Where no level is left for the factor (or its product is
            # refused), beside a fresh encryption of the values.
            o = self.fresh(values, max(ci - 1, 0))
        return where, Road(t, o, values, max(1.0, f), f == 1)

    def scale_changes(self):
        for ci in range(self.top + 1):
            for f in self.factors:
                for by_set in (False, True):
                    if by_set and self.debug:
                        continue
                    c = self.changed(ci, f, by_set)
                    if c:
                        self.follow(*c)

    # ----- lowerings

    def pending_products(self, ci):
        """Products at ci not yet rescaled, each beside the product
        relinearized and rescaled."""
        for kind in ("a fresh tile, relinearized", "a fresh tile, not relinearized", "a plaintext", "0.7"):
            t, o = self.fresh(self.x, ci), self.fresh(self.x, ci)
            if kind.startswith("a fresh tile"):
                t.multiply_raw(self.fresh(self.u, ci))
                if kind.endswith(", relinearized"):
                    t.relinearize()
                o.multiply(self.fresh(self.u, ci))
                values = self.x * self.u
            elif kind == "a plaintext":
                if not self.call(f"fresh at {ci} times a plaintext, not rescaled", t,
                                 lambda: t.multiply_plain_raw(self.enc.encode(self.u, ci))):
                    continue
                o.multiply_plain(self.enc.encode(self.u, ci))
                values = self.x * self.u
            else:
                if not self.call(f"fresh at {ci} times 0.7, not rescaled", t, lambda: t.multiply_scalar_raw(0.7)):
                    continue
                o.multiply_scalar(0.7)
                values = self.x * 0.7
            yield f"fresh at {ci} times {kind}, not rescaled", Road(t, o, values)

    def lowered_kinds(self, ci):
        """Tiles at ci to be lowered: fresh, raised, lowered in scale,
        products rescaled and not, each beside its ordinary road."""
        yield f"fresh at {ci}", Road(self.fresh(self.x, ci), self.fresh(self.x, ci), self.x)
        for f in self.p["lowered"]:
            c = self.changed(ci, f)
            if c:
                yield c
        # Values at the edge before they are lowered: a lowering that brings a
        # scale to another by a rounded factor errs in proportion to them.
        for f in self.p["edge_lowered"]:
            c = self.changed(ci, f)
            if c:
                where, road = c
                shift = self.edge - float(np.max(np.abs(road.values)))
                if self.call(where, road.tile, lambda: road.tile.add_scalar(shift)):
                    road.ordinary.add_scalar(shift)
                    yield f"{where} ; add_scalar(+edge)", Road(road.tile, road.ordinary, road.values + shift,
                                                               road.given_up, road.own)
        if ci >= 1:
            t, o = self.fresh(self.x, ci), self.fresh(self.x, ci)
            f1 = self.fresh(self.u, ci)
            t.multiply(f1)
            o.multiply(f1)
            yield f"fresh at {ci} times a fresh tile", Road(t, o, self.x * self.u)
            yield from self.pending_products(ci)

    def targets(self, start):
        if self.p["sparse"]:
            return sorted({start - 1, 2, 1, 0} & set(range(start)))
        return range(start)

    def lower(self, where, road, target, how="set_chain_index"):
        """The road lowered to chain index target by how (set_chain_index,
        reduce_chain_index or a sum with a tile there), its ordinary road
        brought there by hand: (its name, the road, or None where refused, a
        fault on the context's own scales)."""
        t = k.CTile(road.tile)
        name = f"{where} ; {how} to {target}"
        if how == "set_chain_index":
            run = lambda: t.set_chain_index(target)  # noqa: E731
        elif how == "reduce_chain_index":
            run = lambda: t.reduce_chain_index()  # noqa: E731
        else:
            zero = self.fresh(np.zeros(self.slots), target)
            run = lambda: t.add(zero)  # noqa: E731
        if not self.call(name, t, run):
            if road.own:
                self.must(name)
            return name, None
        return name, Road(t, self.at(road.ordinary, target), road.values, road.given_up, road.own)

    def lowerings(self):
        starts = range(1, self.top + 1)
        if self.p["sparse"]:
            starts = sorted({1, 2, self.top - 2, self.top} & set(starts))
        for ci in starts:
            for where, road in self.lowered_kinds(ci):
                start = road.tile.get_chain_index()
                for target in self.targets(start):
                    for how in ("set_chain_index", "reduce_chain_index", "a sum with a tile there"):
                        if how != "reduce_chain_index" or target == start - 1:
                            name, lowered = self.lower(where, road, target, how)
                            if lowered:
                                self.follow(name, lowered)

    # ----- two operands brought to one scale or chain index

    def operands(self, ci):
        """Tiles at ci that meet others: fresh, moved by a scale change, and
        products not yet rescaled."""
        yield f"fresh at {ci}", Road(self.fresh(self.x, ci), self.fresh(self.x, ci), self.x)
        for f in self.p["operands"]:
            c = self.changed(ci, f)
            if c:
                yield c
        if ci >= 1:
            yield from self.pending_products(ci)

    def alignments(self):
        starts = range(self.top + 1)
        if self.p["sparse"]:
            starts = sorted({0, 1, self.top} & set(starts))
        for ci in starts:
            for where, road in self.operands(ci):
                w = self.near_edge(road.values)
                level = self.level(road.tile)
                # Sums with a fresh tile one chain index below and at 0, either
                # operand first (at its own chain index a fresh tile's sum is
                # the descent's).
                for other in sorted({ci - 1, 0} if ci > 0 else set()):
                    f = self.fresh(w, other)
                    here = Road(road.tile, self.at(road.ordinary, min(other, level)), road.values, road.given_up,
                                road.own)
                    self.step(f"{where} ; plus a fresh tile at {other}", here, lambda t: t.add(f),
                              lambda o: plus(o, self.fresh(w, o)), road.values + w, reads=(f,), follow=True)
                    f2 = self.fresh(w, other)
                    self.step(f"{where} ; a fresh tile at {other} plus it", here, lambda t: plus(f2, t),
                              lambda o: plus(self.fresh(w, o), o), road.values + w, reads=(f2,), follow=True)
                # A sum with a tile whose scale a scale change moved another way.
                for g in self.p["others"]:
                    c = self.changed(ci, g)
                    if not c or f"({g:.10g})" in where or ", multiply_by_changing_scale" not in where:
                        continue
                    other = c[1]
                    total = road.values + other.values
                    if float(np.max(np.abs(total))) > self.edge:
                        continue
                    mine = min(self.level(road.ordinary), self.level(other.ordinary))
                    here = Road(road.tile, self.at(road.ordinary, mine), road.values,
                                max(road.given_up, other.given_up), False)
                    self.step(f"{where} ; plus a tile at {ci} changed by {g:.10g}", here, lambda t: t.add(other.tile),
                              lambda o: plus(o, self.at(other.ordinary, o.get_chain_index())), total,
                              reads=(other.tile,), follow=True)
                # Products with a fresh tile of a lower chain index.
                for other in sorted({ci - 1, 0} if ci > 1 else set()):
                    f = self.fresh(self.u, other)
                    here = Road(road.tile, self.at(road.ordinary, min(other, level)), road.values, road.given_up,
                                road.own)
                    self.step(f"{where} ; times a fresh tile at {other}", here, lambda t: t.multiply(f),
                              lambda o: o.multiply(self.fresh(self.u, o)), road.values * self.u, reads=(f,),
                              follow=True)

    # ----- operands raised or rescaled first

    def products_of_changed(self):
        starts = range(1, self.top + 1)
        if self.p["sparse"]:
            starts = sorted({1, self.top} & set(starts))
        u = self.u
        w = 0.5 * self.edge * self.w
        for ci in starts:
            for f in self.factors:
                c = self.changed(ci, f)
                if not c:
                    continue
                where, road = c
                alike = self.changed(ci, f)[1]
                f1, p1, f2 = self.fresh(u, ci), self.enc.encode(u, ci), self.fresh(w, ci)
                for name, run, run_ordinary, values, given_up, reads in (
                        ("times itself", lambda t: t.square(), lambda o: o.square(), road.values ** 2, 2, ()),
                        ("times a tile changed alike", lambda t: t.multiply(alike.tile),
                         lambda o: o.multiply(self.at(alike.ordinary, o.get_chain_index())), road.values ** 2, 2,
                         (alike.tile,)),
                        ("times a fresh tile", lambda t: t.multiply(f1), lambda o: o.multiply(self.fresh(u, o)),
                         road.values * u, 1, (f1,)),
                        ("times a plaintext", lambda t: t.multiply_plain(p1),
                         lambda o: o.multiply_plain(self.enc.encode(u, o.get_chain_index())), road.values * u, 1,
                         (p1,)),
                        ("times a constant", lambda t: t.multiply_scalar(0.7), lambda o: o.multiply_scalar(0.7),
                         road.values * 0.7, 1, ()),
                        # Near the edge, where a factor that brings one scale
                        # to the other errs in proportion to the values.
                        ("plus a fresh tile", lambda t: t.add(f2), lambda o: plus(o, self.fresh(w, o)),
                         road.values + w, 1, (f2,)),
                        # A rescale where one is due: none for a tile whose
                        # scale a scale change raised, which is no product.
                        ("rescale", lambda t: t.rescale(), lambda o: o.rescale(), road.values, 1, ())):
                    if float(np.max(np.abs(values))) > self.edge:
                        continue
                    self.step(f"{where} ; {name}", road, run, run_ordinary, values, road.given_up * given_up,
                              reads, follow=True)
            # A tile lowered in scale times one raised.
            for f, g in self.p["pairs"]:
                a, b = self.changed(ci, f), self.changed(ci, g)
                if not a or not b:
                    continue
                b = b[1]
                road = Road(a[1].tile, a[1].ordinary, a[1].values, a[1].given_up * b.given_up, False)
                self.step(f"{a[0]} ; times a tile at {ci} changed by {g:.10g}", road, lambda t: t.multiply(b.tile),
                          lambda o: o.multiply(self.at(b.ordinary, o.get_chain_index())), a[1].values * b.values,
                          reads=(b.tile,), follow=True)

    # ----- a few landings on their own

    def landings(self):
        """A few landings the other parts take too, each followed as they
        are: a product not yet rescaled lowered from chain index 6 (or the
        top) to 2 by set_chain_index and by a sum with a tile there, a fresh
        tile lowered to 0, a raised scale lowered from 3 to 2, a product of a
        tile whose scale a non-whole factor lowered, and the square of a tile
        raised by 1e-6 and lowered to chain index 1."""
        hi = min(self.top, 6)
        if hi > 2:
            for how in ("set_chain_index", "a sum with a tile there"):
                self.follow(*self.lower(f"fresh at {hi} times a fresh tile, relinearized, not rescaled",
                                        next(self.pending_products(hi))[1], 2, how))
        self.follow(*self.lower(f"fresh at {self.top}", Road(self.fresh(self.x, self.top),
                                                             self.fresh(self.x, self.top), self.x), 0))
        c = self.changed(3, 1e-3) if self.top >= 3 else None
        if c:
            self.follow(*self.lower(*c, 2))
        c = self.changed(3, 2.0 ** 19 + 0.5) if self.top >= 3 else None
        if c:
            f1 = self.fresh(self.u, 3)
            self.step(f"{c[0]} ; times a fresh tile", c[1], lambda t: t.multiply(f1),
                      lambda o: o.multiply(self.fresh(self.u, o)), c[1].values * self.u, reads=(f1,), follow=True)
        c = self.changed(2, 1e-6) if self.top >= 2 else None
        if c:
            name, road = self.lower(*c, 1)
            if road:
                self.step(f"{name} ; times itself", road, lambda t: t.square(), lambda o: o.square(),
                          road.values ** 2, road.given_up * 2, follow=True)

    def run(self, parts=None):
        for part in parts or PARTS:
            self.part = part
            getattr(self, part)()
        return self

    def moduli(self):
        """The primes of the chain indexes, or None where the backend does
        not report them."""
        # A debug context answers for its first side.
        he = context(self.first, self.ring) if self.debug else self.he
        try:
            return [int(q) for q in he.get_modulus_chain()][:self.top + 1]
        except REFUSALS:
            return None

    def holds(self, ci, scale):
        """Whether the modulus of chain index ci holds the declared magnitude
        at scale, or None where the backend does not report its moduli."""
        return holds(dict(moduli=self.moduli(), slots=self.slots, edge=self.edge / 0.999), ci, scale)


PARTS = ("births", "scale_changes", "lowerings", "alignments", "products_of_changed", "landings")


def plus(a, b):
    """a plus b, in a."""
    a.add(b)
    return a


def first_line(e):
    return str(e).splitlines()[0][:300] if str(e) else type(e).__name__


def ring_name(ring):
    return (f"{ring[4]}-bit" if len(ring) > 4 else "insecure") + str(tuple(ring[:4])).replace(" ", "")


def requirement(ring):
    if len(ring) > 4:
        return k.HeConfigRequirement(*ring)
    return k.HeConfigRequirement.insecure(*ring)


_contexts = {}


def context(backend, ring):
    if (backend, ring) not in _contexts:
        if backend in DEBUG_SIDES:
            sides = [context(b, ring) for b in DEBUG_SIDES[backend]]
            # Compared within four times the declared magnitude: the table
            # checks the first side itself.
            he = k.DebugContext(sides[0], sides[1], 2.0 ** (ring[3] + 1))
        elif backend.endswith("/nominal"):
            he = k.SealCkksContext()
            he.set_use_accurate_scaling(False)
            he.init(requirement(ring))
        else:
            he = k.HeContext.create(backend, requirement(ring))
        _contexts[(backend, ring)] = he
    return _contexts[(backend, ring)]


def feasible(backend, ring):
    """Whether backend builds the ring; else the reason."""
    try:
        context(backend, ring)
        return True
    except REFUSALS as e:
        return first_line(e)


def declared_edge(he, mockup, ring):
    """The largest magnitude the encoder takes at chain index 0 in every slot
    (the mockup, which holds any value, takes 2^(integer - 1))."""
    if mockup:
        return 2.0 ** (ring[3] - 1)
    enc = k.Encoder(he)
    v = np.zeros(he.slot_count())
    lo, hi = 0.0, 2.0 ** (ring[3] + 2)
    for _ in range(80):
        mid = (lo + hi) / 2
        v[:] = mid
        try:
            enc.encode(v, 0)
            lo = mid
        except REFUSALS:
            hi = mid
    return lo


# ===== the tests ==========================================================================================

# Cases the backends do not pass yet: each mark names what it waits for, and
# goes once that has landed (strict: a case that passes under its mark fails).


def known(*reasons):
    return pytest.mark.xfail(reason="; ".join(reasons), strict=True)


SEAL_PAIR = known("SEAL_CKKS: the square of a product of a tile a scale change lowered by 1.5e5 and one raised by "
                  "6.5e-5 stands at chain index 1 at 0.852 of its scale, where a sum with a fresh tile is refused as a "
                  "scale mismatch (the previous release computed it at chain index 0)")
OPENFHE_LEVEL = known("OpenFHE_CKKS: a tile raised by 1e-3 plus a fresh tile one chain index down costs a level, so "
                      "the products the previous release took to chain index 0 after it are refused one product "
                      "earlier")
MARKS = {("SEAL_CKKS", RINGS[1], "products_of_changed"): SEAL_PAIR}
for _r in RINGS:
    # The lowerings take such a sum too ("a sum with a tile there").
    MARKS[("OpenFHE_CKKS", _r, "lowerings")] = OPENFHE_LEVEL
    MARKS[("OpenFHE_CKKS", _r, "alignments")] = OPENFHE_LEVEL


def cases(backends, rings, parts):
    out = []
    for b in backends:
        for r in rings:
            for p in parts:
                marks = MARKS.get((b, r, p), ())
                out.append(pytest.param(b, r, p, marks=marks, id=f"{b}-{ring_name(r)}-{p}"))
    return out


WIDE = os.environ.get("KESTROVA_ROADS_WIDE") == "1"
# The backends at the 128-bit preset of the tests (the mockup has no secure rings).
PRESET_BACKENDS = ("SEAL_CKKS", "SEAL_CKKS/nominal", "OpenFHE_CKKS", "Lattigo_CKKS", "Debug_SEAL_CKKS_OpenFHE_CKKS")

# What the previous release computed right of the tests' roads that leave
# the context's own scales (a road on them computes wherever its ordinary
# road does): tests/fixtures/roads/previous_release.tsv.xz, written by
# `test_tile_roads.py previous --before DIR` with the previous release's
# module. A line: backend, ring, part, road, its error, chain index and scale.
PREVIOUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "roads",
                        "previous_release.tsv.xz")
_previous = {}


def previous_release(backend, ring):
    if not _previous:
        with lzma.open(PREVIOUS, "rt") as f:
            for line in f:
                if line.startswith("#"):
                    continue
                b, r, part, road, err, ci, scale = line.rstrip("\n").split("\t")
                _previous.setdefault((b, r), {})[road] = dict(outcome="right", part=part, err=float(err),
                                                              ci=int(ci), scale=float(scale))
    return _previous.get((backend, ring_name(ring)), {})


def first_side_scales(before, first):
    """What a debug context computed right where its first side alone did too
    (a road both sides compute alone computes under the debug context), with
    the scales the first side left: a debug context reports none of its own."""
    out = {}
    for road, r in before.items():
        f = first.get(road)
        if r["outcome"] != "right":
            out[road] = r
        elif f and f["outcome"] == "right":
            out[road] = dict(r, ci=f["ci"], scale=f["scale"])
    return out


def table_faults(table, before):
    return [text for kind, _, _, text in judge(table.log, before, table.holds, table.floor)
            if kind in ("fault", "wrong", "refused")]


def previous_of(backend, ring, part):
    """What the previous release computed right of one part of the table."""
    before = {road: r for road, r in previous_release(backend, ring).items() if r["part"] == part}
    if backend in DEBUG_SIDES:
        before = first_side_scales(before, previous_release(DEBUG_SIDES[backend][0], ring))
    return before


def check(table, backend, ring, part):
    """The table's faults, beside what the previous release computed right
    on the same roads."""
    before = previous_of(backend, ring, part)
    if table.profile == "tests" or ring in PRESETS:
        # The fixture was written from this table: most of its roads are
        # taken (a road is not where a call before it was refused).
        seen = sum(1 for r in table.log if r["road"] in before)
        assert seen >= len(before) // 2, (f"{seen} of the {len(before)} roads the previous release computed right "
                                          "are no longer in the table: write the fixture again")
    faults = table_faults(table, before)
    assert table.count > 0 or (table.refused and all("not implemented" in r for r in table.refused))
    assert not faults, f"{len(faults)} faults of {table.count} results:\n" + "\n".join(faults[:15])


@pytest.mark.parametrize("backend,ring,part", cases(BACKENDS, WIDE_RINGS if WIDE else RINGS, PARTS))
def test_every_road_keeps_the_ordinary_roads_precision_or_is_refused(backend, ring, part):
    reason = feasible(backend, ring)
    if reason is not True:
        pytest.skip(f"{backend} does not build {ring_name(ring)}: {reason}")
    # Lattigo_CKKS changes no scale: every scale change is refused as such.
    check(Table(backend, ring, None if WIDE else "tests").run((part,)), backend, ring, part)


@pytest.mark.parametrize("backend,ring,part", cases(PRESET_BACKENDS, PRESETS[:1], ("landings",)))
def test_landings_at_the_128_bit_preset(backend, ring, part):
    check(Table(backend, ring, "sparse").run((part,)), backend, ring, part)


# ----- tiles saved by the previous release


def onward(tile, run):
    """A copy of tile after run; a tile not relinearized is relinearized first
    where the backend asks for it (Lattigo_CKKS multiplies none)."""
    t = k.CTile(tile)
    try:
        run(t)
    except REFUSALS as err:
        if not any(d in str(err) for d in DOCUMENTED):
            raise
        t = k.CTile(tile)
        t.relinearize()
        run(t)
    return t

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "roads")


def fixture_maker():
    spec = importlib.util.spec_from_file_location("make_saved_tiles", os.path.join(FIXTURES, "make_saved_tiles.py"))
    maker = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(maker)
    return maker


MAKER = fixture_maker()
SAVED_MARKS = {}


@pytest.mark.parametrize("backend", [pytest.param(b, marks=SAVED_MARKS.get(b, ())) for b in MAKER.BACKENDS])
def test_tiles_saved_by_the_previous_release_load(backend):
    """Tiles the previous release saved after ordinary computations
    (tests/fixtures/roads/make_saved_tiles.py) load with their context, hold
    their values within 2 bits of the error they had there, save and load
    again, and compute on as the same computation made in this release does
    (within 2 bits): a sum with a fresh tile near the edge and, where a level
    is left, a product by a fresh tile."""
    with tarfile.open(os.path.join(FIXTURES, MAKER.archive_name(backend))) as tar:
        files = {m.name: tar.extractfile(m).read() for m in tar.getmembers()}
    manifest = json.loads(files["manifest.json"])
    he = k.load_he_context(files["context.bin"])
    he.load_secret_key(files["secret_key.bin"])
    table = Table(backend, (he.slot_count(), 2, 30, 10), he=he)
    x, u, e = (MAKER.values(v, table.slots) for v in "xue")
    faults = []
    for entry in manifest["tiles"]:
        name = entry["tile"]
        want = MAKER.RECIPES[name][1](x, u, e)
        try:
            tile = k.load_ctile(he, files[name + ".bin"])
        except REFUSALS as err:
            faults.append(f"{name}: does not load: {first_line(err)}")
            continue
        got = table.error(tile, want)
        if not got <= BITS * entry["error"] + table.floor:
            faults.append(f"{name}: error {got:.3g}, {entry['error']:.3g} in the previous release")
        try:
            again = k.load_ctile(he, tile.save_to_buffer())
            if again.save_to_buffer() != tile.save_to_buffer():
                faults.append(f"{name}: saved again, loads other than it was")
        except REFUSALS as err:
            faults.append(f"{name}: saved again, does not load: {first_line(err)}")
        # A sum with a fresh tile near the edge and a product by a fresh
        # tile, each beside the same call on the same computation made in
        # this release: within 2 bits of its error.
        level = table.level(tile)
        w = table.near_edge(want)
        calls = [("plus a fresh tile", lambda t: t.add(table.fresh(w, level)), want + w)]
        if level > 0:
            calls.append(("times a fresh tile", lambda t: t.multiply(table.fresh(u, level)), want * u))
        for what, run, values in calls:
            try:
                got = table.error(onward(tile, run), values)
            except REFUSALS as err:
                # A record an earlier version left above what its chain index
                # holds decrypts, and a road that would leave it beyond is
                # refused in words that say so.
                if "an earlier version" not in str(err):
                    faults.append(f"{name}, {what}: refused: {first_line(err)}")
                continue
            mine = table.error(onward(MAKER.make(k, he, table.enc, name), run), values)
            if not got <= BITS * mine + table.floor:
                faults.append(f"{name}, {what}: error {got:.3g}, {mine:.3g} on the tile this release makes")
    assert not faults, f"{backend}:\n" + "\n".join(faults)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    show = sub.add_parser("show", help="run the table, print the largest ratios, the faults and the refusals")
    show.add_argument("backends", nargs="*")
    show.add_argument("--rings", default="tests", help="tests, wide, or rings as 1024:4:30:10[:128];...")
    show.add_argument("--parts", default=",".join(PARTS))
    show.add_argument("--all", action="store_true")
    show.add_argument("--profile", choices=tuple(PROFILES), help="default: full, sparse on large or deep rings")
    record = sub.add_parser("record", help="run the table and write every result as JSON lines")
    record.add_argument("backend")
    record.add_argument("ring")
    record.add_argument("out")
    record.add_argument("--parts", default=",".join(PARTS))
    record.add_argument("--profile", choices=tuple(PROFILES))
    beside = sub.add_parser("beside", help="the table with two builds' modules, compared")
    beside.add_argument("--before", required=True, help="the first build's python directory")
    beside.add_argument("--after", default=os.path.join(ROOT, "build", "python"))
    beside.add_argument("--before-resources", help="default: the resources beside the first build")
    beside.add_argument("--backends", default=",".join(BACKENDS))
    beside.add_argument("--rings", default="tests")
    beside.add_argument("--parts", default=",".join(PARTS))
    beside.add_argument("--jobs", type=int, default=3)
    beside.add_argument("--profile", choices=tuple(PROFILES))
    beside.add_argument("--work", default=None, help="a directory for the records (kept: rerun with --reuse)")
    beside.add_argument("--reuse", action="store_true", help="keep the records found in --work")
    beside.add_argument("--compare-only", action="store_true", help="compare the records in --work, run nothing")
    beside.add_argument("--after-tag", default="after", help="the name of the second build's records in --work")
    beside.add_argument("--census", help="a directory for one file per backend (table-<backend>.txt)")
    beside.add_argument("--show", type=int, default=25)
    previous = sub.add_parser("previous", help="write the fixture of what the previous release computed right")
    previous.add_argument("--before", required=True, help="the previous release's python directory")
    previous.add_argument("--before-resources")
    previous.add_argument("--jobs", type=int, default=3)
    previous.add_argument("--work", default=None)
    previous.add_argument("--reuse", action="store_true")
    args = parser.parse_args(argv[1:])
    return {"show": command_show, "record": command_record, "beside": command_beside,
            "previous": command_previous}[args.command](args)


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def parse_rings(text):
    if text == "tests":
        return RINGS
    if text == "wide":
        return WIDE_RINGS
    if text == "presets":
        return PRESETS
    return tuple(tuple(int(n) for n in r.split(":")) for r in text.split(";") if r)


def command_show(args):
    for b in args.backends or BACKENDS:
        for ring in parse_rings(args.rings):
            reason = feasible(b, ring)
            if reason is not True:
                print(f"== {b} {ring_name(ring)}: not built ({reason})")
                continue
            t = Table(b, ring, args.profile).run(args.parts.split(","))
            t.ratios.sort(key=lambda r: -r[0])
            print(f"== {b} {ring_name(ring)}: {t.count} results, {len(t.refused)} refusals, {len(t.faults)} faults;"
                  " worst:")
            for r, where in t.ratios[:6]:
                print(f"  {r:8.3f}  {where}")
            for f in t.faults[:60 if args.all else 20]:
                print("FAULT", f)
            if args.all:
                for r in t.refused:
                    print("REFUSED", r)
    return 0


def command_record(args):
    ring = parse_rings(args.ring)[0]
    with open(args.out, "w") as out:
        head = dict(backend=args.backend, ring=list(ring), version=k.__file__)
        reason = feasible(args.backend, ring)
        if reason is not True:
            out.write(json.dumps(dict(head, infeasible=reason)) + "\n")
            return 0
        began = time.time()
        t = Table(args.backend, ring, args.profile)
        try:
            moduli = [str(int(q)) for q in t.he.get_modulus_chain()][:t.top + 1]
        except REFUSALS:
            moduli = None
        out.write(json.dumps(dict(head, edge=t.edge / 0.999, slots=t.slots, top=t.top, moduli=moduli)) + "\n")
        for part in args.parts.split(","):
            try:
                t.run((part,))
            except Exception as e:  # noqa: BLE001 - a crash of a part is a finding too
                t.log.append(dict(road=f"({part})", outcome="crashed", text=f"{type(e).__name__}: {first_line(e)}"))
            for r in t.log:
                out.write(json.dumps(r) + "\n")
            t.log = []
        out.write(json.dumps(dict(done=time.time() - began)) + "\n")
    return 0


# ----- two builds beside each other

def run_children(python_dir, resources, jobs, work, tag, backends, rings, parts, reuse, profile=None):
    """Records of the table by one build's module, one child per backend and ring."""
    env_base = dict(os.environ, PYTHONPATH=python_dir, KESTROVA_RESOURCES_DIR=resources, OMP_NUM_THREADS="1")
    todo, files = [], {}
    for b in backends:
        for r in rings:
            path = os.path.join(work, f"{tag}-{b.replace('/', '+')}-{ring_name(r)}.jsonl")
            files[(b, r)] = path
            if reuse and read_records(path)[2]:
                continue
            spec = ":".join(str(n) for n in r)
            todo.append([sys.executable, os.path.abspath(__file__), "record", b, spec, path, "--parts", parts] +
                        (["--profile", profile] if profile else []))
    running = []
    if not jobs:
        return files
    # The largest rings first: they take longest.
    todo.sort(key=lambda c: -int(c[4].split(":")[0]) * int(c[4].split(":")[1]))
    while todo or running:
        while todo and len(running) < jobs:
            c = todo.pop(0)
            running.append((c, subprocess.Popen(c, env=env_base, stdout=subprocess.DEVNULL,
                                                 stderr=open(c[5] + ".err", "w"))))
        time.sleep(0.5)
        for item in list(running):
            if item[1].poll() is not None:
                running.remove(item)
                if item[1].returncode:
                    print(f"   {tag}: {' '.join(item[0][3:5])} ended with {item[1].returncode}; see {item[0][5]}.err")
    return files


def read_records(path):
    head, results, done = None, {}, False
    if not os.path.exists(path):
        return head, results, done
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            if head is None:
                head = r
                done = "infeasible" in r
            elif "done" in r:
                done = True
            else:
                results.setdefault(r["road"], r)
    return head, results, done


def holds(head, ci, scale):
    """Whether the modulus of chain index ci holds the declared magnitude at
    scale (half the modulus less the encoders' noise margin), or None where the
    backend reports no modulus chain."""
    if not head or not head.get("moduli") or ci is None or scale is None:
        return None
    moduli = [int(q) for q in head["moduli"]]
    margin = Fraction(2 ** 7) * Fraction(math.sqrt(2 * head["slots"]))
    room = Fraction(math.prod(moduli[:ci + 1]), 2) - margin
    return Fraction(scale) * Fraction(head["edge"]) <= room


# The calls that follow a road down the chain.
DESCENT = ("times a fresh tile", "times a plaintext", "times 0.7", "squared", "plus a fresh tile",
           "a fresh tile plus it")


def shape(road):
    """A road with its chain indexes left out and the products that took it
    down the chain between its landing and its last call in one: roads of one
    shape are one line."""
    steps = re.sub(r"\b(at|to) \d+", r"\1 #", road).split(" ; ")
    if len(steps) < 3:
        return " ; ".join(steps)
    between = steps[1:-1]
    landing = [s for s in between if s not in DESCENT]
    products = ["(products)"] if len(landing) < len(between) else []
    return " ; ".join([steps[0]] + landing + products + [steps[-1]])


def bits(err, base):
    return math.log2(max(err, 1e-300) / max(base, 1e-300))


def describe(r):
    if r is None:
        return "not reached"
    if r["outcome"] in ("right", "wrong"):
        return f"{r['outcome']} (error {r['err']:.3g}, ordinary {r.get('ordinary', float('nan')):.3g})"
    return f"{r['outcome']}: {r.get('text', '')}"


def judge(results, before, holds_at, floor):
    """The findings among one build's results (a list of records) beside
    what an earlier build did on the same roads (before: road -> record, or
    only the roads it computed right): (kind, severity, road, text).

    A fault: a refusal that changed a tile, a tile that does not load
    ("fault"); a value wrong by more than 2 bits against the ordinary road,
    and against the earlier build's error where it computed the road right
    ("wrong"); a refusal on the context's own scales where the ordinary road
    computes, or where the earlier build computed right, unless a value of
    the declared part would wrap at the scale it left there (holds_at(ci,
    scale) is False: "wraps", allowed; None where the moduli are not known).
    Not a fault: what the earlier build got wrong and this one computes or
    refuses ("mended")."""
    found = []
    for a in results:
        road = a["road"]
        b = before.get(road)
        right_before = b is not None and b["outcome"] == "right"
        if a["outcome"] in ("changed", "noload", "crashed"):
            found.append(("fault", 1e9, road, f"{road}: {describe(a)}"))
        elif a["outcome"] == "wrong":
            if right_before and a["err"] <= BITS * b["err"] + floor:
                continue
            lost = bits(a["err"], a["allowed"] / BITS)
            found.append(("wrong", 1e6 + lost, road, f"{road}: wrong by {lost:.1f} bits against the ordinary road "
                                                     f"(error {a['err']:.3g}, ordinary {a['ordinary']:.3g})"))
        elif a["outcome"] == "refused":
            if a.get("must"):
                found.append(("refused", 1e3 if right_before else 1e2, road,
                              f"{road}: refused on the context's own scales where the ordinary road computes "
                              f"({a['text']})"))
            elif right_before:
                kept = holds_at(b["ci"], b["scale"])
                where = "its scale unknown" if b["scale"] is None else \
                    f"chain index {b['ci']}, scale {b['scale']:.17g}"
                if kept is False:
                    found.append(("wraps", 0, road, f"{road}: refused ({a['text']}), where the earlier build "
                                                    f"left a scale at which a value of the declared part would "
                                                    f"wrap ({where})"))
                else:
                    found.append(("refused", 1e3, road, f"{road}: refused ({a['text']}); the earlier build "
                                                        f"computed it right ({where}"
                                                        f"{'' if kept else ', no moduli to check'})"))
        elif a["outcome"] == "right" and b is not None and b["outcome"] == "wrong":
            found.append(("mended", 0, road, f"{road}: wrong in the earlier build (error {b['err']:.3g}, "
                                             f"ordinary {b['ordinary']:.3g}); now {describe(a)}"))
    return found


def compare_builds(before, after, ring):
    """The findings of one backend and ring: (kind, severity, road, line)."""
    hb, rb, _ = before
    ha, ra, done = after
    name = ring_name(ring)
    found = []
    for kind, severity, road, text in judge(ra.values(), rb, lambda ci, scale: holds(ha, ci, scale),
                                            2.0 ** -40 * (ha or {}).get("edge", 1.0)):
        if kind != "mended":
            text += f"; before: {describe(rb.get(road))}"
        found.append((kind, severity, road, f"{name}: {text}"))
    for road, b in rb.items():
        if b["outcome"] == "wrong" and ra.get(road, {}).get("outcome") == "refused":
            found.append(("mended", 0, road, f"{name}: {road}: wrong in the earlier build (error {b['err']:.3g}, "
                                             f"ordinary {b['ordinary']:.3g}); now {describe(ra[road])}"))
    return found


def command_previous(args):
    work = args.work or os.path.join("/tmp", f"tile-roads-previous-{os.getpid()}")
    os.makedirs(work, exist_ok=True)
    resources = args.before_resources or os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(args.before))), "resources")
    files = run_children(args.before, resources, args.jobs, work, "before", BACKENDS, RINGS, ",".join(PARTS),
                         args.reuse, "tests")
    files.update(run_children(args.before, resources, args.jobs, work, "before-sparse", PRESET_BACKENDS,
                              PRESETS[:1], "landings", args.reuse, "sparse"))
    lines = ["# backend\tring\tpart\troad\terror\tchain index\tscale: what the previous release computed right of "
             "the tests' roads off the context's own scales (tests/python/test_tile_roads.py previous)"]
    for (backend, ring), path in sorted(files.items()):
        head, results, done = read_records(path)
        if not done:
            raise SystemExit(f"{path}: the table did not finish")
        for road, r in results.items():
            if r["outcome"] == "right" and not r.get("own"):
                lines.append("\t".join((backend, ring_name(ring), r["part"], road, f"{r['err']:.3g}", str(r["ci"]),
                                        repr(r["scale"]))))
    with lzma.open(PREVIOUS, "wt", preset=9 | lzma.PRESET_EXTREME) as f:
        f.write("\n".join(lines) + "\n")
    print(f"{len(lines) - 1} roads written to {PREVIOUS}")
    return 0


def census_file(backend):
    base = backend.split("/")[0]
    if base.startswith("Debug"):
        return "table-Debug.txt"
    if base == "Mockup_Mockup":
        return "table-Mockup.txt"
    return f"table-{base}.txt"


def command_beside(args):
    backends = args.backends.split(",")
    rings = parse_rings(args.rings)
    work = args.work or os.path.join("/tmp", f"tile-roads-{os.getpid()}")
    os.makedirs(work, exist_ok=True)
    res_before = args.before_resources or os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(args.before))), "resources")
    res_after = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(args.after))), "resources")
    began = time.time()
    jobs = 0 if args.compare_only else args.jobs
    fb = run_children(args.before, res_before, jobs, work, "before", backends, rings, args.parts, args.reuse,
                      args.profile)
    fa = run_children(args.after, res_after, jobs, work, args.after_tag, backends, rings, args.parts, args.reuse,
                      args.profile)
    print(f"(the table ran in {time.time() - began:.0f} s; records in {work})")
    findings = {}
    counts = {}
    for b in backends:
        for r in rings:
            before, after = read_records(fb[(b, r)]), read_records(fa[(b, r)])
            first = DEBUG_SIDES.get(b, (None,))[0]
            if first in backends:
                before = (before[0], first_side_scales(before[1], read_records(fb[(first, r)])[1]), before[2])
            if after[0] and "infeasible" in after[0]:
                findings.setdefault(b, []).append(("note", -1, "", f"{ring_name(r)}: not built "
                                                               f"({after[0]['infeasible']})"))
                continue
            if not after[2]:
                findings.setdefault(b, []).append(("note", -1, "", f"{ring_name(r)}: the table did not finish "
                                                               f"({len(after[1])} results written)"))
            c = counts.setdefault(b, dict(results=0, before_right=0, right=0))
            c["results"] += sum(1 for x in after[1].values() if x["outcome"] in ("right", "wrong"))
            c["right"] += sum(1 for x in after[1].values() if x["outcome"] == "right")
            c["before_right"] += sum(1 for x in before[1].values() if x["outcome"] == "right")
            findings.setdefault(b, []).extend(compare_builds(before, after, r))
    files = {}
    order = ("fault", "wrong", "refused", "wraps", "mended", "note")
    titles = {"fault": "faults of the second build (a refusal that changed a tile, a tile that does not load)",
              "wrong": "wrong values (beyond 2 bits of the ordinary road and of the first build)",
              "refused": "refused where the first build computed right, or on the context's own scales where the "
                         "ordinary road computes",
              "wraps": "refused where the first build computed right, at a scale where a value of the declared "
                       "part would wrap (allowed)",
              "mended": "wrong in the first build, computed or refused now",
              "note": "rings not built or not finished"}
    for b in backends:
        lines = [f"== {b}: {counts.get(b, {}).get('results', 0)} results now "
                 f"({counts.get(b, {}).get('right', 0)} right); the first build computed "
                 f"{counts.get(b, {}).get('before_right', 0)} right"]
        groups = {}
        for kind, severity, road, line in findings.get(b, []):
            key = (kind, shape(road) if road else line)
            g = groups.setdefault(key, [severity, line, 0])
            g[2] += 1
            if severity > g[0]:
                g[0], g[1] = severity, line
        for kind in order:
            chosen = sorted(((s, line, n) for (kd, _), (s, line, n) in groups.items() if kd == kind),
                            key=lambda g: (-g[0], -g[2]))
            if not chosen:
                continue
            lines.append(f"  -- {titles[kind]}: {len(chosen)} roads, "
                         f"{sum(n for _, _, n in chosen)} sequences")
            for s, line, n in chosen:
                lines.append(f"     {'[' + str(n) + 'x] ' if n > 1 else ''}{line}")
        text = "\n".join(lines)
        print("\n".join(lines[:args.show + 1]))
        files.setdefault(census_file(b), []).append(text)
    if args.census:
        os.makedirs(args.census, exist_ok=True)
        stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        for name, texts in files.items():
            with open(os.path.join(args.census, name), "w") as f:
                f.write(f"# The CKKS road table (tests/python/test_tile_roads.py beside), {stamp}\n"
                        f"# first build: {args.before}\n# second build: {args.after}\n"
                        f"# rings: {', '.join(ring_name(r) for r in rings)}\n"
                        "# One line per road (chain indexes as #), the worst of its sequences shown, worst first;\n"
                        "# [n x] counts its sequences. 'before' is the first build on the same road.\n\n")
                f.write("\n\n".join(texts) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
