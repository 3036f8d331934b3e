// The operator console open in headless Chromium while the PBX carries full traffic: every
// second, the page's main-thread busy time (the DevTools Performance metric TaskDuration, its
// growth over the second) and its JS heap (JSHeapUsedSize, after a garbage collection at
// minute 1 and at the end). console_bench.py starts the PBX and the service; this prints one
// JSON line of figures on standard output, and progress on standard error.
import { createRequire } from "node:module";
import path from "node:path";

const { BENCH_URL, BENCH_USER, BENCH_PASSWORD, BENCH_SECONDS, BENCH_SOURCE, QRVN_CHROMIUM } = process.env;
const require = createRequire(path.join(BENCH_SOURCE, "tests", "console", "package.json"));
const { chromium } = require("playwright-core");

const seconds = Number(BENCH_SECONDS);
const firstMinute = Math.min(60, Math.floor(seconds / 2)); // where the heap is taken first
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function metrics(cdp) {
  const { metrics: list } = await cdp.send("Performance.getMetrics");
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

// The heap that stays: collected first, so that garbage not yet collected does not count.
async function liveHeap(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  return (await metrics(cdp)).JSHeapUsedSize;
}

async function main() {
  const browser = await chromium.launch({ executablePath: QRVN_CHROMIUM, headless: true });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await page.goto(BENCH_URL);
    await page.fill("#login-user", BENCH_USER);
    await page.fill("#login-password", BENCH_PASSWORD);
    await page.click("#login-form button[type=submit]");
    await page.locator("#connection", { hasText: /^connected$/ }).waitFor({ timeout: 60000 });
    await page.waitForFunction(() => document.querySelectorAll("#extensions li.card").length >= 600, null, { timeout: 60000 });
    const cards = await page.locator("#extensions li.card").count();
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
    const busy = []; // the busy share of each second
    let heapAtMinute = 0;
    let before = await metrics(cdp);
    let beforeMs = performance.now();
    let activeMax = 0;
    for (let s = 1; s <= seconds; s += 1) {
      await sleep(1000 - ((performance.now() - beforeMs) % 1000));
      const now = await metrics(cdp);
      const nowMs = performance.now();
      busy.push((now.TaskDuration - before.TaskDuration) / ((nowMs - beforeMs) / 1000));
      before = now;
      beforeMs = nowMs;
      if (s === firstMinute) heapAtMinute = await liveHeap(cdp);
      if (s % 10 === 0) {
        const active = await page.locator("#extensions li.card:not(.state-idle)").count();
        activeMax = Math.max(activeMax, active);
        const mean = busy.slice(-10).reduce((a, b) => a + b, 0) / 10;
        console.error(`console_bench: ${s} s: busy ${(mean * 100).toFixed(1)}% over the last 10 s, ${active} extensions not idle`);
      }
    }
    // BENCH_TRACE=1: where the main thread's time goes over 10 s, by trace event, on stderr.
    if (process.env.BENCH_TRACE) {
      const events = [];
      cdp.on("Tracing.dataCollected", ({ value }) => events.push(...value));
      const ended = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
      await cdp.send("Tracing.start", { categories: "devtools.timeline,disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
      await sleep(10000);
      await cdp.send("Tracing.end");
      await ended;
      const total = new Map();
      for (const e of events) {
        if (e.ph !== "X" || !e.dur) continue;
        total.set(e.name, (total.get(e.name) || 0) + e.dur);
      }
      console.error([...total].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `${(v / 1000).toFixed(0)} ms ${k}`).join("\n"));
    }
    const heapAtEnd = await liveHeap(cdp);
    const records = await page.locator("#log li.record").count();
    const measured = busy.slice(firstMinute); // after the page settled in the first minute
    const sorted = [...measured].sort((a, b) => a - b);
    const result = {
      cards,
      seconds,
      firstMinute,
      busyMean: measured.reduce((a, b) => a + b, 0) / measured.length,
      busyP95: sorted[Math.floor(sorted.length * 0.95)] ?? 0,
      busyMax: sorted[sorted.length - 1] ?? 0,
      heapAtMinute,
      heapAtEnd,
      activeMax,
      records,
      errors,
    };
    process.stdout.write(JSON.stringify(result) + "\n");
  } finally {
    await browser.close();
  }
}

await main();
