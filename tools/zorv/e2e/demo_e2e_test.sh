#!/bin/sh
# End to end as a user runs it, from an installed tree: convert the example,
# generate its demo with data, build a copy of the demo folder with its own
# build.sh against what the installation ships, run it, then corrupt one
# golden output and check that run.sh fails naming it.
#   demo_e2e_test.sh <build dir> <example folder>
# Exits 77 (skipped) only when no C++ compiler or cmake is present.
set -eu
build=$1
example=$2

for tool in cmake c++; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: no $tool on PATH, so the generated demo cannot be built"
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

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 ||
  fail "cmake --install"
zorv_convert="$tmp/prefix/bin/zorv_convert"
zorv="$tmp/prefix/bin/zorv"

"$zorv_convert" -i "$example/model_config.yml" -o "$tmp/models" -t qx7200 \
  >"$tmp/convert.log" 2>&1 || fail "zorv_convert"
[ -f "$tmp/models/tiny_classifier.zorv" ] || fail "no model file written"

# The program on its own: header, a run compared with itself, errors.
"$zorv" --version | grep -q "^zorv " || fail "zorv --version"
"$zorv" inspect "$tmp/models/tiny_classifier.zorv" >"$tmp/inspect.log" 2>&1 ||
  fail "zorv inspect"
grep -q "^framework: onnx$" "$tmp/inspect.log" || fail "zorv inspect: no framework"
grep -q "^  output: float32 \[1, 3\] NC$" "$tmp/inspect.log" ||
  fail "zorv inspect: no output line"
"$zorv" run "$tmp/models/tiny_classifier.zorv" "$example/sample_0.npy" \
  -o "$tmp/run_out" >"$tmp/run1.log" 2>&1 || fail "zorv run"
"$zorv" run "$tmp/models/tiny_classifier.zorv" "$example/sample_0.npy" \
  -o "$tmp/run_out2" --compare "$tmp/run_out" --json "$tmp/report.json" \
  >"$tmp/run2.log" 2>&1 || fail "zorv run --compare with its own outputs"
grep -q "^output: cosine 1.000000, max abs error 0, allclose yes: PASS$" \
  "$tmp/run2.log" || fail "zorv run --compare printed no pass"
status=0
"$zorv" inspect "$tmp/missing.zorv" 2>"$tmp/error.txt" || status=$?
[ "$status" -eq 1 ] && [ "$(wc -l <"$tmp/error.txt")" -eq 1 ] &&
  grep -q "missing.zorv" "$tmp/error.txt" || fail "zorv inspect of a missing file"
status=0
"$zorv" 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "zorv without a sub-command gave $status, not 2"

# A model file name that the launcher has to quote reaches the demo program
# as one argument.
model="$tmp/models/tiny classifier's model.zorv"
cp "$tmp/models/tiny_classifier.zorv" "$model"
"$zorv" demo "$model" -o "$tmp/generated" --prepare-data >"$tmp/demo.log" 2>&1 ||
  fail "zorv demo"

demo="$tmp/copy of demo"
cp -R "$tmp/generated/zorv_deploy_demo" "$demo"
# The demo ships the lean model file, the int8 graph without the float one,
# and runs it below.
[ "$(wc -c <"$demo/tiny classifier's model.zorv")" -lt "$(wc -c <"$model")" ] ||
  fail "the demo's model file is not the lean one"
(cd "$demo" && ./build.sh) >"$tmp/build.log" 2>&1 || fail "build.sh"

# A sanitized build ships instrumented libraries to a demo program that is
# not instrumented: the sanitizer's runtime has to be loaded first.
asan=$(ldd "$demo/lib/libzorv_common.so" | awk '/libasan/ { print $3 }')
run_demo() {
  (cd "$demo" && LD_PRELOAD=$asan ASAN_OPTIONS=detect_leaks=0 sh run.sh)
}

run_demo >"$tmp/run.log" 2>&1 || fail "run.sh on the golden data"
grep -q "^output: cosine .*, allclose yes: PASS$" "$tmp/run.log" ||
  fail "run.sh printed no passing comparison of 'output'"
grep -q "rtol 0.001, atol 1e-05" "$tmp/run.log" || fail "run.sh printed no tolerances"
[ -f "$demo/data/outputs/output.npy" ] || fail "no data/outputs/output.npy"

# The program links no image codecs: the decoder in lib/ opens them on the
# first image. An image sample, larger than the model's 8x8 input, comes
# out of the demo as it came out of the generator.
for file in "$demo/zorv_deploy_demo" "$demo/lib/libzorv_image_loader.so"; do
  if ldd "$file" | grep -q imgcodecs; then
    fail "$file links OpenCV's image codecs"
  fi
done
images="$tmp/images"
mkdir "$images"
cp "$example/tiny_classifier.onnx" "$images/"
/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(
    b"P6\n12 10\n255\n" + bytes((k * 7) % 256 for k in range(360)))' \
  >"$images/picture.ppm"
echo picture.ppm >"$images/images.txt"
sed -e 's/quantize: true/quantize: false/' -e 's/dataset.txt/images.txt/' \
  -e 's/name: tiny_classifier/name: tiny_image/' \
  "$example/model_config.yml" >"$images/model_config.yml"
"$zorv_convert" -i "$images/model_config.yml" -o "$images/models" -t qx7200 \
  >"$tmp/convert_image.log" 2>&1 || fail "zorv_convert with an image dataset"
"$zorv" demo "$images/models/tiny_image.zorv" -o "$images/generated" \
  --prepare-data >"$tmp/demo_image.log" 2>&1 || fail "zorv demo with an image"
image_demo="$images/generated/zorv_deploy_demo"
[ -f "$image_demo/data/inputs/picture.ppm" ] || fail "the image was not copied"
cp "$demo/zorv_deploy_demo" "$image_demo/"
(cd "$image_demo" && LD_PRELOAD=$asan ASAN_OPTIONS=detect_leaks=0 sh run.sh) \
  >"$tmp/run_image.log" 2>&1 || fail "run.sh on an image"
grep -q "^output: cosine .*, allclose yes: PASS$" "$tmp/run_image.log" ||
  fail "run.sh on an image printed no passing comparison"

# Overwrite the last element of the golden output with the largest float.
golden="$demo/data/outputs/golden/output.npy"
size=$(wc -c <"$golden")
printf '\377\377\177\177' |
  dd of="$golden" bs=1 seek=$((size - 4)) conv=notrunc 2>/dev/null
if run_demo >"$tmp/corrupt.log" 2>&1; then
  fail "run.sh passed against a corrupted golden output"
fi
grep -q "^output: .*FAIL" "$tmp/corrupt.log" ||
  fail "run.sh did not name the failing output"
echo "PASS"
