#!/bin/bash
# Installs the build into a scratch prefix, then builds and runs an outside
# program against it twice: through find_package(zorv) and through
# pkg-config.
# Usage: package_test.sh BUILD_FOLDER OUTSIDE_SOURCE CXXFLAGS
set -eu
build=$1
source=$2
flags=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for path in bin/zorv_convert zorv/3rdparty/demo_forge/README.md \
            zorv/api/libzorv_common.so include/zorv/common/value.h \
            lib/cmake/zorv/zorvConfig.cmake lib/pkgconfig/zorv.pc; do
  [ -e "$prefix/$path" ] || { echo "not installed: $path"; exit 1; }
done

echo "== find_package(zorv)"
cmake -S "$source" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="$flags" >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake-build" >"$work/build.log" ||
  { cat "$work/build.log"; exit 1; }
mkdir "$work/run1"
[ "$("$work/cmake-build/outside" "$work/run1")" = ok ]

echo "== pkg-config zorv"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046,SC2086
g++ $flags -o "$work/outside-pc" "$source/main.cc" $(pkg-config --cflags --libs zorv)
mkdir "$work/run2"
[ "$("$work/outside-pc" "$work/run2")" = ok ]
echo "package test passed"
