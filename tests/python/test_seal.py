"""Real encryption with the SEAL CKKS backend."""

from decimal import Decimal, localcontext

import numpy as np
import pytest

import _pykestrova_cppwrappers as k

EPS = 1e-4


def test_secure_context_end_to_end():
    req = k.HeConfigRequirement(num_slots=8192, multiplication_depth=2,
                                fractional_part_precision=40, integer_part_precision=10)
    he = k.HeContext.create("SEAL_CKKS", req)
    assert type(he) is k.SealCkksContext
    assert he.get_security_level() >= 128 and he.slot_count() == 8192
    enc = k.Encoder(he)
    x = np.linspace(-1, 1, he.slot_count())
    c = enc.encode_encrypt(x)
    y = c.get_multiply(c)
    y.add(c)
    y.add_scalar(0.5)
    y.rotate(3)
    assert np.allclose(enc.decrypt_decode_double(y), np.roll(x * x + x + 0.5, -3), atol=EPS)
    y.inner_sum()
    assert np.allclose(enc.decrypt_decode_double(y), (x * x + x + 0.5).sum(), atol=1e-2)


def test_seal_context_class():
    he = k.SealCkksContext()
    assert he.get_use_accurate_scaling() is True
    with pytest.raises(RuntimeError, match="This context has not been initialized"):
        he.get_accurate_scale(0)
    he.set_use_accurate_scaling(False)
    assert he.get_use_accurate_scaling() is False
    he.init(k.HeConfigRequirement.insecure(512, 1, 30, 10))
    with pytest.raises(RuntimeError, match="This context is already initialized"):
        he.set_use_accurate_scaling(True)
    with pytest.raises(RuntimeError, match="Accurate scaling is not enabled"):
        he.get_accurate_scale(0)
    with pytest.raises(RuntimeError, match="HE context has already been initialized"):
        he.init(k.HeConfigRequirement.insecure(512, 1, 30, 10))
    with pytest.raises(RuntimeError, match="not feasible"):
        k.SealCkksContext().init(k.HeConfigRequirement(1024, 30, 60, 60))


def test_accurate_scales_and_chain(seal):
    chain = seal.get_modulus_chain()
    assert chain.dtype == np.uint64 and len(chain) == seal.get_top_chain_index() + 1
    for ci in range(seal.get_top_chain_index() + 1):
        assert seal.get_accurate_scale(ci) > 1
    with pytest.raises(RuntimeError, match="chainIndex"):
        seal.get_accurate_scale(seal.get_top_chain_index() + 1)


def exact_accurate_scales(chain):
    """The accurate scales of a modulus chain q_0 ... q_t, computed in 150-digit
    arithmetic: s_(c-1) = s_c^2 / q_c for every c, and s_0 = s_t, which makes s_t
    the geometric mean of q_1 ... q_t weighted by 2^(n-1) / (2^t - 1). Built
    downwards, each step doubles the relative error, which 150 digits absorb."""
    with localcontext() as ctx:
        ctx.prec = 150
        q = [Decimal(int(p)) for p in chain]
        t = len(q) - 1
        weight = Decimal(1) / (Decimal(2) ** t - 1)
        top = sum((Decimal(2) ** (n - 1) * weight * q[n].ln() for n in range(1, t + 1)), Decimal(0)).exp()
        scales = [None] * (t + 1)
        scales[t] = top
        for c in range(t, 0, -1):
            scales[c - 1] = scales[c] * scales[c] / q[c]
        assert abs(scales[0] / scales[t] - 1) < Decimal("1e-100")
        return scales


def off_schedule(table, exact, tolerance=Decimal("1e-9")):
    """The chain indexes whose scale is off the exact schedule by more than the
    relative tolerance."""
    with localcontext() as ctx:
        ctx.prec = 150
        return [c for c, (got, want) in enumerate(zip(table, exact)) if abs(Decimal(got) / want - 1) > tolerance]


SCALE_CHAINS = [(depth, fraction) for fraction in (30, 40, 50) for depth in (1, 2, 20, 40, 50, 60, 61, 62)]


@pytest.mark.parametrize("depth,fraction", SCALE_CHAINS, ids=[f"depth{d}-fraction{f}" for d, f in SCALE_CHAINS])
def test_accurate_scales_follow_the_exact_schedule(depth, fraction):
    # Deep chains used to lose their lowest scales: built downwards from the top,
    # the rounding error of the top scale doubled at every step (2^7.2 instead of
    # 2^40 at chain index 4 of a depth-62 chain).
    pf = k.PublicFunctions()
    pf.clear()
    req = k.HeConfigRequirement.insecure(128, depth, fraction, 10)
    req.public_functions = pf
    he = k.SealCkksContext()
    he.init(req)
    chain = he.get_modulus_chain()
    assert len(chain) == depth + 1
    table = [he.get_accurate_scale(c) for c in range(depth + 1)]
    exact = exact_accurate_scales(chain)
    assert off_schedule(table, exact) == []
    assert he.get_default_scale() == table[depth]
    assert all(abs(np.log2(s) - fraction) < 0.01 for s in table)
    # The check sees a scale that is wrong but close to 2^fraction, at either end.
    for c in (0, depth):
        for wrong in (float(exact[c]) * (1 + 1e-8), 2.0 ** fraction * 1.5):
            assert off_schedule(table[:c] + [wrong] + table[c + 1:], exact) == [c]


def test_ciphertext_operations(seal):
    enc = k.Encoder(seal)
    x = np.linspace(-1, 1, seal.slot_count())
    c = enc.encode_encrypt(x)
    assert c.get_size() == 2 and c.get_chain_index() == seal.get_top_chain_index()
    raw = c.get_multiply_raw(c)
    assert raw.get_size() == 3
    raw.relinearize()
    raw.rescale()
    assert raw.get_size() == 2
    assert np.allclose(enc.decrypt_decode_double(raw), x * x, atol=EPS)
    c.assert_correct_scale()
    z = enc.encode_encrypt(x + 1j * x)
    z.conjugate()
    assert np.allclose(enc.decrypt_decode_complex(z), x - 1j * x, atol=EPS)
    z.multiply_scalar(2j)
    assert np.allclose(enc.decrypt_decode_complex(z), 2j * (x - 1j * x), atol=1e-3)
    with pytest.raises(ValueError, match="values_size is too large"):
        enc.encode(np.ones(seal.slot_count() + 1))
    assert "CTile" in repr(c)


# Roads the previous release computed that the exact room rule first refused;
# each errs as that release did (the tolerances are 4 times the worst error of
# 20 runs on either release).
def values(n):
    return 0.9 * np.sin(0.37 * np.arange(n) + 0.2), 0.9 * np.cos(0.13 * np.arange(n) + 0.5)


@pytest.mark.parametrize("fraction", (28, 40, 55))
@pytest.mark.parametrize("op", ("square", "multiply", "multiply_plain", "multiply_scalar"))
def test_nominal_products_at_chain_index_1(fraction, op):
    # With accurate scaling off the primes stand just below 2^fraction; the
    # rescale declares the scale over 2^fraction, so the values are taken times
    # 2^fraction / q1.
    he = k.SealCkksContext()
    he.set_use_accurate_scaling(False)
    he.init(k.HeConfigRequirement.insecure(1024, 3, fraction, 10 if fraction < 55 else 5))
    enc = k.Encoder(he)
    x, y = values(he.slot_count())
    t = enc.encode_encrypt(x, 1)
    if op == "square":
        t.square()
        want = x * x
    elif op == "multiply":
        t.multiply(enc.encode_encrypt(y, 1))
        want = x * y
    elif op == "multiply_plain":
        t.multiply_plain(enc.encode(y, 1))
        want = x * y
    else:
        t.multiply_scalar(0.7)
        want = 0.7 * x
    assert t.get_chain_index() == 0 and t.get_scale() == 2.0 ** fraction
    want = want * 2.0 ** fraction / he.get_modulus_chain()[1]
    assert np.max(np.abs(enc.decrypt_decode_double(t) - want)) < 2.0 ** (14 - fraction)


@pytest.mark.parametrize("factor", (524288.25, 2 ** 19 + 0.5, 600000.75))
@pytest.mark.parametrize("op", ("multiply_scalar", "multiply", "multiply_plain"))
def test_a_product_after_a_change_by_a_factor_of_no_whole_number_adds_to_a_fresh_tile(factor, op):
    he = k.HeContext.create("SEAL_CKKS", k.HeConfigRequirement.insecure(4096, 4, 40, 10))
    enc = k.Encoder(he)
    x, y = values(he.slot_count())
    t = enc.encode_encrypt(0.5 * x / factor, 3)
    t.multiply_by_changing_scale(factor)
    if op == "multiply_scalar":
        t.multiply_scalar(0.5)
    elif op == "multiply":
        t.multiply(enc.encode_encrypt(np.full(len(x), 0.5), 3))
    else:
        t.multiply_plain(enc.encode(np.full(len(x), 0.5), 3))
    assert t.get_scale() == he.get_accurate_scale(2)
    t.add(enc.encode_encrypt(500 * y, 2))
    # x / factor encrypted: the factor times a fresh encryption's error.
    assert np.max(np.abs(enc.decrypt_decode_double(t) - (0.25 * x + 500 * y))) < 1e-2


@pytest.mark.parametrize("made_at", (1, 3))
def test_a_lowered_and_a_raised_tile_multiply_at_chain_index_1(made_at):
    # Made at chain index 3 and lowered to 1, the lowered tile lands on the
    # scale there, and its product by the raised one would stand 2^14 times
    # above what chain index 1 holds: refused before anything changes.
    he = k.HeContext.create("SEAL_CKKS", k.HeConfigRequirement.insecure(2048, 8, 30, 20))
    enc = k.Encoder(he)
    x, y = values(he.slot_count())
    a = enc.encode_encrypt(x / 1.5e5, made_at)
    a.multiply_by_changing_scale(1.5e5)
    b = enc.encode_encrypt(y, 1)
    b.multiply_by_changing_scale(6.5e-5)
    if made_at > 1:
        before = a.save_to_buffer()
        with pytest.raises(ValueError, match="would wrap around the modulus there"):
            a.multiply(b)
        assert a.save_to_buffer() == before
        return
    a.multiply(b)
    assert np.max(np.abs(enc.decrypt_decode_double(a) - x * y * 6.5e-5)) < 1e-4


def seal_context(ring, nominal):
    if not nominal:
        return k.HeContext.create("SEAL_CKKS", k.HeConfigRequirement.insecure(*ring))
    he = k.SealCkksContext()
    he.set_use_accurate_scaling(False)
    he.init(k.HeConfigRequirement.insecure(*ring))
    return he


def own_scale(he, ci):
    return he.get_accurate_scale(ci) if he.get_use_accurate_scaling() else he.get_default_scale()


def changed(t, f):
    t.multiply_by_changing_scale(f)


def multiplied(t, f):
    t.multiply_scalar(f)


# Roads through scale changes that a fresh tile adds to: a lowering lands on
# the scale of the chain index it reaches whatever scale the tile had; a
# product of a tile whose scale a change by k of 2^19 or more lowered, which no
# whole number lands precisely, keeps its exact scale a hair below (at most
# 2^-19 of it), and a sum with a fresh tile takes it at the fresh tile's scale,
# as the previous release's landing did (moving its values by the hair). Each
# sum (the road on a tile of x / f whose scale change gives x back, `change` is
# `changed`) errs within 2 bits of its ordinary road (`change` is
# `multiplied`, which takes a level), and of that hair.
def road_times_a_fresh_tile(enc, x, y, ci, change):
    a = enc.encode_encrypt(x / (2 ** 19 + 0.5), ci)
    change(a, 2 ** 19 + 0.5)
    a.multiply(enc.encode_encrypt(y, a.get_chain_index()))
    return a, x * y


def road_pair_squared_lowered(enc, x, y, ci, change):
    a = enc.encode_encrypt(x / 1.5e5, ci)
    change(a, 1.5e5)
    b = enc.encode_encrypt(y / 6.5e-5, ci)
    change(b, 6.5e-5)
    a.multiply(b)
    a.square()
    a.set_chain_index(0)
    return a, (x * y) ** 2


def road_changed_by_3_lowered_squared(enc, x, y, ci, change):
    a = enc.encode_encrypt(x / 3, ci)
    change(a, 3.0)
    a.set_chain_index(ci - 1)
    a.square()
    return a, x * x


OPEN_ROADS = {
    # ring, the chain indexes the road and its ordinary road start from, the
    # edge of the fresh tile added.
    "2^19 + 0.5, times a fresh tile": (road_times_a_fresh_tile, (1024, 3, 50, 10), ((1, 2), (2, 3)), 400),
    "1.5e5 times 6.5e-5, squared, lowered to 0": (road_pair_squared_lowered, (1024, 4, 50, 10), ((3, 4),), 400),
    "3 at 55 bits, lowered by one, squared": (road_changed_by_3_lowered_squared, (1024, 2, 55, 5), ((2, 2),), 10),
}


@pytest.mark.parametrize("nominal", (False, True), ids=("accurate", "nominal"))
@pytest.mark.parametrize("name", OPEN_ROADS)
def test_roads_through_scale_changes_add_to_a_fresh_tile(name, nominal):
    road, ring, starts, edge = OPEN_ROADS[name]
    he = seal_context(ring, nominal)
    enc = k.Encoder(he)
    x, y = values(he.slot_count())
    for start, ordinary_start in starts:
        # The worst of 3 encryptions on either road.
        errors = [0, 0]
        for i, (ci, change) in enumerate(((start, changed), (ordinary_start, multiplied))):
            for _ in range(3):
                t, want = road(enc, x, y, ci, change)
                end = t.get_chain_index()
                assert own_scale(he, end) * (1 - 2.0 ** -19) <= t.get_scale() <= own_scale(he, end), (ci, end)
                t.add(enc.encode_encrypt(edge * y, end))
                assert t.get_scale() == own_scale(he, end), (ci, end)
                errors[i] = max(errors[i], np.max(np.abs(enc.decrypt_decode_double(t) - (want + edge * y))))
        rounding = 2.0 ** -20 * np.max(np.abs(want)) if "2^19" in name else 0
        assert errors[0] < 4 * (errors[1] + rounding), (start, errors)


# A tile a scale change raised by less than 2, multiplied down to chain index
# 0: by plaintexts and constants (whose scale lands each product) and after a
# lowering (which lands it) it errs within 2 bits of the ordinary road (the
# tile multiplied by f, which takes a level) and of the rounding of that
# road's constant. By tiles its raised scale goes on with each product, and at chain
# index 1 the product would stand above what chain index 1 holds (values of
# the declared part beyond f times it would wrap): refused, the tile as it was.
@pytest.mark.parametrize("nominal", (False, True), ids=("accurate", "nominal"))
@pytest.mark.parametrize("f", (1 / 1.004, 0.75, 0.6))
def test_a_tile_raised_by_less_than_2_multiplied_down(f, nominal):
    he = seal_context((1024, 4, 30, 10), nominal)
    enc = k.Encoder(he)
    x, y = values(he.slot_count())
    for how in ("a plaintext", "a constant", "lowered, then a tile", "a tile"):
        errors = []
        # The ordinary road's product by f takes the level the lowering takes.
        lowered = how.startswith("lowered")
        for start, change in ((3, changed), (3 if lowered else 4, multiplied)):
            t = enc.encode_encrypt(x, start)
            change(t, f)
            want = f * x
            if lowered and change is changed:
                t.reduce_chain_index()
            while t.get_chain_index() > 0:
                ci = t.get_chain_index()
                if how == "a plaintext":
                    t.multiply_plain(enc.encode(y, ci))
                elif how == "a constant":
                    t.multiply_scalar(0.7)
                elif how == "a tile" and change is changed and ci == 1:
                    before = t.save_to_buffer()
                    with pytest.raises(ValueError, match="would wrap around the modulus there"):
                        t.multiply(enc.encode_encrypt(y, ci))
                    assert t.save_to_buffer() == before
                    break
                else:
                    t.multiply(enc.encode_encrypt(y, ci))
                want = want * (0.7 if how == "a constant" else y)
            else:
                assert t.get_scale() == own_scale(he, 0), how
            errors.append(np.max(np.abs(enc.decrypt_decode_double(t) - want)))
        if how != "a tile":
            rounding = np.max(np.abs(want)) * 2.0 ** -31 / f
            assert errors[0] < 4 * (errors[1] + rounding), (how, errors)


def test_encoder_default_scale(seal):
    enc = k.Encoder(seal)
    top = seal.get_top_chain_index()
    base = enc.get_default_scale(top)
    enc.set_default_scale(2.0**30)
    assert enc.get_default_scale(top) == 2.0**30
    p = enc.encode(1.5)
    assert p.get_scale() == 2.0**30
    enc.restore_default_scale()
    assert enc.get_default_scale(top) == base


def test_save_and_load_everything(seal, workdir):
    enc = k.Encoder(seal)
    x = np.arange(seal.slot_count(), dtype=float) / seal.slot_count()
    c = enc.encode_encrypt(x)

    # The context with its public keys, through bytes and files.
    ctx_bytes = seal.save_to_buffer()
    assert seal.save_to_file("ctx.bin") == len(ctx_bytes)
    public = k.load_he_context(ctx_bytes)
    assert type(public) is k.SealCkksContext
    assert public.get_context_id() == seal.get_context_id()
    assert not public.has_secret_key()
    assert public.slot_count() == seal.slot_count()
    from_file = k.load_he_context_from_file("ctx.bin")
    assert from_file.get_library_name() == "SEAL" and from_file.get_scheme_name() == "CKKS"

    # A tile through bytes and a FileStorage, computed on without the key.
    tile = k.load_ctile(public, c.save_to_buffer())
    tile.multiply_scalar(2)
    storage = k.FileStorage("store", True)
    storage.save(tile, "tile")
    back = storage.load(public, "tile")
    assert type(back) is k.CTile
    with pytest.raises(RuntimeError, match="This context has no secret key"):
        k.Encoder(public).decrypt_decode_double(back)

    # The secret key through bytes, as a whole and as a seed.
    public.load_secret_key(seal.save_secret_key())
    assert public.has_secret_key()
    assert np.allclose(k.Encoder(public).decrypt_decode_double(back), 2 * x, atol=EPS)
    with pytest.raises(RuntimeError):
        public.load_secret_key(seal.save_secret_key())
    seeded = k.load_he_context(ctx_bytes)
    seed = seal.save_secret_key(seed_only=True)
    with pytest.raises(RuntimeError, match="expecting seedOnly=false, but the given stream has seedOnly=true"):
        seeded.load_secret_key(seed)
    seeded.load_secret_key(seed, seed_only=True)
    # A tile is used with the context it was loaded into (tiles of two
    # contexts never mix, even when the contexts hold the same keys).
    assert np.allclose(k.Encoder(seeded).decrypt_decode_double(storage.load(seeded, "tile")), 2 * x, atol=EPS)

    # The secret key through a file.
    seal.save_secret_key_to_file("sk.bin")
    filed = k.load_he_context(ctx_bytes)
    filed.load_secret_key_from_file("sk.bin")
    assert np.allclose(k.Encoder(filed).decrypt_decode_double(storage.load(filed, "tile")), 2 * x, atol=EPS)


def test_debug_context_over_seal_and_mockup():
    req = k.HeConfigRequirement.insecure(512, 2, 30, 10)
    seal, mock = k.SealCkksContext(), k.MockupContext()
    dbg = k.DebugContext(seal, mock, diff_threshold=1e-3)
    dbg.init(req)
    enc = k.Encoder(dbg)
    x = np.linspace(0, 1, dbg.slot_count())
    c = enc.encode_encrypt(x)
    c.square()
    assert np.allclose(enc.decrypt_decode_double(c), x * x, atol=1e-4)


def test_debug_context_tiles_loaded_back_take_part_in_every_operation():
    req = k.HeConfigRequirement.insecure(1024, 6, 30, 10)
    seal, mock = k.SealCkksContext(), k.MockupContext()
    seal.init(req)
    mock.init(req)
    # The sides are compared within what 30 fractional bits hold: a rotation's
    # key switch alone errs by up to about 1e-5 there (the default threshold).
    dbg = k.DebugContext(seal, mock, 2 ** -15)
    enc = k.Encoder(dbg)
    n = dbg.slot_count()
    x = np.sin(np.arange(n) * 0.3)
    y = np.cos(np.arange(n) * 0.1) * 0.5
    original = enc.encode_encrypt(x)
    plain = enc.encode(y, original.get_chain_index())
    into_existing = k.CTile(dbg)
    into_existing.load_from_buffer(original.save_to_buffer())
    loaded_plain = k.load_ptile(dbg, plain.save_to_buffer())

    def sum_(a, b):
        a.add(b)
        return a

    for loaded in (k.load_ctile(dbg, original.save_to_buffer()), into_existing):
        assert loaded.get_current_device() == (k.DeviceType.DEVICE_CPU, 0)
        fresh = enc.encode_encrypt(y)
        results = [
            (sum_(k.load_ctile(dbg, loaded.save_to_buffer()), fresh), x + y),
            (sum_(enc.encode_encrypt(y), loaded), x + y),
            (loaded.get_multiply(fresh), x * y),
            (fresh.get_multiply(loaded), x * y),
            (loaded.get_multiply_plain(plain), x * y),
            (loaded.get_multiply_plain(loaded_plain), x * y),
            (fresh.get_multiply_plain(loaded_plain), y * y),
        ]
        rotated = k.load_ctile(dbg, loaded.save_to_buffer())
        rotated.rotate(2)
        rotated.add_plain(loaded_plain)
        results.append((rotated, np.roll(x, -2) + y))
        for tile, expected in results:
            # A product at 30 fractional bits on a ring of 2048 errs by about
            # 2^-19 (toleranceOf in the C++ tests gives 2^-15).
            assert np.max(np.abs(enc.decrypt_decode_double(tile) - expected)) < 2 ** -15


@pytest.mark.long
def test_create_from_a_list_then_init_for_generic_packing():
    he = k.HeContext.create(["Nope", "SEAL_CKKS"])
    assert type(he) is k.SealCkksContext
    he.init_for_generic_packing(light=True)
    assert he.slot_count() > 0 and he.has_secret_key()
    with pytest.raises(RuntimeError, match="HE context has already been initialized"):
        he.init_for_generic_packing()


def test_printing_contexts_and_tiles(seal):
    assert "SealCkksContext" in repr(seal)
    enc = k.Encoder(seal)
    c = enc.encode_encrypt([1.0, 2.0])
    text = repr(c)
    assert text.startswith("CTile") and text == str(c) == c.to_string()
    assert repr(enc.encode([1.0])).startswith("PTile")
    assert "Number of slots: 1024" in repr(seal.get_he_config_requirement())
