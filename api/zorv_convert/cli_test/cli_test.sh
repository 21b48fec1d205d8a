#!/bin/bash
# Black-box checks of the zorv_convert program: what it writes to standard
# output and standard error, and its exit status.
# Usage: cli_test.sh PROGRAM EXAMPLE_FOLDER
set -u
prog=$1
example=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
passed=0
failed=0

# expect NAME STATUS STDOUT STDERR ARGS...: runs the program with ARGS in
# the scratch folder and compares its exit status and both streams byte
# for byte. STDOUT "<help>" stands for the help text alone, "<error>LINE"
# for LINE followed by the help text.
expect() {
  local name=$1 want_status=$2 want_out=$3 want_err=$4
  shift 4
  case $want_out in
    "<help>") cp "$here/help.txt" want_out ;;
    "<error>"*) { printf '%s\n' "${want_out#<error>}"; cat "$here/help.txt"; } >want_out ;;
    *) printf '%s' "$want_out" >want_out ;;
  esac
  printf '%s' "$want_err" >want_err
  "$prog" "$@" >got_out 2>got_err </dev/null
  local status=$?
  if [ "$status" -eq "$want_status" ] && cmp -s got_out want_out &&
     cmp -s got_err want_err; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $name: status $status (want $want_status)"
    diff want_out got_out | sed 's/^/  stdout: /'
    diff want_err got_err | sed 's/^/  stderr: /'
  fi
}

expect "no arguments print the help" 0 "<help>" ""
expect "-h prints the help" 0 "<help>" "" -h
expect "long names are refused" 1 "<error>Error: Unknown argument '--input'" "" \
  --input m.yml -o out -t qx7200
expect "a stray word is refused" 1 "<error>Error: Unknown argument 'x'" "" \
  -i m.yml -o out -t qx7200 -e x
expect "an option without its value" 1 \
  "<error>Error: Missing value for argument '-i'" "" -i -o out -t qx7200
expect "a missing required option" 1 \
  "<error>Error: Missing required argument '-t'" "" -i m.yml -o out
expect "a missing configuration ends with 1" 1 \
  $'model config none.yml not exist!\n' "" -i none.yml -o out -t qx7200

# An error escaping the conversion: one line on standard error, status 1.
printf 'models: [unclosed\n' >bad.yml
"$prog" -i bad.yml -o out -t qx7200 >got_out 2>got_err </dev/null
status=$?
if [ "$status" -eq 1 ] && [ "$(wc -l <got_err)" -eq 1 ] &&
   grep -q '^zorv_convert: error: .' got_err; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAIL: an escaping error: status $status, stderr:"
  sed 's/^/  /' got_err
fi

# -i names a device or a FIFO: refused at once instead of reading without
# end or waiting for a writer.
mkfifo fifo.yml
for input in /dev/zero fifo.yml; do
  timeout 20 "$prog" -i "$input" -o out -t qx7200 >got_out 2>got_err </dev/null
  status=$?
  if [ "$status" -eq 1 ] &&
     grep -q "^zorv_convert: error: $input: the model configuration is not a regular file\$" got_err; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: -i $input: status $status, stderr:"
    sed 's/^/  /' got_err
  fi
done

# check NAME CONDITION...: counts a check made by hand.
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

# A whole conversion of the shipped example with the stand-in toolkit,
# into an output folder two levels deep that does not exist yet.
cp -r "$example" ex
rule=$(printf '=%.0s' $(seq 41))
{
  printf '%s\nconvert_model:\n' "$rule"
  printf '  config_path=ex/model_config.yml\n  config_dir=%s/ex\n' "$(pwd -P)"
  printf '  out_path=out/a/b\n  target_platform=qx7200\n%s\n' "$rule"
  cat ex/model_config.yml
  printf '\n%s\n' "$rule"
  printf 'mean_values:[[0, 0, 0]]\nstd_values:[[255, 255, 255]]\n'
  printf 'quant_img_RGB2BGR: False\nquantize: True\n'
  printf 'quantized_dtype: asymmetric_quantized-8\nquantized_algorithm: normal\n'
  printf 'target_platform: qx7200\nquantized_method: channel\n'
  printf 'optimization_level: 3\noutput zorv path: out/a/b/tiny_classifier.zorv\n'
} >want_out
"$prog" -i ex/model_config.yml -o out/a/b -t qx7200 >got_out 2>got_err </dev/null
check "a conversion ends with 0" [ $? -eq 0 ]
check "a conversion reports exactly" cmp -s got_out want_out
check "a conversion writes the model file" [ -s out/a/b/tiny_classifier.zorv ]
check "the toolkit's summary goes to standard error" \
  grep -q "^I conversion: wrote 'out/a/b/tiny_classifier.zorv', " got_err
check "calibration progress goes to standard error, a line a tenth" \
  grep -q "^calibration: 100% (2/2 samples) in " got_err

# Measuring needs a device, which the stand-in cannot reach: the model file
# is written, "Init runtime failed." comes last and the status is the
# toolkit's code.
rm -rf out
"$prog" -i ex/model_config.yml -o out -t qx7200 -e >got_out 2>got_err </dev/null
status=$?
check "a failed runtime ends with the toolkit's code" [ "$status" -ne 0 ]
check "a failed runtime is reported last" \
  [ "$(tail -n 1 got_out)" = "Init runtime failed." ]
check "a failed runtime keeps the model file" [ -s out/tiny_classifier.zorv ]

# A failed build and a failed export are reported as failures: the
# report's last line names the failure and the status is 1.
sed 's/tiny_classifier.onnx/missing.onnx/' ex/model_config.yml >ex/no_model.yml
"$prog" -i ex/no_model.yml -o out -t qx7200 >got_out 2>got_err </dev/null
check "a failed build ends with 1" [ $? -eq 1 ]
check "a failed build is reported last" \
  [ "$(tail -n 1 got_out)" = "zorv build fail 1" ]
rm -rf out && mkdir -p out/tiny_classifier.zorv
"$prog" -i ex/model_config.yml -o out -t qx7200 >got_out 2>got_err </dev/null
check "a failed export ends with 1" [ $? -eq 1 ]
check "a failed export is reported last" \
  [ "$(tail -n 1 got_out)" = "zorv build fail 1" ]
rm -rf out

# A report that cannot be written is a failure, said on standard error.
if [ -w /dev/full ]; then
  "$prog" -i ex/model_config.yml -o out -t qx7200 >/dev/full 2>got_err </dev/null
  check "a full standard output ends with 1" [ $? -eq 1 ]
  check "a full standard output is said on standard error" \
    grep -q '^zorv_convert: error: cannot write the report to standard output: No space left on device$' got_err
  "$prog" -h >/dev/full 2>got_err </dev/null
  check "help to a full standard output ends with 1" [ $? -eq 1 ]
fi

# An accuracy analysis without a dataset: the error line after the output
# path, then a normal end.
grep -v -e 'dataset' -e 'quantize:' ex/model_config.yml >ex/no_dataset.yml
printf '    quantize: false\n' >>ex/no_dataset.yml
"$prog" -i ex/no_dataset.yml -o out -t qx7200 -a "a.jpg b.jpg" >got_out 2>got_err </dev/null
status=$?
check "an analysis without dataset ends with 0" [ "$status" -eq 0 ]
check "an analysis without dataset reports after the output path" \
  [ "$(tail -n 2 got_out | head -n 1 | cut -c1-18)" = "output zorv path: " ]
check "an analysis without dataset prints the error line" \
  [ "$(tail -n 1 got_out)" = "error: If accuracy_analysis is turned on, the dataset parameters and content in the yml file must be filled in, otherwise accuracy_analysis will not take effect." ]

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
