#!/usr/bin/env bash
# /metrics against the real Prometheus tools: `promtool check metrics` on the
# output after a mix of requests, then a Prometheus server scraping quillfen
# on loopback every second, queried until the token sums by route and the
# fallback count equal what was sent. Exit 77 (skipped) only when the
# prometheus package cannot be installed.
set -euo pipefail
binary=$1
here=$(cd "$(dirname "$0")" && pwd)
deadline_secs=60

if ! command -v promtool >/dev/null || ! command -v prometheus >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
           --no-install-recommends prometheus; } >/dev/null 2>&1; then
    echo "SKIP: the prometheus package (promtool, prometheus) is not installed and could not be installed"
    exit 77
  fi
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Local answers carry 20 prompt tokens, remote ones 100. Each fake prints its port.
start_fake() {
  python3 "$here/fake_upstream.py" "$2" "$1" >"$work/$1.port" &
  pids+=($!)
}
fake_port() {
  for _ in $(seq 100); do [ -s "$work/$1.port" ] && break; sleep 0.1; done
  head -n1 "$work/$1.port"
}
start_fake local 20
start_fake remote 100
local_port=$(fake_port local)
remote_port=$(fake_port remote)
port=$(free_port)

cat >"$work/quillfen.yaml" <<YAML
server:
  bind: "127.0.0.1:$port"
  upstream_url: "http://127.0.0.1:$remote_port/v1"
llm:
  endpoint: "http://127.0.0.1:$local_port/v1/chat/completions"
  model: "local-model"
logging:
  level: "warn"
# On, so that its families are checked too; every request differs, so no
# answer comes from it and the sums below stay as sent.
cache:
  mode: "exact"
  cache_dir: "$work/cache"
YAML
"$binary" --config "$work/quillfen.yaml" >"$work/quillfen.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done

chat() {
  curl -s -o /dev/null -w '%{http_code}\n' -H 'content-type: application/json' \
    --max-time 20 -d "$1" "http://127.0.0.1:$port/v1/chat/completions" || true
}
msg() { printf '{"model":"%s","messages":[{"role":"user","content":"%s"}]%s}' "$1" "$2" "${3:-}"; }
stream=',"stream":true'
chat "$(msg local-model hello)"                             # local: 20 in
chat "$(msg gpt-4o 'write a poem')"                         # remote: 100 in
chat "$(msg gpt-4o 'write a story' "$stream")"              # remote stream: 100 in
chat "$(msg gpt-4o 'list the files overflow' "$stream")"    # local overflow, fallback: 100 in remote
chat "$(msg local-model cut "$stream")"                     # local stream cut mid-way: 20 in
chat '{not json'

curl -sf "http://127.0.0.1:$port/metrics" >"$work/metrics.txt"
if ! promtool check metrics <"$work/metrics.txt"; then
  echo "FAIL: promtool check metrics"
  cat "$work/metrics.txt"
  exit 1
fi
echo "promtool check metrics: clean"

prom_port=$(free_port)
cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: quillfen
    static_configs:
      - targets: ["127.0.0.1:$port"]
YAML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)

query() {
  curl -s --max-time 5 -G "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" 2>/dev/null || true
}
# "route=value ..." sorted, from a query answer.
values() {
  python3 -c '
import json, sys
try:
    data = json.load(sys.stdin)["data"]["result"]
except Exception:
    sys.exit(0)
print(" ".join(sorted("%s=%s" % (r["metric"].get(sys.argv[1], ""), r["value"][1]) for r in data)))' "$1"
}

want_tokens="local=40 remote=300"
want_fallbacks="context_overflow=1"
want_mid="=1"
tokens="" fallbacks="" mid=""
end=$((SECONDS + deadline_secs))
while ((SECONDS < end)); do
  tokens=$(query 'sum by (route) (gen_ai_client_token_usage_sum{gen_ai_token_type="input"})' | values route)
  fallbacks=$(query 'sum by (reason) (quillfen_fallbacks_total)' | values reason)
  mid=$(query 'sum(quillfen_stream_mid_errors_total)' | values none)
  [[ $tokens == "$want_tokens" && $fallbacks == "$want_fallbacks" && $mid == "$want_mid" ]] && break
  sleep 0.5
done
echo "tokens by route: $tokens; fallbacks: $fallbacks; mid-stream errors: $mid"
if [[ $tokens != "$want_tokens" || $fallbacks != "$want_fallbacks" || $mid != "$want_mid" ]]; then
  echo "FAIL: expected tokens '$want_tokens', fallbacks '$want_fallbacks', mid-stream errors '$want_mid'"
  tail -n 20 "$work/prometheus.log" "$work/quillfen.log"
  exit 1
fi
echo "PASS"
