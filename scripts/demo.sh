#!/usr/bin/env bash
# Builds and installs kelavant into the project's .venv/ (or PYTHON), then runs
# the demo.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
"$top/scripts/setup.sh"
step "building and installing kelavant (about a minute the first time)"
pip_build install
step "running the demo"
cd "$top/scripts"  # import the installed package, not the source tree
exec "$python" "$top/scripts/demo.py"
