#!/bin/sh
# Build the SQLite store benchmark in Release mode and run it. Extra arguments
# go to sqlite_bench (--builds N --runs N --dir PATH).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$src/build-bench}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKILNYARD_BENCH=ON \
  -DKILNYARD_TESTS=OFF >/dev/null
cmake --build "$build" --target sqlite_bench -j2
exec "$build/sqlite_bench" "$@"
