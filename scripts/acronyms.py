#!/usr/bin/env python3
"""One spelling of acronyms in our identifiers: URL and ID, never Url or Id.

scripts/acronyms.py [--fix] [paths...]   (default: src tests bench tools fuzz)

Looks only at identifiers: string and character literals (raw strings included) and comments
are left alone, since wire names ("projectId", "X-Tenant-Id") are the peers' spelling. Exits 1
and lists each identifier that breaks the rule, or with --fix renames it everywhere.
"""
import os
import re
import sys

ROOTS = ["src", "tests", "bench", "tools", "fuzz"]
EXTS = (".cpp", ".h", ".cc", ".hpp", ".in")
# Url or Id as a word of a camel-case identifier: after a lower-case letter or digit, before
# the end, an upper-case letter, a digit or an underscore.
PART = re.compile(r"(?<=[a-z0-9])(Url|Id)(?=$|[A-Z0-9_])")
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# Names that are not ours to spell.
FOREIGN = {"get_id"}


def code_spans(text):
    """Yields (start, end) of the text outside literals and comments."""
    i, n, start = 0, len(text), 0
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            yield start, i
            j = text.find("\n", i)
            i = n if j < 0 else j
            start = i
        elif text.startswith("/*", i):
            yield start, i
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            start = i
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            yield start, i
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            i = n if end < 0 else end + len(m.group(1)) + 2
            start = i
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                i += 1  # digit separator: 1'000
                continue
            yield start, i
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            start = i
        else:
            i += 1
    yield start, n


def fixed(name):
    return PART.sub(lambda m: m.group(1).upper(), name)


def files(paths):
    for p in paths:
        if os.path.isfile(p):
            yield p
            continue
        for d, subdirs, names in os.walk(p):
            subdirs[:] = [s for s in subdirs if s not in ("node_modules", "corpus", "files")]
            for name in sorted(names):
                if name.endswith(EXTS):
                    yield os.path.join(d, name)


def main(argv):
    fix = "--fix" in argv
    paths = [a for a in argv if a != "--fix"] or [r for r in ROOTS if os.path.isdir(r)]
    found = 0
    for path in files(paths):
        text = open(path, encoding="utf-8").read()
        out, last, bad = [], 0, []
        for a, b in code_spans(text):
            out.append(text[last:a])
            seg = text[a:b]

            def rename(m):
                name = m.group(0)
                if name in FOREIGN:
                    return name
                good = fixed(name)
                if good != name:
                    bad.append((text.count("\n", 0, a + m.start()) + 1, name, good))
                return good

            out.append(IDENT.sub(rename, seg))
            last = b
        out.append(text[last:])
        if not bad:
            continue
        found += len(bad)
        if fix:
            open(path, "w", encoding="utf-8").write("".join(out))
        else:
            for line, name, good in bad:
                print(f"{path}:{line}: {name}: spell it {good}")
    if found and not fix:
        print(f"acronyms: {found} identifiers spell URL or ID otherwise; scripts/acronyms.py --fix renames them", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
