#!/bin/sh
# Build the database benchmark in Release mode and run it. Extra arguments go
# to db_bench (--builds N --output BYTES --runs N --dir PATH).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$src/build-bench}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKILNYARD_BENCH=ON \
  -DKILNYARD_TESTS=OFF >/dev/null
cmake --build "$build" --target db_bench -j2
exec "$build/db_bench" "$@"
