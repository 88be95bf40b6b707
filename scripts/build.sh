#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Configures and builds one variant into build/VARIANT, with warnings as errors:
#   release  RelWithDebInfo with GCC, with benchmarks
#   clang    RelWithDebInfo with clang
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer
#   fuzz     clang libFuzzer targets
#   VORNE_JOBS  parallel compile jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-release}
dir=build/$variant
args=(-G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNE_WERROR=ON)
case $variant in
  release) ;;
  clang) args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  asan) args+=(-DVORNE_SANITIZE=address -DVORNE_BENCH=OFF) ;;
  tsan) args+=(-DVORNE_SANITIZE=thread -DVORNE_BENCH=OFF) ;;
  fuzz) args+=(-DVORNE_FUZZ=ON -DVORNE_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "build: unknown variant $variant" >&2; exit 2 ;;
esac
cmake "${args[@]}" >/dev/null
cmake --build "$dir" -j "${VORNE_JOBS:-$(nproc)}"
