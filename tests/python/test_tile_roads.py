"""Every way a CKKS tile is born or changed, then taken to the edge of the
declared integer part and into products, beside the ordinary road.

A tile is born by an encryption (fresh, of a plaintext whose scale was set, of
values encoded at a default scale), changed by a scale change or a scale set
(factors from 1e-6 to 1e6, whole and not, both ways), by a product (raw, not
relinearized, or not), and lowered (fresh, raised, relinearized and not) to
every lower chain index by each road that lowers (set_chain_index,
reduce_chain_index, a sum with a tile there); operands whose scale a scale
change moved are taken into products, which raise or rescale them first. Then
constants take the values to 0.999 of the declared edge, of either sign, and
products follow.

Each road runs beside its ordinary road: the same values by the road a user
takes without the library's help (the values encrypted at the context's own
scale, a product by the factor with multiply_scalar in place of the scale
change, the product relinearized before it goes anywhere), followed by the same
calls. A result of the road is right within 2 bits of the ordinary road's (its
error at most 4 times the ordinary road's, times the precision a scale change
by a factor above 1 or a scale set above a chain index's own gives up, which
is the user's choice and no road of the library), or the call is refused, and
then the tile and every argument are as they were. Every tile handed back saves
and loads.

Run as a script, it prints every road's ratio of errors and every refusal:

    PYTHONPATH=build/python .venv/bin/python tests/python/test_tile_roads.py SEAL_CKKS [--all]
"""

import math
import os
import sys

import numpy as np
import pytest

os.environ.setdefault("KESTROVA_RESOURCES_DIR",
                      os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources"))

import _pykestrova_cppwrappers as k  # noqa: E402

BACKENDS = ("SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS", "Mockup_Mockup", "Debug_SEAL_CKKS_OpenFHE_CKKS")
# Slots, depth, fractional and integer bits: a scale of 2^30, where every
# rounding is far above the rounding of doubles, and one of 2^50, where a
# factor rounded to a whole number shows.
RINGS = ((1024, 4, 30, 10), (1024, 3, 50, 10))

# Scale changes: multiply_by_changing_scale(f) multiplies the values by f.
# 1 / 1.004 leaves a scale within a hundredth of a bit of the largest the
# modulus holds; no whole number above 1 takes a scale lowered by 1.99 back.
FACTORS = (1e-6, 1e-3, 1 / 1234.5, 0.37, 1 / 1.004, 1.0, 1.99, 3.0, 1234.5, 2.0 ** 19 + 0.5, 1e6)
# Births: the scale a plaintext or an encoder is set to, over its own.
BIRTHS = (1e-3, 0.25, 4.0, 1e3)

# Within 2 bits of the ordinary road.
BITS = 4.0

REFUSALS = (ValueError, RuntimeError)


class Road:
    """A tile on its road beside the tile on the ordinary road, the values
    both hold, and how much precision the user gave up on the way."""

    def __init__(self, tile, ordinary, values, given_up=1.0):
        self.tile, self.ordinary, self.values, self.given_up = tile, ordinary, values, given_up


class Table:
    def __init__(self, backend, ring=RINGS[0]):
        self.backend, self.ring = backend, ring
        self.mockup = backend == "Mockup_Mockup"
        self.debug = backend.startswith("Debug")
        self.he = context(backend, ring)
        self.enc = k.Encoder(self.he)
        self.slots = self.he.slot_count()
        self.top = self.he.get_top_chain_index()
        self.edge = 0.999 * declared_edge(self.he, self.mockup, ring)
        # The smallest error the table tells apart: the rounding of doubles
        # at the edge.
        self.floor = 2.0 ** -40 * self.edge
        # The largest error of a fresh encryption at the context's scale (of
        # a rescale too), at any chain index, twice over: what a call adds
        # where it rounds at the context's scale.
        self.unit = 2 * max(self.error(self.fresh(np.zeros(self.slots), ci), 0) for ci in range(self.top + 1))
        self.faults, self.ratios, self.refused, self.count = [], [], [], 0
        i = np.arange(self.slots)
        self.x = 0.45 * np.sin(0.37 * i + 0.2)
        self.u = 0.9 * np.cos(0.13 * i + 0.5)

    # ----- tiles

    def fresh(self, values, ci):
        return self.enc.encode_encrypt(values, ci)

    def saved(self, tile):
        return tile.save_to_buffer()

    def error(self, tile, values):
        try:
            got = self.enc.decrypt_decode_double(tile)
        except REFUSALS:
            # Lattigo_CKKS decrypts no product not relinearized: a copy
            # relinearized.
            tile = k.CTile(tile)
            tile.relinearize()
            got = self.enc.decrypt_decode_double(tile)
        return float(np.max(np.abs(got - values)))

    # ----- checks

    def call(self, where, tile, run, *reads):
        """Runs run(), which changes tile; a refusal must leave tile and every
        read as they were. Returns whether the call was made."""
        kept = tuple(t for t in (tile,) + reads if t is not None)
        before = [self.saved(t) for t in kept]
        try:
            run()
            return True
        except REFUSALS as e:
            after = [self.saved(t) for t in kept]
            if after != before:
                self.faults.append(f"{where}: refused ({first_line(e)}), and changed a tile")
            self.refused.append(f"{where}: {first_line(e)}")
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
        if not got <= allowed:
            self.faults.append(f"{where}: error {got:.3g}, the ordinary road's {want:.3g}"
                               f" (times {road.given_up:.3g} given up)")
        # Every tile handed back saves and loads as it is.
        try:
            loaded = k.load_ctile(self.he, self.saved(road.tile))
        except REFUSALS as e:
            self.faults.append(f"{where}: saved, but does not load: {first_line(e)}")
            return
        if self.saved(loaded) != self.saved(road.tile):
            self.faults.append(f"{where}: loaded other than it was saved")

    # ----- what follows every road

    def follow(self, where, road):
        """Constants to either edge, and a product then a constant."""
        self.compare(where, road)
        m = float(np.max(np.abs(road.values)))
        if m > self.edge:
            return
        for sign in (1, -1):
            c = sign * (self.edge - m)
            # In one constant, and in eight of an eighth of it each: each
            # within what a tile born beyond the rule took on its own.
            for parts in (1, 8):
                t, o = k.CTile(road.tile), k.CTile(road.ordinary)
                name = where
                for _ in range(parts):
                    name += f" ; add_scalar({c / parts:.6g})"
                    if not (self.call(name, t, lambda: t.add_scalar(c / parts))
                            and self.call(name + " [ordinary]", o, lambda: o.add_scalar(c / parts))):
                        break
                else:
                    self.compare(name, Road(t, o, road.values + c, road.given_up))
        ci = road.tile.get_chain_index()
        if ci == 0 or road.ordinary.get_chain_index() == 0:
            return
        # A product by a fresh tile, then a constant to the edge.
        t, o = k.CTile(road.tile), k.CTile(road.ordinary)
        f1 = self.fresh(self.u, ci)
        f2 = self.fresh(self.u, road.ordinary.get_chain_index())
        name = f"{where} ; multiply(fresh)"
        if not self.call(name, t, lambda: t.multiply(f1), f1):
            return
        # The ordinary road spent a level on the factor: it may have none left.
        if not self.call(name + " [ordinary]", o, lambda: o.multiply(f2), f2):
            return
        values = road.values * self.u
        self.compare(name, Road(t, o, values, road.given_up))
        c = self.edge - float(np.max(np.abs(values)))
        name += f" ; add_scalar({c:.6g})"
        if self.call(name, t, lambda: t.add_scalar(c)) and self.call(name + " [ordinary]", o,
                                                                    lambda: o.add_scalar(c)):
            self.compare(name, Road(t, o, values + c, road.given_up))

    # ----- births

    def births(self):
        for ci in range(self.top + 1):
            self.follow(f"fresh at {ci}", Road(self.fresh(self.x, ci), self.fresh(self.x, ci), self.x))
            for g in BIRTHS:
                given_up = max(1.0, 1 / g)
                if not self.debug:
                    where = f"a plaintext at {ci} whose scale was set times {g:g}, encrypted"
                    p = self.enc.encode(self.x * (1 if self.mockup else g), ci)
                    try:
                        p.set_scale(p.get_scale() * g)
                    except REFUSALS:
                        p = None
                    made = []
                    if p is not None and self.call(where, None, lambda: made.append(self.enc.encrypt_tile(p)), p):
                        self.follow(where, Road(made[0], self.fresh(self.x, ci), self.x, given_up))
                where = f"encoded at {ci} at the default scale times {g:g}, encrypted"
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
                    self.follow(where, Road(made[0], self.fresh(self.x, ci), self.x, given_up))

    # ----- scale changes

    def changed(self, ci, f, by_set):
        """A fresh tile at ci whose scale changed by f, beside the product by f
        (at chain index 0, where no level is left for it, beside a fresh
        encryption of the values); None where the change is refused. The
        values start at x / f where f is above 1 (as a user would take a
        value down a scale), and end at x times f where it is below."""
        start = self.x / f if f > 1 else self.x
        t = self.fresh(start, ci)
        where = f"fresh at {ci}, " + (f"set_scale(scale / {f:g})" if by_set else f"multiply_by_changing_scale({f:g})")
        if by_set:
            ok = self.call(where, t, lambda: t.set_scale(t.get_scale() / f))
        else:
            ok = self.call(where, t, lambda: t.multiply_by_changing_scale(f))
        if not ok:
            return None
        if by_set and self.mockup:
            # The mockup's scale is a label: the values stay.
            return where, Road(t, self.fresh(start, ci), start)
        values = start * f
        if ci == 0:
            o = self.fresh(values, ci)
        else:
            o = self.fresh(start, ci)
            if f != 1:
                o.multiply_scalar(f)
        return where, Road(t, o, values, max(1.0, f))

    def scale_changes(self):
        for ci in range(self.top + 1):
            for f in FACTORS:
                for by_set in (False, True):
                    if by_set and self.debug:
                        continue
                    c = self.changed(ci, f, by_set)
                    if c:
                        self.follow(*c)

    # ----- lowerings

    def lowered_kinds(self, ci):
        """Tiles at ci to be lowered: fresh, raised, lowered in scale, a
        product relinearized and one not, each beside its ordinary road."""
        yield f"fresh at {ci}", Road(self.fresh(self.x, ci), self.fresh(self.x, ci), self.x)
        for f in (1e-3, 0.37, 1 / 1.004, 3.0, 1234.5):
            c = self.changed(ci, f, False)
            if c:
                yield c
        # Values at the edge before they are lowered: a lowering that brings a
        # scale to another by a rounded factor errs in proportion to them.
        for f in (0.37, 3.0, 1234.5):
            c = self.changed(ci, f, False)
            if c:
                where, road = c
                shift = self.edge - float(np.max(np.abs(road.values)))
                if self.call(where, road.tile, lambda: road.tile.add_scalar(shift)):
                    road.ordinary.add_scalar(shift)
                    yield f"{where} ; add_scalar({shift:.6g})", Road(road.tile, road.ordinary, road.values + shift,
                                                                      road.given_up)
        if ci >= 1:
            for raw in (False, True):
                t, o = self.fresh(self.x, ci), self.fresh(self.x, ci)
                f1 = self.fresh(self.u, ci)
                if raw:
                    t.multiply_raw(f1)
                    o.multiply_raw(f1)
                    o.relinearize()
                else:
                    t.multiply(f1)
                    o.multiply(f1)
                yield (f"fresh at {ci} times a fresh tile" + (", not relinearized" if raw else "")), \
                    Road(t, o, self.x * self.u)

    def lowerings(self):
        for ci in range(1, self.top + 1):
            for where, road in self.lowered_kinds(ci):
                start = road.tile.get_chain_index()
                for target in range(start):
                    for how in ("set_chain_index", "reduce_chain_index", "a sum with a tile there"):
                        if how == "reduce_chain_index" and target != start - 1:
                            continue
                        t, o = k.CTile(road.tile), k.CTile(road.ordinary)
                        name = f"{where} ; {how} to {target}"
                        if how == "set_chain_index":
                            runs = [lambda x, tg=target: x.set_chain_index(tg)]
                        elif how == "reduce_chain_index":
                            runs = [lambda x: x.reduce_chain_index()]
                        else:
                            zero = self.fresh(np.zeros(self.slots), target)
                            runs = [lambda x, z=zero: x.add(z)]
                        if not self.call(name, t, lambda: runs[0](t)):
                            continue
                        if o.get_chain_index() > target:
                            if not self.call(name + " [ordinary]", o, lambda: runs[0](o)):
                                self.faults.append(f"{name}: the ordinary road is refused where the road computes")
                                continue
                        self.follow(name, Road(t, o, road.values, road.given_up))

    # ----- operands raised or rescaled first

    def products_of_changed(self):
        for ci in range(1, self.top + 1):
            for f in FACTORS:
                for other in ("itself", "a fresh tile", "a tile changed alike", "a plaintext", "a constant",
                              "a fresh tile, added", "nothing, rescaled"):
                    c = self.changed(ci, f, False)
                    if not c:
                        continue
                    where, road = c
                    t, o = road.tile, road.ordinary
                    if other == "itself":
                        runs = (lambda: t.square(), lambda: o.square())
                        values = road.values ** 2
                        given_up = road.given_up * 2
                    elif other == "a tile changed alike":
                        c2 = self.changed(ci, f, False)
                        t2, o2 = c2[1].tile, c2[1].ordinary
                        runs = (lambda: t.multiply(t2), lambda: o.multiply(o2))
                        values = road.values ** 2
                        given_up = road.given_up * 2
                    elif other == "a fresh tile":
                        f1, f2 = self.fresh(self.u, ci), self.fresh(self.u, o.get_chain_index())
                        runs = (lambda: t.multiply(f1), lambda: o.multiply(f2))
                        values = road.values * self.u
                        given_up = road.given_up
                    elif other == "a plaintext":
                        p1, p2 = self.enc.encode(self.u, ci), self.enc.encode(self.u, o.get_chain_index())
                        runs = (lambda: t.multiply_plain(p1), lambda: o.multiply_plain(p2))
                        values = road.values * self.u
                        given_up = road.given_up
                    elif other == "a fresh tile, added":
                        # Near the edge, where a factor that brings one scale
                        # to the other errs in proportion to the values.
                        w = 0.5 * self.edge * np.sin(0.21 * np.arange(self.slots) + 1.0)
                        f1, f2 = self.fresh(w, ci), self.fresh(w, o.get_chain_index())
                        runs = (lambda: t.add(f1), lambda: o.add(f2))
                        values = road.values + w
                        given_up = road.given_up
                    elif other == "nothing, rescaled":
                        # A rescale where one is due: none for a tile whose
                        # scale a scale change raised, which is no product.
                        runs = (lambda: t.rescale(), lambda: o.rescale())
                        values = road.values
                        given_up = road.given_up
                    else:
                        runs = (lambda: t.multiply_scalar(0.7), lambda: o.multiply_scalar(0.7))
                        values = road.values * 0.7
                        given_up = road.given_up
                    if float(np.max(np.abs(values))) > self.edge:
                        continue
                    name = f"{where} ; " + ("plus" if "added" in other else "times") + f" {other}"
                    if other == "nothing, rescaled":
                        name = f"{where} ; rescale"
                    if not self.call(name, t, runs[0]):
                        continue
                    if o.get_chain_index() == 0 or not self.call(name + " [ordinary]", o, runs[1]):
                        continue
                    self.follow(name, Road(t, o, values, given_up))

    def run(self, parts=("births", "scale_changes", "lowerings", "products_of_changed")):
        for part in parts:
            getattr(self, part)()
        return self


def first_line(e):
    return str(e).splitlines()[0][:300] if str(e) else type(e).__name__


_contexts = {}


def context(backend, ring):
    if (backend, ring) not in _contexts:
        req = k.HeConfigRequirement.insecure(*ring)
        if backend.startswith("Debug"):
            sides = [k.HeContext.create(b, req) for b in ("SEAL_CKKS", "OpenFHE_CKKS")]
            _contexts[(backend, ring, "sides")] = sides
            # Compared within four times the declared magnitude: the table
            # checks the first side itself.
            _contexts[(backend, ring)] = k.DebugContext(sides[0], sides[1], 2.0 ** (ring[3] + 1))
        else:
            _contexts[(backend, ring)] = k.HeContext.create(backend, req)
    return _contexts[(backend, ring)]


def declared_edge(he, mockup, ring):
    """The largest magnitude the encoder takes at chain index 0 in every slot
    (the mockup, which holds any value, takes 2^(integer - 1))."""
    if mockup:
        return 2.0 ** (ring[3] - 1)
    enc = k.Encoder(he)
    v = np.zeros(he.slot_count())
    lo, hi = 1.0, 2.0 ** (ring[3] + 2)
    for _ in range(80):
        mid = (lo + hi) / 2
        v[:] = mid
        try:
            enc.encode(v, 0)
            lo = mid
        except REFUSALS:
            hi = mid
    return lo


PARTS = ("births", "scale_changes", "lowerings", "products_of_changed")


@pytest.mark.parametrize("part", PARTS)
@pytest.mark.parametrize("ring", RINGS, ids=lambda r: "insecure" + str(r).replace(" ", ""))
@pytest.mark.parametrize("backend", BACKENDS)
def test_every_road_keeps_the_ordinary_roads_precision_or_is_refused(backend, ring, part):
    table = Table(backend, ring).run((part,))
    # Lattigo_CKKS changes no scale: every scale change is refused as such.
    assert table.count > 0 or (table.refused and all("not implemented" in r for r in table.refused))
    assert not table.faults, f"{len(table.faults)} faults of {table.count} results:\n" + "\n".join(table.faults[:15])


if __name__ == "__main__":
    names = [a for a in sys.argv[1:] if not a.startswith("--")] or list(BACKENDS)
    for b in names:
        for ring in RINGS:
            t = Table(b, ring).run()
            t.ratios.sort(key=lambda r: -r[0])
            print(f"== {b} {ring}: {t.count} results, {len(t.refused)} refusals, {len(t.faults)} faults; worst:")
            for r, where in t.ratios[:6]:
                print(f"  {r:8.3f}  {where}")
            for f in t.faults[:60 if "--all" in sys.argv else 20]:
                print("FAULT", f)
            if "--all" in sys.argv:
                for r in t.refused:
                    print("REFUSED", r)
