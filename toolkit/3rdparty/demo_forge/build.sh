#!/bin/sh
# Builds zorv_deploy_demo into build/ and copies it into this folder.
set -e
cd "$(dirname "$0")"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build
cp build/zorv_deploy_demo .
echo "built ./zorv_deploy_demo; run it with: ./run.sh"
