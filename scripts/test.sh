#!/usr/bin/env bash
# Installs what the tests need on a fresh machine, then runs the tests:
#
#   bash scripts/test.sh [part]
#
# Parts (all, the default, runs the first five in this order):
#   cpp         the C++ tests, plain and under valgrind's memcheck
#   python      the Python tests (the type stubs' check among them) against the
#               package installed with its test extra into build/venv
#   sanitizers  the C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#               the run-control ones under ThreadSanitizer, and the Python tests
#               against sanitizer-instrumented builds of both modules
#   bench       smoke runs of the benchmarks
#   lint        clang-format and ruff find nothing to change
#   quick       a check of about two minutes once installed: the plain C++ tests
#               and the Python tests not marked slow
#
# Every part first installs what is missing: Debian packages with apt-get, and, for
# all but cpp, the package with its test and bench extras into build/venv. The C++
# builds are the CMake presets of CMakePresets.json.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

part=${1:-all}
case $part in
    all | cpp | python | sanitizers | bench | lint | quick) ;;
    *)
        echo "usage: bash scripts/test.sh [all|cpp|python|sanitizers|bench|lint|quick]" >&2
        exit 2
        ;;
esac

step() { printf '\n==== %s\n' "$*"; }

# --- system packages, only those that are missing -----------------------------
missing=()
dpkg -s libgtest-dev >/dev/null 2>&1 || missing+=(libgtest-dev)
# A BLAS for the C++ tests of the matrix-product searches (the package uses SciPy's).
dpkg -s libblas-dev >/dev/null 2>&1 || missing+=(libblas-dev)
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v valgrind >/dev/null 2>&1 || missing+=(valgrind)
command -v clang-format >/dev/null 2>&1 || missing+=(clang-format)
if ((${#missing[@]})); then
    step "installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi

# --- the package in build/venv --------------------------------------------------
venv=$root/build/venv
py=$venv/bin/python
if [ "$part" != cpp ]; then
    step "installing the package into build/venv"
    [ -x "$py" ] || python3 -m venv "$venv"
    "$py" -m pip install --quiet --upgrade pip
    # Built in the venv itself, with the build requirements installed there: in a new
    # isolated environment each time, scikit-build-core would start its build folder
    # afresh and compile everything again. tomllib needs Python 3.11; before that the
    # build stays isolated.
    if requires=$("$py" -c 'import tomllib
print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))' 2>/dev/null); then
        mapfile -t build_requires <<<"$requires"
        "$py" -m pip install --quiet "${build_requires[@]}"
        # The benchmarks' smoke runs need the bench extra (pykdtree for the floor).
        "$py" -m pip install --quiet --no-build-isolation ".[test,bench]"
    else
        "$py" -m pip install --quiet ".[test,bench]"
    fi
fi

# --- the parts ------------------------------------------------------------------
cpp_tests() {  # preset: configure, build and run the C++ tests of one CMake preset
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$jobs"
    ctest --preset "$1" -j "$jobs"
}

python_tests() {  # pytest arguments...
    # From the tests' folder: `python -m` puts the working folder first on the path,
    # and nothing there may stand in for the installed modules.
    (cd "$root/tests/python" && "$py" -m pytest -q -p no:cacheprovider "$root/tests/python" "$@")
}

part_cpp() {
    step "C++ tests"
    cpp_tests plain

    step "C++ tests under valgrind memcheck"
    for t in build/cpp/test_*; do
        [ -x "$t" ] || continue
        valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
            "$t" --gtest_brief=1 >/dev/null
        echo "$t: no memcheck errors, no definite loss"
    done
}

part_python() {
    step "Python tests"
    python_tests
}

part_sanitizers() {
    step "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    cpp_tests asan

    step "run-control tests under ThreadSanitizer"
    cpp_tests tsan

    step "Python tests against the modules built with AddressSanitizer and UndefinedBehaviorSanitizer"
    cmake --preset py-asan -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
    cmake --build --preset py-asan -j "$jobs"
    # The package beside the instrumented engine, as in the wheel, subpackages too; what
    # an earlier run copied goes first, so that a module since moved cannot still import.
    find "$root/build/py-asan/qeldo" -mindepth 1 ! -name '_engine.*' -delete
    cp -R "$root/src/qeldo/." "$root/build/py-asan/qeldo/"
    local logs=$root/build/py-asan/reports
    rm -rf "$logs" && mkdir -p "$logs"
    # The interpreter is not instrumented: the runtimes are preloaded (libstdc++ too, so
    # that the sanitizer can intercept C++ throws), and leak detection is off because
    # the interpreter keeps its own allocations alive until exit. Reports go to files,
    # since pytest would swallow them together with the aborted process's output.
    local asan_env=(
        LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
        ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:log_path=$logs/asan"
        UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/ubsan"
        PYTHONPATH="$root/build/py-asan"
    )
    local status=0
    (cd "$root/tests/python" &&
        env "${asan_env[@]}" "$py" -c 'import sys, qeldo_cpp; from qeldo import _engine
sys.exit(not all("py-asan" in m.__file__ for m in (qeldo_cpp, _engine)))' &&
        # Resident memory is not meaningful under the sanitizer's allocator.
        env "${asan_env[@]}" "$py" -m pytest -q -p no:cacheprovider "$root/tests/python" \
            --ignore="$root/tests/python/test_leaks.py") || status=$?
    if compgen -G "$logs/*" >/dev/null; then cat "$logs"/*; exit 1; fi
    [ "$status" -eq 0 ] || exit "$status"
}

part_bench() {
    step "benchmark smoke run (small sizes; times are not checked)"
    (cd "$root/build" && "$py" "$root/benchmarks/run.py" --quick)

    step "shape benchmark smoke run (small sizes)"
    (cd "$root/build" && "$py" "$root/benchmarks/shapes.py" --quick)

    step "quality benchmark smoke run (two draws per setting)"
    (cd "$root/build" && "$py" "$root/benchmarks/quality.py" --quick)

    step "scaling benchmark smoke run (200,000 points on two Dask workers)"
    (cd "$root/build" && "$py" "$root/benchmarks/scale.py" --quick)

    step "dimension benchmark smoke run (2,000 points, 2 to 64 dimensions)"
    (cd "$root/build" && "$py" "$root/benchmarks/dims.py" --quick)
}

part_lint() {
    # Each check runs even when one before it failed, so that one run lists them all.
    local status=0 sources
    step "C++ formatting (clang-format $(clang-format --version | grep -o '[0-9][0-9.]*' | head -1))"
    mapfile -t sources < <(find core bindings tests/cpp -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
    clang-format --dry-run --Werror "${sources[@]}" || status=1

    step "Python lint and formatting (ruff)"
    "$py" -m ruff check . || status=1
    "$py" -m ruff format --check . || status=1
    return "$status"
}

part_quick() {
    step "C++ tests"
    cpp_tests plain

    step "Python tests not marked slow"
    python_tests -m "not slow"
}

if [ "$part" = all ]; then
    for p in cpp python sanitizers bench lint; do
        start=$SECONDS
        "part_$p"
        step "$p: passed in $((SECONDS - start)) s"
    done
else
    "part_$part"
fi

step "$part: all passed in $((SECONDS / 60)) min $((SECONDS % 60)) s"
