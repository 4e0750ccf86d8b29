#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds the consumer project beside
# this script against the installed package, runs it, and runs an installed
# program from another folder: it must find the installed libraries through
# its run path alone.
#   check_install.sh BUILD_DIR LIBDIR [CXX_FLAGS]
set -euo pipefail
build_dir=$1 libdir=$2 cxx_flags=${3:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
prefix=$work/prefix

fail() { echo "check_install: $*" >&2; exit 1; }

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

cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$cxx_flags" >/dev/null
cmake --build "$work/consumer" >/dev/null
[ "$("$work/consumer/consumer")" = "4 1 2 1" ] || fail "the consumer printed something else"

# The same consumer built outside CMake, with what pkg-config gives.
flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs librow libcpumon) ||
  fail "pkg-config does not find librow and libcpumon"
# shellcheck disable=SC2086 # the flags are words
c++ -std=c++17 $cxx_flags "$here/consumer/consumer.cpp" -o "$work/consumer_pc" $flags ||
  fail "the consumer does not build with pkg-config's flags: $flags"
[ "$(LD_LIBRARY_PATH="$prefix/$libdir" "$work/consumer_pc")" = "4 1 2 1" ] ||
  fail "the consumer built with pkg-config printed something else"

# From an empty folder, so that nothing is found beside the caller.
mkdir "$work/elsewhere"
cd "$work/elsewhere"
installed_libs=$(cd "$prefix/$libdir" && pwd -P)
for lib in librow libcpumon; do
  loaded=$(ldd "$prefix/bin/window_sort" | awk -v lib="$lib" 'index($1, lib ".so") == 1 { print $3 }')
  [ -n "$loaded" ] && [ "$(cd "$(dirname "$loaded")" && pwd -P)" = "$installed_libs" ] ||
    fail "window_sort loads $lib from '${loaded:-nowhere}', not from $prefix/$libdir"
done
"$prefix/bin/unit_sort" >"$work/unit_sort.out" || fail "installed unit_sort exited with $?"
tail -n 1 "$work/unit_sort.out" | grep -Eqx 'Total thread execution time: [0-9]+ ms' ||
  fail "installed unit_sort did not finish its report"
echo "check_install: installed, consumed and ran from $prefix"
