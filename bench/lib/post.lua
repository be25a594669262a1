-- wrk script of bench/run: POSTs the body file named by QF_BENCH_BODY (a
-- plain GET when it is not set) and prints one parseable result line. With
-- QF_BENCH_THINK_MS each connection waits that long after every answer: the
-- load then arrives spread out instead of in batches.
local body_file = os.getenv("QF_BENCH_BODY")
if body_file then
  local f = assert(io.open(body_file, "rb"))
  wrk.method = "POST"
  wrk.body = f:read("*a")
  f:close()
  wrk.headers["Content-Type"] = "application/json"
end

local think_ms = tonumber(os.getenv("QF_BENCH_THINK_MS") or "")
if think_ms then
  function delay()
    return think_ms
  end
end

function done(summary, latency, requests)
  local secs = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("WRKRESULT requests=%d rps=%.1f p50_us=%d p99_us=%d errors=%d non2xx=%d\n",
    summary.requests, summary.requests / secs, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
