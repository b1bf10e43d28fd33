#!/usr/bin/env bash
# Installs the build tools and libraries this project needs from Debian's packages,
# when any of them is missing. Safe to run again.
# Usage: scripts/setup.sh [all|run|coverage]
#   all (the default): everything the tests, the sanitizer, ARM and fuzz builds and the
#       benchmarks need;
#   run: only what building and running the simulator needs (scripts/run);
#   coverage: everything, and gcovr, which scripts/coverage uses for its report.
#
# Besides the host's tools: the 32-bit ARM (armhf) cross build of the "arm" preset
# needs Debian's arm-linux-gnueabihf tool chain, the armhf builds of the test
# libraries (Debian multiarch, so the armhf architecture is added to dpkg) and
# qemu-arm to run the programs.
set -euo pipefail
what="${1:-all}"
# Names carry their architecture: with a package installed for two architectures a
# bare name is ambiguous to dpkg and would count as missing on every run. Header-only
# libraries are built for all architectures at once. clang and libclang-rt-14-dev
# (libFuzzer and clang's sanitizer run-times) build the fuzz targets.
host=$(dpkg --print-architecture)
case "$what" in
  run)
    pkgs=(cmake ninja-build g++ libboost-context-dev ccache libreadline-dev)
    pkgs=("${pkgs[@]/%/:$host}" libcli11-dev:all nlohmann-json3-dev:all)
    ;;
  all|coverage)
    pkgs=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libboost-context-dev
          g++-arm-linux-gnueabihf qemu-user clang libclang-rt-14-dev ccache libreadline-dev slurm-wlm munge)
    pkgs=("${pkgs[@]/%/:$host}"
          libc6:armhf libstdc++6:armhf libgtest-dev:armhf libgmock-dev:armhf libboost-context1.74-dev:armhf
          libreadline-dev:armhf
          libcli11-dev:all nlohmann-json3-dev:all)
    if [ "$what" = coverage ]; then pkgs+=(gcovr:all); fi
    ;;
  *)
    echo "usage: scripts/setup.sh [all|run|coverage]" >&2
    exit 2
    ;;
esac
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$what" = all ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
  fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
