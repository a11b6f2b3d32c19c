"""Benchmark corpora built from material every machine has: the Python standard library.

Passages are the paragraphs of the library's docstrings (module, class and
function) and of its comment blocks, whitespace-normalised to one line and cut
the way the engine cuts plain text (at most three sentences and 480 bytes), so
one passage here is one passage record there. Each passage keeps its module, its
owner (the innermost function or class around it) and the owner's parameters.

`passages(n)` returns n of them. When the library runs out, the list is repeated
with variation: every later round replaces about one word in six by a word
drawn from the corpus itself (so word frequencies stay realistic) and gives the
passage a new id, so texts and ids stay unique at any size.

`documents(passages, fmt)` renders them as ingest documents:
  "text"         paragraphs separated by blank lines;
  "atf"          one "## owner [ID: id]" section per passage with Action, Input
                 and Data fields and the passage as free text;
  "entity_tags"  one paragraph per passage opened by "(Function id)", with
                 "(Component module)" when the module changes, identifiers of the
                 passage tagged "(Data name)" and exception names "(Event name)".

Run `python bench/corpus.py N` for a summary and a sample of each format.
"""

from __future__ import annotations

import ast
import functools
import hashlib
import os
import pickle
import random
import re
import sys
import sysconfig
import tempfile
from dataclasses import dataclass

SKIP_DIRS = {"test", "tests", "site-packages", "idlelib", "lib2to3", "__pycache__", "turtledemo",
             "tkinter", "ensurepip", "pydoc_data"}
MAX_PASSAGE_BYTES = 480
SENTENCE_END = re.compile(r"(?<=[.!?])\s+")
IDENT = re.compile(r"\b[A-Za-z][A-Za-z0-9]*_[A-Za-z0-9_]+\b|\b[a-z]+[A-Z][A-Za-z0-9]+\b")
EVENT = re.compile(r"\b[A-Z][A-Za-z]*(?:Error|Exception|Warning)\b")
WORD = re.compile(r"[A-Za-z]{4,}")
ACCESS_WORDS = {"file": "filesystem", "files": "filesystem", "directory": "filesystem",
                "socket": "network", "network": "network", "url": "network", "http": "network",
                "environment": "environment", "thread": "threads", "threads": "threads"}


@dataclass(frozen=True)
class Passage:
    id: str           # unique; only ASCII letters, digits and '_' (valid in both tag and ATF ids)
    module: str       # dotted module name, e.g. "json.decoder"
    owner: str        # qualified name of the innermost function or class, or "" at module level
    params: tuple     # the owner's parameter names
    text: str         # one line, at most three sentences / 480 bytes (or one longer sentence)


def _safe(name: str) -> str:
    return re.sub(r"[^A-Za-z0-9_]", "_", name).strip("_") or "x"


def _chunks(paragraph: str):
    """The engine's plain-text chunking of one whitespace-normalised paragraph."""
    pending, size = [], 0
    for sentence in SENTENCE_END.split(paragraph):
        sentence = sentence.strip()
        if not any(c.isalnum() for c in sentence):
            continue
        n = len(sentence.encode())
        if pending and (len(pending) == 3 or size + n > MAX_PASSAGE_BYTES):
            yield " ".join(pending)
            pending, size = [], 0
        pending.append(sentence)
        size += n
    if pending:
        yield " ".join(pending)


def _prose(paragraph: str) -> bool:
    """Keeps prose paragraphs and drops code samples, tables and banners."""
    if len(paragraph) < 40 or paragraph.lstrip().startswith((">>>", "...", "$", "%", "|", "+-", "==")):
        return False
    letters = sum(c.isalpha() or c == " " for c in paragraph)
    return letters / len(paragraph) > 0.8 and len(paragraph.split()) >= 6


def _paragraphs(raw: str):
    for piece in re.split(r"\n\s*\n", raw):
        lines = piece.splitlines()
        # Indented blocks in docstrings are code or literal text.
        if lines and all(line.startswith(("    ", "\t")) for line in lines if line.strip()):
            continue
        text = " ".join(piece.split())
        if _prose(text):
            yield text


def _scopes(tree):
    """(first line, last line, qualified name, params) for every def and class."""
    out = []

    def walk(node, prefix):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                name = f"{prefix}{child.name}"
                params = ()
                if not isinstance(child, ast.ClassDef):
                    a = child.args
                    params = tuple(x.arg for x in a.posonlyargs + a.args + a.kwonlyargs
                                   if x.arg not in ("self", "cls"))
                out.append((child.lineno, child.end_lineno or child.lineno, name, params, child))
                walk(child, name + ".")
            elif isinstance(child, ast.stmt):
                walk(child, prefix)

    walk(tree, "")
    return out


def _file_material(path: str, module: str):
    """(owner, params, raw text) of the docstrings and comment blocks of one file."""
    try:
        with open(path, "rb") as f:
            source = f.read().decode("utf-8")
        tree = ast.parse(source)
    except (SyntaxError, UnicodeDecodeError, ValueError, OSError):
        return
    scopes = _scopes(tree)
    doc = ast.get_docstring(tree)
    if doc:
        yield "", (), doc
    for _, _, name, params, node in scopes:
        doc = ast.get_docstring(node)
        if doc:
            yield name, params, doc

    def owner_of(line):
        best = ("", (), -1)
        for first, last, name, params, _ in scopes:
            if first <= line <= last and first > best[2]:
                best = (name, params, first)
        return best[0], best[1]

    # Whole-line comments only; consecutive ones form one block.
    block, block_line = [], 0
    for number, line in enumerate(source.splitlines() + [""], start=1):
        stripped = line.strip()
        if stripped.startswith("#"):
            if not block:
                block_line = number
            block.append(stripped.lstrip("#").strip())
        elif block:
            yield (*owner_of(block_line), "\n".join(block))
            block = []


@functools.lru_cache(maxsize=1)
def stdlib_passages() -> tuple:
    """Every distinct passage of the standard library, in a fixed shuffled order.

    The order is shuffled (with a fixed seed) so that any prefix samples the
    whole library rather than its first modules alphabetically. The list is
    cached in the temporary directory, since every benchmark subprocess needs it.
    """
    key = f"{sys.version}|{sysconfig.get_paths()['stdlib']}|{os.path.getmtime(__file__)}"
    cache = os.path.join(tempfile.gettempdir(),
                         f"kelavant-bench-corpus-{hashlib.sha1(key.encode()).hexdigest()[:12]}.pickle")
    try:
        with open(cache, "rb") as f:
            return pickle.load(f)
    except (OSError, pickle.PickleError, EOFError, AttributeError):
        pass
    out = _extract()
    tmp = f"{cache}.{os.getpid()}"
    with open(tmp, "wb") as f:
        pickle.dump(out, f)
    os.replace(tmp, cache)
    return out


def _extract() -> tuple:
    root = sysconfig.get_paths()["stdlib"]
    files = []
    for dirpath, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("config-"))
        for name in sorted(names):
            if name.endswith(".py"):
                files.append(os.path.join(dirpath, name))
    files.sort()
    out, seen, counters = [], set(), {}
    for path in files:
        rel = os.path.relpath(path, root)[:-3].replace(os.sep, ".")
        module = rel[: -len(".__init__")] if rel.endswith(".__init__") else rel
        for owner, params, raw in _file_material(path, module):
            for paragraph in _paragraphs(raw):
                for chunk in _chunks(paragraph):
                    if chunk in seen or "\n" in chunk:
                        continue
                    seen.add(chunk)
                    base = _safe(f"{module}_{owner}" if owner else module)
                    k = counters.get(base, 0)
                    counters[base] = k + 1
                    out.append(Passage(f"{base}_{k}", module, owner, params, chunk))
    random.Random(0).shuffle(out)
    return tuple(out)


@functools.lru_cache(maxsize=1)
def _vocabulary() -> tuple:
    """Word tokens of the whole corpus, in order (draws from it follow word frequency)."""
    words = []
    for p in stdlib_passages():
        words.extend(WORD.findall(p.text))
    return tuple(words)


def _vary(text: str, rng: random.Random, vocab: tuple) -> str:
    def swap(m):
        if rng.random() >= 1 / 6:
            return m.group(0)
        w = rng.choice(vocab)
        return w.capitalize() if m.group(0)[0].isupper() else w.lower()

    return WORD.sub(swap, text)


def passages(n: int, seed: int = 0) -> list:
    """n unique passages: the library's own, then varied repeats of them."""
    base = stdlib_passages()
    if n <= len(base):
        return list(base[:n])
    out = list(base)
    seen = {p.text for p in out}
    vocab = _vocabulary()
    round_no = 1
    while len(out) < n:
        rng = random.Random(seed * 1_000_003 + round_no)
        for p in base:
            if len(out) >= n:
                break
            text = _vary(p.text, rng, vocab)
            # Passages with few long words may come back unchanged (lengthen
            # them), and longer words may push one over the passage limit.
            while text in seen or list(_chunks(text)) != [text]:
                text = _vary(p.text, rng, vocab)
                if text in seen:
                    text = f"{text} {rng.choice(vocab).lower()}"
            seen.add(text)
            out.append(Passage(f"{p.id}_v{round_no}", p.module, p.owner, p.params, text))
        round_no += 1
    return out


def _first_sentence(text: str, limit: int = 120) -> str:
    s = SENTENCE_END.split(text, maxsplit=1)[0]
    if len(s) > limit:
        s = s[:limit].rsplit(" ", 1)[0]
    return s


def _data_names(p: Passage, limit: int = 4):
    names = []
    for m in IDENT.finditer(p.text):
        if m.group(0) not in names:
            names.append(m.group(0))
        if len(names) >= limit:
            break
    return names


def atf_section(p: Passage) -> str:
    data = [p.module] + ([p.owner.rsplit(".", 1)[0]] if "." in p.owner else []) + _data_names(p)
    return "\n".join([
        f"## {p.owner or p.module} [ID: {p.id}]",
        f"- **Action:** {_first_sentence(p.text)}",
        f"- **Input:** {', '.join(p.params)}",
        f"- **Data:** {'; '.join(data)}",
        p.text,
    ])


def tagged_paragraph(p: Passage, component: str | None) -> str:
    text = p.text
    for name in _data_names(p, limit=2):
        text = re.sub(rf"\b{re.escape(name)}\b", f"(Data {name})", text, count=1)
    for name in dict.fromkeys(EVENT.findall(p.text)):
        text = re.sub(rf"(?<!\()\b{re.escape(name)}\b", f"(Event {name})", text, count=1)
    lower = p.text.lower().split()
    access = sorted({ACCESS_WORDS[w] for w in lower if w in ACCESS_WORDS})
    head = f"(Component {_safe(component)}) " if component else ""
    tail = "".join(f" (Access {a})" for a in access)
    return f"{head}(Function {p.id}) {text}{tail}"


def documents(items, fmt: str, per_doc: int = 100) -> list:
    """Ingest documents ({"format", "text", "source"}) of per_doc passages each."""
    # Documents hold one module's passages where they can, as source files would.
    items = sorted(items, key=lambda p: p.module)
    docs = []
    for start in range(0, len(items), per_doc):
        group = items[start:start + per_doc]
        source = f"{group[0].module} {start // per_doc}"
        if fmt == "text":
            body = "\n\n".join(p.text for p in group)
        elif fmt == "atf":
            body = "\n\n".join(atf_section(p) for p in group)
        elif fmt == "entity_tags":
            parts, module = [], None
            for p in group:
                parts.append(tagged_paragraph(p, p.module if p.module != module else None))
                module = p.module
            body = "\n\n".join(parts)
        else:
            raise ValueError(f"unknown format {fmt!r}")
        docs.append({"format": fmt, "text": body, "source": source})
    return docs


def corpus_bytes(docs) -> int:
    return sum(len(d["text"].encode()) for d in docs)


# ---- queries -----------------------------------------------------------------

STOP = {"the", "and", "for", "with", "that", "this", "from", "are", "was", "not", "but", "have",
        "has", "will", "can", "its", "which", "when", "into", "than", "then", "there", "these",
        "they", "them", "their", "what", "where", "while", "would", "should", "must", "may",
        "also", "only", "such", "some", "other", "more", "most", "each", "any", "all", "been",
        "were", "does", "did", "our", "your", "you", "about", "after", "before", "over", "under"}


def _content_words(text: str):
    return [w.lower() for w in WORD.findall(text) if w.lower() not in STOP]


def queries(items, kind: str, count: int, seed: int = 0) -> list:
    """Query texts drawn from the passages.

    "one": a content word of a passage; "three": three consecutive content words
    of one passage; "misspelled": a word of 6+ letters with one edit inside it
    (two neighbours swapped, a letter dropped, doubled or replaced), checked to
    be absent from the corpus; "nomatch": consonant strings that occur nowhere.
    """
    rng = random.Random(f"{kind}-{seed}")
    vocab = None
    out = []
    if kind in ("misspelled", "nomatch"):
        vocab = set()
        for p in items:
            vocab.update(w.lower() for w in re.findall(r"\w+", p.text))
    while len(out) < count:
        p = items[rng.randrange(len(items))]
        words = _content_words(p.text)
        if kind == "one" and words:
            out.append(rng.choice(words))
        elif kind == "three" and len(words) >= 3:
            i = rng.randrange(len(words) - 2)
            out.append(" ".join(words[i:i + 3]))
        elif kind == "misspelled":
            long = [w for w in words if len(w) >= 6]
            if long:
                w = rng.choice(long)
                i = rng.randrange(1, len(w) - 2)
                typo = rng.choice([
                    w[:i] + w[i + 1] + w[i] + w[i + 2:],                             # swap
                    w[:i] + w[i + 1:],                                               # drop
                    w[:i] + w[i] + w[i:],                                            # double
                    w[:i] + rng.choice("abcdefghijklmnopqrstuvwxyz") + w[i + 1:],    # replace
                ])
                if typo not in vocab:
                    out.append(typo)
        elif kind == "nomatch":
            q = "".join(rng.choice("bcdfghjklmnpqrstvwxz") for _ in range(rng.randrange(7, 11)))
            if q not in vocab:
                out.append(q)
        elif kind not in ("one", "three", "misspelled", "nomatch"):
            raise ValueError(f"unknown query kind {kind!r}")
    return out


def main():
    import time
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    t = time.perf_counter()
    base = stdlib_passages()
    print(f"standard library: {len(base)} distinct passages ({time.perf_counter() - t:.1f} s)")
    items = passages(n)
    print(f"{n} passages, {len({p.id for p in items})} distinct ids, "
          f"{len({p.text for p in items})} distinct texts")
    for fmt in ("text", "atf", "entity_tags"):
        docs = documents(items, fmt)
        print(f"\n{fmt}: {len(docs)} documents, {corpus_bytes(docs) / 1e6:.2f} MB; sample:")
        print("  " + "\n  ".join(docs[len(docs) // 2]["text"][:600].splitlines()))
    for kind in ("one", "three", "misspelled", "nomatch"):
        print(f"{kind}: {queries(items, kind, 5)}")


if __name__ == "__main__":
    main()
