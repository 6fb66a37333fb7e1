#!/usr/bin/env python3
"""Lists the names that two sources of one batch of a unity build both define locally.

Usage: scripts/unity-names.py [build directory]   (default: build)

A unity build compiles a batch of sources as one translation unit, so a name a source keeps to itself (in an
anonymous namespace, or static at namespace scope), or a macro it defines, is seen by the sources after it in its
batch. Two such names that collide make the batch fail to compile, but two helpers of one name with other
parameters compile, and a call may then take the other source's helper without a word. This script reads the
batches CMake wrote (<build>/**/Unity/*.cxx) and prints, for each batch, the pairs of sources that define a name in
common; it exits with 1 when there is one. Put such sources on one line of KESTROVA_TEST_APART
(tests/cpp/CMakeLists.txt), or rename, or take the source out of the batches (see the library's list in
CMakeLists.txt).

It reads the sources with a tokenizer, not a compiler: it sees the declarations at namespace scope (names of
classes, functions, variables, aliases, using-declarations) and the macros, and may name a few that do not clash.
"""

import itertools
import pathlib
import re
import sys

TOKEN = re.compile(
    r"""(?P<ws>\s+)|(?P<comment>//[^\n]*|/\*.*?\*/)|(?P<pp>^[ \t]*\#[^\n]*(?:\\\n[^\n]*)*)"""
    r"""|(?P<str>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')"""
    r"""|(?P<id>[A-Za-z_]\w*)|(?P<num>\d[\w.']*)|(?P<punct>::|.)""",
    re.S | re.M)
GTEST = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "TYPED_TEST_SUITE", "TYPED_TEST_SUITE_P",
         "REGISTER_TYPED_TEST_SUITE_P", "INSTANTIATE_TEST_SUITE_P", "INSTANTIATE_TYPED_TEST_SUITE_P",
         "GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST"}
IDENT = re.compile(r"[A-Za-z_]\w*$")


def declared(stmt):
    """The name a statement at namespace scope declares, or None."""
    if stmt and stmt[0] == "template":
        depth, i = 0, 1
        while i < len(stmt):
            depth += {"<": 1, ">": -1}.get(stmt[i], 0)
            i += 1
            if depth <= 0:
                break
        stmt = stmt[i:]
    if not stmt:
        return None
    if stmt[0] == "using":
        if len(stmt) > 2 and stmt[2] == "=":
            return stmt[1]
        return stmt[-1] if len(stmt) > 1 and stmt[1] != "namespace" and IDENT.match(stmt[-1]) else None
    for i, tok in enumerate(stmt):
        if tok in ("struct", "class", "enum", "union"):
            j = i + 1
            while j < len(stmt) and stmt[j] in ("class", "struct"):
                j += 1
            return stmt[j] if j < len(stmt) and IDENT.match(stmt[j]) else None
    last = None
    for tok in stmt:
        if tok in ("(", "=", "{", "[", ";"):
            break
        if tok == "operator":
            return None
        last = tok if IDENT.match(tok) else (None if tok == "::" else last)
    return last


def local_names(path):
    """The names a source keeps to itself (anonymous namespace, static), each with the named namespace it is in,
    and the macros it defines. A using-declaration in an anonymous namespace counts under the name it declares
    (with what it names: two of the same entity do not clash)."""
    text = pathlib.Path(path).read_text(encoding="utf-8", errors="replace")
    names, scopes, stmt = {}, [], []
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("ws", "comment", "num", "delim"):
            continue
        tok = m.group(kind)
        if kind == "pp":
            define = re.match(r"\s*#\s*define\s+(\w+)", tok)
            if define:
                names["#define " + define.group(1)] = "macro"
            continue
        if kind == "str":
            stmt.append('""')
            continue
        at_namespace_scope = all(not s.startswith("{") for s in scopes)
        in_anonymous = "" in scopes
        where = "::".join(s for s in scopes if s and not s.startswith("{"))
        if tok == "{":
            if stmt[:1] == ["namespace"]:
                scopes.append("".join(stmt[1:]))
            elif stmt[:2] == ["extern", '""']:
                scopes.append("extern")
            else:
                if at_namespace_scope and (in_anonymous or "static" in stmt):
                    name = declared(stmt)
                    if name and name not in GTEST:
                        names[where + "::" + name] = "own"
                scopes.append("{")
            stmt = []
        elif tok == "}":
            if scopes:
                scopes.pop()
            stmt = []
        elif tok == ";":
            if at_namespace_scope and (in_anonymous or "static" in stmt) and stmt[:2] != ["using", "namespace"]:
                name = declared(stmt)
                if name and name not in GTEST:
                    using = stmt[0] == "using" and "=" not in stmt
                    names[where + "::" + name] = "".join(stmt[1:]) if using else "own"
            stmt = []
        else:
            stmt.append(tok)
    return names


def clashes(a, b):
    """The names two sources both keep to themselves, but for using-declarations of one entity and for names in two
    different named namespaces (a file's using-directive makes its namespace's names and the global ones meet)."""
    found = set()
    for x, y in itertools.product(a, b):
        wx, _, nx = x.rpartition("::")
        wy, _, ny = y.rpartition("::")
        if nx != ny or (wx and wy and wx != wy):
            continue
        if a[x] == "own" or b[y] == "own" or a[x] != b[y]:
            found.add(nx)
    return sorted(found)


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    batches = sorted(build.glob("**/Unity/*.cxx"))
    if not batches:
        print(f"no unity batches under {build}", file=sys.stderr)
        return 2
    cache, found = {}, 0
    for batch in batches:
        sources = re.findall(r'#include "([^"]+)"', batch.read_text())
        for a, b in itertools.combinations(sources, 2):
            for s in (a, b):
                if s not in cache:
                    cache[s] = local_names(s)
            common = clashes(cache[a], cache[b])
            if common:
                found += 1
                print(f"{batch.relative_to(build)}: {a} and {b}: {', '.join(sorted(common))}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
