#!/usr/bin/env bash
# Builds the wheel with scripts/wheel.sh and proves it stands alone: installs it
# into a fresh virtualenv (no system site packages, no index), checks with ldd
# that the extension resolves ICU, PCRE2 and oneTBB from the wheel's own
# kelavant.libs/ and not from the system, and runs .ci/wheel_smoke.py with it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
cd "$top"

wheel="$(scripts/wheel.sh | tail -n 1)"
echo "wheel: $(basename "$wheel") ($(du -h "$wheel" | cut -f1))"

fresh="$(mktemp -d)/venv"
trap 'rm -rf "$(dirname "$fresh")"' EXIT
# Made as a user would make one, with its own pip, which installs the wheel file
# alone.
step "installing $(basename "$wheel") into a fresh virtual environment"
quietly "$python" -m venv "$fresh"
quietly "$fresh/bin/python" -m pip install "${pip_options[@]}" --no-index "$wheel"

site="$("$fresh/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
ext="$site/kelavant/_kelavant.abi3.so"
libs="$site/kelavant.libs"
report="$(ldd "$ext")"
echo "$report"
echo
status=0
for lib in libicuuc libicudata libpcre2-8 libtbb; do
  line="$(grep -E "^\s*$lib[-.]" <<<"$report" || true)"
  # ldd prints "name => path (address)"; the path must be inside kelavant.libs.
  path="$(awk '{print $3}' <<<"$line")"
  if [ -z "$line" ] || [ "$(dirname "$(realpath -m "$path")")" != "$libs" ]; then
    echo "wheel check: $lib does not resolve from $libs: ${line:-not linked}" >&2
    status=1
  fi
done
if grep -E "lib(icu|pcre2|tbb)" <<<"$report" | grep -q -E "=> /(usr/)?lib"; then
  echo "wheel check: a library resolves from the system" >&2
  status=1
fi
[ "$status" -eq 0 ]

(cd "$(dirname "$fresh")" && "$fresh/bin/python" "$top/.ci/wheel_smoke.py")
