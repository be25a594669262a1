# Turns bench/run's result lines (key=value pairs) into the tables and the
# closing line of ratios against nginx. Variables from bench/run: tick
# (clock ticks per second), slow_streams, idle_q and idle_n (idle RSS in KiB
# of quillfen and the nginx proxy), peak_q (quillfen's peak RSS), start_ms,
# baseline (the revision measured as target "baseline", if any).

function kv(line, arr,    n, i, parts, p) {
  delete arr
  n = split(line, parts, " ")
  for (i = 1; i <= n; i++) {
    p = index(parts[i], "=")
    if (p > 0) arr[substr(parts[i], 1, p - 1)] = substr(parts[i], p + 1)
  }
}
function cpu_per_1k(ticks, reqs) { return reqs > 0 ? ticks / tick / reqs * 1000 : -1 }
function fmt_cpu(v) { return v < 0 ? "-" : sprintf("%.4f", v) }
function ratio(a, b) { return (b > 0 && a != "") ? sprintf("%.2f", a / b) : "n/a" }
function verdict(r, limit, le) {
  if (r == "n/a") return "n/a"
  return (le ? r + 0 <= limit : r + 0 >= limit) ? "ok" : "MISSED"
}

{ kv($0, r) }

r["kind"] == "nonstream" {
  key = r["size"] " " r["conns"]
  if (!(key in seen_ns)) { seen_ns[key] = 1; ns_order[++ns_n] = key }
  t = r["target"]
  NS[key, t, "rps"] = r["rps"]; NS[key, t, "p50"] = r["p50_us"]; NS[key, t, "p99"] = r["p99_us"]
  NS[key, t, "err"] = r["errors"] + r["non2xx"]
  NS[key, t, "cpu"] = t == "direct" ? -1 : cpu_per_1k(r["cpu_ticks"], r["requests"])
}
r["kind"] == "get" {
  key = r["conns"]
  if (!(key in seen_get)) { seen_get[key] = 1; get_order[++get_n] = key }
  t = r["target"]
  GT[key, t, "rps"] = r["rps"]; GT[key, t, "p50"] = r["p50_us"]; GT[key, t, "p99"] = r["p99_us"]
  GT[key, t, "err"] = r["errors"] + r["non2xx"]; GT[key, t, "cpu"] = cpu_per_1k(r["cpu_ticks"], r["requests"])
}
r["kind"] == "stream" {
  key = r["conns"]
  if (!(key in seen_st)) { seen_st[key] = 1; st_order[++st_n] = key }
  t = r["target"]
  ST[key, t, "rps"] = r["rps"]; ST[key, t, "f50"] = r["ttfb_p50_us"]; ST[key, t, "f99"] = r["ttfb_p99_us"]
  ST[key, t, "t50"] = r["total_p50_us"]; ST[key, t, "t99"] = r["total_p99_us"]
  ST[key, t, "err"] = r["failed"] + r["non2xx"]
  ST[key, t, "cpu"] = t == "direct" ? -1 : cpu_per_1k(r["cpu_ticks"], r["ok"] + r["non2xx"])
}
r["kind"] == "local" {
  t = r["conns"]
  LN[t, "rps"] = r["rps"]; LN[t, "p50"] = r["p50_us"]; LN[t, "p99"] = r["p99_us"]
  LN[t, "err"] = r["errors"] + r["non2xx"]; LN[t, "cpu"] = cpu_per_1k(r["cpu_ticks"], r["requests"]); local_seen = 1
}
r["kind"] == "local-stream" {
  t = r["conns"]
  LS[t, "rps"] = r["rps"]; LS[t, "f50"] = r["ttfb_p50_us"]; LS[t, "f99"] = r["ttfb_p99_us"]
  LS[t, "t50"] = r["total_p50_us"]; LS[t, "err"] = r["failed"] + r["non2xx"]
  LS[t, "cpu"] = cpu_per_1k(r["cpu_ticks"], r["ok"] + r["non2xx"])
}
r["kind"] == "slow" {
  t = r["target"]
  SL[t, "ok"] = r["ok"]; SL[t, "before"] = r["rss_before_kib"]; SL[t, "peak"] = r["rss_peak_kib"]
  SL[t, "per"] = (r["rss_peak_kib"] - r["rss_before_kib"]) / slow_streams
  SL[t, "secs"] = r["elapsed_s"]; slow_seen = 1
}

END {
  if (get_n) {
    print ""
    print "GET routes without an upstream (wrk, keep-alive): nginx static answer vs quillfen. Times in microseconds."
    printf "%5s %-16s %9s %8s %8s %11s %5s\n", "conns", "target", "req/s", "p50", "p99", "cpu s/1k", "errs"
    for (i = 1; i <= get_n; i++) {
      key = get_order[i]
      for (j = 1; j <= 3; j++) {
        t = j == 1 ? "nginx-static" : j == 2 ? "quillfen-health" : "quillfen-models"
        printf "%5s %-16s %9.0f %8d %8d %11s %5d\n", key, t, GT[key, t, "rps"], GT[key, t, "p50"], GT[key, t, "p99"],
               fmt_cpu(GT[key, t, "cpu"]), GT[key, t, "err"]
      }
    }
  }
  print ""
  print "Non-streamed POST (wrk, keep-alive). Times in microseconds; + = added over direct."
  printf "%-9s %5s %-9s %9s %8s %8s %8s %8s %11s %5s\n", "body", "conns", "target", "req/s", "p50", "p99", "+p50", "+p99", "cpu s/1k", "errs"
  for (i = 1; i <= ns_n; i++) {
    key = ns_order[i]; split(key, kk, " ")
    for (j = 1; j <= 3; j++) {
      t = j == 1 ? "direct" : j == 2 ? "nginx" : "quillfen"
      a50 = t == "direct" ? "-" : NS[key, t, "p50"] - NS[key, "direct", "p50"]
      a99 = t == "direct" ? "-" : NS[key, t, "p99"] - NS[key, "direct", "p99"]
      printf "%-9s %5s %-9s %9.0f %8d %8d %8s %8s %11s %5d\n", kk[1], kk[2], t, NS[key, t, "rps"], NS[key, t, "p50"],
             NS[key, t, "p99"], a50, a99, fmt_cpu(NS[key, t, "cpu"]), NS[key, t, "err"]
    }
  }
  print ""
  print "Streamed POST (bench_loadgen; 12 events + usage + [DONE]). Times in microseconds."
  printf "%6s %-9s %9s %9s %9s %9s %9s %9s %9s %11s %5s\n", "conns", "target", "streams/s", "ttfb p50", "ttfb p99", "+ttfb p50", "+ttfb p99", "total p50", "total p99", "cpu s/1k", "errs"
  for (i = 1; i <= st_n; i++) {
    key = st_order[i]
    for (j = 1; j <= 3; j++) {
      t = j == 1 ? "direct" : j == 2 ? "nginx" : "quillfen"
      a50 = t == "direct" ? "-" : ST[key, t, "f50"] - ST[key, "direct", "f50"]
      a99 = t == "direct" ? "-" : ST[key, t, "f99"] - ST[key, "direct", "f99"]
      printf "%6s %-9s %9.0f %9d %9d %9s %9s %9d %9d %11s %5d\n", key, t, ST[key, t, "rps"], ST[key, t, "f50"],
             ST[key, t, "f99"], a50, a99, ST[key, t, "t50"], ST[key, t, "t99"], fmt_cpu(ST[key, t, "cpu"]), ST[key, t, "err"]
    }
  }
  if (local_seen) {
    print ""
    print "Local route: the latest message is classified SHELL and goes to the local server (the same nginx answer)."
    print "quillfen-remote is the same request shape forwarded to the remote upstream. Times in microseconds; + = over direct."
    printf "%-9s %5s %-15s %9s %9s %9s %9s %9s %11s %5s\n", "kind", "conns", "target", "req/s", "p50", "p99", "+p50", "+p99", "cpu s/1k", "errs"
    for (c = 1; c <= 2; c++) {
      key = c == 1 ? 1 : 64; k = "2KB " key
      printf "%-9s %5s %-15s %9.0f %9d %9d %9s %9s %11s %5d\n", "plain", key, "nginx", NS[k, "nginx", "rps"], NS[k, "nginx", "p50"],
             NS[k, "nginx", "p99"], NS[k, "nginx", "p50"] - NS[k, "direct", "p50"], NS[k, "nginx", "p99"] - NS[k, "direct", "p99"],
             fmt_cpu(NS[k, "nginx", "cpu"]), NS[k, "nginx", "err"]
      printf "%-9s %5s %-15s %9.0f %9d %9d %9s %9s %11s %5d\n", "plain", key, "quillfen-remote", NS[k, "quillfen", "rps"], NS[k, "quillfen", "p50"],
             NS[k, "quillfen", "p99"], NS[k, "quillfen", "p50"] - NS[k, "direct", "p50"], NS[k, "quillfen", "p99"] - NS[k, "direct", "p99"],
             fmt_cpu(NS[k, "quillfen", "cpu"]), NS[k, "quillfen", "err"]
      printf "%-9s %5s %-15s %9.0f %9d %9d %9s %9s %11s %5d\n", "plain", key, "quillfen-local", LN[key, "rps"], LN[key, "p50"],
             LN[key, "p99"], LN[key, "p50"] - NS[k, "direct", "p50"], LN[key, "p99"] - NS[k, "direct", "p99"],
             fmt_cpu(LN[key, "cpu"]), LN[key, "err"]
    }
    printf "%-9s %5s %-15s %9s %9s %9s %9s %9s %11s %5s\n", "kind", "conns", "target", "streams/s", "ttfb p50", "ttfb p99", "+ttfb p50", "total p50", "cpu s/1k", "errs"
    for (c = 1; c <= 2; c++) {
      key = c == 1 ? 1 : 64
      printf "%-9s %5s %-15s %9.0f %9d %9d %9s %9d %11s %5d\n", "streamed", key, "nginx", ST[key, "nginx", "rps"], ST[key, "nginx", "f50"],
             ST[key, "nginx", "f99"], ST[key, "nginx", "f50"] - ST[key, "direct", "f50"], ST[key, "nginx", "t50"], fmt_cpu(ST[key, "nginx", "cpu"]), ST[key, "nginx", "err"]
      printf "%-9s %5s %-15s %9.0f %9d %9d %9s %9d %11s %5d\n", "streamed", key, "quillfen-remote", ST[key, "quillfen", "rps"], ST[key, "quillfen", "f50"],
             ST[key, "quillfen", "f99"], ST[key, "quillfen", "f50"] - ST[key, "direct", "f50"], ST[key, "quillfen", "t50"], fmt_cpu(ST[key, "quillfen", "cpu"]), ST[key, "quillfen", "err"]
      printf "%-9s %5s %-15s %9.0f %9d %9d %9s %9d %11s %5d\n", "streamed", key, "quillfen-local", LS[key, "rps"], LS[key, "f50"],
             LS[key, "f99"], LS[key, "f50"] - ST[key, "direct", "f50"], LS[key, "t50"], fmt_cpu(LS[key, "cpu"]), LS[key, "err"]
    }
  }
  if (slow_seen) {
    print ""
    printf "%d concurrent slow streams. Memory in KiB (resident set).\n", slow_streams
    printf "%-9s %10s %10s %10s %11s %9s\n", "target", "completed", "rss before", "rss peak", "KiB/stream", "seconds"
    for (j = 2; j <= 3; j++) {
      t = j == 2 ? "nginx" : "quillfen"
      printf "%-9s %10d %10d %10d %11.1f %9.1f\n", t, SL[t, "ok"], SL[t, "before"], SL[t, "peak"], SL[t, "per"], SL[t, "secs"]
    }
  }
  if (baseline != "") {
    print ""
    printf "This tree against the baseline %s, measured one after the other in this run. Times in microseconds (streams: time to first byte).\n", baseline
    printf "%-13s %-9s %9s %8s %8s %11s %5s\n", "case", "target", "req/s", "p50", "p99", "cpu s/1k", "errs"
    for (c = 1; c <= 3; c++) {
      key = "2KB " (c == 1 ? 1 : c == 2 ? 16 : 64)
      for (j = 1; j <= 2; j++) {
        t = j == 1 ? "quillfen" : "baseline"
        printf "%-13s %-9s %9.0f %8d %8d %11s %5d\n", key, t, NS[key, t, "rps"], NS[key, t, "p50"], NS[key, t, "p99"],
               fmt_cpu(NS[key, t, "cpu"]), NS[key, t, "err"]
      }
    }
    for (c = 1; c <= 2; c++) {
      key = c == 1 ? 1 : 64
      for (j = 1; j <= 2; j++) {
        t = j == 1 ? "quillfen" : "baseline"
        printf "%-13s %-9s %9.0f %8d %8d %11s %5d\n", "stream " key, t, ST[key, t, "rps"], ST[key, t, "f50"], ST[key, t, "f99"],
               fmt_cpu(ST[key, t, "cpu"]), ST[key, t, "err"]
      }
    }
    line = "BASELINE cpu/request this tree/baseline:"
    for (c = 1; c <= 3; c++) {
      key = "2KB " (c == 1 ? 1 : c == 2 ? 16 : 64)
      line = line sprintf(" %s %s;", key, ratio(NS[key, "quillfen", "cpu"], NS[key, "baseline", "cpu"]))
    }
    line = line sprintf(" stream 1 %s; stream 64 %s", ratio(ST[1, "quillfen", "cpu"], ST[1, "baseline", "cpu"]),
                        ratio(ST[64, "quillfen", "cpu"], ST[64, "baseline", "cpu"]))
    print line
  }
  print ""
  printf "quillfen: idle RSS %.1f MiB (nginx proxy %.1f MiB), peak RSS %.1f MiB, start to listening %s ms\n",
         idle_q / 1024, idle_n / 1024, peak_q / 1024, start_ms

  k = "2KB 64"; k1 = "2KB 1"; k2 = "200KB 16"
  cpu = ratio(NS[k, "quillfen", "cpu"], NS[k, "nginx", "cpu"])
  rps = ratio(NS[k, "quillfen", "rps"], NS[k, "nginx", "rps"])
  p50 = ratio(NS[k, "quillfen", "p50"] - NS[k, "direct", "p50"], NS[k, "nginx", "p50"] - NS[k, "direct", "p50"])
  p99 = ratio(NS[k, "quillfen", "p99"] - NS[k, "direct", "p99"], NS[k, "nginx", "p99"] - NS[k, "direct", "p99"])
  c1 = ratio(NS[k1, "quillfen", "p50"] - NS[k1, "direct", "p50"], NS[k1, "nginx", "p50"] - NS[k1, "direct", "p50"])
  b50 = ratio(NS[k2, "quillfen", "p50"] - NS[k2, "direct", "p50"], NS[k2, "nginx", "p50"] - NS[k2, "direct", "p50"])
  f1 = ratio(ST[1, "quillfen", "f50"] - ST[1, "direct", "f50"], ST[1, "nginx", "f50"] - ST[1, "direct", "f50"])
  f64 = ratio(ST[64, "quillfen", "f50"] - ST[64, "direct", "f50"], ST[64, "nginx", "f50"] - ST[64, "direct", "f50"])
  sc = ratio(ST[64, "quillfen", "cpu"], ST[64, "nginx", "cpu"])
  line = sprintf("RATIOS quillfen/nginx: 2KB c64 cpu/req %s (<=1.5 %s) req/s %s (>=0.9 %s) +p50 %s (<=1.1 %s) +p99 %s (<=1.1 %s);",
                 cpu, verdict(cpu, 1.5, 1), rps, verdict(rps, 0.9, 0), p50, verdict(p50, 1.1, 1), p99, verdict(p99, 1.1, 1))
  line = line sprintf(" 2KB c1 +p50 %s (<=1.1 %s);", c1, verdict(c1, 1.1, 1))
  k3 = "2KB+think 128"
  if ((k3, "nginx", "cpu") in NS) {
    tc = ratio(NS[k3, "quillfen", "cpu"], NS[k3, "nginx", "cpu"])
    tr = ratio(NS[k3, "quillfen", "rps"], NS[k3, "nginx", "rps"])
    line = line sprintf(" 2KB+think c128 cpu/req %s (<=1.5 %s) req/s %s (>=0.9 %s);", tc, verdict(tc, 1.5, 1), tr,
                        verdict(tr, 0.9, 0))
  }
  line = line sprintf(" 200KB c16 +p50 %s (<=1.5 %s);", b50, verdict(b50, 1.5, 1))
  line = line sprintf(" stream +ttfb p50 c1 %s c64 %s (<=1.1 %s/%s) cpu/stream c64 %s (<=1.5 %s);", f1, f64,
                      verdict(f1, 1.1, 1), verdict(f64, 1.1, 1), sc, verdict(sc, 1.5, 1))
  if (slow_seen)
    line = line sprintf(" slow streams %d/%d, %.1f KiB/stream (nginx %.1f; <=16 %s);", SL["quillfen", "ok"], slow_streams,
                        SL["quillfen", "per"], SL["nginx", "per"], SL["quillfen", "per"] <= 16 ? "ok" : "MISSED")
  line = line sprintf(" idle %.1f MiB (<16 %s); start %s ms (<50 %s)", idle_q / 1024, idle_q < 16384 ? "ok" : "MISSED",
                      start_ms, start_ms + 0 < 50 ? "ok" : "MISSED")
  print line
}
