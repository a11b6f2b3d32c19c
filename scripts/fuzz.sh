#!/usr/bin/env bash
# Builds the ingest fuzz harness (core/ingest_fuzz.cc) with libFuzzer and runs
# it for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [LIBFUZZER_ARGS...]   run (default 60 s)
#   scripts/fuzz.sh --merge                         fold the new inputs found by
#                                                   earlier runs into the seeds
#
# The seeds in tests/fuzz/ingest/ are only read; inputs the fuzzer finds go to
# a scratch corpus in the build directory. --merge keeps the ones that add
# coverage, as regression fixtures that the unit tests replay. The harness is
# built with clang++ directly (the main CMake build is g++ and leaves *_fuzz.cc
# out), with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${FUZZ_BUILD_DIR:-$top/build-fuzz}"
seeds="$top/tests/fuzz/ingest"
scratch="$out/corpus"
dict="$top/tests/fuzz/ingest.dict"

cxx="${CXX_FUZZ:-}"
if [ -z "$cxx" ]; then
  for c in clang++-14 clang++; do
    if command -v "$c" >/dev/null; then
      cxx="$c"
      break
    fi
  done
fi
if [ -z "$cxx" ]; then
  echo "fuzz.sh: clang++ not found (apt-get install clang-14 libclang-rt-14-dev)" >&2
  exit 1
fi

sources=(
  core/ingest_fuzz.cc core/ingest.cc core/text.cc core/regex.cc core/unicode.cc
  core/lumenweave/parser.cc core/json/json.cc core/json/record.cc core/error.cc
)
mkdir -p "$out" "$scratch"
binary="$out/ingest_fuzz"
# Rebuild only when a source or header is newer than the binary.
if [ ! -x "$binary" ] || [ -n "$(find "$top/core" -newer "$binary" \( -name '*.cc' -o -name '*.h' \) -print -quit)" ]; then
  # shellcheck disable=SC2046
  (cd "$top" && "$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$top" "${sources[@]}" -o "$binary" \
    $(pkg-config --cflags --libs icu-uc icu-i18n libpcre2-8))
fi

common=(-max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
[ -f "$dict" ] && common+=(-dict="$dict")

if [ "${1:-}" = "--merge" ]; then
  # Edges only (no hit counters): keeps the fixture set small.
  exec "$binary" "${common[@]}" -merge=1 -use_counters=0 -use_value_profile=0 "$seeds" "$scratch"
fi

seconds="${1:-60}"
shift || true
exec "$binary" "${common[@]}" -max_total_time="$seconds" "$@" "$scratch" "$seeds"
