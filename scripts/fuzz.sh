#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: builds the libFuzzer targets of tests/fuzz with clang into
# build-fuzz and runs each (all when none is named) for SECONDS (default $QUORCORE_FUZZ_SECONDS
# or 30) over a copy of its corpus in tests/fuzz/corpus/<target> (the committed corpus never
# grows here). Fails on any crash, leak, time-out or sanitizer report; the input that caused it
# is kept in build-fuzz/findings/<target>/.
# Extra libFuzzer flags: QUORCORE_FUZZ_FLAGS (e.g. "-jobs=2 -workers=2"). Targets run side by
# side, QUORCORE_FUZZ_JOBS at a time (default: the number of processors). QUORCORE_FUZZ_BUILD_ONLY=1
# builds and stops (the test command builds early, beside other work).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seconds=${1:-${QUORCORE_FUZZ_SECONDS:-30}}
shift || true
build=build-fuzz

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DQUORCORE_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
[[ ${QUORCORE_FUZZ_BUILD_ONLY:-} == 1 ]] && exit 0

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# Scratch folders of the command targets go to memory: their catalogs sync every write.
scratch=$(mktemp -d "${XDG_RUNTIME_DIR:-/dev/shm}/quorcore-fuzz.XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fuzz_one() {
  local target=$1
  local corpus="$scratch/corpus-$target" findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  [[ -d tests/fuzz/corpus/$target ]] && cp -r "tests/fuzz/corpus/$target/." "$corpus/"
  local dict=()
  [[ -f tests/fuzz/$target.dict ]] && dict=(-dict="$root/tests/fuzz/$target.dict")
  # Standard output and error of the engine are closed (-close_fd_mask=3); libFuzzer and the
  # sanitizers keep writing their reports.
  TMPDIR="$scratch" ASAN_OPTIONS=detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/$target" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$root/$findings/" \
    ${QUORCORE_FUZZ_FLAGS:-} "$corpus" 2>"$scratch/$target.log"
  echo $? >"$scratch/$target.rc"
}

jobs=${QUORCORE_FUZZ_JOBS:-$(nproc)}
echo "== fuzz ${targets[*]} for ${seconds}s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait

failed=()
for target in "${targets[@]}"; do
  if [[ $(cat "$scratch/$target.rc" 2>/dev/null) != 0 ]]; then
    failed+=("$target")
    echo "== fuzz $target: finding"
    tail -n 60 "$scratch/$target.log"
  else
    echo "== fuzz $target"
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::peak_rss_mb)' "$scratch/$target.log" || true
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]} (inputs under $build/findings)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
