#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and non-interactive: packages already present are skipped, and
# apt-get update runs at most once per call, only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates
  python3
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libplist-dev libplist++-dev libnghttp2-dev
  libgtest-dev libgmock-dev
  chromium fonts-noto-color-emoji wrk
)

missing=()
# The machine image may bring Node.js with its own npm; Debian's packages only when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

# The web client's browser tests drive Debian's chromium through playwright-core
# (npm, no browser download). npm ci runs only when the lock file changed.
web_tests="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/server/tests/web"
if [ -f "$web_tests/package-lock.json" ] && \
   ! cmp -s "$web_tests/package-lock.json" "$web_tests/node_modules/.zorvik-installed-lock"; then
  echo "install-deps: npm ci in server/tests/web"
  (cd "$web_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  cp "$web_tests/package-lock.json" "$web_tests/node_modules/.zorvik-installed-lock"
fi
