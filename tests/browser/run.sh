#!/usr/bin/env bash
# Runs dashboard.test.mjs: Debian's chromium, headless, driven by a pinned
# puppeteer-core, opens the dashboard of the given quillfen binary, which
# talks to loopback fakes only.
#
#   tests/browser/run.sh BINARY [SCRATCH_DIR]
#
# puppeteer-core is installed by exact version into SCRATCH_DIR (default
# build/browser), never into the repository, and with no lockfile written;
# it downloads no browser. The screenshot is left there as dashboard.png.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(realpath "$1")"
scratch="$(mkdir -p "${2:-$here/../../build/browser}" && realpath "${2:-$here/../../build/browser}")"

# The newest release that still runs on Debian's node 20.
packages=(puppeteer-core@24.43.1)

missing=()
command -v chromium >/dev/null || missing+=(chromium)
{ command -v node >/dev/null && command -v npm >/dev/null; } || missing+=(nodejs npm)
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "browser: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

stamp="$scratch/.installed"
if [[ ! -f $stamp || "$(cat "$stamp")" != "${packages[*]}" ]]; then
  echo "browser: installing ${packages[*]}"
  (cd "$scratch" && echo '{"private":true}' >package.json &&
    PUPPETEER_SKIP_DOWNLOAD=1 npm install --no-save --no-package-lock --no-audit --no-fund --loglevel=error \
      "${packages[@]}")
  echo "${packages[*]}" >"$stamp"
fi

# Node resolves the package from the test file's folder upwards, so the
# test runs from a copy placed next to it.
cp "$here/dashboard.test.mjs" "$scratch/"
cd "$scratch"
QUILLFEN_BINARY="$binary" CHROMIUM="$(command -v chromium)" SCREENSHOT="$scratch/dashboard.png" \
  timeout 120 node --test --test-concurrency=1 dashboard.test.mjs
