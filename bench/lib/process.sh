# Processes of bench/run and bench/instructions. Sourced: the caller adds
# every pid it starts to PIDS and may set WORK, a folder removed at exit
# (kept with QF_BENCH_KEEP=1).

log() { printf '%s\n' "$*" >&2; }

PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -n ${WORK:-} && -z ${QF_BENCH_KEEP:-} ]] && rm -rf "$WORK"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Returns once something accepts on 127.0.0.1:$1, within $2 seconds (default
# 10). It spins without sleeping: start-up times are measured with it.
wait_listening() {
  local port=$1 deadline=$(( SECONDS + ${2:-10} ))
  until { exec 9<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; do
    (( SECONDS < deadline )) || { log "bench: nothing listens on $port"; exit 1; }
  done
  exec 9>&- 9<&-
}
