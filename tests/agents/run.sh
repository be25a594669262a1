#!/usr/bin/env bash
# Runs agents.test.mjs: the coding agents Claude Code and Codex, at pinned
# npm releases, non-interactively against the given quillfen binary and
# loopback fakes of both upstream kinds.
#
#   tests/agents/run.sh BINARY [SCRATCH_DIR]
#
# The agents reach for outside hosts at start (DNS), so the whole test runs
# in a network namespace of its own with only loopback up: nothing leaves the
# machine, and neither agent needs a login. Packages are installed by exact
# version into SCRATCH_DIR (default build/agents), with no lockfile written.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$(realpath "$1")"
scratch="${2:-$here/../../build/agents}"

packages=(
  @anthropic-ai/claude-code@2.1.351
  @openai/codex@0.177.3
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
command -v ip >/dev/null || missing+=(iproute2)
command -v unshare >/dev/null || missing+=(util-linux)
if ((${#missing[@]})); then
  echo "agents: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$scratch"
scratch="$(realpath "$scratch")"
stamp="$scratch/.installed"
if [[ ! -f $stamp || "$(cat "$stamp")" != "${packages[*]}" ]]; then
  echo "agents: installing ${packages[*]}"
  (cd "$scratch" && echo '{"private":true}' >package.json &&
    npm install --no-save --no-package-lock --no-audit --no-fund --loglevel=error "${packages[@]}")
  echo "${packages[*]}" >"$stamp"
fi

cp "$here/agents.test.mjs" "$scratch/"
cd "$scratch"
# A new network namespace needs root; unshare -r maps the caller to root in
# a user namespace of its own when it is not.
userns=()
[ "$(id -u)" -eq 0 ] || userns=(-r)
QUILLFEN_BINARY="$binary" AGENTS_BIN="$scratch/node_modules/.bin" timeout 150 \
  unshare "${userns[@]}" -n bash -c 'ip link set lo up && node --test --test-concurrency=1 agents.test.mjs'
