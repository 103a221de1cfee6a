#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: builds the libFuzzer targets of tests/fuzz with clang into
# build-fuzz and runs each (all when none is named) for SECONDS (default $QUORCORE_FUZZ_SECONDS
# or 30) over a copy of its corpus in tests/fuzz/corpus/<target> (the committed corpus never
# grows here). Fails on any crash, leak, time-out or sanitizer report; the input that caused it
# is kept in build-fuzz/findings/<target>/.
# Extra libFuzzer flags: QUORCORE_FUZZ_FLAGS (e.g. "-jobs=2 -workers=2").
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

seconds=${1:-${QUORCORE_FUZZ_SECONDS:-30}}
shift || true
build=build-fuzz

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DQUORCORE_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# Scratch folders of the command targets go to memory: their catalogs sync every write.
scratch=$(mktemp -d "${XDG_RUNTIME_DIR:-/dev/shm}/quorcore-fuzz.XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=()
for target in "${targets[@]}"; do
  corpus="$scratch/corpus-$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  [[ -d tests/fuzz/corpus/$target ]] && cp -r "tests/fuzz/corpus/$target/." "$corpus/"
  dict=()
  [[ -f tests/fuzz/$target.dict ]] && dict=(-dict="$root/tests/fuzz/$target.dict")
  echo "== fuzz $target for ${seconds}s"
  # Standard output and error of the engine are closed (-close_fd_mask=3); libFuzzer and the
  # sanitizers keep writing their reports.
  if ! TMPDIR="$scratch" ASAN_OPTIONS=detect_leaks=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/$target" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$root/$findings/" \
      ${QUORCORE_FUZZ_FLAGS:-} "$corpus" 2>"$scratch/$target.log"; then
    failed+=("$target")
    tail -n 60 "$scratch/$target.log"
  else
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::peak_rss_mb)' "$scratch/$target.log" || true
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]} (inputs under $build/findings)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
