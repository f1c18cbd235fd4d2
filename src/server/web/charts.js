// Charts of stored results, drawn with the embedded uPlot: how throughput and
// latency move with concurrency for each tuning profile of one result, and
// tokens/s per model on the leaderboard. Every text from a result reaches the
// page as text (uPlot writes labels with textContent), never as markup.
"use strict";
(() => {
  const palette = ["#3fb6ff", "#ff9f43", "#3fcf7f", "#c17bff", "#ff5d5d", "#f5d142", "#36d6c3", "#ff7bd5"];

  // The charts drawn last, by name, so that a test (or a curious user's
  // console) can read their data rather than their pixels.
  const drawn = {};

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }

  function chartWidth(container) {
    return Math.max(320, Math.min(container.clientWidth || 640, 900) - 16);
  }

  // One chart of a measure against concurrency: a line per profile (trials
  // that failed leave a gap), the winner as a large point and, when the run
  // had one, the limit as a dashed line.
  function sweepChart(container, name, title, trials, measure, unit, winner, limit, dark) {
    const xs = [...new Set(trials.map((t) => t.Concurrency))].sort((a, b) => a - b);
    const profiles = [...new Set(trials.map((t) => t.Profile))];
    const data = [xs];
    const series = [{ label: "Concurrency" }];
    profiles.forEach((p, i) => {
      data.push(xs.map((x) => {
        const t = trials.find((t) => t.Profile === p && t.Concurrency === x && t.Success);
        return t ? t[measure] : null;
      }));
      series.push({ label: p || "default", stroke: palette[i % palette.length], width: 2, spanGaps: true,
        points: { show: true, size: 6 } });
    });
    if (winner) {
      data.push(xs.map((x) => (x === winner.Concurrency ? winner[measure] : null)));
      series.push({ label: "winner", stroke: dark ? "#ffffff" : "#1f2933", width: 0,
        points: { show: true, size: 12, width: 2, fill: "transparent" }, paths: () => null });
    }
    if (limit > 0) {
      data.push(xs.map(() => limit));
      series.push({ label: "SLO limit", stroke: "#ff5d5d", width: 1, dash: [6, 4], points: { show: false } });
    }
    // A limit far above every measurement (the dashboard's 60-second default)
    // would flatten the lines into the axis: the scale then follows the
    // measurements, and the legend still names the limit.
    const highest = Math.max(0, ...data.slice(1, 1 + profiles.length).flat().filter((v) => v !== null));
    const top = limit > 0 && limit <= 3 * highest ? limit * 1.05 : highest * 1.15 || 1;
    const box = el("div", undefined, "chart");
    container.appendChild(box);
    const axisColor = dark ? "#8b96a5" : "#52606d";
    const grid = { stroke: dark ? "#2a313c" : "#e4e7eb" };
    const chart = new uPlot({
      title, width: chartWidth(container), height: 260, series,
      scales: { x: { time: false }, y: { range: () => [0, top] } },
      axes: [
        { label: "concurrency", stroke: axisColor, grid },
        { label: unit, stroke: axisColor, grid, size: 60 },
      ],
    }, data, box);
    drawn[name] = chart;
    return chart;
  }

  // The three sweep charts of a stored result (GET /api/v1/result?id=).
  async function showResult(container, id, options = {}) {
    const res = await fetch("/api/v1/result?id=" + encodeURIComponent(id));
    if (!res.ok) throw new Error("result " + id + ": HTTP " + res.status);
    const r = await res.json();
    while (container.firstChild) container.removeChild(container.firstChild);
    const head = el("p", r.ModelID + " · " + r.EngineName + " · " + r.Quantization + " · " + r.GPUModel, "chart-head");
    container.appendChild(head);
    if (!r.Trials || r.Trials.length === 0) {
      container.appendChild(el("p", "This result kept no trials to chart.", "muted"));
      return r;
    }
    const w = r.Winner && r.Winner.Concurrency ? r.Winner : null;
    const dark = !!options.dark;
    sweepChart(container, "tokens", "Output tokens/s", r.Trials, "TokensPerSecond", "tokens/s", w, 0, dark);
    sweepChart(container, "ttft", "TTFT p95", r.Trials, "TTFTP95MS", "ms", w, r.SLO.TTFTP95MS, dark);
    sweepChart(container, "latency", "Latency p95", r.Trials, "LatencyP95MS", "ms", w, r.SLO.LatencyP95MS, dark);
    return r;
  }

  // Tokens/s per model, the best row of each model among the rows given (the
  // rows the table shows, so the chart follows its filters).
  function modelBars(container, rows, dark) {
    const best = new Map();
    for (const r of rows) best.set(r.model, Math.max(best.get(r.model) || 0, r.tps));
    const models = [...best.keys()];
    while (container.firstChild) container.removeChild(container.firstChild);
    if (models.length === 0) return null;
    const xs = models.map((_, i) => i);
    const axisColor = dark ? "#8b96a5" : "#52606d";
    const chart = new uPlot({
      title: "Tokens/s per model (best run)", width: chartWidth(container), height: 240,
      scales: { x: { time: false, range: [-0.6, models.length - 0.4] } },
      series: [{ label: "model", value: (u, i) => (i === null ? "" : models[i] ?? "") },
        { label: "tokens/s", fill: "#3fb6ff99", stroke: "#3fb6ff", width: 1,
          paths: uPlot.paths.bars({ size: [0.6, 80] }), points: { show: false } }],
      axes: [
        { stroke: axisColor, splits: () => xs, values: (u, splits) => splits.map((i) => models[i] ?? "") },
        { label: "tokens/s", stroke: axisColor, size: 60 },
      ],
    }, [xs, models.map((m) => best.get(m))], container);
    drawn.models = chart;
    return chart;
  }

  // The leaderboard page ("/"): a bar chart over the rows shown, and a row's
  // sweep charts when it is clicked.
  function leaderboardPage() {
    const rows = [...document.querySelectorAll("tbody tr[data-id]")];
    const bars = document.getElementById("model-chart");
    if (bars) {
      modelBars(bars, rows.map((tr) => ({
        model: tr.querySelector("td.model").textContent,
        tps: Number(tr.dataset.tps),
      })), false);
    }
    const panel = document.getElementById("result-charts");
    for (const tr of rows) {
      tr.addEventListener("click", () => {
        rows.forEach((r) => r.classList.toggle("open", r === tr));
        panel.classList.remove("hidden");
        showResult(panel, tr.dataset.id).catch((err) => { panel.textContent = String(err.message); });
        panel.scrollIntoView({ block: "nearest" });
      });
    }
  }

  window.KorvantaCharts = { showResult, modelBars, drawn };
  if (document.body && document.body.dataset.page === "leaderboard") leaderboardPage();
})();
