#!/usr/bin/env bash
# Builds and runs the whole test suite: the C++ unit tests (ctest) and the
# Python suite (pytest) against a freshly installed package.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
python="${PYTHON:-python3}"
jobs="$(nproc)"

"$top/scripts/setup.sh"

build="$top/build/tests"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELAVANT_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

"$python" -m pip install -q --disable-pip-version-check --no-build-isolation "$top" 2>&1 \
  | grep -v -E "^WARNING: (Location|Running pip as)" || true

set +e
KELAVANT_TOOLS_DIR="$build" "$python" -m pytest -q "$top/tests"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
  echo "pytest collected no tests" >&2
  exit 1
fi
exit "$rc"
