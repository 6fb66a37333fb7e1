"""Walks the whole Python surface of the module with wrong-typed arguments.

Run by test_wrong_types.py as a child process, in a directory of its own:

    python surface_walk.py count
    python surface_walk.py label NUMBER...
    python surface_walk.py run FIRST END MARKS
    python surface_walk.py nul

`count` prints the number of calls of the walk, `label` the text of the calls of those numbers; `run` makes
calls FIRST to END - 1, writing each call's number to the file MARKS (one line, unbuffered) just before making
it, so that the parent can tell which call a crash or a hang happened in. Every child builds the same fixtures and lists the same calls in the same order, so a
call's number names the same call in every child.

The surface is found at run time: every function of the module, and every constructor, method, static method
and property of every class it defines, with the parameter lists of their overloads read from their generated
signatures. Each is called with every wrong-typed value of BAD:
- alone, and in every position of each overload's parameters, the other positions holding plausible values of
  their annotated types (an HE context, one of the fixture objects, a number, a string...), which also puts the
  wrong value after a valid context wherever a context comes first;
- with the wrong value as `self` (a method called through its class);
- on real instances of the main classes (tiles, tile tensors, encoders, encrypted data, models, tables...).
Any outcome but a signal or a hang is fine here: a call may raise, or even succeed. The calls of no_value_calls,
pickling_calls and in_use_calls have a prescribed outcome instead: an instance whose __init__ never ran, or an
item of a list that has changed since it was taken, as `self` or in any position whose type fits, must be
refused; pickling must be refused for every class but the enumerations; a list that a call receives (itself,
an item of it, or in a list) must not change while the call converts its other arguments (a number whose
__index__ or __float__ tries to empty and refill the list). The calls of item_calls give an element of a list type
in one position (alone, as Optional or in a Python list), once standalone and once as an item of a list: both must
end alike. The calls of other_context_calls give an object of a context of its own in one position: it must still
belong to that context afterwards, stay as it was when the call failed, and be refused by a call that has a
context of its own (one of its other arguments, or `self`, belongs to a context), but for the list types' own
methods. The calls of mistake_calls give one user mistake (an operand with too few levels, a count of 10**6, a
bound of nan, inf or -1e30, an unknown string, a shape that does not fit): when the call fails, every argument must
hold what it held before. Such a call that ends otherwise ends its child with exit status 3.

Signatures name a class that was registered after the function by its C++ name (`kestrova::ProtocolMessage`,
`std::vector<kestrova::ProtocolMessage, ...>`); the walks read those as the module's class and list type.

`nul` is a walk of its own (see walk_nul_paths): every function that takes a file or directory path is called
with a path holding a NUL byte, and must refuse it without touching the file system. It prints each fault and
exits with status 1 when there is one.
"""

import copy
import math
import os
import pickle
import re
import sys
import weakref

import numpy as np

import _pykestrova_cppwrappers as k
from conftest import new_mockup as mockup
from test_multi_party import mp_context

MODULE = k.__name__

# The wrong-typed values, with the text that names each in a report.
BAD = (
    ("None", lambda: None),
    ("'abc'", lambda: "abc"),
    ("1", lambda: 1),
    ("nan", lambda: math.nan),
    ("[1]", lambda: [1]),
    ("bytearray(b'abc')", lambda: bytearray(b"abc")),
    ("memoryview(b'abc')", lambda: memoryview(b"abc")),
    ("-1", lambda: -1),
    ("2**70", lambda: 2**70),
)

# ----- Signatures -----

_OPEN, _CLOSE = "([{<", ")]}>"


def _split_params(text):
    """The parameter texts of a signature's text after its opening parenthesis, up to the matching one."""
    params, depth, cur, quote = [], 0, [], None
    i = 0
    while i < len(text):
        ch = text[i]
        if quote:
            cur.append(ch)
            if ch == "\\" and i + 1 < len(text):
                cur.append(text[i + 1])
                i += 1
            elif ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
            cur.append(ch)
        elif ch == "-" and text[i + 1:i + 2] == ">":  # "->" inside a default's text
            cur.append("->")
            i += 1
        elif ch in _OPEN:
            depth += 1
            cur.append(ch)
        elif ch in _CLOSE:
            if depth == 0:
                last = "".join(cur).strip()
                if last:
                    params.append(last)
                return params
            depth -= 1
            cur.append(ch)
        elif ch == "," and depth == 0:
            params.append("".join(cur).strip())
            cur = []
        else:
            cur.append(ch)
        i += 1
    return None


def _python_annotation(annotation):
    """The annotation with the library's C++ names that a signature shows for a class registered after the
    function (`kestrova::ProtocolMessage`, `std::vector<kestrova::ProtocolMessage, std::allocator<...> >`)
    written as the module names the class and its list type, so that the walks fill and judge those parameters
    as any other."""
    a = annotation.strip()
    vector = re.fullmatch(r"std::vector<kestrova::(\w+), std::allocator<kestrova::\1> ?>", a)
    if vector:
        list_type = next((t for t, e in LIST_TYPES.items() if e == vector.group(1)), None)
        return f"{MODULE}.{list_type}" if list_type else a
    name = re.fullmatch(r"kestrova::(\w+)", a)
    if name and isinstance(getattr(k, name.group(1), None), type):
        return f"{MODULE}.{name.group(1)}"
    return a


class Param:
    def __init__(self, text):
        name, _, rest = text.partition(":")
        annotation, eq, _ = rest.partition(" = ")
        self.name = name.strip()
        self.annotation = _python_annotation(annotation)
        self.has_default = bool(eq)
        self.star = self.name.startswith("*")


def overloads(fn):
    """The parameter lists (lists of Param) of the overloads of a pybind11 function, read from its docstring."""
    doc = getattr(fn, "__doc__", None) or ""
    name = getattr(fn, "__name__", None)
    if not name:
        return []
    head = re.compile(r"^(?:\d+\. )?" + re.escape(name) + r"\(")
    sigs = []
    for line in doc.splitlines():
        m = head.match(line)
        if not m:
            continue
        texts = _split_params(line[m.end():])
        if texts is None:
            continue
        if texts == ["*args", "**kwargs"] and "Overloaded function." in doc:
            continue
        sigs.append([Param(t) for t in texts])
    return sigs


def is_native(fn):
    """Whether fn is a function made by the binding layer (not a Python-level or inherited object method)."""
    return type(fn).__name__ in ("builtin_function_or_method", "instancemethod") and \
        "(" in (getattr(fn, "__doc__", None) or "")


# ----- Fixtures -----


class Fixtures:
    """The valid objects the walk passes beside the wrong ones, and the real instances it calls methods of."""

    def __init__(self, workdir):
        he = mockup()
        self.he = he
        objs = {}
        enc = k.Encoder(he)
        objs["Encoder"] = enc
        objs["CTile"] = enc.encode_encrypt([1.0, 2.0, 3.0])
        objs["PTile"] = enc.encode([1.0, 2.0])
        shape = k.TTShape()
        shape.add_dim(k.TTDim(-1, 2))
        shape.add_dim(k.TTDim(-1, 8))
        objs["TTShape"] = shape
        objs["TTDim"] = k.TTDim(-1, 8)
        tte = k.TTEncoder(he)
        objs["TTEncoder"] = tte
        objs["CTileTensor"] = tte.encode_encrypt(shape, np.ones((2, 8)))
        objs["PTileTensor"] = tte.encode(shape, np.ones((2, 8)))
        objs["DoubleTensor"] = k.DoubleTensor(np.arange(6.0).reshape(2, 3))

        # A logistic regression encrypted on a mockup context: plain and encrypted models, their encoder and data.
        hp = k.PlainModelHyperParams()
        hp.logistic_regression_activation = k.LRActivation.NONE
        plain = k.PlainModel.create(hp, [b'{"coef_": [[1.0, 2.0]], "intercept_": [0.5]}'], ["w.json"])
        req = k.HeRunRequirements()
        req.set_he_context_options(["SEAL_CKKS"])
        req.set_not_secure()
        req.optimize_for_batch_size(16)
        profile = k.HeModel.compile(plain, req)
        profile.set_not_secure_mockup()
        model_he = k.HeModel.create_context(profile)
        model = plain.get_empty_he_model(model_he)
        model.encode_encrypt(plain, profile)
        io = model.create_model_io_encoder()
        data = k.EncryptedData(model_he)
        io.encode_encrypt(data, [np.stack([np.linspace(-1, 1, 4), np.cos(np.arange(4))], axis=1)])
        objs.update(PlainModelHyperParams=hp, PlainModel=plain, HeRunRequirements=req, HeProfile=profile,
                    HeModel=model, ModelIoEncoder=io, EncryptedData=data, EncryptedBatch=data.get_batch(0))

        # An encrypted table of one bitwise and one numeric column, and its fields.
        csv = os.path.join(workdir, "table.csv")
        with open(csv, "w") as f:
            f.write("id:HYBRID_BITWISE;8,salary:NUM\n" + "".join(f"{i},{10.0 + i}\n" for i in range(8)))
        table = k.Table(he, csv)
        objs["Table"] = table
        field = table.create_compare_value(3, 8)
        objs["Field"] = field
        objs["FieldVector"] = k.FieldVector([field])
        objs["CTileVector"] = table.get_cell_content("salary", 0)

        # Statistics over encrypted columns.
        stats_csv = os.path.join(workdir, "stats.csv")
        with open(stats_csv, "w") as f:
            f.write("a,b\n" + "".join(f"{i * 0.1},{1 - i * 0.05}\n" for i in range(8)))
        plain_data = k.AnalysisDataPlain(stats_csv)
        analysis = k.AnalysisData(he)
        analysis.encode_encrypt(plain_data)
        calc = k.StatisticsCalculator(he, {"simpleStats": {}, "histogram": {}})
        objs.update(AnalysisDataPlain=plain_data, AnalysisData=analysis, AnalysisMetadata=analysis.get_metadata(),
                    StatisticsCalculator=calc)

        # Multi-party: protocols on the context of a key-owning participant, its requirement and configuration.
        mp_he = mp_context(1, [1, 2], 1, 2)
        mp_req = mp_he.get_he_config_requirement()
        objs.update(MultiPartyConfig=mp_req.get_multi_party_config(), HeConfigRequirement=mp_req,
                    InitProtocol=k.InitProtocol(mp_he), DecryptProtocol=k.DecryptProtocol(mp_he))

        # Record linkage and private set intersection.
        rl = k.RecordLinkageConfig()
        rl.set_records_fields(["id", "first"], "first")
        rl.set_num_bands_and_size_bands(2, 1)
        rule = k.RecordLinkageRule(rl)
        rule.set_field("first", k.RL_RULE_EQUAL)
        objs.update(RecordLinkageConfig=rl, RecordLinkageRule=rule, RecordLinkageManager=k.RecordLinkageManager(rl))
        psi, fl = mockup(64, 12), mockup(16, 30)
        secret = np.array([0x0123456789ABCDEF, 0xFEDCBA9876543210], dtype=np.uint64)
        objs["RtsPsiManager"] = k.RtsPsiManager(psi, fl, 1, np.array([3, 5], dtype=np.uint64),
                                                np.ones((2, 3)), secret, uid_bits=16)
        objs["AggregatorPsiManager"] = k.AggregatorPsiManager(psi, fl)

        # Storages: in the working directory, and in a Python object's dict.
        class Buffers(dict):
            def get_buffer_for_read(self, name):
                return self[name]

            def on_buffer_write_open(self, name):
                pass

            def on_buffer_write_close(self, name, data):
                self[name] = data

        objs["PythonBackedStorage"] = k.PythonBackedStorage(Buffers())
        objs["FitHyperParams"] = model.get_fit_hyperparams()

        # Process-wide settings, a storage in the working directory, traits.
        objs.update(InternalFlags=k.kestrova_internal_flags(), PrintOptions=k.get_print_options(),
                    HeTraits=he.get_traits(), FileStorage=k.FileStorage(os.path.join(workdir, "storage"), True))

        # A small initialised context of every backend class (an uninitialised one would spend seconds in each
        # call that initialises it with a value that happens to convert, None as False for one).
        objs["MockupContext"] = he
        for name in sorted(vars(k)):
            cls = getattr(k, name)
            if not isinstance(cls, type) or not issubclass(cls, k.HeContext) or name in objs:
                continue
            bgv = k.HeConfigRequirement.insecure(512, 2, 40, 10)
            bgv.plaintext_modulus = 12289
            for args in ((), (k.MockupContext(), k.MockupContext())):
                for req in (k.HeConfigRequirement.insecure(1024, 2, 40, 10), bgv):
                    try:
                        ctx = cls(*args)
                        ctx.init(req)
                        objs[name] = ctx
                        break
                    except Exception:
                        pass
                if name in objs:
                    break
        # The first member of every enumeration.
        for name in sorted(vars(k)):
            members = getattr(getattr(k, name), "__members__", None)
            if isinstance(getattr(k, name), type) and members and name not in objs:
                objs[name] = next(iter(members.values()))
        # Any other class that a plain constructor, or one taking the context, makes.
        for name in sorted(vars(k)):
            cls = getattr(k, name)
            if not isinstance(cls, type) or name in objs or issubclass(cls, (k.HeContext, BaseException)):
                continue
            for args in ((), (he,)):
                try:
                    objs[name] = cls(*args)
                    break
                except Exception:
                    pass
        self.objects = objs

    def of_type(self, annotation):
        """A plausible value of a parameter annotated with this type text, or None when none is known."""
        a = annotation.strip()
        if a.startswith("typing.") or a.startswith("Optional["):
            a = a.split("[", 1)[-1].rstrip("]") if "[" in a else a
        if a.startswith(MODULE + "."):
            name = a[len(MODULE) + 1:]
            cls = getattr(k, name, None)
            if isinstance(cls, type) and issubclass(cls, k.HeContext):
                return self.he
            obj = self.objects.get(name)
            if obj is None and isinstance(cls, type):
                obj = next((o for n, o in sorted(self.objects.items()) if isinstance(o, cls)), None)
            return obj
        simple = {"int": 1, "float": 1.0, "bool": True, "str": "abc", "bytes": b"abc", "complex": 1j,
                  "dict": {}, "json": {}, "object": None}
        if a in simple:
            return simple[a]
        if a.startswith("list[") or a.startswith("List["):
            return []
        if a.startswith("tuple["):
            return ()
        if a.startswith("dict[") or a.startswith("Dict["):
            return {}
        if a.startswith("numpy.ndarray") or a.startswith("Buffer"):
            return np.ones(2)
        return None


# ----- The calls -----

class Call:
    """One call of the walk: a target found at call time and argument makers (the wrong values are made anew)."""

    def __init__(self, label, target, args):
        self.label = label
        self.target = target  # a function of no arguments returning the callable
        self.args = args  # a list of (text, maker)

    def run(self):
        fn = self.target()
        fn(*[make() for _, make in self.args])


def _fill(fx, params):
    """Plausible values for params, as (text, maker) pairs."""
    res = []
    for p in params:
        v = fx.of_type(p.annotation)
        text = "he" if v is fx.he else (f"<{type(v).__name__}>" if v is not None and type(v).__module__ == MODULE
                                        else repr(v))
        res.append((text, (lambda v=v: v)))
    return res


def _positional(params):
    """The parameters that can be given positionally, and how many of them a call must give."""
    pos = []
    for p in params:
        if p.name == "/":  # the end of the positional-only parameters
            continue
        if p.name == "*" or p.name.startswith("**"):  # keyword-only from here
            break
        if p.star:
            pos.append(p)  # *args: any number; one stands for them
            break
        pos.append(p)
    required = sum(1 for p in pos if not p.has_default and not p.star)
    return pos, required


def _calls_of(fx, label, target, sigs, drop_self, self_arg=None):
    """The calls of one function: each wrong value alone and in every position of every overload, the others
    holding plausible values. drop_self: the overloads' first parameter is bound (a method of an instance or
    a constructor); self_arg: a (text, maker) given first (a wrong self)."""
    calls = []
    seen = set()
    pre = [self_arg] if self_arg else []

    def add(args):
        key = tuple(t for t, _ in args)
        if key in seen:
            return
        seen.add(key)
        calls.append(Call(f"{label}({', '.join(t for t, _ in args)})", target, args))

    for text, make in BAD:
        add(pre + [(text, make)])
    for sig in sigs:
        params = sig[1:] if drop_self or self_arg else sig
        pos, required = _positional(params)
        fill = _fill(fx, pos)
        for i in range(len(pos)):
            for text, make in BAD:
                args = list(fill[:max(i + 1, required)])
                args[i] = (text, make)
                add(pre + args)
        if self_arg:
            add(pre + fill[:required])
    return calls


def _class_members(cls):
    """The functions defined on cls itself by the binding layer: (name, kind, object), kind being 'method',
    'static' or 'property'."""
    res = []
    for name, obj in sorted(vars(cls).items()):
        if isinstance(obj, staticmethod):
            fn = obj.__func__
            if is_native(fn):
                res.append((name, "static", fn))
        elif isinstance(obj, property):
            res.append((name, "property", obj))
        elif type(obj).__name__ == "instancemethod" and is_native(obj.__func__):
            res.append((name, "method", obj.__func__))
        elif is_native(obj):
            res.append((name, "method", obj))
    return res


def _methods(cls):
    """The methods of cls that the binding layer defined, inherited ones included (each name once, the most
    derived), but for __init__: (class defining it, name, function)."""
    seen = set()
    for base in cls.__mro__:
        if base.__module__ != MODULE:
            continue
        for mname, kind, fn in _class_members(base):
            if kind == "method" and mname not in seen and mname != "__init__":
                seen.add(mname)
                yield base, mname, fn


def all_calls(fx):
    calls = []
    # Module functions.
    for name in sorted(vars(k)):
        fn = getattr(k, name)
        if isinstance(fn, type) or not is_native(fn):
            continue
        calls += _calls_of(fx, f"k.{name}", (lambda fn=fn: fn), overloads(fn), False)
    for cname in sorted(vars(k)):
        cls = getattr(k, cname)
        if not isinstance(cls, type):
            continue
        # Constructors.
        init = vars(cls).get("__init__")
        if init is not None and type(init).__name__ == "instancemethod":
            calls += _calls_of(fx, f"k.{cname}", (lambda cls=cls: cls), overloads(init.__func__), True)
        for mname, kind, fn in _class_members(cls):
            where = f"k.{cname}.{mname}"
            if kind == "static":
                calls += _calls_of(fx, where, (lambda fn=fn: fn), overloads(fn), False)
            elif kind == "property":
                for acc, fn2 in (("fget", fn.fget), ("fset", fn.fset)):
                    if fn2 is None or not is_native(fn2):
                        continue
                    for text, make in BAD:
                        args = [(text, make)] + ([(text, make)] if acc == "fset" else [])
                        calls.append(Call(f"{where}.{acc}({', '.join(t for t, _ in args)})",
                                          (lambda fn2=fn2: fn2), args))
                    if acc == "fset":
                        # A wrong value to set on a valid self, when the walk holds one.
                        obj = fx.objects.get(cname)
                        if obj is not None:
                            for text, make in BAD:
                                calls.append(Call(f"<{cname}>.{mname} = {text}", (lambda fn2=fn2: fn2),
                                                  [(f"<{cname}>", lambda obj=obj: obj), (text, make)]))
            else:
                # A wrong self: the method called through its class.
                for text, make in BAD:
                    calls += _calls_of(fx, where, (lambda cls=cls, mname=mname: getattr(cls, mname)),
                                       overloads(fn), True, self_arg=(text, make))
    # Methods of real instances, inherited ones included.
    for oname, obj in sorted(fx.objects.items()):
        cls = type(obj)
        seen = set()
        for base in cls.__mro__:
            if base.__module__ != MODULE:
                continue
            for mname, kind, fn in _class_members(base):
                if mname in seen or kind != "method" or mname == "__init__":
                    continue
                seen.add(mname)
                calls += _calls_of(fx, f"<{oname}>.{mname}",
                                   (lambda obj=obj, mname=mname: getattr(obj, mname)), overloads(fn), True)
    return calls


# ----- Paths with a NUL byte -----

# The parameters that name a file or a directory: a str or a list of str, named as the bindings name paths
# (file_name, file, files, csv_file, csv_path, path, root_path, lazy_load_dir).
PATH_NAME = re.compile(r"path|file|dir", re.IGNORECASE)
STR_LISTS = ("List[str]", "list[str]")


def _path_positions(params):
    return [i for i, p in enumerate(params)
            if PATH_NAME.search(p.name) and (p.annotation == "str" or p.annotation in STR_LISTS)]


def path_taking_calls(fx):
    """(label, target, params, path positions) for every overload of a module function, constructor, static
    method, and method of the walk's real instances (inherited ones included) that takes a path; params are
    the positional parameters up to the last path and at least the required ones."""
    found = []

    def add(label, target, fn, drop_self):
        for sig in overloads(fn):
            pos, required = _positional(sig[1:] if drop_self else sig)
            where = _path_positions(pos)
            if where:
                found.append((label, target, pos[:max(required, where[-1] + 1)], where))

    for name in sorted(vars(k)):
        obj = getattr(k, name)
        if isinstance(obj, type):
            init = vars(obj).get("__init__")
            if init is not None and type(init).__name__ == "instancemethod":
                add(f"k.{name}", (lambda cls=obj: cls), init.__func__, True)
            for mname, kind, fn in _class_members(obj):
                if kind == "static":
                    add(f"k.{name}.{mname}", (lambda fn=fn: fn), fn, False)
        elif is_native(obj):
            add(f"k.{name}", (lambda fn=obj: fn), obj, False)
    for oname, obj in sorted(fx.objects.items()):
        seen = set()
        for base in type(obj).__mro__:
            if base.__module__ != MODULE:
                continue
            for mname, kind, fn in _class_members(base):
                if kind == "method" and mname not in seen and mname != "__init__":
                    seen.add(mname)
                    add(f"<{oname}>.{mname}", (lambda obj=obj, mname=mname: getattr(obj, mname)), fn, True)
    return found


def _plant_file(cut):
    with open(cut, "wb") as f:
        f.write(b"not a file of the library\n")


def _plant_dir(cut):
    os.mkdir(cut)
    _plant_file(os.path.join(cut, "keep"))


# What is at the path before the NUL when the call is made: nothing (a write or a directory made there would
# show), a file that no reader accepts (a read of it would fail otherwise than by the refusal), a directory
# with a file in it (emptying it would show).
PLANTS = (("nothing", lambda cut: None), ("a file", _plant_file), ("a directory", _plant_dir))


def _tree(d):
    """Every path below d with its content (None for a directory)."""
    res = {}
    for root, dirs, files in os.walk(d):
        for n in dirs:
            res[os.path.relpath(os.path.join(root, n), d)] = None
        for n in files:
            with open(os.path.join(root, n), "rb") as f:
                res[os.path.relpath(os.path.join(root, n), d)] = f.read()
    return res


def _nul_args(fx, params, where, path):
    """Plausible values for params with path in each place of a path (a list of it for a list of paths); a
    list of bytes beside holds one item, as many as the paths."""
    args = []
    for i, p in enumerate(params):
        if i in where:
            args.append([path] if p.annotation in STR_LISTS else path)
        elif p.annotation in ("List[bytes]", "list[bytes]"):
            args.append([b"{}"])
        else:
            args.append(fx.of_type(p.annotation))
    return args


def _outcome(target, args):
    """The exception the call raises, or None."""
    try:
        target()(*args)
    except Exception as e:  # noqa: BLE001 - the caller judges it
        return e
    return None


def walk_nul_paths(fx, workdir):
    """Calls every path-taking function with the path <fresh dir>/cut + NUL + ".json" (an extension the model
    loaders accept) in each place of a path, the other arguments plausible, once for each plant at
    <fresh dir>/cut. A call must leave the directory as planted, and must refuse with "embedded null byte in path
    <fresh dir>/cut\\x00.json" (a ValueError, or an error that reports it: the model factory's, which tells
    what each model type said), return without error (a path only kept, as a lazy-load directory is), or fail
    as the same call with a path free of NUL does (it stops before it looks at the path: a model without a
    context, say). Returns the exit status: 1 when a call did otherwise."""
    calls = path_taking_calls(fx)
    faults = []
    n = 0
    for label, target, params, where in calls:
        for plant_name, plant in PLANTS:
            d = os.path.join(workdir, f"nul_{n}")
            n += 1
            os.mkdir(d)
            cut = os.path.join(d, "cut")
            plant(cut)
            before = _tree(d)
            e = _outcome(target, _nul_args(fx, params, where, cut + "\x00.json"))
            what = f"{label}({', '.join(p.name for p in params)}) with {plant_name} at the cut path"
            refusal = f"embedded null byte in path {cut}\\x00.json"
            if e is not None and str(e).startswith(refusal) and not isinstance(e, ValueError):
                faults.append(f"{what}: refused with {type(e).__name__}, not ValueError")
            elif e is not None and refusal not in str(e):
                clean = os.path.join(workdir, f"nul_{n}_clean")
                os.mkdir(clean)
                control = _outcome(target, _nul_args(fx, params, where, os.path.join(clean, "cut.json")))
                if type(control) is not type(e) or str(control) != str(e):
                    faults.append(f"{what}: {type(e).__name__}: {str(e)[:300]!r}")
            after = _tree(d)
            if after != before:
                changed = sorted(p for p in set(before) | set(after) if before.get(p, 0) != after.get(p, 0))
                faults.append(f"{what}: it made, removed or changed {changed} in the directory")
    for f in faults:
        print(f)
    print(f"{n} calls of {len(calls)} path-taking functions: {', '.join(sorted({c[0] for c in calls}))}")
    return 1 if faults else 0


# ----- Objects without a value, and pickling -----
#
# An instance whose __init__ never ran (made by __new__ alone) must raise TypeError wherever a call receives it,
# as `self` or in any argument position, also inside a list or a tuple; an item taken from a list that has changed
# since must raise RuntimeError in the same places. Every class but the enumerations refuses pickling with
# TypeError under every protocol; enumeration values pickle and come back equal, and the classes with __copy__
# still copy. A call whose outcome is prescribed and that ends otherwise ends the child with exit status 3 and
# a line on its standard error that names the outcome.

OUTCOME_STATUS = 3


class ExpectedCall(Call):
    """A call that must raise `expected` with `match` in its text, or succeed when `expected` is None."""

    def __init__(self, label, target, args, expected, match=""):
        super().__init__(label, target, args)
        self.expected, self.match = expected, match

    def run(self):
        try:
            super().run()
            outcome = None if self.expected is None else "no error"
        except BaseException as e:  # noqa: B036 - every outcome is judged here
            judged = self.expected is not None and isinstance(e, self.expected) and self.match in str(e)
            outcome = None if judged else f"{type(e).__name__}: {e}"
        if outcome is not None:
            want = "success" if self.expected is None else self.expected.__name__
            sys.stderr.write(f"{self.label}: expected {want}, got {outcome}\n")
            sys.stderr.flush()
            os._exit(OUTCOME_STATUS)


def _module_classes():
    """The classes the module binds (not its exception classes)."""
    return [(name, cls) for name, cls in sorted(vars(k).items())
            if isinstance(cls, type) and cls.__module__ == MODULE and not issubclass(cls, BaseException)]


def _retired_items(fx):
    """An item of each list type, taken before its list grew."""
    o = fx.objects
    lists = (k.CTileVector([o["CTile"]]), k.CTileTensorVector([o["CTileTensor"]]), k.FieldVector([o["Field"]]),
             k.ProtocolMessageVector([k.ProtocolMessage(fx.he)]))
    items = []
    for v in lists:
        items.append(v[0])
        v.append(v[0])
    return items


def _holding(fx, annotation, bad_of):
    """A (text, maker) whose value holds the object bad_of(cls) gives for the module class cls that a parameter
    annotated `annotation` names, alone, as Optional, in a list or in a tuple; None when it names no such class."""
    a = annotation.strip()
    if a.startswith("typing."):
        a = a[len("typing."):]
    inner = re.fullmatch(r"(Optional|List|list|Tuple|tuple)\[(.*)\]", a)
    if inner is None:
        cls = getattr(k, a[len(MODULE) + 1:], None) if a.startswith(MODULE + ".") else None
        return bad_of(cls) if isinstance(cls, type) else None
    kind, parts = inner.group(1), _split_params(inner.group(2) + ")") or []
    held = [_holding(fx, part, bad_of) for part in parts]
    if not any(held):
        return None
    if kind == "Optional":
        return held[0]
    if kind in ("List", "list"):
        return f"[{held[0][0]}]", (lambda make=held[0][1]: [make()])
    makers = [h if h else (repr(fx.of_type(part)), lambda v=fx.of_type(part): v) for h, part in zip(held, parts)]
    return (f"({', '.join(t for t, _ in makers)})", lambda makers=makers: tuple(make() for _, make in makers))


def _functions(fx):
    """Every function of the surface that a call can reach with plausible arguments: (label, target maker,
    overloads, whether the overloads' first parameter is already bound)."""
    for name, obj in sorted(vars(k).items()):
        if not isinstance(obj, type):
            if is_native(obj):
                yield f"k.{name}", (lambda fn=obj: fn), overloads(obj), False
            continue
        init = vars(obj).get("__init__")
        if init is not None and type(init).__name__ == "instancemethod":
            yield f"k.{name}", (lambda cls=obj: cls), overloads(init.__func__), True
        inst = fx.objects.get(name)
        inst = inst if isinstance(inst, obj) else None
        for mname, kind, fn in _class_members(obj):
            if kind == "static":
                yield f"k.{name}.{mname}", (lambda fn=fn: fn), overloads(fn), False
            elif inst is not None and kind == "method" and mname != "__init__":
                yield f"<{name}>.{mname}", (lambda o=inst, m=mname: getattr(o, m)), overloads(fn), True
            elif inst is not None and kind == "property" and fn.fset is not None and is_native(fn.fset):
                yield (f"<{name}>.{mname} =", (lambda o=inst, f=fn.fset: lambda v: f(o, v)), overloads(fn.fset),
                       True)


def _self_calls(fx, cls, bad, expected, match):
    """Every method and property accessor of cls, inherited ones included, with the object of `bad` as self; not
    the constructors (__init__, and __setstate__ of the enumerations), which initialise an instance."""
    calls, seen = [], set()
    for base in cls.__mro__:
        if base.__module__ != MODULE:
            continue
        for mname, kind, fn in _class_members(base):
            if mname in seen or kind == "static" or mname in ("__init__", "__setstate__"):
                continue
            seen.add(mname)
            if kind == "property":
                accessors = [(acc, f) for acc, f in (("fget", fn.fget), ("fset", fn.fset)) if f is not None]
                for acc, f in accessors:
                    args = [bad] + ([("None", lambda: None)] if acc == "fset" else [])
                    calls.append(ExpectedCall(f"{base.__name__}.{mname}.{acc}({', '.join(t for t, _ in args)})",
                                              (lambda f=f: f), args, expected, match))
                continue
            sig = (overloads(fn) or [[]])[0]
            pos, required = _positional(sig[1:])
            args = [bad] + _fill(fx, pos[:required])
            calls.append(ExpectedCall(f"{base.__name__}.{mname}({', '.join(t for t, _ in args)})",
                                      (lambda base=base, mname=mname: getattr(base, mname)), args, expected, match))
    return calls


def _argument_calls(fx, bad_of, expected, match):
    """Every function with the object of bad_of in each position whose annotation names a class it fits,
    the other positions holding plausible values."""
    calls, seen = [], set()
    for label, target, sigs, drop_self in _functions(fx):
        for sig in sigs:
            pos, required = _positional(sig[1:] if drop_self else sig)
            fill = _fill(fx, pos)
            for i, p in enumerate(pos):
                held = _holding(fx, p.annotation, bad_of)
                if held is None:
                    continue
                args = list(fill[:max(i + 1, required)])
                args[i] = held
                text = f"{label}({', '.join(t for t, _ in args)})"
                if text not in seen:
                    seen.add(text)
                    calls.append(ExpectedCall(text, target, args, expected, match))
    return calls


def _pickle_round_trip(obj, protocol):
    back = pickle.loads(pickle.dumps(obj, protocol))
    assert type(back) is type(obj) and back == obj, (back, obj)


def pickling_calls(fx):
    """Pickling, under every protocol, of the fixture object of each class; copies of those with __copy__."""
    calls = []
    for name, cls in _module_classes():
        obj = fx.objects.get(name)
        if type(obj) is not cls:
            continue
        make = (f"<{name}>", lambda obj=obj: obj)
        enumeration = hasattr(cls, "__members__")
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            args = [make, (str(protocol), lambda p=protocol: p)]
            if enumeration:
                calls.append(ExpectedCall(f"pickle round trip of <{name}>, protocol {protocol}",
                                          lambda: _pickle_round_trip, args, None))
            else:
                calls.append(ExpectedCall(f"pickle.dumps(<{name}>, {protocol})", lambda: pickle.dumps, args,
                                          TypeError, "cannot pickle"))
        if not enumeration:
            calls.append(ExpectedCall(f"<{name}>.__reduce__()", lambda obj=obj: obj.__reduce__, [], TypeError,
                                      "cannot pickle"))
        if hasattr(cls, "__copy__"):
            for copier in (copy.copy, copy.deepcopy):
                calls.append(ExpectedCall(f"{copier.__name__}(<{name}>)", lambda c=copier: c, [make], None))
    return calls


def no_value_calls(fx):
    """The calls with an uninitialised instance or a retired list item."""
    retired = _retired_items(fx)

    def uninitialised(cls):
        return f"<{cls.__name__}.__new__>", (lambda cls=cls: cls.__new__(cls))

    def retired_of(cls):
        item = next((i for i in retired if isinstance(i, cls)), None)
        return None if item is None else (f"<retired {type(item).__name__} item>", lambda item=item: item)

    uninit = (TypeError, "was never initialized")
    changed = (RuntimeError, "has changed since")
    calls = []
    for name, cls in _module_classes():
        calls += _self_calls(fx, cls, uninitialised(cls), *uninit)
    for item in retired:
        calls += _self_calls(fx, type(item), retired_of(type(item)), *changed)
    calls += _argument_calls(fx, uninitialised, *uninit)
    calls += _argument_calls(fx, retired_of, *changed)
    return calls


# ----- Lists in use -----
#
# While a call runs that received a list, an item of it or a list holding one of those, no other call may add or
# remove elements of the list: Python code that runs inside the call (here the conversion of a number) is refused
# with ListInUseError. Each call gets a fresh list of two elements, its item in every position whose type fits an
# element or the list, and a Mutator in every int, float and bool position (the list itself as `self` for the
# list type's methods, an item as `self` for its element class's methods).

LIST_TYPES = {"CTileVector": "CTile", "CTileTensorVector": "CTileTensor", "FieldVector": "Field",
              "ProtocolMessageVector": "ProtocolMessage"}
NUMBERS = ("int", "float", "bool")


class Mutator:
    """A number whose conversion tries to empty the list and refill it with 64 copies of an element; each try
    is recorded: refused, or what happened instead."""

    def __init__(self, lst, element):
        self.lst, self.element, self.tries = lst, element, []

    def _change(self):
        try:
            self.lst.clear()
            self.lst.extend([self.element] * 64)
            self.tries.append("the list changed")
        except k.ListInUseError:
            self.tries.append("refused")
        except BaseException as e:  # noqa: B036 - reported
            self.tries.append(f"{type(e).__name__}: {e}")

    def __index__(self):
        self._change()
        return 1

    __int__ = __index__

    def __float__(self):
        self._change()
        return 1.0

    def __bool__(self):
        self._change()
        return True


class InUseCall(Call):
    """A call whose arguments are made anew from a fresh list: makers take (list, item, mutator)."""

    def __init__(self, label, target, args, list_type, element):
        super().__init__(label, target, args)
        self.list_type, self.element = list_type, element

    def run(self):
        lst = getattr(k, self.list_type)([self.element, self.element])
        scene = (lst, lst[0], Mutator(lst, self.element))
        try:
            self.target(scene)(*[make(scene) for _, make in self.args])
        except BaseException:  # noqa: B036 - any outcome of the call is fine; the list's is judged below
            pass
        wrong = [t for t in scene[2].tries if t != "refused"]
        if wrong:
            sys.stderr.write(f"{self.label}: the list was changed while the call used it: {wrong[0]}\n")
            sys.stderr.flush()
            os._exit(OUTCOME_STATUS)


def in_use_calls(fx):
    """The calls with a list, or an item of it, and numbers that try to change that list."""
    calls = []
    for list_type, element_class in LIST_TYPES.items():
        element = (k.ProtocolMessage(fx.he) if element_class == "ProtocolMessage"
                   else fx.objects.get(element_class))
        if element is None:
            continue
        fits = {MODULE + "." + list_type: ("<list>", lambda s: s[0]),
                MODULE + "." + element_class: ("<item>", lambda s: s[1])}

        def scene_args(params, fits=fits):
            """(text, maker of a scene) for params, or None when they have no number or nothing of the list."""
            args, numbers, held = [], 0, 0
            for p in params:
                a = p.annotation.strip()
                inner = re.fullmatch(r"(?:typing\.)?(?:List|list)\[(.*)\]", a)
                if a in NUMBERS:
                    numbers += 1
                    args.append(("<Mutator>", lambda s: s[2]))
                elif a in fits:
                    held += 1
                    args.append(fits[a])
                elif inner and inner.group(1) in fits:
                    held += 1
                    text, make = fits[inner.group(1)]
                    args.append((f"[{text}]", lambda s, make=make: [make(s)]))
                else:
                    v = fx.of_type(a)
                    args.append((repr(v) if v is None or type(v).__module__ != MODULE else f"<{type(v).__name__}>",
                                 lambda s, v=v: v))
            return args if numbers else None, held

        def add(label, target, params, self_held=False):
            args, held = scene_args(params)
            if args is not None and (held or self_held):
                calls.append(InUseCall(f"{label}({', '.join(t for t, _ in args)})", target, args, list_type,
                                       element))

        # The list type's methods on the list, its element class's methods (inherited ones too) on an item.
        for cls, text, pick in ((getattr(k, list_type), "<list>", 0), (getattr(k, element_class), "<item>", 1)):
            for _, mname, fn in _methods(cls):
                for sig in overloads(fn):
                    add(f"{text}.{mname}", (lambda s, m=mname, pick=pick: getattr(s[pick], m)),
                        _positional(sig[1:])[0], self_held=True)
        # Every other function that takes the element, the list or a list of elements.
        for label, target, sigs, drop_self in _functions(fx):
            for sig in sigs:
                add(label, (lambda s, target=target: target()), _positional(sig[1:] if drop_self else sig)[0])
    return calls


# ----- Items of a list where an element is taken -----
#
# An item of a list type (`v[0]`) is taken wherever an object of its element class is, alone, as Optional or in a
# Python list: each function is called once with a standalone element (a copy where its class has __copy__) in one
# such position and once with an item of a fresh list holding a copy of it, the other positions holding the walk's
# objects (tiles, tile tensors and lists copied anew, also `self`), and both calls must end alike: both succeed, or
# both raise the same exception with the same text. A call that ends otherwise ends its child with exit status 3.


def _outcome_text(target, args):
    """None when the call succeeds, else its exception's type and text (addresses left out)."""
    try:
        target(*args)
        return None
    except BaseException as e:  # noqa: B036 - compared as it is
        return f"{type(e).__name__}: {re.sub(r'0x[0-9a-f]+', '0x?', str(e))}"


class ItemCall(Call):
    """A call with an element in one position, made once standalone and once as an item of a list (put(x) is
    what is passed: x, or a Python list of it)."""

    def __init__(self, label, target, args, position, element, list_type, put):
        super().__init__(label, target, args)
        self.position, self.element, self.list_type, self.put = position, element, list_type, put

    def _run(self, element):
        args = [_copied(make()) for _, make in self.args]
        args[self.position:self.position] = [self.put(element)]
        return _outcome_text(self.target(), args)

    def run(self):
        # The item first: its list holds a copy of the element, so that what the call does to it does not reach
        # the standalone call.
        lst = getattr(k, self.list_type)([self.element])
        as_item = self._run(lst[0])
        alone = self._run(_copied(self.element))
        if as_item != alone:
            sys.stderr.write(f"{self.label}: a standalone element gives {alone or 'success'}, an item of a list "
                             f"{as_item or 'success'}\n")
            sys.stderr.flush()
            os._exit(OUTCOME_STATUS)


def item_calls(fx):
    """Every function, in every position whose type is the element class of a list type (alone, Optional or in
    a list), with a standalone element and with an item of a list."""
    calls, seen = [], set()
    elements = {}
    for list_type, element_class in LIST_TYPES.items():
        element = (k.ProtocolMessage(fx.he) if element_class == "ProtocolMessage"
                   else fx.objects.get(element_class))
        if element is not None:
            elements[f"{MODULE}.{element_class}"] = (element, list_type, element_class)
    for label, target, sigs, drop_self in _functions(fx):
        # A method of one of the walk's objects runs on a copy of it, so that neither call sees what the other did.
        owner = getattr(target(), "__self__", None)
        if drop_self and owner is not None and type(owner).__module__ == MODULE:
            target = (lambda owner=owner, name=target().__name__: getattr(_copied(owner), name))
        for sig in sigs:
            pos, required = _positional(sig[1:] if drop_self else sig)
            fill = _fill(fx, pos)
            for i, p in enumerate(pos):
                a = p.annotation.strip()
                if a.startswith("typing."):
                    a = a[len("typing."):]
                inner = re.fullmatch(r"(Optional|List|list)\[(.*)\]", a)
                name = (inner.group(2) if inner else a).strip()
                if name not in elements:
                    continue
                element, list_type, element_class = elements[name]
                listed = inner is not None and inner.group(1) != "Optional"
                others = fill[:max(i + 1, required)]
                shown = [t for t, _ in others]
                shown[i] = f"[<{element_class} item>]" if listed else f"<{element_class} item>"
                key = f"{label}({', '.join(shown)})"
                if key not in seen:
                    seen.add(key)
                    calls.append(ItemCall(key, target, others[:i] + others[i + 1:], i, element, list_type,
                                          (lambda x: [x]) if listed else (lambda x: x)))
    return calls


# ----- Objects of another context -----
#
# An object that belongs to a context (a tile, a tile tensor, encrypted data, a field, a message, a list of those)
# is passed in every position whose type fits, as it is, as an item of a list, in a Python list and as `self`,
# while the other positions hold the walk's objects: the call runs under other contexts than the object's, which
# is a new context for each call. Whether the call writes the object (an output) or only reads it, afterwards the
# object still belongs to its own context (the context id in its saved header says so), keeps it alive once
# nothing else refers to it, and holds what it held if the call failed: an output of another context is refused
# before anything changes. A list that the call empties and fills again may hold elements of the call's context
# afterwards; those that are still of the list's old context keep it alive. A call that ends otherwise ends its
# child with exit status 3.


def _saved_context_id(obj):
    """The context id in the first header of obj's saved form: its own, or that of its first tile for a field,
    whose own record has none (None when obj cannot be saved, as an empty tile, or holds no header)."""
    try:
        data = obj.save_to_buffer()
    except Exception:  # noqa: BLE001 - an object that cannot be saved names no context
        return None
    # A header: the magic number, the version, the class name (a length and the text), the context id.
    start = data.find((0x4B535452).to_bytes(4, "little"))
    if start < 0:
        return None
    at = start + 12 + int.from_bytes(data[start + 8:start + 12], "little")
    return int.from_bytes(data[at:at + 4], "little", signed=True)


def _saved(obj):
    try:
        return obj.save_to_buffer()
    except Exception as e:  # noqa: BLE001 - compared as it is
        return repr(e)


def _context_objects(workdir):
    """Per class whose objects belong to a context: a maker of (a new context, an object of it with content)."""

    def tile():
        he = mockup()
        return he, k.Encoder(he).encode_encrypt([1.0, 2.0, 3.0])

    def tensor():
        he = mockup()
        return he, k.TTEncoder(he).encode_encrypt(k.TTShape([2, 8]), np.ones((2, 8)))

    def plain_tile():
        he = mockup()
        return he, k.Encoder(he).encode([1.0, 2.0])

    def plain_tensor():
        he = mockup()
        return he, k.TTEncoder(he).encode(k.TTShape([2, 8]), np.ones((2, 8)))

    def batch():
        he, t = tensor()
        b = k.EncryptedBatch(he)
        b.add_item(t)
        return he, b

    def data():
        he, b = batch()
        d = k.EncryptedData(he)
        d.add_batch(b)
        return he, d

    def field():
        he = mockup()
        return he, k.Table(he, os.path.join(workdir, "table.csv")).create_compare_value(3, 8)

    def analysis():
        he = mockup()
        a = k.AnalysisData(he)
        a.encode_encrypt(k.AnalysisDataPlain(os.path.join(workdir, "stats.csv")))
        return he, a

    def message():
        he = mp_context(1, [1, 2], 1, 2)
        sent = k.ProtocolMessageVector()
        k.InitProtocol(he).execute_next_round(sent, k.ProtocolMessageVector())
        return he, sent.pop()

    def listed(make, list_type):
        def make_list():
            he, x = make()
            return he, getattr(k, list_type)([x])
        return make_list

    makers = {"CTile": tile, "PTile": plain_tile, "CTileTensor": tensor, "PTileTensor": plain_tensor,
              "EncryptedBatch": batch, "EncryptedData": data, "Field": field, "AnalysisData": analysis,
              "ProtocolMessage": message}
    for list_type, element in LIST_TYPES.items():
        makers[list_type] = listed(makers[element], list_type)
    return makers


_BOUND_CLASSES = {}


def _bound_to_a_context(x):
    """Whether x is bound to one HE context: a context, or an instance of a class whose constructor takes one (a
    tile, an encoder, an evaluator, a model...); not a list type, whose elements may be of any context."""
    if isinstance(x, k.HeContext):
        return True
    cls = type(x)
    if cls.__module__ != MODULE or cls.__name__ in LIST_TYPES:
        return False
    if cls not in _BOUND_CLASSES:
        def takes_context(c):
            init = vars(c).get("__init__")
            if init is None or type(init).__name__ != "instancemethod":
                return False
            return any(p.annotation == f"{MODULE}.HeContext" for sig in overloads(init.__func__) for p in sig[1:])
        _BOUND_CLASSES[cls] = any(c.__module__ == MODULE and takes_context(c) for c in cls.__mro__)
    return _BOUND_CLASSES[cls]


def _copied(x):
    """A copy of x when it is a list type or a class with __copy__ (tiles, tile tensors), else x itself."""
    if type(x).__name__ in LIST_TYPES:
        return type(x)(x)
    return copy.copy(x) if hasattr(type(x), "__copy__") and type(x).__module__ == MODULE else x


class OtherContextCall(Call):
    """A call with an object of a new context, made by make_object, in one position (put(object) is what is
    passed: the object, an item of it, a Python list of it) and the walk's objects elsewhere. The object, or each
    element of it when it is a list type, is judged afterwards; strict: it must still belong to its context (not a
    list that the call may fill again)."""

    def __init__(self, label, target, args, position, make_object, put, strict, classes, any_context=False):
        super().__init__(label, target, args)
        self.position, self.make_object, self.put, self.strict = position, make_object, put, strict
        self.classes, self.any_context = classes, any_context

    def run(self):
        he, obj = self.make_object()
        own = he.get_context_id()
        ref = weakref.ref(he)
        del he
        judged = obj if isinstance(obj, tuple(getattr(k, t) for t in LIST_TYPES)) else None
        parts = list(judged) if judged is not None else [obj]
        before = [_saved(x) for x in parts]
        # Copies of the walk's tiles, tile tensors and lists, so that what one call does to them (or a fault
        # that gives them another context) reaches no other call.
        args = [_copied(make()) for _, make in self.args]
        # The other objects with a context (not lists, which may gain elements of any context) keep theirs.
        others = [(i, x, _saved_context_id(x)) for i, x in enumerate(args)
                  if type(x).__name__ in self.classes and type(x).__name__ not in LIST_TYPES]
        # The call has a context of its own when it is made on, or given, an object bound to one.
        fn = self.target()
        own_context = not self.any_context and \
            any(_bound_to_a_context(x) for x in args + [getattr(fn, "__self__", None)])
        args[self.position:self.position] = [self.put(obj)]
        failed = False
        try:
            fn(*args)
        except BaseException:  # noqa: B036 - both outcomes are judged below
            failed = True
        # Nothing here makes a reference cycle: what the call no longer holds is gone.
        del args
        faults = [f"argument {i + (i >= self.position)} now belongs to context {_saved_context_id(x)}, not to its "
                  f"own {was}" for i, x, was in others if _saved_context_id(x) != was]
        if judged is not None:
            parts = list(judged)
        if self.strict and ref() is None:
            # The object, or the list of the item, held the context: it was let go of.
            faults.append("the object no longer keeps its context alive")
        else:
            ids = [_saved_context_id(x) for x in parts]
            if self.strict and any(i not in (own, None) for i in ids):
                faults.append(f"the object now belongs to context {ids}, not to its own {own}")
            if own in ids and ref() is None:
                faults.append("its context is gone while elements of the list still belong to it")
            if failed and [_saved(x) for x in parts] != before:
                faults.append("the call failed and changed the object")
            if not failed and own_context and own in ids:
                # What the call read (an operand, or an element of a list of operands) was of another context than
                # the call's: its result, or the object the call changed, is now bound to two contexts or to the
                # wrong one.
                faults.append("the call took it beside objects of another context")
        if faults:
            sys.stderr.write(f"{self.label}: {'; '.join(faults)}\n")
            sys.stderr.flush()
            os._exit(OUTCOME_STATUS)


def other_context_calls(fx, workdir):
    """Every function, in every position whose type is a class with a context, a list type or a list of either,
    and every method with `self` of such a class, given an object of another context."""
    makers = _context_objects(workdir)
    elements = {e: t for t, e in LIST_TYPES.items()}
    calls, seen = [], set()

    def placements(annotation):
        """(text, maker, put, strict) for the objects of another context that fit a parameter so annotated: the
        object itself, and an item of a list of it for the element classes of the list types."""
        a = annotation.strip()
        if a.startswith("typing."):
            a = a[len("typing."):]
        inner = re.fullmatch(r"(Optional|List|list)\[(.*)\]", a)
        name = (inner.group(2) if inner else a).strip()
        if not name.startswith(MODULE + ".") or name[len(MODULE) + 1:] not in makers:
            return []
        name = name[len(MODULE) + 1:]
        wrap = (lambda x: [x]) if inner and inner.group(1) != "Optional" else (lambda x: x)
        brackets = "[{}]" if inner and inner.group(1) != "Optional" else "{}"
        res = [(brackets.format(f"<{name} of another context>"), makers[name], wrap, name not in LIST_TYPES)]
        if name in elements:
            res.append((brackets.format(f"<{name} item of another context>"), makers[elements[name]],
                        lambda x, wrap=wrap: wrap(x[0]), True))
        return res

    def add(label, target, fill, position, placement, any_context=False):
        text, make, put, strict = placement
        shown = [t for t, _ in fill]
        shown.insert(position, text)
        key = f"{label}({', '.join(shown)})"
        if key not in seen:
            seen.add(key)
            calls.append(OtherContextCall(key, target, fill, position, make, put, strict, makers, any_context))

    for label, target, sigs, drop_self in _functions(fx):
        for sig in sigs:
            pos, required = _positional(sig[1:] if drop_self else sig)
            fill = _fill(fx, pos)
            for i, p in enumerate(pos):
                for placement in placements(p.annotation):
                    others = fill[:max(i + 1, required)]
                    add(label, target, others[:i] + others[i + 1:], i, placement)
    # `self` of another context.
    for name in makers:
        for base, mname, fn in _methods(getattr(k, name)):
            for sig in overloads(fn):
                pos, required = _positional(sig[1:])
                # A list type's own methods take elements of any context.
                for placement in placements(f"{MODULE}.{name}"):
                    add(f"{name}.{mname}", (lambda base=base, m=mname: getattr(base, m)), _fill(fx, pos[:required]),
                        0, placement, any_context=name in LIST_TYPES)
    return calls


# ----- Calls given a user mistake -----
#
# A call that fails leaves every argument as it was. Every function of the surface is called with an operand
# that has too few levels (a tile or a tile tensor at chain index 0, and at chain index 1) in each position whose
# type is a tile or a tile tensor, alone or in a list, and every method of the tiles and tile tensors with such an
# operand as `self`. The methods of the tiles, tile tensors, encoders and function evaluators are also called with
# each other mistake in each position whose type fits: a count of 10**6, a bound of nan, inf or -1e30, a
# composition string of unknown components, a shape that does not fit. (Counts go to these classes only: elsewhere
# a count of 10**6 may ask for gigabytes, as the random inputs of a model's encoder do.) When the call raises,
# every argument, `self` included, must hold what it held before: its saved form (values, chain index and
# scale), each element of a list, the bytes of an array. A call that ends otherwise ends its child with exit
# status 3.

MISTAKE_CLASSES = ("CTile", "PTile", "CTileTensor", "PTileTensor", "Encoder", "TTEncoder", "FunctionEvaluator",
                   "TTFunctionEvaluator", "NativeFunctionEvaluator")

MISTAKES = {
    "int": (("10**6", lambda: 10**6),),
    "float": (("nan", lambda: math.nan), ("inf", lambda: math.inf), ("-1e30", lambda: -1e30)),
    "str": (("'x_y'", lambda: "x_y"),),
    MODULE + ".TTShape": (("<TTShape that does not fit>", lambda: k.TTShape([4, 4])),),
}


def _low_level_operands(fx):
    """Per class, the (text, maker) of operands at chain index 0 and 1 (the walk's context has 3 levels)."""
    enc, tte, shape = k.Encoder(fx.he), k.TTEncoder(fx.he), fx.objects["TTShape"]
    tiles = [(f"<CTile at chain index {ci}>", lambda ci=ci: enc.encode_encrypt([0.5, -0.25, 0.75], ci))
             for ci in (0, 1)]
    tensors = [(f"<CTileTensor at chain index {ci}>",
                lambda ci=ci: tte.encode_encrypt(shape, np.full((2, 8), 0.5), ci)) for ci in (0, 1)]
    return {"CTile": tiles, "Tile": tiles, "CTileTensor": tensors, "TileTensor": tensors}


def _held(x):
    """What x holds, to compare: its saved form, its elements, its bytes (None for what holds nothing to judge)."""
    if isinstance(x, np.ndarray):
        return x.tobytes()
    if isinstance(x, (list, tuple)) or type(x).__name__ in LIST_TYPES:
        return [_held(e) for e in x]
    if type(x).__module__ == MODULE and hasattr(x, "save_to_buffer"):
        return _saved(x)
    return None


class MistakeCall(Call):
    """A call given one mistake; self_of: the (text, maker) of a `self` to call the method named by target on."""

    def __init__(self, label, target, args, self_of=None):
        super().__init__(label, target, args)
        self.self_of = self_of

    def run(self):
        args = [_copied(make()) for _, make in self.args]
        if self.self_of is not None:
            obj = self.self_of[1]()
            fn = getattr(obj, self.target)
        else:
            fn = self.target()
            obj = getattr(fn, "__self__", None)
            if type(obj).__module__ == MODULE and not isinstance(obj, type):
                # The walk's own instance is left alone: the method runs on a copy when the class has one.
                copied = _copied(obj)
                if copied is not obj:
                    obj, fn = copied, getattr(copied, fn.__name__)
            else:
                obj = None
        judged = ([obj] if obj is not None else []) + args
        before = [_held(x) for x in judged]
        try:
            fn(*args)
            return
        except BaseException:  # noqa: B036 - a failure is judged below
            pass
        changed = [i for i, (x, was) in enumerate(zip(judged, before)) if _held(x) != was]
        if changed:
            what = ", ".join("self" if obj is not None and i == 0 else f"argument {i - (obj is not None)}"
                             for i in changed)
            sys.stderr.write(f"{self.label}: the call failed and changed {what}\n")
            sys.stderr.flush()
            os._exit(OUTCOME_STATUS)


def mistake_calls(fx):
    low = _low_level_operands(fx)
    calls, seen = [], set()

    def add(call):
        if call.label not in seen:
            seen.add(call.label)
            calls.append(call)

    def low_of(ci):
        return lambda cls: (low.get(cls.__name__) or [None, None])[ci]

    for label, target, sigs, drop_self in _functions(fx):
        if label.endswith(" ="):
            continue  # a setter takes one value
        owner = re.match(r"^(?:<|k\.)(\w+)", label).group(1)
        for sig in sigs:
            pos, required = _positional(sig[1:] if drop_self else sig)
            fill = _fill(fx, pos)
            for i, p in enumerate(pos):
                made = [_holding(fx, p.annotation, low_of(ci)) for ci in (0, 1)]
                if owner in MISTAKE_CLASSES:
                    made += MISTAKES.get(p.annotation.strip(), ())
                for held in made:
                    if held is None:
                        continue
                    args = list(fill[:max(i + 1, required)])
                    args[i] = held
                    add(MistakeCall(f"{label}({', '.join(t for t, _ in args)})", target, args))
    # `self` with too few levels.
    for name in ("CTile", "CTileTensor"):
        for _, mname, fn in _methods(getattr(k, name)):
            for sig in overloads(fn):
                pos, required = _positional(sig[1:])
                args = _fill(fx, pos[:required])
                for self_of in low[name]:
                    add(MistakeCall(f"{self_of[0]}.{mname}({', '.join(t for t, _ in args)})", mname, args,
                                    self_of))
    return calls


def main(argv):
    # The parent starts each child in a new directory of its own: anything a call writes lands there.
    workdir = os.getcwd()
    fx = Fixtures(workdir)
    if argv[1] == "nul":
        return walk_nul_paths(fx, workdir)
    calls = all_calls(fx) + no_value_calls(fx) + pickling_calls(fx) + in_use_calls(fx) + item_calls(fx) + \
        other_context_calls(fx, workdir) + mistake_calls(fx)
    if argv[1] == "count":
        print(len(calls))
        return 0
    if argv[1] == "label":
        for i in argv[2:]:
            print(calls[int(i)].label)
        return 0
    first, end, marks = int(argv[2]), int(argv[3]), argv[4]
    fd = os.open(marks, os.O_WRONLY | os.O_APPEND)
    # Library output (debug prints of the objects) is not wanted here.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    for i in range(first, min(end, len(calls))):
        os.write(fd, b"%d\n" % i)
        try:
            calls[i].run()
        except BaseException:  # noqa: B036 - any Python outcome is fine; only a signal or a hang is not
            pass
    os.write(fd, b"done\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
