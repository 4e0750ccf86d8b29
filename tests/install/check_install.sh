#!/usr/bin/env bash
# Installs the build into a fresh prefix whose path holds a space, builds the
# consumer beside this script against the installed libraries twice, through
# CMake's package and through pkg-config, and runs both and an installed
# program from another folder: each must find the installed libraries through
# its run path alone.
#   check_install.sh BUILD_DIR LIBDIR [CXX_FLAGS]
set -euo pipefail
build_dir=$1 libdir=$2 cxx_flags=${3:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
prefix="$work/install prefix"

fail() { echo "check_install: $*" >&2; exit 1; }

# Where PROGRAM loads LIBRARY (librow, libcpumon) from, as ldd says.
loaded_from() {
  ldd "$1" | sed -n "s/^[[:space:]]*$2\.so[^ ]* => \(.*\) (0x[0-9a-f]*)\$/\1/p"
}

# PROGRAM loads LIBRARY from the prefix.
loads_installed() {
  local loaded
  loaded=$(loaded_from "$1" "$2")
  [ -n "$loaded" ] && [ "$(cd "$(dirname "$loaded")" && pwd -P)" = "$installed_libs" ] ||
    fail "$(basename "$1") loads $2 from '${loaded:-nowhere}', not from $prefix/$libdir"
}

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
for f in bin/unit_sort bin/window_sort bin/row_demo "$libdir"/librow.so "$libdir"/libcpumon.so \
         include/scheduling_suite/row.hpp include/scheduling_suite/utilization_monitor.hpp \
         "$libdir"/cmake/scheduling_suite/scheduling_suiteConfig.cmake \
         "$libdir"/cmake/scheduling_suite/scheduling_suiteConfigVersion.cmake \
         "$libdir"/pkgconfig/librow.pc "$libdir"/pkgconfig/libcpumon.pc; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
for tool in omp_sort tbb_sort; do
  [ ! -e "$build_dir/bin/$tool" ] || [ -e "$prefix/bin/$tool" ] || fail "built but not installed: $tool"
done

installed_libs=$(cd "$prefix/$libdir" && pwd -P)
mkdir "$work/elsewhere"

cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$cxx_flags" >/dev/null
cmake --build "$work/consumer" >/dev/null

# The same consumer built outside CMake, with what pkg-config gives. It
# escapes the spaces in the paths with a backslash, for a shell to read: each
# path must come out as one word.
flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs librow libcpumon) ||
  fail "pkg-config does not find librow and libcpumon"
eval "set -- $flags"
for flag; do
  case $flag in
    -I*|-L*) dir=${flag#-?} ;;
    -Wl,-rpath,*) dir=${flag#-Wl,-rpath,} ;;
    *) continue ;;
  esac
  [ -d "$dir" ] || fail "pkg-config gives '$flag', which names no folder, in: $flags"
done
# shellcheck disable=SC2086 # the sanitizer flags are words
c++ -std=c++17 $cxx_flags "$here/consumer/consumer.cpp" -o "$work/consumer_pc" "$@" ||
  fail "the consumer does not build with pkg-config's flags: $flags"

# row.hpp alone asks no more than C++11 of a consumer.
row_flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs librow) ||
  fail "pkg-config does not find librow"
eval "set -- $row_flags"
printf '%s\n' '#include <iostream>' '#include "row.hpp"' \
  'int main() { int v[2] = {2, 1}; row<int> r(v, 2); std::cout << r << "\n"; }' >"$work/row_only.cpp"
# shellcheck disable=SC2086 # the sanitizer flags are words
c++ -std=c++11 -Wpedantic -Werror $cxx_flags "$work/row_only.cpp" -o "$work/row_only" "$@" ||
  fail "a C++11 consumer of librow alone does not build with pkg-config's flags: $row_flags"

# From an empty folder, so that nothing is found beside the caller.
cd "$work/elsewhere"
for consumer in consumer/consumer consumer_pc; do
  for lib in librow libcpumon; do
    loads_installed "$work/$consumer" "$lib"
  done
  out=$("$work/$consumer") || fail "$consumer exited with $?"
  [ "$out" = "4 1 2 1" ] || fail "$consumer printed '$out', not '4 1 2 1'"
done
loads_installed "$work/row_only" librow
out=$("$work/row_only") || fail "row_only exited with $?"
[ "$out" = "2 1" ] || fail "row_only printed '$out', not '2 1'"
for lib in librow libcpumon; do
  loads_installed "$prefix/bin/window_sort" "$lib"
done
"$prefix/bin/unit_sort" >"$work/unit_sort.out" || fail "installed unit_sort exited with $?"
tail -n 1 "$work/unit_sort.out" | grep -Eqx 'Total thread execution time: [0-9]+ ms' ||
  fail "installed unit_sort did not finish its report"
echo "check_install: installed, consumed and ran from $prefix"
