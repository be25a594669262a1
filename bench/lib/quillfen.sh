# quillfen's side of bench/run and bench/instructions: its configuration and
# the build of a baseline revision. Sourced.

# quillfen's configuration for the benchmarks: remote models on the upstream
# nginx at $UP_PORT, the local server at $2 (json or sse) of the same nginx.
qf_bench_quillfen_conf() {
  local port=$1 local_base=$2
  cat <<YAML
server:
  bind: "127.0.0.1:$port"
  upstream_url: "http://127.0.0.1:$UP_PORT/json"
llm:
  endpoint: "http://127.0.0.1:$UP_PORT/$local_base/chat/completions"
routing:
  fast_local_intents: ["SHELL"]
logging:
  level: warn
upstreams:
  - name: bench-sse
    url: "http://127.0.0.1:$UP_PORT/sse"
    models: ["bench-sse"]
  - name: bench-slow
    url: "http://127.0.0.1:$UP_PORT/slow"
    models: ["bench-slow"]
YAML
}

# Another revision to measure against: $1 in its own worktree and release
# build directory, both kept under build/ so that a second run only rebuilds
# what changed; $2 takes the build log. Needs ROOT; sets BASELINE_BUILD.
BASELINE_SRC=$ROOT/build/baseline-src
BASELINE_BUILD=$ROOT/build/baseline
qf_bench_build_baseline() {
  local rev
  rev=$(git -C "$ROOT" rev-parse --verify "$1^{commit}") || { echo "bench: unknown revision $1" >&2; exit 2; }
  if [[ -d $BASELINE_SRC ]]; then
    git -C "$BASELINE_SRC" checkout -q --detach "$rev"
  else
    git -C "$ROOT" worktree add -q --detach "$BASELINE_SRC" "$rev"
  fi
  echo "bench: building the baseline ${rev:0:12} in $BASELINE_BUILD" >&2
  cmake -S "$BASELINE_SRC" -B "$BASELINE_BUILD" -DCMAKE_BUILD_TYPE=Release -DQUILLFEN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BASELINE_BUILD" -j"$(nproc)" --target quillfen >"$2/baseline-build.log" 2>&1 \
    || { tail -30 "$2/baseline-build.log" >&2; exit 1; }
}
