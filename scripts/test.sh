#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ unit tests, the Python tests
# through the module, the unit tests again under AddressSanitizer with UBSan and under
# ThreadSanitizer, and a short run of every libFuzzer target.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh
bash scripts/build.sh build

echo "== unit tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"

echo "== python tests"
QUORCORE_MODULE_DIR="$root/build/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/py

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan -DQUORCORE_SANITIZE=ON -DQUORCORE_MODULE=OFF -DQUORCORE_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

echo "== unit tests under ThreadSanitizer"
bash scripts/build.sh build-tsan -DQUORCORE_TSAN=ON -DQUORCORE_MODULE=OFF -DQUORCORE_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan --output-on-failure -j "$(nproc)"

echo "== fuzz targets"
bash scripts/fuzz.sh
