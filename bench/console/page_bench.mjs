// The console page under a heavy live feed, measured in Chromium. The node samples every
// passed packet (event_sample_n 1), so UDP datagrams sent to it at a fixed rate, each to a port
// of its own, come back to the page as distinct "XDP" event messages over the real WebSocket;
// the page shows them once ALLOW EVENTS is on. Reported: Chromium's script and main-thread task
// time per second of feed (Performance.getMetrics), and how long after a burst's last message
// arrives its row is on screen.
// With "live" as third argument the live window is open on its events tab (200 rows redrawn).
//   tests/browser/run.sh build bench/console/page_bench.mjs [events per second] [seconds] [live]
import dgram from "node:dgram";
import { Node, NODE_ADDR, attacker, launchBrowser, openConsole, waitFor } from "../../tests/browser/lib/fixture.mjs";

const rate = Number(process.argv[2] || 1000);
const seconds = Number(process.argv[3] || 10);
const liveWindow = process.argv[4] === "live";
const BURST = 1000;

const senders = [];
for (let i = 1; i <= 8; i++) {
  const s = dgram.createSocket("udp4");
  await new Promise((r) => s.bind({ address: attacker(i) }, r));
  senders.push(s);
}
let seq = 0;
function sendOne() {
  seq++;
  const port = 10000 + (seq % 50000);  // a port of its own: a distinct event key
  senders[seq % senders.length].send("bench", port, NODE_ADDR);
  return port;
}

async function metrics(cdp) {
  const { metrics: list } = await cdp.send("Performance.getMetrics");
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

// Records in the page when the message naming window.__marker arrives.
function markArrivals() {
  const desc = Object.getOwnPropertyDescriptor(WebSocket.prototype, "onmessage");
  Object.defineProperty(WebSocket.prototype, "onmessage", {
    set(fn) {
      desc.set.call(this, (ev) => {
        fn(ev);
        window.__messages = (window.__messages || 0) + 1;
        if (window.__marker && ev.data.includes(window.__marker)) window.__markerAt = performance.now();
      });
    },
    get() { return desc.get.call(this); },
  });
}

const node = new Node({ sampleEvery: 1 });
await node.start();
const browser = await launchBrowser();
try {
  const { context, page } = await openConsole(browser, { prepare: (ctx) => ctx.addInitScript(markArrivals) });
  await waitFor(() => page.evaluate(() => window.__messages > 0), "the page's live connection", 20000);
  await page.click("#toggle-allow");
  if (liveWindow) await page.click("#stream-title");
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");

  // Steady feed, sent in 10 ms slices.
  const before = await metrics(cdp);
  const messagesBefore = await page.evaluate(() => window.__messages);
  const started = Date.now();
  const total = rate * seconds;
  let sent = 0;
  while (sent < total) {
    const due = Math.min(total, Math.floor(((Date.now() - started) / 1000) * rate));
    for (; sent < due; sent++) sendOne();
    await new Promise((r) => setTimeout(r, 10));
  }
  await page.waitForTimeout(700);  // the last batch draws
  const after = await metrics(cdp);
  const wall = (Date.now() - started) / 1000;
  const script = after.ScriptDuration - before.ScriptDuration;
  const task = after.TaskDuration - before.TaskDuration;
  const layout = after.LayoutDuration - before.LayoutDuration;
  const style = after.RecalcStyleDuration - before.RecalcStyleDuration;
  const shown = await page.$$eval("#events-table tbody tr", (r) => r.length);
  const received = (await page.evaluate(() => window.__messages)) - messagesBefore;

  // Burst: BURST datagrams at once; the last one's port marks the message to time.
  let marker = 0;
  for (let i = 0; i < BURST; i++) marker = sendOne();
  const target = `"target":"${marker}"`;
  await page.evaluate((m) => { window.__marker = m; window.__markerAt = 0; }, target);
  const drawn = await page.waitForFunction((port) => {
    const rows = document.querySelectorAll("#events-table tbody tr");
    for (const r of rows) if (r.cells[2] && r.cells[2].textContent === port) return performance.now();
    return 0;
  }, String(marker), { polling: "raf", timeout: 15000 });
  const drawnAt = await drawn.jsonValue();
  const arrivedAt = await page.evaluate(() => window.__markerAt);

  console.log(`console page${liveWindow ? " with the live window open" : ""}, ${rate} events/s for ${seconds} s (${sent} datagrams, ${wall.toFixed(1)} s wall, ${received} messages received, ${shown} rows shown):`);
  console.log(`  script time ${(script * 1000 / wall).toFixed(1)} ms per second (${(100 * script / wall).toFixed(1)} % of one core)`);
  console.log(`  main-thread tasks ${(task * 1000 / wall).toFixed(1)} ms per second (${(100 * task / wall).toFixed(1)} % of one core), ` +
    `of which layout ${(layout * 1000 / wall).toFixed(1)} ms and style ${(style * 1000 / wall).toFixed(1)} ms`);
  console.log(arrivedAt
    ? `  burst of ${BURST}: last event drawn ${(drawnAt - arrivedAt).toFixed(0)} ms after its message arrived (batching waits up to 500 ms)`
    : `  burst of ${BURST}: drawn; the marked message arrived before the marker was set`);
  await context.close();
} finally {
  for (const s of senders) s.close();
  await browser.close();
  await node.stop();
  node.remove();
}
