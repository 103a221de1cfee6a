#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
# Safe to run again: with nothing missing it touches neither the package lists nor the network.
set -euo pipefail

packages=(
  g++ cmake make pkg-config util-linux
  python3-dev pybind11-dev python3-pytest
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  libboost-dev libboost-system-dev libssl-dev nlohmann-json3-dev liburing-dev
  # tests: a real WebSocket client, a test CA made at run time, crash points
  python3-websockets openssl strace
  # the Python tests' shards, each in a network namespace of its own with loopback up
  iproute2
  # the libFuzzer targets (scripts/fuzz.sh): clang with its sanitizer and fuzzer runtimes
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
