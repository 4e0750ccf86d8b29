#!/usr/bin/env bash
# Compares a library's ABI with its stored baseline, types and layouts
# included, and fails on an incompatible change that keeps the baseline's
# SONAME: a removed exported symbol (a program linked against the old library
# stops at start-up with "undefined symbol"), or a changed function or a
# changed public type, such as row<T>'s members in another order (a program
# built against the old header reads the wrong member, and crashes). Types
# that the public headers do not define (UtilizationMonitor::sampler, the
# standard library's) are the library's own business. Added symbols are
# compatible. A new SOVERSION may break the ABI.
#
# The types come from debug information: LIBRARY is the build's twin of the
# library with -g (build/abi/, see tests/CMakeLists.txt). Given the SHIPPED
# library as well, the twin must export exactly its symbols, so that the check
# speaks for what is installed.
#   check_abi.sh BASELINE LIBRARY HEADERS_DIR [SHIPPED]
# To store a baseline (after raising the SOVERSION, or when the toolchain
# describes the same ABI in other words), from the checkout, after building:
#   tests/abi/check_abi.sh --store tests/abi/librow.so.0.abi build/abi/librow.so.0 librow/include
#   tests/abi/check_abi.sh --store tests/abi/libcpumon.so.0.abi build/abi/libcpumon.so.0 libcpumon/include
set -uo pipefail
store=false
if [ "${1:-}" = --store ]; then
  store=true
  shift
fi
if ! { [ $# -eq 3 ] || { ! $store && [ $# -eq 4 ]; }; }; then
  echo "usage: check_abi.sh BASELINE LIBRARY HEADERS_DIR [SHIPPED] | --store BASELINE LIBRARY HEADERS_DIR" >&2
  exit 2
fi
baseline=$1 library=$2 headers=$3 shipped=${4:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() { echo "check_abi: $*" >&2; exit 1; }

for tool in abidw abidiff; do
  command -v $tool >/dev/null || fail "$tool not found (Debian's abigail-tools; tools/setup installs it)"
done
[ -r "$library" ] || fail "no library $library"
[ -d "$headers" ] || fail "no headers folder $headers"
$store || [ -r "$baseline" ] || fail "no baseline $baseline"

# The ABI as XML: locations by file name only, no paths, so that a baseline
# made in one checkout compares with a library built in another.
describe() {
  abidw --no-corpus-path --no-comp-dir-path --short-locs --exported-interfaces-only --out-file "$2" "$1" ||
    fail "abidw could not read $1"
}

# A description without the public headers' types would pass any layout
# change: the library lacks debug information, or the headers are elsewhere.
describes_public_types() {
  local header
  for header in "$headers"/*; do
    grep -q "filepath='$(basename "$header")'" "$1" && return 0
  done
  return 1
}

exported() { nm -D --defined-only "$1" | awk '{ print $(NF - 1), $NF }' | sort; }

current=$(mktemp)
trap 'rm -f "$current"' EXIT
describe "$library" "$current"
describes_public_types "$current" ||
  fail "$library describes no type of $headers: build it with -g (build/abi/ holds such twins)"

if $store; then
  cp "$current" "$baseline" || fail "could not write $baseline"
  echo "check_abi: stored the ABI of $library in $baseline"
  exit 0
fi

describes_public_types "$baseline" ||
  fail "$baseline describes no type of $headers: store it anew from a library with debug information"
if [ -n "$shipped" ]; then
  differences=$(diff <(exported "$shipped") <(exported "$library")) ||
    fail "$library exports other symbols than $shipped, so it does not stand for it ('>' only in $library):
$differences"
fi

compare() {
  abidiff --suppressions "$here/suppressions.abignore" --headers-dir1 "$headers" --headers-dir2 "$headers" \
          "$@" "$baseline" "$current"
}
old_soname=$(sed -n "s/.*<abi-corpus[^>]* soname='\([^']*\)'.*/\1/p" "$baseline" | head -n 1)
new_soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
# Without the added symbols, any change left is an incompatible one.
report=$(compare --no-added-syms)
status=$?
if (( status & 3 )); then
  fail "abidiff could not compare $baseline and $library (status $status)
$report"
fi
if (( status & 12 )); then
  [ "$old_soname" != "$new_soname" ] ||
    fail "$library breaks the ABI of $old_soname and keeps its SONAME: raise its SOVERSION (or undo the change)
$report"
  echo "check_abi: $new_soname breaks the ABI of $old_soname, as its new SOVERSION says; store a new baseline"
  exit 0
fi
report=$(compare)
if (( $? & 4 )); then
  echo "check_abi: $new_soname keeps the ABI of $old_soname (compatible changes below)"
  echo "$report"
else
  echo "check_abi: $new_soname keeps the ABI of $old_soname"
fi
