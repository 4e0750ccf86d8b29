#!/usr/bin/env bash
# Compares a built library's ABI with its stored baseline and fails on an
# incompatible change (a removed or changed exported symbol) that keeps the
# baseline's SONAME: a program linked against the old library would stop at
# start-up or later with "undefined symbol". A new SOVERSION may break the ABI.
# The baselines hold the exported symbols (the libraries are built without
# debug information, so the check is symbol by symbol).
#   check_abi.sh BASELINE.abi LIBRARY
# To store a new baseline after raising the SOVERSION:
#   abidw --no-corpus-path --out-file tests/abi/<soname>.abi build/bin/<soname>
set -uo pipefail
baseline=$1 library=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

command -v abidiff >/dev/null || { echo "check_abi: abidiff not found (Debian's abigail-tools; tools/setup installs it)" >&2; exit 1; }
[ -r "$baseline" ] || { echo "check_abi: no baseline $baseline" >&2; exit 1; }
[ -r "$library" ] || { echo "check_abi: no library $library" >&2; exit 1; }

old_soname=$(sed -n "s/.*<abi-corpus[^>]* soname='\([^']*\)'.*/\1/p" "$baseline" | head -n 1)
new_soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
report=$(abidiff --suppressions "$here/suppressions.abignore" "$baseline" "$library")
status=$?
if (( status & 3 )); then
  echo "check_abi: abidiff could not compare $baseline and $library (status $status)" >&2
  echo "$report" >&2
  exit 1
fi
if (( status & 8 )); then
  if [ "$old_soname" = "$new_soname" ]; then
    echo "check_abi: $library breaks the ABI of $old_soname and keeps its SONAME: raise its SOVERSION (or restore the symbols)" >&2
    echo "$report" >&2
    exit 1
  fi
  echo "check_abi: $new_soname breaks the ABI of $old_soname, as its new SOVERSION says; store a new baseline"
  exit 0
fi
echo "check_abi: $new_soname keeps the ABI of $old_soname${report:+ (compatible changes below)}"
[ -z "$report" ] || echo "$report"
