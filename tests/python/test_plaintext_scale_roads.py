"""A plaintext whose scale was set, through every road it enters, on every
backend that has plaintext scales.

    p = enc.encode(x, ci); p.set_scale(p.get_scale() * g)

The encoding stays, so the plaintext now holds x times the old scale over the
new one (x / g), and every road must read those values: decode, encrypt,
multiply_plain, add_plain and sub_plain (to a fresh tile, and to a tile whose
scale was set to the plaintext's), save and load, a change of the plaintext's
chain index (down and up), and the same roads of a plaintext tile tensor whose
tiles' scales were set. Expected values come from the clear. A road may be
refused (a scale the modulus does not hold at a chain index, two scales a sum
cannot bring to one), and a refused road changes none of its operands.

Scales are set by factors from 1e-3 to 1e3, by 1 (no change) and by ones the
rules refuse (below the smallest encodable scale, NaN, infinite, negative):
a refused set_scale leaves the plaintext as it was.

The backends differ where their rules do: the mockup computes on the exact
message, its scale a label (its values stay); Lattigo_CKKS sets no plaintext
scale (refused); BGV has no scale to set (its own changes nothing, any other
is refused).

Run as a script, it prints every road, its error and every refusal:

    PYTHONPATH=build/python .venv/bin/python tests/python/test_plaintext_scale_roads.py [backend ...]
"""

import math
import os
import sys

import numpy as np
import pytest

os.environ.setdefault("KESTROVA_RESOURCES_DIR",
                      os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources"))

import _pykestrova_cppwrappers as k  # noqa: E402

# Debug contexts over two backends: over a pair that sets plaintext scales,
# and over one whose second side refuses every scale (its first side must be
# put back as it was).
DEBUG_PAIRS = {"Debug_SEAL_CKKS_OpenFHE_CKKS": ("SEAL_CKKS", "OpenFHE_CKKS"),
               "Debug_OpenFHE_CKKS_Lattigo_CKKS": ("OpenFHE_CKKS", "Lattigo_CKKS")}
BACKENDS = ("SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS", "Mockup_Mockup", "OpenFHE_BGV") + tuple(DEBUG_PAIRS)
# Where no plaintext scale can be set.
NO_SCALES = ("Lattigo_CKKS", "Debug_OpenFHE_CKKS_Lattigo_CKKS")
# Slots, depth, fractional and integer bits.
RING = (1024, 4, 40, 10)
BGV_T = 65537
# The new scale over the old one; the values read x / g.
FACTORS = (1.0, 0.25, 4.0, 1e-3, 1 / 1234.5, 1e3)
# Scales the rules refuse on every backend (the mockup's below 1 aside, which
# it holds as a label).
BAD_SCALES = (0.5, math.nan, math.inf, -1.0, 0.0)

REFUSALS = (ValueError, RuntimeError)


def context(backend):
    req = k.HeConfigRequirement.insecure(*RING)
    if backend == "OpenFHE_BGV":
        req = k.HeConfigRequirement.insecure(RING[0], 2, 40, 10)
        req.plaintext_modulus = BGV_T
        he = k.OpenFheBgvContext()
        he.init(req)
        return he, ()
    if backend in DEBUG_PAIRS:
        sides = tuple(k.HeContext.create(b, req) for b in DEBUG_PAIRS[backend])
        return k.DebugContext(sides[0], sides[1], 2.0 ** (RING[3] + 1)), sides
    return k.HeContext.create(backend, req), ()


def first_line(e):
    return str(e).splitlines()[0][:160] if str(e) else type(e).__name__


class Table:
    def __init__(self, backend):
        self.backend = backend
        self.he, self._sides = context(backend)
        self.enc = k.Encoder(self.he)
        self.tt = k.TTEncoder(self.he)
        self.bgv = backend == "OpenFHE_BGV"
        self.label = backend == "Mockup_Mockup"
        self.slots = self.he.slot_count()
        self.top = self.he.get_top_chain_index()
        i = np.arange(self.slots)
        if self.bgv:
            self.x = ((i * 7919) % 2001 - 1000).astype(np.float64)
            self.u = ((i * 31) % 21 - 10).astype(np.float64)
        else:
            self.x = 0.9 * np.sin(0.37 * i + 0.2)
            self.u = 0.8 * np.cos(0.13 * i + 0.5) + 0.1
        # A fresh encryption of values of magnitude 1 errs by about 2^-30 at
        # these 40 fractional bits; the table allows 2^-22 of the largest
        # magnitude a road meets, times what a scale set lower gives up.
        self.rel = 0.0 if self.bgv else 2.0 ** -50 if self.label else 2.0 ** -22
        self.faults, self.refused, self.computed, self.errors = [], [], [], []

    # ----- reading

    def decrypt(self, tile):
        return np.asarray(self.enc.decrypt_decode_double(tile))

    def state(self, obj):
        """What a refused call must leave as it was."""
        return obj.save_to_buffer(), obj.get_chain_index(), (obj.get_scale() if hasattr(obj, "get_scale") else None)

    def call(self, where, run, *operands):
        """Runs run(); a refusal must leave every operand as it was. Returns
        run()'s result (True for None), or None where it was refused."""
        before = [self.state(o) for o in operands]
        try:
            result = run()
            return True if result is None else result
        except REFUSALS as e:
            after = [self.state(o) for o in operands]
            for b, a in zip(before, after):
                if b != a:
                    self.faults.append(f"{where}: refused ({first_line(e)}), and changed an operand")
            self.refused.append((where, first_line(e)))
            return None

    def check(self, where, got, want, given_up=1.0):
        want = np.ravel(want)
        got = np.ravel(np.asarray(got, dtype=np.float64))[:len(want)]
        err = float(np.max(np.abs(got - want))) if len(got) == len(want) else math.inf
        allowed = self.rel * max(1.0, float(np.max(np.abs(want)))) * given_up
        self.computed.append(where)
        self.errors.append((err, allowed, where))
        if not err <= allowed:
            self.faults.append(f"{where}: error {err:.3g}, allowed {allowed:.3g} (got {got[0]:.12g}, want "
                               f"{want[0]:.12g})")

    # ----- plaintexts

    def plain(self, ci, g):
        """A plaintext of x at ci whose scale was set times g, the values it
        holds from the clear and the precision a lower scale gives up; None
        where the scale is refused (then the plaintext must be as it was)."""
        p = self.enc.encode(self.x, ci)
        copy = k.PTile(p)
        kept = self.state(copy)
        old = p.get_scale()
        where = f"encode at {ci}, set_scale(scale * {g:g})"
        if self.call(where, lambda: p.set_scale(old * g), p) is None:
            return None
        new = p.get_scale()
        if new != old * g:
            self.faults.append(f"{where}: the scale reads {new!r}, not {old * g!r}")
        # A copy made before keeps its scale and values.
        if self.state(copy) != kept:
            self.faults.append(f"{where}: changed a copy made before")
        want = self.x if self.label else self.x * (old / new)
        return p, want, max(1.0, old / new) if not self.label else 1.0

    def bad_scales(self, ci):
        for bad in BAD_SCALES:
            p = self.enc.encode(self.x, ci)
            where = f"encode at {ci}, set_scale({bad})"
            if self.label and bad == 0.5:
                continue
            if self.call(where, lambda: p.set_scale(bad), p) is not None:
                self.faults.append(f"{where}: taken")

    # ----- roads

    def roads(self, ci, g):
        made = self.plain(ci, g)
        if made is None:
            return
        p, want, given_up = made
        name = f"at {ci}, scale * {g:g}"
        self.check(f"{name}: decode", self.enc.decode_double(p), want, given_up)

        t = self.call(f"{name}: encrypt", lambda: self.enc.encrypt_tile(p), p)
        if t is not None:
            self.check(f"{name}: encrypt", self.decrypt(t), want, given_up)

        # A product by a fresh tile of u.
        for op in ("multiply_plain", "multiply_plain_raw"):
            t = self.enc.encode_encrypt(self.u, ci)
            if self.call(f"{name}: {op}", lambda: getattr(t, op)(p), t, p) is not None:
                self.check(f"{name}: {op}", self.decrypt(t), self.u * want, given_up)

        # A sum with a fresh tile of u, and with a tile whose scale was set to
        # the plaintext's (it then holds u times its old scale over the new).
        for op, sign in (("add_plain", 1.0), ("sub_plain", -1.0)):
            for kind in ("a fresh tile", "a tile at the plaintext's scale"):
                t = self.enc.encode_encrypt(self.u, ci)
                values = self.u
                if kind != "a fresh tile":
                    t_old = t.get_scale()
                    if self.call(f"{name}: {op} to {kind} (set_scale)",
                                 lambda: t.set_scale(p.get_scale()), t) is None:
                        continue
                    if not self.label:
                        values = self.u * (t_old / t.get_scale())
                where = f"{name}: {op} to {kind}"
                if self.call(where, lambda: getattr(t, op)(p), t, p) is not None:
                    self.check(where, self.decrypt(t), values + sign * want, given_up)

        # Saved and loaded.
        q = self.call(f"{name}: save and load", lambda: k.load_ptile(self.he, p.save_to_buffer()), p)
        if q is not None:
            self.check(f"{name}: save and load, decode", self.enc.decode_double(q), want, given_up)
            t = self.call(f"{name}: save and load, encrypt", lambda: self.enc.encrypt_tile(q), q)
            if t is not None:
                self.check(f"{name}: save and load, encrypt", self.decrypt(t), want, given_up)

        # Moved to every other chain index, and one down by reduce_chain_index.
        moves = [(f"set_chain_index({c})", lambda q, c=c: q.set_chain_index(c)) for c in range(self.top + 1) if c != ci]
        if ci > 0:
            moves.append(("reduce_chain_index", lambda q: q.reduce_chain_index()))
        for how, move in moves:
            q = k.PTile(p)
            where = f"{name}: {how}"
            if self.call(where, lambda: move(q), q, p) is None:
                continue
            self.check(f"{where}, decode", self.enc.decode_double(q), want, given_up)
            t = self.call(f"{where}, encrypt", lambda: self.enc.encrypt_tile(q), q)
            if t is not None:
                self.check(f"{where}, encrypt", self.decrypt(t), want, given_up)

    def tensor_roads(self, ci, g):
        """A plaintext tile tensor whose tiles' scales were set, through the
        roads of tile tensors."""
        shape = k.TTShape([2, self.slots // 2])
        x2 = np.stack([self.x, self.x[::-1]])
        u2 = np.stack([self.u, self.u[::-1]])
        name = f"tensor at {ci}, scale * {g:g}"
        ptt = self.tt.encode(shape, x2, ci)
        want = x2.copy()
        given_up = 1.0
        for i in range(ptt.get_num_used_tiles()):
            tile = ptt.get_tile_by_flat_index(i)
            old = tile.get_scale()
            if self.call(f"{name}: set_scale of tile {i}", lambda: tile.set_scale(old * g), tile) is None:
                return
            if ptt.get_tile_by_flat_index(i).get_scale() != old * g:
                self.faults.append(f"{name}: the tile's scale was not set in the tensor")
                return
            if not self.label:
                want = x2 * (old / (old * g))
                given_up = max(1.0, 1 / g)
        self.check(f"{name}: decode", self.tt.decode_double(ptt), want, given_up)
        ctt = k.CTileTensor(self.he)
        if self.call(f"{name}: encrypt", lambda: self.tt.encrypt(ctt, ptt), ptt) is not None:
            self.check(f"{name}: encrypt", self.tt.decrypt_decode_double(ctt), want, given_up)
        for op, combine in (("multiply_plain", np.multiply), ("add_plain", np.add), ("sub_plain", np.subtract)):
            c = self.tt.encode_encrypt(shape, u2, ci)
            where = f"{name}: {op} to a fresh tile tensor"
            if self.call(where, lambda: getattr(c, op)(ptt), c, ptt) is not None:
                self.check(where, self.tt.decrypt_decode_double(c), combine(u2, want), given_up)
        back = k.PTileTensor(self.he)
        if self.call(f"{name}: save and load", lambda: back.load_from_buffer(ptt.save_to_buffer()), ptt) is not None:
            self.check(f"{name}: save and load, decode", self.tt.decode_double(back), want, given_up)

    def run(self):
        for ci in range(self.top + 1):
            self.bad_scales(ci)
            for g in FACTORS:
                self.roads(ci, g)
                self.tensor_roads(ci, g)
        return self


ROADS = ("decode", "encrypt", "multiply_plain", "multiply_plain_raw",
         "add_plain to a tile at the plaintext's scale", "sub_plain to a tile at the plaintext's scale",
         "save and load, decode", "save and load, encrypt", "set_chain_index(1), decode",
         "set_chain_index(1), encrypt", "reduce_chain_index, decode", "reduce_chain_index, encrypt")
TENSOR_ROADS = ("decode", "encrypt", "multiply_plain to a fresh tile tensor", "save and load, decode")


def must_compute(backend, top):
    """Roads a backend computes, none refused: on BGV those of its own scale;
    on the CKKS backends with plaintext scales, those of a scale set a quarter
    and four times its own at chain index 2 and at the top, where the modulus
    holds both (at chain index 0 it holds no scale above its own)."""
    factors = (1.0,) if backend == "OpenFHE_BGV" else (0.25, 4.0)
    for ci in (2, top):
        for g in factors:
            yield from (f"at {ci}, scale * {g:g}: {road}" for road in ROADS)
            yield from (f"tensor at {ci}, scale * {g:g}: {road}" for road in TENSOR_ROADS)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_plaintext_whose_scale_was_set_holds_its_new_values_on_every_road_or_the_road_changes_nothing(backend):
    table = Table(backend).run()
    assert table.faults == []
    if backend in NO_SCALES:
        # No plaintext scale is set: every road ends there, the plaintext as
        # it was.
        assert table.computed == []
        assert all("set_scale" in where for where, _ in table.refused), table.refused
        assert any(text.startswith("LattigoPlaintext::setScale - Not implemented") for _, text in table.refused)
        return
    computed = set(table.computed)
    assert [road for road in must_compute(backend, table.top) if road not in computed] == []


if __name__ == "__main__":
    names = sys.argv[1:] or BACKENDS
    for b in names:
        table = Table(b).run()
        print(f"== {b}: {len(table.computed)} computed, {len(table.refused)} refused, {len(table.faults)} faults")
        for f in table.faults:
            print("  FAULT", f)
        if "-v" in os.environ.get("TABLE_FLAGS", ""):
            for where, text in table.refused:
                print(f"  refused {where}: {text}")
        worst = sorted(table.errors, key=lambda e: -(e[0] / e[1] if e[1] else (0 if e[0] == 0 else math.inf)))[:3]
        for err, allowed, where in worst:
            print(f"  worst {where}: {err:.3g} of {allowed:.3g}")
