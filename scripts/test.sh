#!/usr/bin/env bash
# Builds and runs the whole test suite: the C++ unit tests (ctest) and the
# Python suite (pytest) against a freshly installed package, in the project's
# .venv/ (or PYTHON).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$top"
jobs="$(nproc)"
# KELAVANT_WERROR=ON (as CI runs it): a compiler warning fails the build.
werror="${KELAVANT_WERROR:-OFF}"

"$top/scripts/setup.sh"

build="$top/build/tests"
step "building the C++ unit tests in $build"
quietly cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELAVANT_TESTS=ON \
  -DKELAVANT_WERROR="$werror"
cmake --build "$build" -j "$jobs"
step "running the C++ unit tests"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

step "building and installing kelavant (about a minute the first time)"
pip_build install --config-settings=cmake.define.KELAVANT_WERROR="$werror"

step "running the Python tests"
set +e
KELAVANT_TOOLS_DIR="$build" "$python" -m pytest -q "$top/tests"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
  echo "pytest collected no tests" >&2
  exit 1
fi
exit "$rc"
