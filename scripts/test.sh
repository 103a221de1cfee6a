#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ unit tests, the Python tests
# through the module, the unit tests again under AddressSanitizer with UBSan and under
# ThreadSanitizer, and a short run of every libFuzzer target.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

stage() { echo "== $* ($(date -u +%H:%M:%S))"; }

bash scripts/setup.sh
stage "build"
bash scripts/build.sh build

# The sanitizer builds, the fuzz targets' among them, compile while the tests of the normal build
# run (those mostly wait on engine processes); at the lowest priority, so the tests keep the
# processors they ask for.
# -O1 and line tables only: the sanitizers' advice, and a fraction of the compile time.
sanitizer_flags=(-DQUORCORE_MODULE=OFF -DQUORCORE_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
mkdir -p build-logs
# Its own session, so that a failing stage ends the whole build with it.
setsid nice -n 19 bash -c 'bash scripts/build.sh build-asan -DQUORCORE_SANITIZE=ON "$@" &&
  bash scripts/build.sh build-tsan -DQUORCORE_TSAN=ON "$@" &&
  QUORCORE_FUZZ_BUILD_ONLY=1 bash scripts/fuzz.sh' sanitizer-builds "${sanitizer_flags[@]}" \
  >build-logs/sanitizer-builds.log 2>&1 &
sanitizer_builds=$!
trap 'kill -- -"$sanitizer_builds" 2>/dev/null || true' EXIT

stage "unit tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"

# Side by side in shards, each in a network namespace of its own, so that their engines never
# take each other's fixed ports (nor those of an engine elsewhere on the machine); one shard
# in the host's namespace, behind the port lock, where no namespace can be made.
stage "python tests"
QUORCORE_MODULE_DIR="$root/build/python" /usr/bin/python3 scripts/pytest_shards.py "${QUORCORE_PY_SHARDS:-4}" \
  build-logs -q -p no:cacheprovider tests/py

stage "waiting for the sanitizer builds"
if ! wait "$sanitizer_builds"; then
  tail -n 100 build-logs/sanitizer-builds.log
  echo "the sanitizer builds failed; the whole log is build-logs/sanitizer-builds.log"
  exit 1
fi

stage "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

stage "unit tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan --output-on-failure -j "$(nproc)"
stage "fuzz targets"
bash scripts/fuzz.sh
stage "done"
