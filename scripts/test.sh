#!/usr/bin/env bash
# Installs what the tests need on a fresh machine, then runs every test:
# the C++ tests (plain, under AddressSanitizer + UndefinedBehaviorSanitizer, and
# under valgrind's memcheck; the run-control ones also under ThreadSanitizer), the
# Python tests against the installed modules and against sanitizer-instrumented
# builds of them, and smoke runs of the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

step() { printf '\n==== %s\n' "$*"; }

# --- system packages, only those that are missing -----------------------------
missing=()
dpkg -s libgtest-dev >/dev/null 2>&1 || missing+=(libgtest-dev)
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v valgrind >/dev/null 2>&1 || missing+=(valgrind)
if ((${#missing[@]})); then
    step "installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi

# --- C++ tests ----------------------------------------------------------------
run_cpp() {  # build dir, build type, extra cmake arguments...
    local dir=$1 type=$2
    shift 2
    cmake -S . -B "$dir" -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

step "C++ tests"
run_cpp build/cpp RelWithDebInfo

step "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_cpp build/cpp-asan Debug -DQELDO_SANITIZE=address,undefined

step "run-control tests under ThreadSanitizer"
cmake -S . -B build/cpp-tsan -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELDO_SANITIZE=thread >/dev/null
cmake --build build/cpp-tsan -j "$jobs" --target test_run_control
TSAN_OPTIONS=halt_on_error=1 build/cpp-tsan/test_run_control --gtest_brief=1

step "C++ tests under valgrind memcheck"
for t in build/cpp/test_*; do
    [ -x "$t" ] || continue
    valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
        "$t" --gtest_brief=1 >/dev/null
    echo "$t: no memcheck errors, no definite loss"
done

# --- Python tests -------------------------------------------------------------
step "Python tests"
venv=$root/build/venv
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
py=$venv/bin/python
"$py" -m pip install --quiet --upgrade pip
# The benchmarks' smoke runs below need the bench extra (pykdtree for the floor).
"$py" -m pip install --quiet ".[test,bench]"
# From outside the source tree, so that the folder of C++ sources named like the
# module cannot shadow the installed extension.
(cd "$root/tests/python" && "$py" -m pytest -q -p no:cacheprovider "$root/tests/python")
(cd "$root/build" && "$py" -m mypy.stubtest qeldo_cpp qeldo._engine --allowlist "$root/tests/python/stubtest_allowlist.txt")

step "Python tests against the modules built with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/py-asan -DQELDO_BUILD_PYTHON=ON -DCMAKE_BUILD_TYPE=Debug \
    -DQELDO_SANITIZE=address,undefined -DPython_EXECUTABLE="$py" \
    -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build build/py-asan -j "$jobs" --target qeldo_cpp _engine
# The package's Python files beside the instrumented engine, as in the wheel.
cp "$root"/src/qeldo/*.py "$root/build/py-asan/qeldo/"
logs=$root/build/py-asan/reports
rm -rf "$logs" && mkdir -p "$logs"
# The interpreter is not instrumented: the runtimes are preloaded (libstdc++ too, so
# that the sanitizer can intercept C++ throws), and leak detection is off because
# the interpreter keeps its own allocations alive until exit. Reports go to files,
# since pytest would swallow them together with the aborted process's output.
asan_env=(
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:log_path=$logs/asan"
    UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/ubsan"
    PYTHONPATH="$root/build/py-asan"
)
status=0
(cd "$root/tests/python" &&
    env "${asan_env[@]}" "$py" -c 'import sys, qeldo_cpp; from qeldo import _engine
sys.exit(not all("py-asan" in m.__file__ for m in (qeldo_cpp, _engine)))' &&
    # Resident memory is not meaningful under the sanitizer's allocator.
    env "${asan_env[@]}" "$py" -m pytest -q -p no:cacheprovider "$root/tests/python" \
        --ignore="$root/tests/python/test_leaks.py") || status=$?
if compgen -G "$logs/*" >/dev/null; then cat "$logs"/*; exit 1; fi
[ "$status" -eq 0 ] || exit "$status"

step "benchmark smoke run (small sizes; times are not checked)"
(cd "$root/build" && "$py" "$root/benchmarks/run.py" --quick)

step "shape benchmark smoke run (small sizes)"
(cd "$root/build" && "$py" "$root/benchmarks/shapes.py" --quick)

step "quality benchmark smoke run (two draws per setting)"
(cd "$root/build" && "$py" "$root/benchmarks/quality.py" --quick)

step "scaling benchmark smoke run (200,000 points on two Dask workers)"
(cd "$root/build" && "$py" "$root/benchmarks/scale.py" --quick)

step "all tests passed"
