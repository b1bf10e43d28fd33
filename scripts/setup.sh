#!/usr/bin/env bash
# Installs the build tools and libraries this project needs from Debian's packages,
# when any of them is missing. Safe to run again.
set -euo pipefail
pkgs=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libboost-context-dev)
# Named with the machine's architecture: a cross build may have some of the same
# libraries installed for another one, and an unqualified name is then ambiguous.
arch=$(dpkg --print-architecture)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p:$arch" >/dev/null 2>&1 || missing+=("$p:$arch")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
