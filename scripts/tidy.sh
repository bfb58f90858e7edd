#!/usr/bin/env bash
# The naming check (.clang-tidy) over our sources: scripts/tidy.sh <build> <jobs> [--fix].
# Checks every file of the build's compile_commands.json under src/ tests/ bench/ tools/ fuzz/;
# a build without the fuzz targets (GCC's) lends them a bench's flags.
# A folder's headers are reached through <build>/include/<folder>/<folder>, a link to src/<folder>;
# the check runs on a copy of the commands that reaches them as src/ instead, so that a header has
# one path (a fix applied once) and the header filter sees it as ours.
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
mode=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
tidy=${CLANG_TIDY:-clang-tidy-19}
runner=${RUN_CLANG_TIDY:-run-clang-tidy-19}
replace=${CLANG_APPLY_REPLACEMENTS:-clang-apply-replacements-19}

[ -f "$build/compile_commands.json" ] || {
  echo "tidy: no $build/compile_commands.json; configure the build first (make build)" >&2
  exit 1
}
db="$build/tidy"
mkdir -p "$db"
python3 - "$root" "$build" "$db/compile_commands.json" <<'EOF'
import glob, json, os, re, sys
root, build, out = sys.argv[1:4]
entries, seen, template = [], set(), None
for e in json.load(open(os.path.join(build, "compile_commands.json"))):
    f = os.path.normpath(os.path.join(e["directory"], e["file"]))
    rel = os.path.relpath(f, root)
    if rel.split(os.sep)[0] not in ("src", "tests", "bench", "tools", "fuzz") or f in seen:
        continue
    seen.add(f)
    e["command"] = re.sub(r"-I" + re.escape(build) + r"/include/[a-z0-9_]+(?= |$)",
                          "-I" + root + "/src", e["command"])
    entries.append(e)
    if rel.startswith("bench" + os.sep):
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
EOF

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
"$runner" "${args[@]}" "^$root/(src|tests|bench|fuzz|tools)/" >"$db/log" 2>&1
status=$?
set -e
grep -vE '^\[ *[0-9]+/[0-9]+\]|^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^$' "$db/log" || true
exit $status
