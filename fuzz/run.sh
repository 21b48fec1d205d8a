#!/bin/sh
# Runs each fuzz target for a set time: run.sh <build folder> <seconds> <target>...
# New inputs go to <build folder>/fuzz-work/<target>/corpus, so the seed
# corpus in the tree stays as it is; a failing input is saved under
# <build folder>/fuzz-work/<target>/ and ends the run with an error.
set -e
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
for target in "$@"; do
  work="$build/fuzz-work/$target"
  mkdir -p "$work/corpus"
  echo "fuzzing $target for $seconds s"
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/corpus" "$here/corpus/$target" \
    >"$work/log" 2>&1 || { tail -n 60 "$work/log"; echo "fuzz: $target failed; input saved in $work/"; exit 1; }
  grep -E '^stat::number_of_executed_units' "$work/log" | sed "s/^/$target: /"
done
