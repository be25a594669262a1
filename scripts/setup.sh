#!/usr/bin/env bash
# Installs the Debian 12 packages quillfen needs to build and test.
# Idempotent: runs apt-get update and install only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev libssl-dev
  libsimdjson-dev libyaml-cpp-dev libcli11-dev libfmt-dev libicu-dev libvips-dev
  libhiredis-dev liblmdb-dev libsqlite3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nghttp2-client curl
  dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
