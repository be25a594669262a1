# Request bodies and upstream answers of bench/run. Sourced; writes files only.

# A chat request of about $2 bytes for model $1; $3 is "true" for a streamed one.
# The conversation is split into 2 KB messages, as real tool conversations are.
# $4, when given, is the latest user message (the one the classifier reads).
qf_bench_request() {
  local model=$1 size=$2 stream=$3 last=${4:-Now refactor the function to use a loop over the records.}
  local filler msg messages="" count=$(( size / 2048 )) i
  (( count >= 1 )) || count=1
  filler=$(head -c 1900 /dev/zero | tr '\0' 'a' | sed 's/a\{10\}/lorem ips /g')
  messages='{"role":"system","content":"You are a helpful coding assistant."}'
  for (( i = 0; i < count; i++ )); do
    msg="Please review this code and explain it: $filler"
    if (( i % 2 == 0 )); then
      messages+=",{\"role\":\"user\",\"content\":\"$msg\"}"
    else
      messages+=",{\"role\":\"assistant\",\"content\":\"$msg\"}"
    fi
  done
  messages+=",{\"role\":\"user\",\"content\":\"$last\"}"
  printf '{"model":"%s","messages":[%s],"temperature":0.2,"stream":%s}' "$model" "$messages" "$stream"
}

# The fixed non-streamed completion (with usage).
qf_bench_completion() {
  printf '%s' '{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"bench-json","choices":[{"index":0,"message":{"role":"assistant","content":"Here is the refactored function: it walks the records in one loop and returns early on the first match."},"finish_reason":"stop"}],"usage":{"prompt_tokens":512,"completion_tokens":24,"total_tokens":536}}'
}

# A fixed event stream of $1 content events, the usage event and [DONE].
qf_bench_event_stream() {
  local events=$1 i
  for (( i = 0; i < events; i++ )); do
    printf 'data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench-sse","choices":[{"index":0,"delta":{"content":"token %d of the answer "},"finish_reason":null}]}\n\n' "$i"
  done
  printf 'data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench-sse","choices":[],"usage":{"prompt_tokens":512,"completion_tokens":%d,"total_tokens":%d}}\n\n' "$events" $(( 512 + events ))
  printf 'data: [DONE]\n\n'
}
