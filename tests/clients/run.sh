#!/usr/bin/env bash
# Runs clients.test.mjs: pinned releases of the Vercel AI SDK, LangChain JS, the
# ollama client, the openai client and the Anthropic SDK against the given quillfen binary and loopback fakes.
#
#   tests/clients/run.sh BINARY [SCRATCH_DIR]
#
# The packages are installed by exact version into SCRATCH_DIR (default
# build/clients), never into the repository, and with no lockfile written.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(realpath "$1")"
scratch="${2:-$here/../../build/clients}"

packages=(
  ai@7.1.5
  @anthropic-ai/sdk@1.22.0
  @ai-sdk/openai@4.0.133
  @langchain/openai@1.8.5
  @langchain/core@1.5.1
  ollama@0.6.4
  openai@7.74.1
)

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "clients: installing nodejs npm"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm
fi

mkdir -p "$scratch"
stamp="$scratch/.installed"
if [[ ! -f $stamp || "$(cat "$stamp")" != "${packages[*]}" ]]; then
  echo "clients: installing ${packages[*]}"
  (cd "$scratch" && echo '{"private":true}' >package.json &&
    npm install --no-save --no-package-lock --no-audit --no-fund --loglevel=error "${packages[@]}")
  echo "${packages[*]}" >"$stamp"
fi

# Node resolves the packages from the test file's folder upwards, so the
# test runs from a copy placed next to them.
cp "$here/clients.test.mjs" "$scratch/"
cd "$scratch"
QUILLFEN_BINARY="$binary" timeout 300 node --test --test-concurrency=1 clients.test.mjs
