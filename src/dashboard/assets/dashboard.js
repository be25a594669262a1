"use strict";
// Polls /dashboard/data and draws it: text through textContent only, charts as SVG.
(function () {
  const SVG = "http://www.w3.org/2000/svg";
  const $ = (id) => document.getElementById(id);
  let key = sessionStorage.getItem("quillfen-key") || "";
  // After a refusal the page waits for a key instead of asking again every 2 s.
  let refused = false;

  function usd(v) { return "$" + v.toFixed(v >= 100 ? 2 : 6); }
  function pct(v) { return v === null ? "–" : (v * 100).toFixed(1) + "%"; }
  // Percentiles are bucket bounds: whole milliseconds say all they know.
  function ms(v) { return v === null ? "–" : String(Math.round(v)); }
  function duration(s) {
    s = Math.floor(s);
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
    return h > 0 ? h + " h " + m + " min" : m > 0 ? m + " min " + (s % 60) + " s" : s + " s";
  }
  function row(tbody, cells) {
    const tr = document.createElement("tr");
    for (const c of cells) {
      const td = document.createElement("td");
      td.textContent = c.text;
      if (c.cls) td.className = c.cls;
      tr.appendChild(td);
    }
    tbody.appendChild(tr);
  }
  function fill(id, rows) {
    const tbody = $(id);
    tbody.replaceChildren();
    for (const r of rows) row(tbody, r);
  }

  // Lines of equal-length series over the box, scaled to their common maximum.
  function chart(id, lines) {
    const svg = $(id);
    svg.replaceChildren();
    const w = 600, h = 160, pad = 14;
    let max = 0;
    for (const l of lines) for (const v of l.values) max = Math.max(max, v);
    const n = lines.length ? lines[0].values.length : 0;
    for (const l of lines) {
      const p = document.createElementNS(SVG, "polyline");
      const pts = l.values.map((v, i) => {
        const x = n > 1 ? (i * w) / (n - 1) : 0;
        const y = h - pad - (max > 0 ? (v / max) * (h - 2 * pad) : 0);
        return x.toFixed(1) + "," + y.toFixed(1);
      });
      p.setAttribute("points", pts.join(" "));
      p.setAttribute("fill", "none");
      p.setAttribute("stroke", l.color);
      p.setAttribute("stroke-width", "1.5");
      svg.appendChild(p);
    }
    const label = document.createElementNS(SVG, "text");
    label.setAttribute("x", "4");
    label.setAttribute("y", "12");
    label.setAttribute("font-size", "11");
    label.setAttribute("fill", "#666");
    label.textContent = "max " + (max < 1 && max > 0 ? max.toPrecision(3) : String(max));
    svg.appendChild(label);
  }

  function show(d) {
    $("uptime").textContent = duration(d.uptime_s);
    $("local-share-requests").textContent = pct(d.local_share.requests);
    $("local-share-tokens").textContent = pct(d.local_share.tokens);
    $("spent-total").textContent = usd(d.since_start.cost_usd);
    $("spent-hour").textContent = usd(d.hour.cost_usd);
    $("saved-total").textContent = usd(d.since_start.saved_usd);
    $("saved-hour").textContent = usd(d.hour.saved_usd);
    $("rps").textContent = d.requests_per_second.toFixed(1);
    $("cache-hit-rate").textContent = pct(d.cache_hit_rate.since_start);
    $("cache-hit-rate-hour").textContent = pct(d.cache_hit_rate.hour);
    const s = d.since_start;
    $("requests-total").textContent = String(s.local + s.remote + s.refused);
    $("errors-total").textContent = String(s.errors);

    chart("chart-seconds", [
      { values: d.seconds.local, color: "#2a9d8f" },
      { values: d.seconds.remote, color: "#e76f51" },
    ]);
    chart("chart-minutes", [
      { values: d.minutes.local, color: "#2a9d8f" },
      { values: d.minutes.remote, color: "#e76f51" },
    ]);
    chart("chart-money", [
      { values: d.minutes.cost_usd, color: "#e76f51" },
      { values: d.minutes.saved_usd, color: "#2a9d8f" },
    ]);

    fill("latency", ["local", "remote"].map((r) => [
      { text: r, cls: r },
      { text: ms(d.latency[r].p50_ms), cls: "n" },
      { text: ms(d.latency[r].p95_ms), cls: "n" },
      { text: ms(d.latency[r].first_chunk_p50_ms), cls: "n" },
      { text: ms(d.latency[r].first_chunk_p95_ms), cls: "n" },
    ]));
    fill("fallbacks", Object.keys(d.fallbacks).map((k) => [{ text: k }, { text: String(d.fallbacks[k]), cls: "n" }]));
    fill("targets", d.targets.map((t) => [
      { text: t.name },
      { text: t.kind, cls: t.kind },
      { text: t.url },
      { text: t.up === null ? "not used yet" : t.up ? "up" : "down", cls: t.up === false ? "bad" : "" },
      { text: t.in_flight === null ? "" : String(t.in_flight), cls: "n" },
    ]));
    const recent = document.querySelector("#recent tbody");
    recent.replaceChildren();
    for (const r of d.recent) {
      const money = r.cost_usd === null ? "unpriced" : r.route === "local" ? "saved " + usd(r.saved_usd) : usd(r.cost_usd);
      row(recent, [
        { text: new Date(r.time_ms).toLocaleTimeString() },
        { text: r.route + (r.fallback ? " (fallback)" : ""), cls: r.route },
        { text: r.model },
        { text: String(r.input_tokens), cls: "n" },
        { text: String(r.output_tokens), cls: "n" },
        { text: String(r.status), cls: r.status >= 400 ? "n bad" : "n" },
        { text: String(r.latency_ms), cls: "n" },
        { text: money, cls: "n" },
      ]);
    }
    $("unpriced").textContent = d.unpriced.length
      ? "Unpriced (no list price configured, counted as 0): " + d.unpriced.join(", ") + (d.unpriced_more ? ", …" : "")
      : "";
  }

  async function poll() {
    if (refused) return;
    const headers = key ? { authorization: "Bearer " + key } : {};
    try {
      const r = await fetch("/dashboard/data", { headers, cache: "no-store" });
      if (r.status === 401) {
        refused = true;
        $("key-form").style.display = "block";
        $("problem").textContent = key ? "the key was not accepted" : "this service asks for an API key";
        return;
      }
      if (!r.ok) {
        $("problem").textContent = "data: HTTP " + r.status;
        return;
      }
      $("key-form").style.display = "none";
      $("problem").textContent = "";
      show(await r.json());
    } catch (e) {
      $("problem").textContent = "service unreachable";
    }
  }

  $("key-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    key = $("key").value;
    sessionStorage.setItem("quillfen-key", key);
    refused = false;
    poll();
  });
  poll();
  setInterval(poll, 2000);
})();
