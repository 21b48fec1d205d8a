#!/bin/bash
# Black-box checks of the zorv_convert program: what it writes to standard
# output and standard error, and its exit status.
# Usage: cli_test.sh PROGRAM
set -u
prog=$1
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
expect "a failed conversion still ends with 0" 0 \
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

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
