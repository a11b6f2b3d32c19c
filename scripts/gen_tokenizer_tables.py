#!/usr/bin/env python3
"""Writes core/tokenizer/char_tables.inc: the character classes of the reference
tokenizer (the `tokenizers` package), observed one code point at a time.

The reference takes its character data from several places of different
Unicode versions (old category tables for punctuation and marks, a newer
standard library for white space, case and numbers, the regex engine's own
tables), so no single ICU property reproduces it. Every class the tokenizer
needs is therefore measured here on every code point and written out as
sorted ranges. Run it again after upgrading the reference:

    python3 scripts/gen_tokenizer_tables.py
"""
import os
import sys

import tokenizers
from tokenizers import AddedToken, Regex, Tokenizer, models
from tokenizers import normalizers as nm
from tokenizers import pre_tokenizers as pt

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core", "tokenizer",
                   "char_tables.inc")
CPS = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
ALL = "".join(chr(c) for c in CPS)


def removed_by(normalizer):
    """Code points that `normalizer` deletes, from one pass over all of them."""
    out = normalizer.normalize_str(ALL)
    removed, j = [], 0
    for c in CPS:
        if j < len(out) and ord(out[j]) == c:
            j += 1
        else:
            removed.append(c)
    assert j == len(out), "the normalizer changed a character instead of deleting it"
    return removed


def ranges(cps):
    out = []
    for c in sorted(cps):
        if out and out[-1][1] == c - 1:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def single(fn):
    return [c for c in CPS if fn(chr(c))]


def main():
    tables = {}
    # Rust's char::is_whitespace: WhitespaceSplit, Strip, lstrip/rstrip.
    ws = pt.WhitespaceSplit()
    tables["kWhiteSpace"] = single(lambda ch: len(ws.pre_tokenize_str("a" + ch + "a")) == 2)
    # \w of the Whitespace pre-tokenizer's pattern; also the word characters of
    # single_word added tokens (checked below).
    w = pt.Whitespace()
    tables["kWordChar"] = single(lambda ch: len(w.pre_tokenize_str("a" + ch + "a")) == 1)
    p = pt.Punctuation()
    tables["kBertPunct"] = single(lambda ch: len(p.pre_tokenize_str("a" + ch + "a")) == 3)
    d = pt.Digits(individual_digits=False)
    tables["kNumeric"] = single(lambda ch: len(d.pre_tokenize_str("a" + ch + "a")) == 3)
    tables["kStripAccentsMark"] = removed_by(nm.StripAccents())
    # BertNormalizer's accent stripping (NFD, then its own mark class): the
    # code points without a decomposition that it deletes.
    bn = nm.BertNormalizer(clean_text=False, handle_chinese_chars=False, strip_accents=True,
                           lowercase=False)
    nfd = nm.NFD()
    tables["kBertMark"] = single(lambda ch: nfd.normalize_str(ch) == ch and
                                 bn.normalize_str(ch) == "")
    clean = nm.BertNormalizer(clean_text=True, handle_chinese_chars=False, strip_accents=False,
                              lowercase=False)
    cleaned = {c: clean.normalize_str(chr(c)) for c in CPS}
    assert all(v in ("", " ", chr(c)) for c, v in cleaned.items())
    tables["kCleanRemoved"] = [c for c, v in cleaned.items() if v == ""]
    tables["kCleanSpace"] = [c for c, v in cleaned.items() if v == " " and c != 0x20]
    cjk = nm.BertNormalizer(clean_text=False, handle_chinese_chars=True, strip_accents=False,
                            lowercase=False)
    tables["kChinese"] = single(lambda ch: cjk.normalize_str(ch) != ch)

    # single_word boundaries use the same word class.
    tk = Tokenizer(models.WordLevel({"[UNK]": 0, "tok": 1}, unk_token="[UNK]"))
    tk.pre_tokenizer = pt.WhitespaceSplit()
    tk.add_tokens([AddedToken("tok", single_word=True)])
    word = set(single(lambda ch: 1 not in tk.encode(ch + "tok").ids))
    assert word == set(tables["kWordChar"]), "single_word uses another word class"
    strip = nm.Strip()
    assert set(single(lambda ch: strip.normalize_str(ch) == "")) == set(tables["kWhiteSpace"])

    # The regex engine's classes (Split and Replace patterns, the byte-level
    # pattern): general categories and the shorthand escapes.
    regex_classes = {}
    for cat in ["L", "Lu", "Ll", "Lt", "Lm", "Lo", "M", "Mn", "Mc", "Me", "N", "Nd", "Nl", "No",
                "P", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "S", "Sm", "Sc", "Sk", "So", "Z",
                "Zs", "Zl", "Zp", "C", "Cc", "Cf", "Co", "Cn"]:
        regex_classes[cat] = removed_by(nm.Replace(Regex(r"\p{%s}" % cat), ""))
    for esc in ["s", "w", "d", "h"]:
        regex_classes[esc] = removed_by(nm.Replace(Regex("\\" + esc), ""))
    bl = pt.ByteLevel(add_prefix_space=False, use_regex=True)
    assert set(single(lambda ch: len(bl.pre_tokenize_str("a" + ch + "a")) == 1)) == set(
        regex_classes["L"]), "the byte-level pattern uses other letter tables"

    # Lower case, one character at a time (no final-sigma rule).
    lower = nm.Lowercase()
    lower_map = {}
    for c in CPS:
        lo = lower.normalize_str(chr(c))
        if lo != chr(c):
            assert 1 <= len(lo) <= 3
            lower_map[c] = [ord(x) for x in lo]

    # The normalization forms are not tabulated: ICU applies them, limited to
    # the characters of Unicode 9.0 (core/tokenizer/normalizer.cc), which is
    # what the reference's normalization data covers (its decompositions stop
    # before Unicode 12, its combining classes before Unicode 10). Check that
    # this still holds for the installed reference.
    nfkd = nm.NFKD()
    nfd = nm.NFD()
    assert nfkd.normalize_str("\U0001F16A") != "\U0001F16A"  # Unicode 6.1: decomposed
    assert nfkd.normalize_str("\U0001F16C") == "\U0001F16C"  # Unicode 12.0: not
    assert nfd.normalize_str("\u1DF6\u0334") == "\u1DF6\u0334"  # Unicode 10 mark: class 0
    assert nfd.normalize_str("\u0301\u0334") == "\u0334\u0301"  # classes 230, 1: reordered

    lines = [
        "// Generated by scripts/gen_tokenizer_tables.py from the behaviour of the",
        f"// reference tokenizer (tokenizers {tokenizers.__version__}). Do not edit.",
        "// clang-format off",
        "",
    ]

    def emit(name, cps):
        rs = ranges(cps)
        lines.append(f"constexpr CharRange {name}[] = {{")
        row = []
        for a, b in rs:
            row.append(f"{{0x{a:X},0x{b:X}}}")
            if len(row) == 6:
                lines.append("  " + ",".join(row) + ",")
                row = []
        if row:
            lines.append("  " + ",".join(row) + ",")
        lines.append("};")

    for name, cps in tables.items():
        emit(name, cps)
    for name, cps in regex_classes.items():
        emit("kRegex_" + name, cps)
    lines.append("constexpr RegexClass kRegexClasses[] = {")
    for name in regex_classes:
        lines.append(f'  {{"{name}", kRegex_{name}, std::size(kRegex_{name})}},')
    lines.append("};")
    lines.append("constexpr LowerMapping kLowerMap[] = {")
    for c, lo in sorted(lower_map.items()):
        lo = lo + [0] * (3 - len(lo))
        lines.append(f"  {{0x{c:X},{{0x{lo[0]:X},0x{lo[1]:X},0x{lo[2]:X}}}}},")
    lines.append("};")
    lines.append("// clang-format on")
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("wrote", OUT, file=sys.stderr)


if __name__ == "__main__":
    main()
