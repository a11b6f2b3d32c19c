#!/usr/bin/env bash
# Builds the fuzz harnesses (core/**/<name>_fuzz.cc: the ingestion driver, the
# JSON reader, "restore") with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs them for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [LIBFUZZER_ARGS...]   run every harness, SECONDS
#                                                   (default 60) split evenly
#                                                   among them
#   scripts/fuzz.sh --merge                         fold the new inputs found by
#                                                   earlier runs into the seeds
#
# The seeds in tests/fuzz/<name>/ are only read; inputs the fuzzer finds go to
# a scratch corpus in the build directory, and a finding's input to its
# artifacts/. --merge keeps the ones that add coverage, as regression fixtures
# that the unit tests replay. The build is CMake's (KELAVANT_FUZZ) in its own
# directory, FUZZ_BUILD_DIR (default build-fuzz/); the compiler is CXX_FUZZ,
# else clang++-14 or clang++.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
out="${FUZZ_BUILD_DIR:-$top/build-fuzz}"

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
if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null; then
  echo "fuzz.sh: cmake and ninja not found (scripts/setup.sh installs them into .venv/)" >&2
  exit 1
fi

step "building the fuzz harnesses in $out"
# -O1 without NDEBUG: the library's own checks stay on.
quietly cmake -S "$top" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DKELAVANT_FUZZ=ON -DKELAVANT_SANITIZE=address -DKELAVANT_TESTS=OFF
quietly cmake --build "$out" -j "$(nproc)"

harnesses=()
for binary in "$out"/*_fuzz; do
  [ -x "$binary" ] && harnesses+=("$(basename "$binary" _fuzz)")
done
if ((${#harnesses[@]} == 0)); then
  echo "fuzz.sh: the build made no harness" >&2
  exit 1
fi

# The options of harness $1, its dictionary included, into the array `options`.
set_options() {
  options=(-max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
  if [ -f "$top/tests/fuzz/$1.dict" ]; then options+=(-dict="$top/tests/fuzz/$1.dict"); fi
  mkdir -p "$out/corpus/$1" "$top/tests/fuzz/$1"
}

if [ "${1:-}" = "--merge" ]; then
  for name in "${harnesses[@]}"; do
    step "merging the new inputs of $name into tests/fuzz/$name/"
    set_options "$name"
    # Edges only (no hit counters): keeps the fixture set small.
    "$out/${name}_fuzz" "${options[@]}" -merge=1 -use_counters=0 -use_value_profile=0 \
      "$top/tests/fuzz/$name" "$out/corpus/$name"
  done
  exit 0
fi

seconds="${1:-60}"
shift || true
each=$((seconds / ${#harnesses[@]}))
((each > 0)) || each=1
mkdir -p "$out/artifacts"
for name in "${harnesses[@]}"; do
  step "fuzzing $name for $each s"
  set_options "$name"
  "$out/${name}_fuzz" "${options[@]}" -max_total_time="$each" \
    -artifact_prefix="$out/artifacts/$name-" "$@" "$out/corpus/$name" "$top/tests/fuzz/$name"
done
