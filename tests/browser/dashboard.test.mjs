// The dashboard in a real browser: Debian's Chromium, headless, driven by
// playwright-core. The program runs as `korvanta gui` on a loopback port with a
// private home, a PATH that holds only the test's fake engine (as `vllm`) and a
// Python that passes the environment check, and every outside service pointed
// at a loopback stand-in that answers 404. Nothing may leave 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const binary = process.env.KORVANTA_BINARY;
const fakeEngine = process.env.KORVANTA_FAKE_ENGINE;
const artifacts = process.env.KORVANTA_ARTIFACT_DIR || os.tmpdir();
const chromiumPath = process.env.KORVANTA_CHROMIUM || "/usr/bin/chromium";
const resultFixture = process.env.KORVANTA_RESULT_FIXTURE;

// Long enough for a managed quick run on a busy machine; every wait below ends
// as soon as its condition holds.
const RUN_TIMEOUT = 300_000;

let work, outside, gui, browser, base, launch;
let guiErr = "";
const errWaiters = [];

function writeExecutable(file, text) {
  fs.writeFileSync(file, text, { mode: 0o755 });
}

// A model folder the fake engine can "serve".
function modelFolder(name) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "config.json"),
    JSON.stringify({ architectures: ["LlamaForCausalLM"], max_position_embeddings: 2048 }));
  fs.writeFileSync(path.join(dir, "model.safetensors"), "weights");
  return dir;
}

function startOutsideStandIn() {
  const server = http.createServer((req, res) => {
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("not here\n");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Resolves when the program's standard error has shown text.
function stderrShows(text) {
  if (guiErr.includes(text)) return Promise.resolve();
  return new Promise((resolve) => errWaiters.push({ text, resolve }));
}

function startGui(env) {
  const child = spawn(binary, ["gui", "--addr", "127.0.0.1:0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  child.stderr.on("data", (chunk) => {
    guiErr += chunk.toString();
    for (let i = errWaiters.length - 1; i >= 0; i--) {
      if (guiErr.includes(errWaiters[i].text)) errWaiters.splice(i, 1)[0].resolve();
    }
  });
  // The banner names the address; the line after it the address with the
  // launch token that the browser is sent to.
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk.toString();
      const m = out.match(/Dashboard on (127\.0\.0\.1:\d+)/);
      const opened = out.match(/Opening browser to Dashboard: (http:\/\/[^\s\x1b]+)/);
      if (m && opened) resolve({ child, addr: m[1], launch: opened[1] });
    });
    child.on("exit", (code) => reject(new Error(`korvanta gui exited with ${code}:\n${out}\n${guiErr}`)));
  });
}

before(async () => {
  assert.ok(binary && fs.existsSync(binary), "KORVANTA_BINARY must name the built program");
  assert.ok(fakeEngine && fs.existsSync(fakeEngine), "KORVANTA_FAKE_ENGINE must name the fake engine");
  assert.ok(fs.existsSync(chromiumPath), `no Chromium at ${chromiumPath} (scripts/setup --tests installs it)`);
  work = fs.mkdtempSync(path.join(os.tmpdir(), "korvanta-browser-"));
  const bin = path.join(work, "bin");
  const python = path.join(work, "python");
  fs.mkdirSync(bin);
  fs.mkdirSync(python);
  // Runs of a model folder named "slow-model" stream for as long as a test needs.
  writeExecutable(path.join(bin, "vllm"),
    "#!/bin/sh\n" +
    "case \"$*\" in *slow-model*) export FAKE_ENGINE_TOKENS=1000000 FAKE_ENGINE_TOKEN_GAP_MS=20;; esac\n" +
    `exec '${fakeEngine}' "$@"\n`);
  // The service manager the worker-network tab asks and commands: it answers
  // state questions and logs every other call.
  writeExecutable(path.join(bin, "systemctl"),
    "#!/bin/sh\n" +
    "case \"$1\" in\n" +
    "  is-active) echo active;;\n" +
    "  is-enabled) echo enabled;;\n" +
    `  *) echo "$*" >> '${path.join(work, "systemctl.log")}'; echo "systemctl $*: done";;\n` +
    "esac\n");
  writeExecutable(path.join(bin, "journalctl"), "#!/bin/sh\necho 'no entries'\n");
  writeExecutable(path.join(python, "python3"),
    "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'Python 3.11.2'; fi\n");
  outside = await startOutsideStandIn();
  const outsideURL = `http://127.0.0.1:${outside.address().port}`;
  const env = {
    HOME: path.join(work, "home"),
    KORVANTA_HOME: path.join(work, "app"),
    PATH: `${bin}:${python}`,
    VIRTUAL_ENV: path.join(work, "venv"),
    HF_ENDPOINT: outsideURL,
    MODELSCOPE_ENDPOINT: outsideURL,
    KORVANTA_SERVER: outsideURL,
    OPENROUTER_MODELS_URL: outsideURL,
    KORVANTA_GEOIP_URL: outsideURL,
    KORVANTA_REGION: "test",
    KORVANTA_COUNTRY: "ZZ",
  };
  for (const k of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) {
    if (process.env[k]) env[k] = process.env[k];
  }
  gui = await startGui(env);
  base = `http://${gui.addr}`;
  launch = gui.launch;
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
});

// Stops the program the way a user does (Ctrl-C) and waits for it to end.
async function stopGui() {
  if (!gui || gui.child.exitCode !== null || gui.child.signalCode !== null) return;
  const exited = new Promise((resolve) => gui.child.on("exit", resolve));
  gui.child.kill("SIGINT");
  await exited;
}

after(async () => {
  if (browser) await browser.close();
  await stopGui();
  if (outside) outside.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// A page that records every request that leaves the program's own address and
// every request that fails; in a browser context of its own unless given one.
async function watchedPage(context) {
  const viewport = { width: 1400, height: 1000 };
  const page = context ? await context.newPage() : await browser.newPage({ viewport });
  const offHost = [], failed = [];
  page.on("request", (r) => {
    const url = new URL(r.url());
    if ((url.protocol === "http:" || url.protocol === "https:") && url.host !== gui.addr) offHost.push(r.url());
    if (url.protocol === "ws:" || url.protocol === "wss:") offHost.push(r.url());
  });
  page.on("requestfailed", (r) => failed.push(`${r.url()}: ${r.failure()?.errorText}`));
  page.on("response", (r) => { if (r.status() >= 400) failed.push(`${r.url()}: HTTP ${r.status()}`); });
  return { page, offHost, failed };
}

function terminalText(page) {
  return page.evaluate(() => {
    const buf = term.buffer.active;
    const lines = [];
    for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i).translateToString(true));
    return lines.join("\n");
  });
}

function waitForTerminal(page, text, timeout = RUN_TIMEOUT) {
  return page.waitForFunction((t) => {
    const buf = term.buffer.active;
    for (let i = 0; i < buf.length; i++) if (buf.getLine(i).translateToString(true).includes(t)) return true;
    return false;
  }, text, { timeout, polling: 200 });
}

async function startRunFromForm(page, model, { quick = true } = {}) {
  await page.click('#tabs button[data-tab="bench"]');
  await page.waitForSelector('#engine option[value="vllm"]', { state: "attached" });
  await page.fill("#model", model);
  await page.selectOption("#source", "local");
  await page.selectOption("#engine", "vllm");
  await page.setChecked("#quick", quick);
  await page.setChecked("#submit", false);
  await page.click("#start");
}

test("the leaderboard shows model ids with markup as text", async () => {
  const hostile = "<script>window.__injected = 1</script><b>bold</b>";
  const result = JSON.parse(fs.readFileSync(resultFixture, "utf8"));
  result.model.id = hostile;
  const res = await fetch(`${base}/api/v1/benchmarks`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(result),
  });
  assert.equal(res.status, 201, await res.text());

  const { page, offHost, failed } = await watchedPage();
  await page.goto(`${base}/`);
  assert.equal(await page.title(), "Korvanta Leaderboard");
  const cells = await page.locator("td.model").allTextContents();
  assert.ok(cells.includes(hostile), `model cells: ${JSON.stringify(cells)}`);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  // Only the page's own chart scripts, none from the model id.
  const scripts = await page.$$eval("script", (all) => all.map((x) => x.getAttribute("src")));
  assert.deepEqual(scripts, ["/assets/uplot/uPlot.iife.min.js", "/assets/charts.js"]);
  assert.equal(await page.locator("b").count(), 0);

  // The dashboard's own leaderboard tab inserts the id as text too.
  await page.goto(launch);
  await page.click('#tabs button[data-tab="leaderboard"]');
  await page.locator("#lb-rows td", { hasText: "window.__injected" }).first().waitFor();
  const texts = await page.locator("#lb-rows td").allTextContents();
  assert.ok(texts.includes(hostile));
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await page.locator("#lb-rows b").count(), 0);
  assert.deepEqual(offHost, []);
  assert.deepEqual(failed, []);
  await page.close();
});

// A stored result keeps every trial of its sweep; opened from the leaderboard it
// is charted against concurrency with one line per tuning profile.
test("a stored result with several trials opens as charts, one series per profile", async () => {
  const result = JSON.parse(fs.readFileSync(resultFixture, "utf8"));
  const trial = result.benchmark_results[0];
  const sweep = { "Throughput": [1, 2, 4, 8], "Low latency": [1, 2, 4], "Long context": [2, 4, 8, 16, 32] };
  result.model.id = "chart-model";
  result.benchmark_results = [];
  for (const [profile, levels] of Object.entries(sweep)) {
    for (const c of levels) {
      const t = structuredClone(trial);
      t.profile = profile;
      t.selected = profile === "Throughput" && c === 8;
      t.benchmark.concurrency = c;
      t.benchmark.tokens_per_second = 40 * c + profile.length;
      t.benchmark.time_to_first_token_p95_ms = 10 * c;
      result.benchmark_results.push(t);
    }
  }
  const res = await fetch(`${base}/api/v1/benchmarks`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(result),
  });
  const answer = await res.text();
  assert.equal(res.status, 201, answer);
  const { id } = JSON.parse(answer);

  const { page, offHost, failed } = await watchedPage();
  await page.goto(`${base}/`);
  await page.waitForFunction(() => window.KorvantaCharts && KorvantaCharts.drawn.models);
  const bars = await page.evaluate(() => KorvantaCharts.drawn.models.data[0].length);
  const shownModels = new Set(await page.locator("td.model").allTextContents());
  assert.equal(bars, shownModels.size);

  await page.click(`tr[data-id="${id}"]`);
  await page.waitForFunction(() => KorvantaCharts.drawn.tokens && KorvantaCharts.drawn.ttft);
  const charts = await page.evaluate(() => Object.fromEntries(["tokens", "ttft"].map((name) => {
    const u = KorvantaCharts.drawn[name];
    return [name, u.series.slice(1).map((s, i) => ({
      label: s.label, points: u.data[i + 1].filter((v) => v !== null).length,
    }))];
  })));
  for (const [name, series] of Object.entries(charts)) {
    const perProfile = series.filter((s) => s.label in sweep);
    assert.deepEqual(perProfile.map((s) => s.label).sort(), Object.keys(sweep).sort(), name);
    for (const s of perProfile) assert.equal(s.points, sweep[s.label].length, `${name}: ${s.label}`);
    assert.deepEqual(series.find((s) => s.label === "winner"), { label: "winner", points: 1 }, name);
  }
  assert.ok(charts.ttft.some((s) => s.label === "SLO limit"), JSON.stringify(charts.ttft));
  await page.screenshot({ path: path.join(artifacts, "leaderboard-charts.png"), fullPage: true });
  assert.deepEqual(offHost, []);
  assert.deepEqual(failed, []);
  await page.close();
});

// The page reads the log as a terminal shows it: a line ended by a carriage
// return is replaced by the next, and a download's progress text fills the
// overlay whatever units the hub prints.
test("the console replaces progress lines and the overlay reads download progress", async () => {
  const { page, offHost, failed } = await watchedPage();
  await page.goto(launch);
  await waitForTerminal(page, "[SYSTEM] Ready.", 30_000);
  const shown = await page.evaluate(() => {
    term.clear();
    for (const s of ["|", "/", "-", "\\"]) writeLogLine("Loading " + s, true);
    writeLogLine("Loaded", false);
    writeLogLine("next line", false);
    run = { submit: false };
    scanLine("[1/4] Downloading m from huggingface");
    scanLine(" 45%|####5     | 450M/1.00G [00:01<00:02, 12.3MB/s]");
    return new Promise((resolve) => term.write("", () => resolve({
      dl: ["dl-percent", "dl-size", "dl-speed", "dl-eta"].map((id) => document.getElementById(id).textContent),
    })));
  });
  const text = await terminalText(page);
  assert.ok(!text.includes("Loading"), text);
  assert.match(text, /Loaded\s*\nnext line/);
  assert.deepEqual(shown.dl, ["45%", "450M / 1.00G", "12.3 MB/s", "00:02"]);
  assert.deepEqual(offHost, []);
  assert.deepEqual(failed, []);
  await page.close();
});

test("the dashboard loads everything from the program and nothing fails", async () => {
  const { page, offHost, failed } = await watchedPage();
  await page.goto(launch, { waitUntil: "networkidle" });
  assert.equal(await page.title(), "Korvanta | AI Benchmark Dashboard");
  await waitForTerminal(page, "[SYSTEM] Ready. Logs from benchmark sweeps will stream here in real-time.", 30_000);
  // Diagnostics and the network card have been filled from the API.
  await page.locator("#network .tile").first().waitFor();
  await page.locator("#engines", { hasText: "vllm" }).waitFor();
  assert.equal(await page.evaluate(() => typeof Terminal), "function");
  assert.equal(await page.evaluate(() => typeof FitAddon.FitAddon), "function");
  assert.deepEqual(offHost, []);
  assert.deepEqual(failed, []);
  await page.close();
});

// The printed address is the way in: the page drops the token from its address,
// a reload works with the cookie alone, and a page of another origin in the
// same browser (another port of 127.0.0.1: the same site, so the cookie would
// go along) can neither read the key nor start anything.
test("the printed address lets the owner in, and another origin starts nothing", async () => {
  assert.match(launch, new RegExp(`^${base}/gui\\?token=[0-9a-f]{64}$`));
  const context = await browser.newContext();
  const elsewhere = http.createServer();
  try {
    await ownerAndAttacker(context, elsewhere);
  } finally {
    await context.close();
    elsewhere.closeAllConnections();
    elsewhere.close();
  }
});

async function ownerAndAttacker(context, elsewhere) {
  const { page, offHost, failed } = await watchedPage(context);
  await page.goto(launch);
  await page.locator("#engines", { hasText: "vllm" }).waitFor();
  assert.equal(page.url(), `${base}/gui`);
  const cookie = (await page.context().cookies()).find((c) => c.name.startsWith("korvanta_token_"));
  assert.ok(cookie, "no token cookie");
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, "Strict");
  await page.reload();
  await page.locator("#engines", { hasText: "vllm" }).waitFor();
  assert.equal(await page.isVisible("#access-banner"), false);

  const model = modelFolder("attacker-model");
  const runURL = `${base}/api/v1/run-bench?model=${encodeURIComponent(model)}&source=local&engine=vllm&quick=true`;
  const attackerPage = `<!DOCTYPE html><title>elsewhere</title>
<img src="${runURL}">
<iframe name="sink"></iframe>
<form id="f" method="POST" action="${base}/api/v1/api-key" enctype="text/plain" target="sink">
<input name='{"key":"stolen","x":"' value='"}'></form>
<script>
const blind = (url) => fetch(url, { mode: "no-cors", credentials: "include" });
Promise.allSettled([
  blind("${runURL}"),
  blind("${base}/api/v1/doctor"),
  blind("${base}/api/v1/select-dir"),
  blind("${base}/api/v1/fit?includeUnofficial=true"),
  fetch("${base}/api/v1/api-key", { credentials: "include" })
    .then((r) => r.text()).then((t) => { window.__read = t; }, () => { window.__read = "blocked"; }),
]).then(() => { window.__done = true; });
</script>`;
  elsewhere.on("request", (req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(attackerPage);
  });
  await new Promise((resolve) => elsewhere.listen(0, "127.0.0.1", resolve));
  const attacker = await context.newPage();
  const answers = [];
  attacker.on("response", (r) => {
    const url = new URL(r.url());
    if (url.host === gui.addr) answers.push({ path: url.pathname, status: r.status() });
  });
  await attacker.goto(`http://127.0.0.1:${elsewhere.address().port}/`);
  await attacker.waitForFunction(() => window.__done === true);
  assert.equal(await attacker.evaluate(() => window.__read), "blocked");
  const posted = attacker.waitForResponse((r) => r.request().method() === "POST");
  await attacker.evaluate(() => document.getElementById("f").submit());
  const post = await posted;
  assert.equal(post.status(), 403);
  for (const a of answers) assert.ok(a.status === 401 || a.status === 403, JSON.stringify(a));
  for (const path of ["/api/v1/run-bench", "/api/v1/doctor", "/api/v1/select-dir", "/api/v1/fit"]) {
    assert.ok(answers.some((a) => a.path === path), `${path}: ${JSON.stringify(answers)}`);
  }
  await attacker.close();

  // Nothing was stored or started.
  const key = await page.evaluate(() => fetch("/api/v1/api-key").then((r) => r.json()));
  assert.notEqual(key.key, "stolen");
  assert.ok(!key.key.includes("stolen"));
  assert.ok(!guiErr.includes("attacker-model"), guiErr);
  assert.deepEqual(offHost, []);
  assert.deepEqual(failed, []);
  await page.close();
}

test("a quick benchmark from the form streams its stages and lands on the leaderboard", async () => {
  const model = modelFolder("quick-model");
  const { page, offHost, failed } = await watchedPage();
  await page.goto(launch);
  await startRunFromForm(page, model);
  await waitForTerminal(page, "[SYSTEM] Benchmark workflow completed.");
  const text = await terminalText(page);
  for (const stage of ["[SYSTEM] Initializing benchmark sweep workflow...", "[2/4]", "[4/4]",
    "[SYSTEM] Benchmark Complete! Best Concurrency:", "[SYSTEM] Saved benchmark to local database."]) {
    assert.ok(text.includes(stage), `terminal lacks ${stage}:\n${text}`);
  }
  assert.equal(await page.textContent("#ov-status"), "FINISHED");
  // The overlay says what happened: every stage done, the upload skipped (the
  // form asked for none), no step left half-way.
  const steps = await page.$$eval("#steps li", (lis) => lis.map((li) => li.className.trim()));
  assert.deepEqual(steps, ["done", "done", "done", "skipped"]);
  assert.equal(await page.isVisible("#ov-error"), false);
  assert.equal(await page.textContent("#console-status"), "IDLE");
  assert.equal(await page.isDisabled("#start"), false);
  await page.screenshot({ path: path.join(artifacts, "dashboard-after-run.png"), fullPage: true });

  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${base}/`);
  const models = await page.locator("td.model").allTextContents();
  assert.ok(models.includes(model), `leaderboard models: ${JSON.stringify(models)}`);
  // Readable in a 1280-pixel window: no sideways scrolling of the page, rows of
  // one or two lines, and a command shown whole on hover.
  const layout = await page.evaluate(() => ({
    width: document.documentElement.scrollWidth,
    table: document.querySelector("table").getBoundingClientRect().right,
    rowHeight: Math.max(...[...document.querySelectorAll("tbody tr")].map((tr) => tr.getBoundingClientRect().height)),
    titles: [...document.querySelectorAll("td code")].map((c) => c.title === c.textContent),
  }));
  assert.ok(layout.width <= 1280 && layout.table <= 1280, JSON.stringify(layout));
  assert.ok(layout.rowHeight < 100, JSON.stringify(layout));
  assert.ok(layout.titles.length > 0 && layout.titles.every(Boolean), JSON.stringify(layout));
  assert.deepEqual(offHost, []);
  assert.deepEqual(failed, []);
  await page.close();
});

test("a second run is refused while one runs, and closing the page cancels the first", async () => {
  const slow = modelFolder("slow-model");
  const first = await watchedPage();
  await first.page.goto(launch);
  await startRunFromForm(first.page, slow, { quick: true });
  await waitForTerminal(first.page, "[2/4]");

  const second = await watchedPage();
  await second.page.goto(launch);
  await startRunFromForm(second.page, modelFolder("second-model"));
  await waitForTerminal(second.page, "[SYSTEM] Another benchmark is already running.", 60_000);
  await waitForTerminal(second.page, "[SYSTEM] Benchmark workflow completed.", 60_000);
  assert.equal(await second.page.textContent("#ov-status"), "FAILED");
  assert.equal(await second.page.textContent("#ov-error"), "Another benchmark is already running.");

  // The first page goes away mid-run: the server cancels its benchmark, which
  // then releases the guard.
  await first.page.close();
  await stderrShows("[SYSTEM] Benchmark Sweep Failed:");
  assert.match(guiErr, /Benchmark Sweep Failed:.*cancel/i);

  await second.page.click("#abort");
  await startRunFromForm(second.page, modelFolder("after-cancel-model"));
  await waitForTerminal(second.page, "[SYSTEM] Benchmark workflow completed.");
  const text = await terminalText(second.page);
  assert.ok(text.includes("[SYSTEM] Benchmark Complete!"), text);
  assert.ok(!text.includes("Another benchmark is already running."), text);
  assert.deepEqual(second.offHost, []);
  assert.deepEqual(first.offHost, []);
  await second.page.close();
});

test("the worker-network tab shows the services and performs an action", async () => {
  const { page, offHost, failed } = await watchedPage();
  await page.goto(launch);
  await page.click('#tabs button[data-tab="vornex"]');
  await page.locator("#vx-services", { hasText: "Connector" }).waitFor();
  assert.match(await page.textContent("#vx-services"), /Connector\s*active/);
  await page.click('[data-vx-action="start"]');
  await page.locator("#vx-output", { hasText: /\S/ }).waitFor();
  const output = await page.textContent("#vx-output");
  if (process.getuid() === 0) {
    assert.match(output, /systemctl start --no-block vorn\.service: done/, output);
    const calls = fs.readFileSync(path.join(work, "systemctl.log"), "utf8");
    assert.match(calls, /^start --no-block vorn\.service$/m, calls);
  } else {
    assert.match(output, /Vornex start requires root privileges/, output);
  }
  assert.deepEqual(offHost, []);
  // A failed action answers 400, which the watcher counts; nothing else fails.
  assert.deepEqual(failed.filter((f) => !f.includes("/api/v1/vornex/action")), []);
  await page.close();
});

test("the program stops cleanly with no memory or undefined-behaviour reports", async () => {
  await browser.close();
  browser = null;
  await stopGui();
  assert.doesNotMatch(guiErr, /AddressSanitizer|LeakSanitizer|runtime error:/, guiErr);
  // No engine the dashboard started outlives the program.
  const engines = fs.readdirSync("/proc").filter((pid) => /^\d+$/.test(pid)).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(work);
    } catch {
      return false;
    }
  });
  assert.deepEqual(engines, []);
});
