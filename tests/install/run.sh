#!/usr/bin/env bash
# Installs the built library into a scratch prefix given at install time, then builds and runs the consumer
# program against it twice, as projects outside the tree do: with pkg-config (varnel-ldap.pc) and with CMake
# (find_package(VarnelLdap), Varnel::Ldap, no C++ standard set by the consumer). Both ways also compile the
# option structs filled with designated initializers with -Wall -Wextra -Wpedantic -Werror.
# With a testing consumer directory and the documentation's example test (examples/testing_directory_test.cpp)
# it also builds that consumer and the example against Varnel::LdapTesting and checks that no slapd and no
# directory outlive them.
# Usage: run.sh <build dir> <consumer source dir> <C++ compiler> <extra C++ flags>
#               [<testing consumer source dir> <example test source>]
set -euo pipefail
build=$1 consumer=$2 cxx=$3 testing=${5:-} example=${6:-}
read -r -a flags <<<"${4:-}"
work=$(mktemp -d "${TMPDIR:-/tmp}/varnel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() {
    echo "install_consumer: $*" >&2
    exit 1
}

# The consumer prints the library's About text, a conversion through the Unicode module and the message of the
# exception Disconnect throws.
run_consumer() {  # <what> <program> <library dir>
    local output
    output=$(LD_LIBRARY_PATH="$3:${LD_LIBRARY_PATH:-}" "$2") || fail "$1: the consumer failed"
    echo "$1:"
    echo "$output"
    grep -qx "4.0.0.0" <<<"$output" || fail "$1: no version line"
    grep -qx "Not connected to an LDAP server." <<<"$output" || fail "$1: no exception message"
    grep -qx "ISO-8859-1: e9" <<<"$output" || fail "$1: no conversion through the Unicode module"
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
[[ -e $libdir/libvarnel_ldap_unicode4.so ]] || fail "no Unicode module beside the library in $libdir"
[[ -e $(pc --variable=includedir)/varnel/ldap.hpp ]] || fail "no varnel/ldap.hpp in the .pc's includedir"
cflags=$(pc --cflags)
[[ $cflags != *-std=* ]] || fail "the .pc forces a language standard: $cflags"
read -r -a pcflags <<<"$(pc --cflags --libs)"
read -r -a pccflags <<<"$cflags"
"$cxx" -std=c++20 "${flags[@]}" "$consumer/main.cpp" -o "$work/pc-consumer" "${pcflags[@]}"
run_consumer "pkg-config" "$work/pc-consumer" "$libdir"
# The structs filled with designated initializers compile without a warning under the usual warning flags.
"$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror "${flags[@]}" -c "$consumer/designated_forms.cpp" \
    -o "$work/designated_forms.o" "${pccflags[@]}" ||
    fail "pkg-config: the designated initializers do not compile cleanly"
echo "pkg-config: designated initializers compile with -Wall -Wextra -Wpedantic -Werror"

# CMake: the package found is the scratch install, and Varnel::Ldap brings its C++ standard along.
cmake -S "$consumer" -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="${flags[*]}" >/dev/null
grep -q "^VarnelLdap_DIR:PATH=$prefix/" "$work/build/CMakeCache.txt" ||
    fail "find_package did not find the scratch install: $(grep '^VarnelLdap_DIR' "$work/build/CMakeCache.txt")"
cmake --build "$work/build" >/dev/null || fail "CMake: the consumer does not build (designated_forms.cpp warns?)"
run_consumer "CMake" "$work/build/consumer" "$libdir"
# The LeakSanitizer suppressions are installed, and the package names them.
supp=$(cat "$work/build/lsan-suppressions.txt")
[[ $(realpath -m "$supp") == $(realpath "$prefix")/share/varnel-ldap/lsan.supp && -s $supp ]] ||
    fail "VarnelLdap_LSAN_SUPPRESSIONS is '$supp', not the installed share/varnel-ldap/lsan.supp"
grep -q "^leak:ldap_alloc_ber_with_options" "$supp" || fail "the installed suppressions lack libldap's"
echo "CMake: LeakSanitizer suppressions at $supp"

[[ -n $testing ]] || exit 0

# ---- Varnel::LdapTesting --------------------------------------------------------------------------------
# The example test of docs/testing.md (its blocks are regions of this file: scripts/check-doc-blocks), compiled
# as it is and run; its function without GoogleTest is compiled only.
[[ -s $example ]] || fail "no example test at $example"
cmake -S "$testing" -B "$work/testing-build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="${flags[*]}" -DREADME_TEST_SOURCE="$example" >/dev/null
cmake --build "$work/testing-build" >/dev/null
export LD_LIBRARY_PATH="$libdir:${LD_LIBRARY_PATH:-}"
# The servers' directories go below a temporary directory of this run only, so that every one left is seen.
export TMPDIR="$work/tmp"
mkdir "$TMPDIR"
leftovers() { find "$TMPDIR" -mindepth 1 -maxdepth 1 -name 'varnel-slapd-*'; }
# A process that is gone, or a zombie nobody has reaped yet (it runs nothing).
gone() { [[ ! -e /proc/$1 ]] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
wait_gone() {
    for _ in $(seq 100); do gone "$1" && return 0; sleep 0.05; done
    return 1
}

out=$("$work/testing-build/testing_consumer" servers) || fail "testing_consumer servers: $out"
echo "Varnel::LdapTesting:"
echo "$out"
grep -qx "servers ok" <<<"$out" || fail "testing_consumer servers did not finish"
for pid in $(awk '$1 == "pid" {print $2}' <<<"$out"); do
    gone "$pid" || fail "slapd $pid still runs after the program ended"
done
for dir in $(awk '$1 == "dir" {print $2}' <<<"$out"); do
    [[ $dir == "$TMPDIR"/varnel-slapd-* ]] || fail "a server directory outside TMPDIR: $dir"
    [[ ! -e $dir ]] || fail "$dir is left after the program ended"
done
[[ -z $(leftovers) ]] || fail "directories left: $(leftovers)"

out=$("$work/testing-build/testing_consumer" missing) || fail "testing_consumer missing: $out"
grep -q "apt-get install slapd ldap-utils openssl" <<<"$out" || fail "the missing-tools message: $out"
echo "$out"

# A configuration line slapd refuses: the message names the line as given and slaptest's reason, and the
# server's directory is gone.
out=$("$work/testing-build/testing_consumer" refused) || fail "testing_consumer refused: $out"
grep -q "line [0-9]*: no-such-directive x$" <<<"$out" || fail "the refused line is not named: $out"
grep -q "unknown directive <no-such-directive>" <<<"$out" || fail "slaptest's reason is missing: $out"
[[ -z $(leftovers) ]] || fail "directories left after a refused start: $(leftovers)"
echo "$out"

# A run killed with SIGKILL: its slapd dies with it, its directory stays until the next start removes it.
"$work/testing-build/testing_consumer" hold >"$work/hold.out" 2>&1 &
holder=$!
for _ in $(seq 600); do grep -q holding "$work/hold.out" && break; sleep 0.05; done
grep -q holding "$work/hold.out" || fail "testing_consumer hold did not start: $(cat "$work/hold.out")"
held_pid=$(awk '$1 == "pid" {print $2}' "$work/hold.out")
held_dir=$(awk '$1 == "dir" {print $2}' "$work/hold.out")
gone "$held_pid" && fail "the held slapd $held_pid is not running"
kill -KILL "$holder"
wait "$holder" 2>/dev/null || true
wait_gone "$held_pid" || fail "slapd $held_pid still runs after its test process was killed"
[[ -d $held_dir ]] || fail "the killed run's directory $held_dir went away by itself (nothing left to prove)"
echo "killed run: slapd $held_pid is gone, $held_dir is left"

# The example test: its server starts, removes the killed run's directory, and leaves nothing.
out=$("$work/testing-build/readme_testing" 2>&1) || fail "the example test failed: $out"
grep -q "1 test.*PASSED\|PASSED.*1 test" <<<"$out" || fail "the example test did not pass: $out"
[[ ! -e $held_dir ]] || fail "the next start did not remove the killed run's directory $held_dir"
[[ -z $(leftovers) ]] || fail "directories left: $(leftovers)"
echo "example test passed; the killed run's directory is removed"
