#!/bin/bash
# Installs the build into a scratch prefix, then checks that every
# installed header compiles on its own, builds and runs an outside program
# against it twice (through find_package(zorv) and through pkg-config),
# and builds with pkg-config alone a program that runs a model file the
# installed converter wrote, checking that the program, the model file and
# the package carry one version.
# Usage: package_test.sh BUILD_FOLDER OUTSIDE_SOURCE CXXFLAGS EXAMPLE_FOLDER
set -eu
build=$1
source=$2
flags=$3
example=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for path in bin/zorv_convert zorv/3rdparty/demo_forge/README.md \
            zorv/api/libzorv_common.so include/zorv/common/value.h \
            include/zorv/toolkit/sim/sim_zorv_base.h \
            include/zorv/engine/session.h \
            lib/cmake/zorv/zorvConfig.cmake lib/pkgconfig/zorv.pc; do
  [ -e "$prefix/$path" ] || { echo "not installed: $path"; exit 1; }
done
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig

echo "== every installed header on its own"
# shellcheck disable=SC2016
(cd "$prefix/include" && find zorv -name '*.h' | sort) |
  xargs -P 2 -I{} sh -c 'errors=$(echo "#include <{}>" |
      g++ $(pkg-config --cflags zorv) -fsyntax-only -x c++ - 2>&1) ||
    { echo "does not compile on its own: {}"; echo "$errors"; exit 255; }'

echo "== find_package(zorv)"
cmake -S "$source" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="$flags" >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake-build" >"$work/build.log" ||
  { cat "$work/build.log"; exit 1; }
mkdir "$work/run1"
[ "$("$work/cmake-build/outside" "$work/run1")" = ok ]

echo "== pkg-config zorv"
# shellcheck disable=SC2046,SC2086
g++ $flags -o "$work/outside-pc" "$source/main.cc" $(pkg-config --cflags --libs zorv)
mkdir "$work/run2"
[ "$("$work/outside-pc" "$work/run2")" = ok ]

echo "== a runtime program, with pkg-config"
# shellcheck disable=SC2046,SC2086
g++ $flags -o "$work/run_model" "$source/run_model.cc" $(pkg-config --cflags --libs zorv)
"$prefix/bin/zorv_convert" -i "$example/model_config.yml" -o "$work/models" \
  -t qx7200 >"$work/convert.log" 2>&1 || { cat "$work/convert.log"; exit 1; }
version=$(pkg-config --modversion zorv)
expected="written by zorv $version
output [1, 3]"
[ "$("$work/run_model" "$work/models/tiny_classifier.zorv")" = "$expected" ] ||
  { echo "run_model printed something else than: $expected"; exit 1; }
[ "$("$prefix/bin/zorv" --version)" = "zorv $version" ] ||
  { echo "zorv --version is not zorv $version"; exit 1; }

echo "== the Python package, when it was built"
if [ -e "$prefix/lib/python3/dist-packages/zorv/__init__.py" ]; then
  # Debian's Python is not instrumented: a sanitizer build's runtimes go
  # first.
  preload=
  case $flags in
    *-fsanitize=address*)
      preload="$(g++ -print-file-name=libasan.so)"
      preload="$preload $(g++ -print-file-name=libubsan.so)" ;;
  esac
  # shellcheck disable=SC2016
  printed=$(cd "$work" && LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 \
    PYTHONPATH="$prefix/lib/python3/dist-packages" /usr/bin/python3 -c '
import sys, zorv
assert zorv.__file__.startswith(sys.argv[1]), zorv.__file__
runtime = zorv.Runtime(sys.argv[2])
print(zorv.__version__, runtime.outputs[0]["shape"])
' "$prefix" "$work/models/tiny_classifier.zorv")
  [ "$printed" = "$version (1, 3)" ] ||
    { echo "the installed Python package printed: $printed"; exit 1; }
fi
echo "package test passed"
