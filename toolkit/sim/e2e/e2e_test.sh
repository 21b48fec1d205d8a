#!/bin/bash
# End-to-end checks of the workstation toolkit through the zorv_convert
# program: the shipped example is converted, its model file opened and run
# on its samples, and the outputs compared with the numpy reference of the
# example's script; the same model with its weights in an external data
# file converts to a model file that runs without the source files, and a
# missing or truncated data file is refused by name, as is a truncated JPEG
# in the dataset.
# Usage: e2e_test.sh ZORV_CONVERT RUN_MODEL_FILE EXAMPLE_FOLDER
set -u
convert=$1
run=$2
example=$(cd "$3" && pwd)
python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
passed=0
failed=0

# check NAME COMMAND...: counts one check.
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $name"
  fi
}

# same_outputs GOT_DIR [ATOL]: the outputs in GOT_DIR equal the reference
# (within ATOL, 1e-6 unless given).
same_outputs() {
  "$python" - "$1" ref "${2:-1e-6}" <<'PY'
import os, sys
import numpy as np
got, want, atol = sys.argv[1], sys.argv[2], float(sys.argv[3])
names = sorted(os.listdir(want))
ok = sorted(os.listdir(got)) == names
for name in names if ok else []:
    a, b = np.load(os.path.join(got, name)), np.load(os.path.join(want, name))
    if a.shape != b.shape or a.dtype != b.dtype or not np.allclose(a, b, rtol=1e-5, atol=atol):
        print("  %s: got %r, want %r" % (name, a, b))
        ok = False
sys.exit(0 if ok else 1)
PY
}

cp -r "$example" ex
mkdir ref
"$python" ex/make_model.py --reference ref ex/tiny_classifier.onnx \
  ex/sample_0.npy ex/sample_1.npy || exit 1

# The example as shipped.
"$convert" -i ex/model_config.yml -o out -t qx7200 >/dev/null 2>err
check "the example converts" [ $? -eq 0 ]
mkdir got got_int8
"$run" --float out/tiny_classifier.zorv got ex/sample_0.npy ex/sample_1.npy
check "the example's model file runs" [ $? -eq 0 ]
check "the example's outputs equal the reference" same_outputs got
"$run" out/tiny_classifier.zorv got_int8 ex/sample_0.npy ex/sample_1.npy
check "the example's int8 graph runs" [ $? -eq 0 ]
check "the int8 outputs are within 0.01 of the reference" \
  same_outputs got_int8 0.01
"$convert" -i ex/model_config.yml -o out -t qx7200 -v >/dev/null 2>err
check "the verbose log says what was quantised" \
  grep -q "^I build: calibrated on 2 samples (normal, channel); 3 operators run in int8, 2 stay float$" err
"$convert" -i ex/model_config.yml -o out -t qx7200 -a ex/sample_0.npy \
  >/dev/null 2>err
check "the accuracy analysis runs on the simulator" [ $? -eq 0 ]
check "its tables lie beside the model file" \
  [ -s out/tiny_classifier.accuracy.csv -a -s out/tiny_classifier.accuracy.txt ]

# The same model with its weights in an external data file.
mkdir ext
"$python" - <<'PY' || exit 1
import onnx
model = onnx.load("ex/tiny_classifier.onnx")
onnx.save_model(model, "ext/tiny_classifier.onnx", save_as_external_data=True,
                all_tensors_to_one_file=True, location="weights.bin",
                size_threshold=0)
PY
cp ex/model_config.yml ex/dataset.txt ex/sample_*.npy ext/
"$convert" -i ext/model_config.yml -o out_ext -t qx7200 >/dev/null 2>err
check "a model with external data converts" [ $? -eq 0 ]
mv ext ext_moved
mkdir got_ext
"$run" --float out_ext/tiny_classifier.zorv got_ext ex/sample_0.npy ex/sample_1.npy
check "its model file runs without the source files" [ $? -eq 0 ]
check "its outputs equal the reference" same_outputs got_ext
mv ext_moved ext

# A truncated, then a missing, data file: refused, naming the file.
data="$work/ext/weights.bin"
truncate -s 100 ext/weights.bin
"$convert" -i ext/model_config.yml -o out_bad -t qx7200 >stdout 2>err
status=$?
check "a truncated data file fails the conversion" [ "$status" -ne 0 ]
check "a truncated data file is named" \
  grep -q "external data file '$data' is truncated" err
check "no model file is written for it" [ ! -e out_bad/tiny_classifier.zorv ]
rm ext/weights.bin
"$convert" -i ext/model_config.yml -o out_bad -t qx7200 >stdout 2>err
status=$?
check "a missing data file fails the conversion" [ "$status" -ne 0 ]
check "a missing data file is named" \
  grep -q "external data file '$data' of tensor '.*' does not exist" err

# A truncated JPEG on the dataset list's second line: refused, naming the
# line and the file, with no libjpeg line of its own on standard error.
mkdir jpeg
cp ex/model_config.yml ex/tiny_classifier.onnx ex/sample_0.npy jpeg/
"$python" - <<'PY' || exit 1
import io
from PIL import Image
out = io.BytesIO()
Image.radial_gradient("L").convert("RGB").save(out, "JPEG")
open("jpeg/cut.jpg", "wb").write(out.getvalue()[:len(out.getvalue()) // 2])
PY
printf 'sample_0.npy\ncut.jpg\n' >jpeg/dataset.txt
"$convert" -i jpeg/model_config.yml -o out_jpeg -t qx7200 >stdout 2>err
status=$?
check "a truncated JPEG in the dataset fails the conversion" [ "$status" -ne 0 ]
check "the dataset line and the file are named" grep -qF \
  "$work/jpeg/./dataset.txt:2 ($work/jpeg/cut.jpg): $work/jpeg/cut.jpg: damaged JPEG data: Premature end of JPEG file" err
check "libjpeg prints nothing itself" \
  bash -c '! grep -q "^Premature end of JPEG file" err'
check "no model file is written for it" [ ! -e out_jpeg/tiny_classifier.zorv ]

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
