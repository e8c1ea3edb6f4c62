#!/usr/bin/env bash
# Installs what is missing, builds the release and sanitizer trees, runs every
# test in both, and smoke-runs the fuzz targets when clang is there.
set -euo pipefail
cd "$(dirname "$0")"
. tools/common.sh

echo "== packages ($(date +%T))"
ensure_packages "${BUILD_PACKAGES[@]}"
ensure_optional_packages clang libclang-rt-14-dev
ensure_optional_packages "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"

status=0
jobs=$(nproc 2>/dev/null || echo 2)

for preset in release asan; do
  echo "== build $preset ($(date +%T))"
  build_tree "$preset" -DTABRIX_WERROR=ON
  echo "== test $preset ($(date +%T))"
  if ! ctest --test-dir "build/$preset" --output-on-failure -j "$jobs"; then
    status=1
  fi
done

if command -v clang++ >/dev/null 2>&1; then
  echo "== fuzz smoke run ($(date +%T))"
  # Only the fuzz targets: the program and the viewer are tested above.
  fuzzers=()
  for f in fuzz/*_fuzzer.cpp; do fuzzers+=("$(basename "$f" .cpp)"); done
  if [ ! -f build/fuzz/build.ninja ]; then cmake --preset fuzz -DTABRIX_WERROR=ON >/dev/null; fi
  if cmake --build --preset fuzz --target "${fuzzers[@]}"; then
    shopt -s nullglob
    targets=(build/fuzz/fuzz/*_fuzzer)
    if [ ${#targets[@]} -gt 0 ]; then
      per=$(( 30 / ${#targets[@]} )); [ "$per" -lt 5 ] && per=5
      for t in "${targets[@]}"; do
        name=$(basename "$t")
        work=$(mktemp -d)
        seeds=()
        [ -d "fuzz/seeds/$name" ] && seeds+=("fuzz/seeds/$name")
        echo "-- $name for ${per}s"
        if ! "$t" -max_total_time="$per" -rss_limit_mb=2048 -timeout=10 "$work" "${seeds[@]}" \
              tests/data samples >"$work.log" 2>&1; then
          tail -40 "$work.log"
          status=1
        else
          grep -E '^(#[0-9]+ +DONE|Done)' "$work.log" | tail -1 || true
        fi
        rm -rf "$work" "$work.log"
      done
    fi
  else
    status=1
  fi
else
  echo "== clang++ not found: fuzz smoke run skipped"
fi

if [ "$status" -ne 0 ]; then
  echo "test.sh: FAILED" >&2
else
  echo "test.sh: all passed ($(date +%T))"
fi
exit "$status"
