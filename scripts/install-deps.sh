#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need;
# on macOS it names the Homebrew packages instead, and elsewhere it stops.
# Idempotent and non-interactive: packages already present are skipped, and
# apt-get update runs at most once per call, only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates
  python3
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libplist-dev libplist++-dev libexpat1-dev libnghttp2-dev
  libgtest-dev libgmock-dev libavahi-core-dev iproute2 util-linux
  chromium fonts-noto-color-emoji wrk
  libimgui-dev libstb-dev libglfw3-dev libgl-dev libgl1-mesa-dri libx11-dev libqrcodegencpp-dev
  libglib2.0-dev libicu-dev fonts-dejavu-core
  libgnustep-gui-dev
  xvfb xdotool imagemagick dbus-daemon libglib2.0-bin zbar-tools
  clang libclang-rt-14-dev
)

# The system's own packages: Debian's through apt; on a Mac the Homebrew
# formulae are named, not installed; anything else is not known here.
install_system_packages() {
  case "$(uname -s)" in
    Darwin)
      # glfw for the window and python for the tests' usbmuxd; OpenGL and
      # AppKit are system frameworks. Avahi, GLib's D-Bus (the Linux
      # status-bar icon), GNUstep (a syntax check of the Mac's), X11, Xvfb
      # and D-Bus serve only the Linux build and its Linux-only tests.
      local formulae=(cmake ninja pkg-config boost nlohmann-json spdlog fmt cli11 libplist nghttp2
                      googletest node wrk glfw python icu4c)
      local absent=()
      if command -v brew >/dev/null 2>&1; then
        for f in "${formulae[@]}"; do
          brew list --versions "$f" >/dev/null 2>&1 || absent+=("$f")
        done
      else
        absent=("${formulae[@]}")
      fi
      if ! [ -x /Applications/Chromium.app/Contents/MacOS/Chromium ]; then
        absent+=("--cask chromium")
      fi
      # The window's fonts, compiled into it.
      if ! [ -f "$HOME/Library/Fonts/DejaVuSans.ttf" ] && ! [ -f /Library/Fonts/DejaVuSans.ttf ]; then
        absent+=("--cask font-dejavu")
      fi
      # Dear ImGui and qrcodegen are found through Debian's pkg-config names;
      # no Homebrew formula is known to install those, so they are only checked.
      local modules_absent=()
      for m in imgui qrcodegencpp; do
        pkg-config --exists "$m" 2>/dev/null || modules_absent+=("$m")
      done
      if [ "${#absent[@]}" -gt 0 ] || [ "${#modules_absent[@]}" -gt 0 ]; then
        echo "install-deps: this is macOS; the build and the tests need Xcode's command line tools" >&2
        if [ "${#absent[@]}" -gt 0 ]; then
          echo "install-deps: and these Homebrew packages, not installed here:" >&2
          for f in "${absent[@]}"; do echo "  brew install $f" >&2; done
        fi
        if [ "${#modules_absent[@]}" -gt 0 ]; then
          echo "install-deps: and these libraries with pkg-config files of these names (install by hand):" >&2
          for m in "${modules_absent[@]}"; do echo "  $m" >&2; done
        fi
        exit 1
      fi
      return 0
      ;;
    Linux)
      if command -v apt-get >/dev/null 2>&1 && command -v dpkg-query >/dev/null 2>&1; then
        install_debian_packages
        return 0
      fi
      ;;
  esac
  echo "install-deps: unknown system ($(uname -s)): only Debian (apt-get) and macOS (Homebrew) are known." >&2
  echo "install-deps: install by hand the equivalents of these Debian packages: ${packages[*]}" >&2
  exit 1
}

install_debian_packages() {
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
}

install_system_packages

# Node test helpers from npm: the web client's browser tests drive Debian's
# chromium through playwright-core (no browser download); the DNS-SD test
# browses with bonjour-service. npm ci runs only when a lock file changed.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for tests in server/tests/web cli/tests/dnssd; do
  dir="$root/$tests"
  if [ -f "$dir/package-lock.json" ] && \
     ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.zorvik-installed-lock"; then
    echo "install-deps: npm ci in $tests"
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
    cp "$dir/package-lock.json" "$dir/node_modules/.zorvik-installed-lock"
  fi
done
