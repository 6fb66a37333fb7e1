"""The README and the guides under docs/: every relative link and anchor resolves, every Python block
marked runnable runs, and every guide opens with a runnable Python example.

A runnable block is a fence opened by ```python whose previous line is exactly <!-- runnable -->. It
runs as a script of its own, with this test's Python and module, in a fresh working directory.
"""

import os
import re
import subprocess
import sys
import unicodedata
from pathlib import Path

import pytest

import _pykestrova_cppwrappers as k

ROOT = Path(__file__).resolve().parents[2]
RUNNABLE_MARK = "<!-- runnable -->"
BLOCK_TIMEOUT_S = 60
# Guides that are tables of figures rather than walks through an area.
NOT_A_WALK = {"benchmarks.md"}


def documents():
    docs = sorted((ROOT / "docs").glob("*.md")) if (ROOT / "docs").is_dir() else []
    return [ROOT / "README.md"] + docs


def rel(path):
    try:
        return path.relative_to(ROOT).as_posix()
    except ValueError:
        return path.name


# ----- Reading a Markdown file -----

FENCE = re.compile(r"^( *)(`{3,}|~{3,})\s*([^`\s]*)")


def code_blocks(text):
    """Fenced blocks as dicts: line (1-based, of the opening fence), lang, runnable, code (dedented by
    the fence's own indentation, as in a list item)."""
    blocks, lines, i = [], text.split("\n"), 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, fence, lang = len(m.group(1)), m.group(2), m.group(3).lower()
        start, body = i, []
        i += 1
        while i < len(lines):
            close = lines[i].strip()
            if close.startswith(fence[0] * len(fence)) and close.strip(fence[0]) == "":
                break
            line = lines[i]
            body.append(line[indent:] if line[:indent].strip() == "" else line.lstrip())
            i += 1
        runnable = start > 0 and lines[start - 1].strip() == RUNNABLE_MARK and lang == "python"
        blocks.append({"line": start + 1, "lang": lang, "runnable": runnable, "code": "\n".join(body) + "\n"})
        i += 1
    return blocks


def prose_lines(text):
    """The lines outside fenced blocks, as (1-based number, line); code spans are blanked."""
    out, fence = [], None
    for n, line in enumerate(text.split("\n"), 1):
        m = FENCE.match(line)
        if fence is None and m:
            fence = m.group(2)
            continue
        if fence is not None:
            close = line.strip()
            if close.startswith(fence[0] * len(fence)) and close.strip(fence[0]) == "":
                fence = None
            continue
        out.append((n, re.sub(r"(`+)(.+?)\1", lambda s: " " * len(s.group(0)), line)))
    return out


def github_anchor(heading):
    """The anchor GitHub gives a heading: its text as shown (no emphasis, code marks or link targets),
    lower case, every character but letters, digits, '-', '_' and spaces dropped, spaces as '-'."""
    t = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links and images keep their text
    t = re.sub(r"<[^>]+>", "", t)  # inline HTML
    t = t.replace("`", "").replace("*", "")
    t = re.sub(r"(?<![A-Za-z0-9])_+|_+(?![A-Za-z0-9])", "", t)  # emphasis underscores, not snake_case
    t = t.strip().lower()
    t = "".join(c for c in t if c in "-_ " or unicodedata.category(c)[0] in "LN")
    return t.replace(" ", "-")


def anchors(text):
    """Every heading anchor of a file, duplicates numbered as GitHub numbers them (-1, -2, ...)."""
    seen, out = {}, set()
    for _, line in prose_lines_raw(text):
        m = re.match(r"^ {0,3}(#{1,6})\s+(.*?)(?:\s+#+)?\s*$", line)
        if not m:
            continue
        a = github_anchor(m.group(2))
        n = seen.get(a, 0)
        seen[a] = n + 1
        out.add(a if n == 0 else f"{a}-{n}")
    return out


def prose_lines_raw(text):
    """prose_lines with code spans kept (headings keep their code text)."""
    keep = dict(enumerate(text.split("\n"), 1))
    return [(n, keep[n]) for n, _ in prose_lines(text)]


LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*(<[^>]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)"
                  r"(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")


def links(text):
    """(line, target) of every inline link, image and reference definition outside code."""
    out = []
    for n, line in prose_lines(text):
        out += [(n, m.group(1).strip("<>")) for m in LINK.finditer(line)]
        m = REFERENCE.match(line)
        if m:
            out.append((n, m.group(1).strip("<>")))
    return out


def broken_links(path):
    """Messages for the relative links and anchors of one file that do not resolve."""
    problems = []
    for n, target in links(path.read_text(encoding="utf-8")):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I) or target.startswith("//"):
            continue  # http:, https:, mailto: ... are not checked here
        file_part, _, anchor = target.partition("#")
        dest = path if file_part == "" else (path.parent / file_part).resolve()
        where = f"{rel(path)}:{n}: {target}"
        if not dest.exists():
            problems.append(f"{where}: no such file")
        elif anchor and dest.suffix == ".md":
            if anchor not in anchors(dest.read_text(encoding="utf-8")):
                problems.append(f"{where}: no heading with this anchor")
        elif anchor:
            m = re.fullmatch(r"L(\d+)(?:-L(\d+))?", anchor)
            count = len(dest.read_text(encoding="utf-8", errors="replace").split("\n")) if dest.is_file() else 0
            if not m or int(m.group(2) or m.group(1)) > count:
                problems.append(f"{where}: not a line of the file")
    return problems


# ----- The reader itself, on small fixtures -----

@pytest.mark.parametrize("heading,anchor", [
    ("Quick start", "quick-start"),
    ("Threshold CKKS on OpenFHE", "threshold-ckks-on-openfhe"),
    ("Contexts, backends & keys", "contexts-backends--keys"),
    ("`HeContext.create` and `init()`", "hecontextcreate-and-init"),
    ("What Kestrova does *not* do", "what-kestrova-does-not-do"),
    ("The [runner](docs/x.md) and snake_case_names", "the-runner-and-snake_case_names"),
    ("_Emphasis_ and __strong__", "emphasis-and-strong"),
    ("Ring 2^13: 8192/4 (N/primes)", "ring-213-81924-nprimes"),
    ("Précision à 40 bits", "précision-à-40-bits"),
])
def test_github_anchor(heading, anchor):
    assert github_anchor(heading) == anchor


def test_reader_on_a_small_document(tmp_path):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "guide.md").write_text("# Guide\n\n## Same\n\n## Same\n")
    doc = tmp_path / "README.md"
    doc.write_text("\n".join([
        "# Top",
        "See [the guide](docs/guide.md#same-1 \"second heading\") and [up](#top).",
        "A missing [one](docs/nope.md), a [bad anchor](docs/guide.md#same-2) and [web](https://x.org/a(b)).",
        "Code spans are not links: `[x](nowhere.md)`.",
        "- a list item",
        "  <!-- runnable -->",
        "  ```python",
        "  print(1)",
        "  # [not a link](nope.md)",
        "  ```",
        "<!-- runnable -->",
        "```sh",
        "echo not python",
        "```",
        "[ref]: docs/guide.md",
    ]))
    text = doc.read_text()
    assert anchors((tmp_path / "docs" / "guide.md").read_text()) == {"guide", "same", "same-1"}
    assert [t for _, t in links(text)] == ["docs/guide.md#same-1", "#top", "docs/nope.md",
                                           "docs/guide.md#same-2", "https://x.org/a(b)", "docs/guide.md"]
    blocks = code_blocks(text)
    assert [(b["line"], b["lang"], b["runnable"]) for b in blocks] == [(7, "python", True), (12, "sh", False)]
    assert blocks[0]["code"] == "print(1)\n# [not a link](nope.md)\n"
    assert [p.split(": ", 2)[2] for p in broken_links(doc)] == ["no such file", "no heading with this anchor"]


# ----- The documents -----

@pytest.mark.parametrize("path", documents(), ids=rel)
def test_links_and_anchors_resolve(path):
    problems = broken_links(path)
    assert not problems, "\n".join(problems)


def test_every_guide_opens_with_a_runnable_python_example():
    guides = [p for p in documents()[1:] if p.name not in NOT_A_WALK]
    assert guides, "docs/ holds no guide"
    for path in guides:
        blocks = code_blocks(path.read_text(encoding="utf-8"))
        assert blocks and blocks[0]["runnable"], (
            f"{rel(path)}: its first code block is not a ```python block marked {RUNNABLE_MARK}")
    readme = code_blocks((ROOT / "README.md").read_text(encoding="utf-8"))
    assert any(b["runnable"] for b in readme), "README.md: the Python tour has no runnable block"


def runnable_blocks():
    out = []
    for path in documents():
        for b in code_blocks(path.read_text(encoding="utf-8")):
            if b["runnable"]:
                out.append(pytest.param(b["code"], id=f"{rel(path)}:{b['line']}"))
    return out


@pytest.mark.parametrize("code", runnable_blocks())
def test_runnable_block_runs(code, tmp_path):
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(k.__file__))
    env["PYTHONPATH"] = os.pathsep.join([module_dir] + [p for p in [env.get("PYTHONPATH")] if p])
    env.setdefault("KESTROVA_RESOURCES_DIR", str(ROOT / "resources"))
    env.setdefault("OMP_WAIT_POLICY", "passive")
    (tmp_path / "block.py").write_text(code)
    proc = subprocess.run([sys.executable, "block.py"], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=BLOCK_TIMEOUT_S)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
