#!/usr/bin/env bash
# Builds and installs kelavant, then runs the demo.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${PYTHON:-python3}"
"$top/scripts/setup.sh"
"$python" -m pip install -q --disable-pip-version-check --no-build-isolation "$top" 2>&1 \
  | grep -v -E "^WARNING: (Location|Running pip as)" || true
cd "$top/scripts"  # import the installed package, not the source tree
exec "$python" "$top/scripts/demo.py"
