// The console page under a heavy live feed, measured in Chromium: the page is the node's own
// (REST from the node), but its WebSocket is answered by this script, which sends distinct
// "event" messages at a fixed rate. Reported: Chromium's script and task time per second of
// feed (Performance.getMetrics: ScriptDuration, TaskDuration), and the time from the last
// message of a burst to the moment its row is on screen.
//   tests/browser/run.sh build bench/console/page_bench.mjs [events per second] [seconds]
import { Node, launchBrowser, openConsole, waitFor } from "../../tests/browser/lib/fixture.mjs";

const rate = Number(process.argv[2] || 1000);
const seconds = Number(process.argv[3] || 10);
const BURST = 1000;

let seq = 0;
function event() {
  seq++;
  const octet = 1 + (seq % 250);
  return {
    type: "event",
    data: {
      timestamp: new Date(Date.UTC(2026, 0, 1, 0, 0, Math.floor(seq / 1000))).toISOString(),
      attacker: `203.0.113.${octet}`, target_ip: "198.51.100.1", target: String(1000 + (seq % 60000)),
      service: "ssh", node: "bench", type: "TRAP", payload: `SSH-2.0-bench-${seq}`, entropy: 3.2,
      interface: "trap", ja4: "t13d1516h2_8daaf6152771_b0da82dd1658", ja4_label: "", ja3: "", ja3_label: "",
      tls_fingerprint_family: "", tls_fingerprint_version: "", tls_fingerprint_confidence: 0,
    },
  };
}

async function metrics(cdp) {
  const { metrics: list } = await cdp.send("Performance.getMetrics");
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

const node = new Node();
await node.start();
const browser = await launchBrowser();
let feed = null;
try {
  const { context, page } = await openConsoleWithFeed(browser, (ws) => { feed = ws; });
  await waitFor(() => feed, "the page's live connection", 20000);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");

  // Steady feed: `rate` messages a second, sent in 10 ms slices.
  const before = await metrics(cdp);
  const started = Date.now();
  const total = rate * seconds;
  let sent = 0;
  while (sent < total) {
    const due = Math.min(total, Math.floor(((Date.now() - started) / 1000) * rate));
    for (; sent < due; sent++) feed.send(JSON.stringify(event()) + "\n");
    await new Promise((r) => setTimeout(r, 10));
  }
  await page.waitForTimeout(600);  // let the last batch draw
  const after = await metrics(cdp);
  const wall = (Date.now() - started) / 1000;
  const script = after.ScriptDuration - before.ScriptDuration;
  const task = after.TaskDuration - before.TaskDuration;

  // Burst: BURST messages at once; time from the last one's arrival to its row being drawn.
  await page.evaluate(() => { window.__lastMessageAt = 0; });
  let last;
  for (let i = 0; i < BURST; i++) {
    last = event();
    feed.send(JSON.stringify(last) + "\n");
  }
  const drawnAt = await page.waitForFunction((payload) => {
    const cell = document.querySelector("#events-table tbody tr:first-child td:nth-child(6)");
    return cell && cell.textContent === payload ? performance.now() : 0;
  }, last.data.payload, { polling: "raf", timeout: 10000 });
  const redrawMs = (await drawnAt.jsonValue()) - (await page.evaluate(() => window.__lastMessageAt));

  console.log(`console page, ${rate} events/s for ${seconds} s (${sent} messages, ${wall.toFixed(1)} s wall):`);
  console.log(`  script time ${(script * 1000 / wall).toFixed(1)} ms per second (${(100 * script / wall).toFixed(1)} % of one core)`);
  console.log(`  all main-thread tasks ${(task * 1000 / wall).toFixed(1)} ms per second (${(100 * task / wall).toFixed(1)} % of one core)`);
  console.log(`  burst of ${BURST}: last row drawn ${redrawMs.toFixed(0)} ms after the last message arrived (batching waits 500 ms)`);
  await context.close();
} finally {
  await browser.close();
  await node.stop();
  node.remove();
}

// The operator page with its WebSocket answered here instead of by the node. The page script
// records when each message arrives so the burst's redraw time is measured inside the page.
function openConsoleWithFeed(b, onSocket) {
  return openConsole(b, {
    prepare: async (ctx) => {
      await ctx.addInitScript(() => {
        const desc = Object.getOwnPropertyDescriptor(WebSocket.prototype, "onmessage");
        Object.defineProperty(WebSocket.prototype, "onmessage", {
          set(fn) { desc.set.call(this, (ev) => { fn(ev); window.__lastMessageAt = performance.now(); }); },
          get() { return desc.get.call(this); },
        });
      });
      await ctx.routeWebSocket(/\/ws$/, (ws) => onSocket(ws));
    },
  });
}
