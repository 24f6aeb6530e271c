#!/usr/bin/env bash
# The unit tests and the connection service's end-to-end test, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (g++, -DTESSAWAY_SANITIZE=ON) in a folder of their own:
#   sanitize.sh <source dir> <build dir> build [compiler launcher]
#   sanitize.sh <source dir> <build dir> unit       every test labelled unit
#   sanitize.sh <source dir> <build dir> service    tst_service_e2e (the engine lab: needs root)
# Only the test target tessaway_sanitized_tests and what it needs are built, not the application.
# Every sanitized process (the tests, the probes they start, corlithd started by activation as
# root) writes its reports to <build dir>/reports/: any report fails the run and is printed.
# Leaks are checked; tests/sanitize/lsan.supp lists the leaks of libraries built without the
# sanitizers that are not ours.
set -euo pipefail
src="$1"; build="$2"; what="$3"; shift 3

if [ "$what" = build ]; then
  launcher=()
  [ $# -gt 0 ] && [ -n "$1" ] && launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$1" -DCMAKE_CXX_COMPILER_LAUNCHER="$1")
  # Debug: no optimisation to wait for, assertions on; the sanitizers do not need more.
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSAWAY_SANITIZE=ON "${launcher[@]}" >/dev/null
  exec cmake --build "$build" --parallel "$(nproc)" --target tessaway_sanitized_tests
fi

reports="$build/reports/$what"
rm -rf "$reports"
# Written by whichever user a test runs a sanitized program as.
mkdir -p "$reports"
chmod 1777 "$reports"
supp="$src/tests/sanitize/lsan.supp"
# fast_unwind_on_malloc=0: full stacks through the libraries built without frame pointers
# (libopenconnect, GLib), which the suppressions need to name their functions.
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:log_path=$reports/asan:log_exe_name=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1${TESSAWAY_ASAN_EXTRA:+:$TESSAWAY_ASAN_EXTRA}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan:log_exe_name=1"
export LSAN_OPTIONS="suppressions=$supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen

cd "$build"
status=0
case "$what" in
  unit) ctest --output-on-failure --timeout 600 -j"$(nproc)" -L '^unit$' || status=$? ;;
  service)
    ctest --output-on-failure --timeout 600 -R '^tst_service_e2e$' || status=$? ;;
  *) echo "sanitize.sh: unknown step $what" >&2; exit 2 ;;
esac

shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  for f in "${found[@]}"; do
    echo "=== sanitizer report $f"
    cat "$f"
  done
  status=1
fi
exit $status
