#!/usr/bin/env bash
# The naming check (.clang-tidy, and scripts/acronyms.py for the spelling of URL and ID) over
# our sources: scripts/tidy.sh <build> <jobs> [--fix].
# Checks every file of the build's compile_commands.json under src/ tests/ bench/ tools/ fuzz/,
# and a unity build's batches (<build>/unity/), whose files it checks as their headers: each is
# parsed once per batch, as the build parses it. TIDY_ALSO=<build> adds that build's commands for
# the files the first build does not compile (the sanitizer builds leave out the benchmarks, the
# sandbox and the cluster suite; `make test` lends them the normal build's). A build without the
# fuzz targets (GCC's) lends them a bench's flags.
# A folder's headers are reached through <build>/include/<folder>/<folder>, a link to src/<folder>;
# the check runs on a copy of the commands that reaches them as src/ instead, so that a header has
# one path (a fix applied once) and the header filter sees it as ours.
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
mode=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
also=""
[ -z "${TIDY_ALSO:-}" ] || also=$(cd "$TIDY_ALSO" && pwd)
tidy=${CLANG_TIDY:-clang-tidy-19}
runner=${RUN_CLANG_TIDY:-run-clang-tidy-19}
replace=${CLANG_APPLY_REPLACEMENTS:-clang-apply-replacements-19}

for b in "$build" $also; do
  [ -f "$b/compile_commands.json" ] || {
    echo "tidy: no $b/compile_commands.json; configure the build first (make build)" >&2
    exit 1
  }
done
db="$build/tidy"
mkdir -p "$db"
python3 - "$root" "$db/compile_commands.json" "$build" $also <<'EOF2'
import glob, json, os, re, sys
root, out, builds = sys.argv[1], sys.argv[2], sys.argv[3:]
ours = ("src", "tests", "bench", "tools", "fuzz")

def covers(build, f):
    """The sources a command compiles: the file, or the files a unity batch includes."""
    if os.path.dirname(f) != os.path.join(build, "unity"):
        return {f}
    text = open(f).read()
    return {os.path.join(root, m) for m in re.findall(r'^#include "([^"]+)"', text, re.M)}

entries, seen, template = [], set(), None
for build in builds:
    for e in json.load(open(os.path.join(build, "compile_commands.json"))):
        f = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if os.path.relpath(f, root).split(os.sep)[0] not in ours \
                and os.path.dirname(f) != os.path.join(build, "unity"):
            continue
        files = covers(build, f)
        if files <= seen:
            continue
        seen |= files
        e["command"] = re.sub(r"-I" + re.escape(build) + r"/include/[a-z0-9_]+(?= |$)",
                              "-I" + root + "/src", e["command"])
        e["file"] = f
        entries.append(e)
        if os.path.relpath(f, root).startswith("bench" + os.sep):
            template = e
for f in sorted(glob.glob(os.path.join(root, "fuzz", "*_fuzz.cpp"))):
    if template is None:
        break
    if f in seen:
        continue
    e = dict(template)
    e["command"] = e["command"].replace(template["file"], f)
    e["file"] = f
    entries.append(e)
json.dump(entries, open(out, "w"), indent=1)
EOF2

# -w: the compiler's own warnings (and -Werror) are the build's business, not this check's.
args=(-p "$db" -j "$jobs" -quiet -clang-tidy-binary "$tidy" -extra-arg=-w
      -header-filter "^$root/(src|tests|bench|fuzz|tools)/")
if [ "$mode" = "--fix" ]; then
  args+=(-fix -clang-apply-replacements-binary "$replace")
else
  args+=(-warnings-as-errors '*')
fi
# run-clang-tidy prints every file's command line; keep the diagnostics and the verdict.
set +e
files="^($root/(src|tests|bench|fuzz|tools)|$build/unity${also:+|$also/unity})/"
"$runner" "${args[@]}" "$files" >"$db/log" 2>&1
status=$?
set -e
grep -vE '^\[ *[0-9]+/[0-9]+\]|^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^$' "$db/log" || true
# clang-tidy's naming check knows cases, not words: URL and ID are spelled one way by ours.
(cd "$root" && python3 scripts/acronyms.py ${mode:+"$mode"}) || status=1
exit $status
