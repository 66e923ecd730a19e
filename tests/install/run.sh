#!/usr/bin/env bash
# Installs the built library into a scratch prefix given at install time, then builds and runs the consumer
# program against it twice, as projects outside the tree do: with pkg-config (varnel-ldap.pc) and with CMake
# (find_package(VarnelLdap), Varnel::Ldap, no C++ standard set by the consumer).
# Usage: run.sh <build dir> <consumer source dir> <C++ compiler> <extra C++ flags>
set -euo pipefail
build=$1 consumer=$2 cxx=$3
read -r -a flags <<<"${4:-}"
work=$(mktemp -d "${TMPDIR:-/tmp}/varnel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() {
    echo "install_consumer: $*" >&2
    exit 1
}

# The consumer prints the library's About text and the message of the exception Disconnect throws.
run_consumer() {  # <what> <program> <library dir>
    local output
    output=$(LD_LIBRARY_PATH="$3:${LD_LIBRARY_PATH:-}" "$2") || fail "$1: the consumer failed"
    echo "$1:"
    echo "$output"
    grep -qx "4.0.0.0" <<<"$output" || fail "$1: no version line"
    grep -qx "Not connected to an LDAP server." <<<"$output" || fail "$1: no exception message"
}

# pkg-config: the installed file resolves to the prefix given at install time and leaves the language
# standard to the consumer.
pcfiles=$(find "$prefix" -name varnel-ldap.pc)
[[ $(wc -l <<<"$pcfiles") == 1 && -n $pcfiles ]] || fail "expected one varnel-ldap.pc below the prefix: $pcfiles"
pc() { PKG_CONFIG_PATH="$(dirname "$pcfiles")" pkg-config "$@" varnel-ldap; }
pc --exists || fail "pkg-config cannot read $pcfiles"
[[ $(realpath -m "$(pc --variable=prefix)") == $(realpath "$prefix") ]] ||
    fail "varnel-ldap.pc names the prefix $(pc --variable=prefix), not $prefix"
libdir=$(pc --variable=libdir)
[[ -e $libdir/libvarnel_ldap.so ]] || fail "no libvarnel_ldap.so in the .pc's libdir $libdir"
[[ -e $(pc --variable=includedir)/varnel/ldap.hpp ]] || fail "no varnel/ldap.hpp in the .pc's includedir"
cflags=$(pc --cflags)
[[ $cflags != *-std=* ]] || fail "the .pc forces a language standard: $cflags"
read -r -a pcflags <<<"$(pc --cflags --libs)"
"$cxx" -std=c++20 "${flags[@]}" "$consumer/main.cpp" -o "$work/pc-consumer" "${pcflags[@]}"
run_consumer "pkg-config" "$work/pc-consumer" "$libdir"

# CMake: the package found is the scratch install, and Varnel::Ldap brings its C++ standard along.
cmake -S "$consumer" -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="${flags[*]}" >/dev/null
grep -q "^VarnelLdap_DIR:PATH=$prefix/" "$work/build/CMakeCache.txt" ||
    fail "find_package did not find the scratch install: $(grep '^VarnelLdap_DIR' "$work/build/CMakeCache.txt")"
cmake --build "$work/build" >/dev/null
run_consumer "CMake" "$work/build/consumer" "$libdir"
