#!/bin/sh
# A demo generated from a build tree runs from any folder without that
# tree. The tree's programs and libraries are copied into a scratch tree;
# the copy converts the example and generates its demo, the demo is built
# with its own build.sh and run through run.sh from another folder and
# directly without LD_LIBRARY_PATH. The dynamic loader's log of every run
# must not name the build tree, and no RUNPATH in the demo may name a
# folder other than through $ORIGIN.
#   demo_anywhere_test.sh <build dir> <example folder>
# Exits 77 (skipped) only when no C++ compiler or cmake is present.
set -eu
build=$(cd "$1" && pwd -P)
example=$2

for tool in cmake c++ readelf; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: no $tool on PATH"
    exit 77
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*"
  for log in "$tmp"/*.log; do
    [ -f "$log" ] && { echo "--- $log"; cat "$log"; }
  done
  exit 1
}

# Fails when the loader's log of the run called $1 names the build tree.
check_loader_log() {
  ls "$tmp/ld.$1".* >/dev/null 2>&1 || fail "no loader log of $1"
  if grep -q -F "$build" "$tmp/ld.$1".*; then
    grep -h -F "$build" "$tmp/ld.$1".* | head -5
    fail "$1 loaded or looked for a library in the build tree"
  fi
}

tree="$tmp/tree"
mkdir "$tree"
cp -R "$build/bin" "$build/zorv" "$tree/"

# A sanitized build ships instrumented libraries to a demo program that is
# not instrumented: the sanitizer's runtime has to be loaded first.
asan=$(ldd "$tree/zorv/api/libzorv_common.so" | awk '/libasan/ { print $3 }')
export ASAN_OPTIONS=detect_leaks=0

LD_DEBUG=libs LD_DEBUG_OUTPUT="$tmp/ld.convert" \
  "$tree/bin/zorv_convert" -i "$example/model_config.yml" -o "$tmp/models" \
  -t qx7200 >"$tmp/convert.log" 2>&1 || fail "zorv_convert from the copied tree"
check_loader_log convert
LD_DEBUG=libs LD_DEBUG_OUTPUT="$tmp/ld.demo" \
  "$tree/bin/zorv" demo "$tmp/models/tiny_classifier.zorv" -o "$tmp/generated" \
  --prepare-data >"$tmp/demo.log" 2>&1 || fail "zorv demo from the copied tree"
check_loader_log demo
rm -rf "$tree"

demo="$tmp/generated/zorv_deploy_demo"
(cd "$demo" && ./build.sh) >"$tmp/build.log" 2>&1 || fail "build.sh"

for file in "$demo/zorv_deploy_demo" "$demo"/lib/*.so; do
  runpath=$(readelf -d "$file" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]/\1/p')
  [ -n "$runpath" ] || continue
  # Every entry, an empty one (the working folder) included.
  echo "$runpath" | tr ':' '\n' | while IFS= read -r entry; do
    case $entry in
      '$ORIGIN'|'$ORIGIN/'*) ;;
      *) fail "$file has RUNPATH entry '$entry', not relative to \$ORIGIN" ;;
    esac
  done || exit 1
done

# From the parent folder, through sh, with a library path already set.
(cd "$tmp/generated" && LD_LIBRARY_PATH=/nonexistent LD_PRELOAD=$asan \
  LD_DEBUG=libs LD_DEBUG_OUTPUT="$tmp/ld.run" sh zorv_deploy_demo/run.sh) \
  >"$tmp/run.log" 2>&1 || fail "sh zorv_deploy_demo/run.sh from the parent folder"
check_loader_log run
grep -q "^output: cosine .*, allclose yes: PASS$" "$tmp/run.log" ||
  fail "run.sh printed no passing comparison of 'output'"
grep -q "^forward: [0-9.]* ms$" "$tmp/run.log" || fail "run.sh printed no latency"
grep -q "^top-3: [0-2] (.*) [0-2] (.*) [0-2] (.*)$" "$tmp/run.log" ||
  fail "run.sh printed no top scores of the [1, 3] output"

# The program alone, with no library path at all: its RUNPATH suffices.
(cd "$demo" && env -u LD_LIBRARY_PATH LD_PRELOAD=$asan LD_DEBUG=libs \
  LD_DEBUG_OUTPUT="$tmp/ld.direct" ./zorv_deploy_demo tiny_classifier.zorv \
  data/inputs/sample_0.npy) \
  >"$tmp/direct.log" 2>&1 || fail "zorv_deploy_demo without LD_LIBRARY_PATH"
check_loader_log direct
echo "PASS"
