"""The OpenFHE CKKS backend from Python."""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _pykestrova_cppwrappers as k

EPS = 1e-4


def small_requirement(slots=512, depth=3):
    return k.HeConfigRequirement.insecure(slots, depth, 40, 10)


def test_openfhe_context_classes():
    assert k.OpenFheCkksContext.__doc__.startswith("An implementation of HeContext using the OpenFhe CKKS backend.")
    assert k.OpenFheContext.__doc__.startswith("An abstract class for all OpenFHE context classes.")
    assert issubclass(k.OpenFheCkksContext, k.OpenFheContext)
    assert issubclass(k.OpenFheContext, k.HeContext)
    with pytest.raises(TypeError):
        k.OpenFheContext()
    with pytest.raises(TypeError):
        k.OpenFheCkksContext().init(None)
    he = k.OpenFheCkksContext()
    he.init(small_requirement())
    assert he.slot_count() == 512 and he.get_top_chain_index() == 3
    assert he.get_library_name() == "OpenFHE" and he.get_scheme_name() == "CKKS"
    with pytest.raises(RuntimeError, match="HE context has already been initialized"):
        he.init(small_requirement())
    with pytest.raises(RuntimeError, match="Given configuration requirement is not feasible"):
        k.OpenFheCkksContext().init(k.HeConfigRequirement.insecure(512, 3, 27, 10))
    created = k.HeContext.create("OpenFHE_CKKS", small_requirement())
    assert type(created) is k.OpenFheCkksContext
    k.OpenFheContext.clear_all_contexts()
    k.OpenFheCkksContext.clear_all_contexts()


def test_products_rotations_and_cleared_keys():
    he = k.OpenFheCkksContext()
    he.init(small_requirement())
    enc = k.Encoder(he)
    x = np.linspace(-1, 1, he.slot_count())
    y = np.cos(np.arange(he.slot_count()) * 0.1)
    cx = enc.encode_encrypt(x)
    cy = enc.encode_encrypt(y)
    p = cx.get_multiply(cy)
    assert p.get_chain_index() == he.get_top_chain_index()
    p.add(cx)
    p.multiply_scalar(0.5)
    p.rotate(5)
    assert np.allclose(enc.decrypt_decode_double(p), np.roll((x * y + x) * 0.5, -5), atol=EPS)
    he.clear_keys()
    with pytest.raises(RuntimeError):
        cx.get_multiply(cy)
    with pytest.raises(RuntimeError, match="the evaluation keys of this context were cleared"):
        he.save_to_buffer()


def test_saved_context_loads_as_openfhe_in_a_fresh_process(tmp_path):
    he = k.OpenFheCkksContext()
    he.init(small_requirement())
    enc = k.Encoder(he)
    x = np.sin(np.arange(he.slot_count()) * 0.3)
    (tmp_path / "ctx.bin").write_bytes(he.save_to_buffer())
    (tmp_path / "sk.bin").write_bytes(he.save_secret_key())
    (tmp_path / "c.bin").write_bytes(enc.encode_encrypt(x).save_to_buffer())
    np.save(tmp_path / "x.npy", x)

    loaded = k.load_he_context((tmp_path / "ctx.bin").read_bytes())
    assert type(loaded) is k.OpenFheCkksContext and not loaded.has_secret_key()

    script = textwrap.dedent("""
        import sys
        import numpy as np
        import pytest
        import _pykestrova_cppwrappers as k
        d = sys.argv[1]
        he = k.load_he_context(open(d + "/ctx.bin", "rb").read())
        assert type(he) is k.OpenFheCkksContext
        c = k.load_ctile(he, open(d + "/c.bin", "rb").read())
        c.rotate(2)
        c.multiply(c)
        with pytest.raises(RuntimeError, match="this OpenFheContext does not have a secret key"):
            he.save_secret_key()
        with pytest.raises(RuntimeError, match="does not support secret key I/O using seeds"):
            he.load_secret_key(open(d + "/sk.bin", "rb").read(), True)
        key = open(d + "/sk.bin", "rb").read()
        he.load_secret_key(key)
        x = np.load(d + "/x.npy")
        enc = k.Encoder(he)
        assert np.allclose(enc.decrypt_decode_double(c), np.roll(x, -2) ** 2, atol=1e-4)
        with pytest.raises(RuntimeError, match="this OpenFheContext already has a secret key"):
            he.load_secret_key(key)
        print("fresh process ok")
        """)
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True,
                            env=dict(os.environ), timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "fresh process ok" in result.stdout


@pytest.mark.parametrize("chain_index,value", [(0, 1000.0), (0, 1000), (4, 1e300), (2, -1e300)])
def test_add_scalar_refuses_a_constant_the_modulus_cannot_hold_in_the_words_of_the_encoder(chain_index, value):
    he = k.HeContext.create("OpenFHE_CKKS", k.HeConfigRequirement.insecure(4096, 4, 40, 10))
    enc = k.Encoder(he)
    t = enc.encode_encrypt(np.full(he.slot_count(), 0.5), chain_index)
    before = t.save_to_buffer()
    magnitude = re.escape(f"{abs(float(value)):g}")
    with pytest.raises(ValueError, match=rf"^Cannot encode the value of magnitude {magnitude} at chain index "
                                         rf"{chain_index} and scale .*: the largest magnitude this context can "
                                         r"hold there is "):
        t.add_scalar(value)
    assert t.save_to_buffer() == before


# ----- where a tile whose scale a scale change moved lands on its own ------------------------------------------

def _fresh_scale(he, enc, ci, squared=False):
    s = enc.encode_encrypt(np.zeros(he.slot_count()), ci).get_scale()
    return s * s if squared else s


def _error(enc, tile, values):
    return float(np.max(np.abs(enc.decrypt_decode_double(tile) - values)))


# A road from a tile whose scale a change moved (values x / factor encrypted at chain index start and changed by
# factor, so that it holds x, up to magnitude), what its result must be, and how far from the values it may stand:
# - "own": the scale of the result's chain index (a fresh tile's there, or its square for a product not yet
#   rescaled), never a hair off it, so that sums with fresh tiles and products go on from there; None: not
#   checked;
# - the error: within 4 times that of the road a user takes by hand (x encrypted at the context's own scale,
#   then the same calls), times the factor where it is above 1 (the precision the change gave up), plus, for a
#   landing that no whole number makes precise, the rounding of the whole number that takes it there (at most
#   the values over factor times the scale of the start's chain index: the rounding a product by the factor as
#   a constant has). Over 40 runs of every row the error stood at most 2.2 times the road by hand (with a
#   quarter of the rounding bound added to it where there is one).
LANDING_ROADS = [
    # A landing at chain index 1 that no whole number makes precise, then a product and a sum at chain index 0:
    # it lands on the scale of chain index 1 (a hair off it, the sum at chain index 0 was refused).
    ("lowered to chain index 1, squared, plus a fresh tile at 0", (4096, 4, 40, 10), 2, 1e-6, 0.5,
     ["lower 1", "square", "add fresh 0"], "own", True),
    # A sum with a fresh tile one chain index down, at chain index 1: on the scale there, not a product not yet
    # rescaled that leaves no level for the square after it.
    ("plus a fresh tile at chain index 1, squared", (4096, 4, 40, 10), 2, 1e-6, 0.5,
     ["add fresh 1", "square"], "own", True),
    ("by 1e-3 plus a fresh tile at chain index 1, squared", (4096, 4, 40, 10), 2, 1e-3, 0.5,
     ["add fresh 1", "square"], "own", True),
    # One chain index down from chain index 8: the precise landing with a level, as a product not yet rescaled
    # on the square of the scale of chain index 7 (the nearest whole number lost up to 14 bits of the values).
    ("plus a fresh tile one chain index down", (1024, 9, 30, 10), 8, 1e-3, 250,
     ["add fresh 7"], "own", False),
    ("by 1e-6 plus a fresh tile one chain index down", (1024, 9, 40, 10), 8, 1e-6, 8,
     ["add fresh 7", "square"], "own", False),
    ("by 0.3 plus a fresh tile one chain index down, times a fresh tile", (1024, 9, 30, 10), 5, 0.3, 16,
     ["add fresh 4", "multiply fresh"], "own", False),
    # Two scales at chain index 1 that whole numbers land on the square of its factor precisely for values of
    # magnitude 1: they do, so that a fresh tile at chain index 0 adds to the sum (a target of the raised scale's
    # own left it a hair off the scale there).
    ("by 1 / 1234.5 plus a fresh tile at chain index 1, plus one at 0", (1024, 4, 30, 10), 1, 1 / 1234.5, 0.5,
     ["add fresh 1", "add fresh 0"], "own", True),
    # Scales a whole number apart at one chain index: the smaller times it, no level spent (chain index 0 too).
    ("lowered by 3, plus a fresh tile at chain index 0", (1024, 4, 30, 10), 0, 3.0, 100,
     ["add fresh 0"], "own", False),
    ("lowered by 2^19, plus a fresh tile at chain index 2", (1024, 4, 30, 10), 2, 2.0 ** 19, 16,
     ["add fresh 2", "square"], "own", False),
    # A product by a plaintext or a constant of a tile whose scale a change lowered by a number that is not whole:
    # the operand is encoded at the scale that takes the product to the square of the factor exactly, which
    # meets a fresh tile at chain index 0 (a whole number that kept it below left it a hair off the scale there;
    # the nearest one rounded values of the declared edge by 2^-20 of them).
    ("lowered by 524288.5, times a plaintext, plus a fresh tile at chain index 0", (1024, 3, 50, 10), 1, 524288.5,
     450, ["plain", "add fresh 0"], "own", False),
    ("lowered by 524288.5, times 0.7, plus a fresh tile at chain index 0", (1024, 3, 50, 10), 1, 524288.5, 450,
     ["times 0.7", "add fresh 0"], "own", False),
    ("lowered by 1234.5, times 0.7 at chain index 2", (1024, 4, 30, 10), 2, 1234.5, 450, ["times 0.7"], "own",
     False),
    # A raised scale lowered lands on the scale of the chain index it reaches, none is kept: precisely where a
    # whole number does (by 0.6 and 0.25 at 40 bits), else by the nearest, which rounds the values as
    # multiply_scalar(factor) rounds its constant (1e-3: about 2^30), then products go on to chain index 0. Where
    # even the nearest is below 2^19 (by 1e-7: about 2^17), precisely on the square of the scale there, a product
    # not yet rescaled.
    ("by 0.6, lowered from chain index 3 to 2", (4096, 4, 40, 10), 3, 0.6, 0.5, ["lower 2"], "own", False),
    ("by 0.25, lowered from chain index 3 to 2", (4096, 4, 40, 10), 3, 0.25, 0.5, ["lower 2"], "own", False),
    ("by 1e-3, lowered from chain index 3 to 2, squared twice", (4096, 4, 40, 10), 3, 1e-3, 0.9,
     ["lower 2", "square", "square"], "own", True),
    ("by 0.37, lowered from chain index 3 to 2, times two fresh tiles", (1024, 4, 30, 10), 3, 0.37, 0.9,
     ["lower 2", "multiply fresh", "multiply fresh"], "own", False),
    ("by 1e-7, lowered from chain index 3 to 2", (4096, 4, 40, 10), 3, 1e-7, 0.5, ["lower 2"], "own", False),
    # The nearest whole number would round a constant added after the change at the lower scale: by 1e-6 at 30
    # bits (about 2^10) it would move 511 by 2^-11 of itself.
    ("by 1e-6, a constant to the edge, lowered from chain index 3 to 2", (1024, 4, 30, 10), 3, 1e-6, 0.5,
     ["constant 511", "lower 2"], "own", False),
]


def _run_landing_road(he, enc, start, factor, magnitude, steps, by_hand):
    rng = np.random.default_rng(11)
    n = he.slot_count()
    values = rng.uniform(-magnitude, magnitude, n)
    t = enc.encode_encrypt(values if by_hand else values / factor, start)
    if not by_hand:
        t.multiply_by_changing_scale(factor)
    for i, step in enumerate(steps):
        what, _, arg = step.partition(" ")
        if what == "lower":
            t.set_chain_index(int(arg))
        elif what == "square":
            t.square()
            values = values * values
        elif what == "add":
            z = np.random.default_rng(20 + i).uniform(-magnitude, magnitude, n)
            t.add(enc.encode_encrypt(z, int(arg.split()[-1])))
            values = values + z
        elif what == "plain":
            z = np.random.default_rng(40 + i).uniform(-1, 1, n)
            t.multiply_plain(enc.encode(z, t.get_chain_index()))
            values = values * z
        elif what == "times":
            t.multiply_scalar(float(arg))
            values = values * float(arg)
        elif what == "constant":
            t.add_scalar(float(arg))
            values = values + float(arg)
        else:
            z = np.random.default_rng(30 + i).uniform(-1, 1, n)
            t.multiply(enc.encode_encrypt(z, t.get_chain_index()))
            values = values * z
    return t, values


@pytest.mark.parametrize("name,ring,start,factor,magnitude,steps,scale,rough", LANDING_ROADS,
                         ids=[r[0] for r in LANDING_ROADS])
def test_a_tile_whose_scale_a_change_moved_lands_where_the_rules_take_it(name, ring, start, factor, magnitude,
                                                                         steps, scale, rough):
    he = k.HeContext.create("OpenFHE_CKKS", k.HeConfigRequirement.insecure(*ring))
    enc = k.Encoder(he)
    t, values = _run_landing_road(he, enc, start, factor, magnitude, steps, False)
    ci = t.get_chain_index()
    if scale == "own":
        assert t.get_scale() in (_fresh_scale(he, enc, ci), _fresh_scale(he, enc, ci, True))
    hand, hand_values = _run_landing_road(he, enc, start, factor, magnitude, steps, True)
    # The road by hand takes no level the road may not (the precise landing with a level costs one).
    assert np.array_equal(hand_values, values) and ci <= hand.get_chain_index() <= ci + 1
    rounding = 2 * float(np.max(np.abs(values))) / (factor * _fresh_scale(he, enc, start)) if rough else 0.0

    def within(tile, by_hand, want):
        assert _error(enc, tile, want) <= 4 * max(1.0, factor) * _error(enc, by_hand, want) + rounding

    within(t, hand, values)
    # It goes on as the road by hand does: a sum with a fresh tile at its chain index and at every one below it,
    # and a product where the road by hand takes one.
    z = np.full(he.slot_count(), 0.25)
    for target in range(ci, -1, -1):
        s, h = k.CTile(t), k.CTile(hand)
        s.add(enc.encode_encrypt(z, target))
        h.add(enc.encode_encrypt(z, target))
        assert s.get_chain_index() == h.get_chain_index() == target
        within(s, h, values + z)
    p, h = k.CTile(t), k.CTile(hand)
    try:
        h.multiply(enc.encode_encrypt(z, hand.get_chain_index()))
    except RuntimeError:
        return  # a product at chain index 1 is the last one
    p.multiply(enc.encode_encrypt(z, ci))
    within(p, h, values * z)


# What the library's landings cost, and what keeps it: a sum of a tile whose scale a change raised with a tile one
# chain index down lands both precisely on the square of the scale there, at the cost of a level; the product that
# then meets chain index 0 is refused, naming the lowering that lands the raised tile without the level, which
# computes as the road by hand does. A lowering onto chain index 0 that no whole number of 2^19 or more lands is
# refused, the tile left as it was, naming multiply_scalar in place of the change.
def test_a_landing_that_costs_a_level_or_is_refused_names_the_road_that_computes():
    he = k.HeContext.create("OpenFHE_CKKS", k.HeConfigRequirement.insecure(1024, 4, 30, 10))
    enc = k.Encoder(he)
    n = he.slot_count()
    rng = np.random.default_rng(5)
    x, y, u, v = (rng.uniform(-0.9, 0.9, n) for _ in range(4))

    def raised():
        t = enc.encode_encrypt(x / 1e-3, 3)
        t.multiply_by_changing_scale(1e-3)
        return t

    s = raised()
    s.add(enc.encode_encrypt(y, 2))
    s.multiply(enc.encode_encrypt(u, s.get_chain_index()))
    before = s.save_to_buffer()
    with pytest.raises(RuntimeError, match=r"set_chain_index on the raised tile before the sum lands it"):
        s.multiply(enc.encode_encrypt(v, s.get_chain_index()))
    assert s.save_to_buffer() == before
    t = raised()
    t.set_chain_index(2)
    t.add(enc.encode_encrypt(y, 2))
    hand = enc.encode_encrypt(x / 1e-3, 3)
    hand.multiply_scalar(1e-3)
    hand.add(enc.encode_encrypt(y, 2))
    for c in (t, hand):
        c.multiply(enc.encode_encrypt(u, c.get_chain_index()))
        c.multiply(enc.encode_encrypt(v, c.get_chain_index()))
        assert c.get_chain_index() == 1
    want = (x + y) * u * v
    assert _error(enc, t, want) <= 4 * _error(enc, hand, want)

    # A change by 1e-6 at 30 bits, a constant to the edge, lowered onto chain index 0: the nearest whole number,
    # about 2^10, would move 511 by 2^-11 of itself.
    t = enc.encode_encrypt(x / 1e-6, 1)
    t.multiply_by_changing_scale(1e-6)
    t.add_scalar(511)
    before = t.save_to_buffer()
    with pytest.raises(RuntimeError, match=r"multiply_scalar in place of the scale change"):
        t.set_chain_index(0)
    assert t.save_to_buffer() == before
    hand = enc.encode_encrypt(x / 1e-6, 1)
    hand.multiply_scalar(1e-6)
    hand.add_scalar(511)
    assert _error(enc, hand, x + 511) < 1e-3


# A product of a tile whose scale a change lowered by 524288.5 stands a hair (1 - 2^-20) below the square of the
# scale of its chain index, where no whole number lands it precisely. A sum with a fresh tile at chain index 0
# takes it at the scale there, moving its values by the hair as the previous release's landing did; a scale set
# a hair below by hand is not taken, nor is the hair beside such a scale: those sums are refused, naming the sum
# one chain index higher, before the product's rescale, and leave the tiles as they were.
def test_the_hair_a_product_keeps_is_taken_by_a_sum_with_a_tile_of_the_scale_of_its_kind_only():
    he = k.HeContext.create("OpenFHE_CKKS", k.HeConfigRequirement.insecure(1024, 3, 50, 10))
    enc = k.Encoder(he)
    n = he.slot_count()
    rng = np.random.default_rng(5)
    x, y, z = rng.uniform(-0.5, 0.5, n), rng.uniform(-1, 1, n), rng.uniform(-400, 400, n)

    def product():
        t = enc.encode_encrypt(x / 524288.5, 1)
        t.multiply_by_changing_scale(524288.5)
        t.multiply(enc.encode_encrypt(y, 1))
        return t

    t = product()
    hair = t.get_scale() / _fresh_scale(he, enc, 1, True)
    assert 1 - 2.0 ** -20 <= hair < 1
    # The road by multiply_scalar, one chain index up.
    ordinary = enc.encode_encrypt(x / 524288.5, 2)
    ordinary.multiply_scalar(524288.5)
    ordinary.multiply(enc.encode_encrypt(y, ordinary.get_chain_index()))
    ordinary.add(enc.encode_encrypt(z, 0))
    for first in (True, False):
        s, f = k.CTile(t), enc.encode_encrypt(z, 0)
        if first:
            s.add(f)
        else:
            f.add(s)
            s = f
        assert s.get_chain_index() == 0 and s.get_scale() == _fresh_scale(he, enc, 0)
        # x y moved by the hair: within 2 bits of the road by multiply_scalar.
        assert _error(enc, s, x * y * hair + z) <= 4 * _error(enc, ordinary, x * y + z)
    s = k.CTile(t)
    s.sub(enc.encode_encrypt(z, 0))
    assert _error(enc, s, x * y * hair - z) <= 4 * _error(enc, ordinary, x * y + z)

    def refused(a, b):
        before = a.save_to_buffer(), b.save_to_buffer(), a.get_scale(), b.get_scale()
        with pytest.raises(RuntimeError, match=r"a tile encrypted or lowered to chain index 1 to a product not yet "
                                               r"rescaled"):
            a.add(b)
        assert (a.save_to_buffer(), b.save_to_buffer(), a.get_scale(), b.get_scale()) == before

    below = enc.encode_encrypt(z, 0)
    below.set_scale(below.get_scale() * (1 - 2.0 ** -21))
    refused(below, enc.encode_encrypt(z, 0))
    refused(t, below)
    t.set_scale(t.get_scale())
    refused(t, enc.encode_encrypt(z, 0))
    # The sum one chain index higher, before the product's rescale, computes as the road by hand does.
    t = product()
    hand = enc.encode_encrypt(x, 1)
    for c in (t, hand):
        if c is hand:
            c.multiply(enc.encode_encrypt(y, 1))
        c.add(enc.encode_encrypt(z, 1))
    want = x * y + z
    # The precision the change gave up: the values of x were encrypted 524288.5 times smaller.
    assert _error(enc, t, want) <= 4 * 524288.5 * _error(enc, hand, want)
