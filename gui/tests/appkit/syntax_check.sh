#!/usr/bin/env bash
# Compiles the Mac's status-bar icon (gui/src/app/platform/status_bar_appkit.mm)
# for syntax and types, without generating code, against GNUstep's AppKit
# headers, which declare the same classes as Apple's. What Apple added in
# macOS 10.10 to 10.12 and GNUstep 0.29 lacks or names differently is
# declared by shim.h beside this script, for this check only.
#
# Usage: syntax_check.sh SOURCE_ROOT
# Needs clang++, gnustep-config (Debian: libgnustep-gui-dev) and the GNU
# Objective-C runtime's headers (they come with it).
set -euo pipefail

root=${1:?usage: syntax_check.sh SOURCE_ROOT}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
clang=${CLANGXX:-clang++}

# GNUstep on Debian is built for GCC's Objective-C runtime; its headers
# (objc/objc.h) sit in GCC's own include folder, which clang does not search.
objc_include=$(gcc -print-file-name=include)
if [ ! -f "$objc_include/objc/objc.h" ]; then
  echo "syntax_check: no objc/objc.h under $objc_include" >&2
  exit 1
fi

# gnustep-config's flags, less those that write dependency files.
flags=()
for flag in $(gnustep-config --objc-flags); do
  case "$flag" in -MMD | -MP) ;; *) flags+=("$flag") ;; esac
done

exec "$clang" -fsyntax-only -x objective-c++ -std=c++20 -fobjc-runtime=gcc \
  "${flags[@]}" -isystem "$objc_include" \
  -Wall -Wextra -Werror -Wno-unknown-warning-option \
  -include "$here/shim.h" \
  -I "$root/gui/include" -I "$root/core/include" \
  "$root/gui/src/app/platform/status_bar_appkit.mm"
