// The console page as an operator uses it, in headless Chromium against the built node: the
// token prompt, the initial loads, the mode buttons, trap and interface toggles with their real
// effects, live events, the ban row actions down to the kernel map, the windows, hostile
// payloads shown as text, and reconnection after a node restart. One node and one operator
// page serve the suite in order; the wrong-token case has a page of its own.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  Node, rest, touchTrap, listening, inKernelBanMap, xdpOn, launchBrowser, openConsole, screenshot,
  waitFor, attacker, cfg, TOKEN, MESH_PEER,
} from "./lib/fixture.mjs";

const TRAP = 2222;        // enabled at start
const TOGGLED = 2323;     // disabled at start
const HOSTILE = "<img src=x onerror=window.__pwned=1>";

let node;
let browser;
let op;                   // the operator's page: { page, dialogs, consoleErrors }

// The text of every cell of one table's body rows.
const tableRows = (page, selector) => page.$$eval(`${selector} tbody tr`,
  (rows) => rows.map((r) => Array.from(r.cells, (c) => c.textContent)));

const rowOf = async (page, selector, ip) => (await tableRows(page, selector)).find((cells) => cells[0] === ip || cells[1] === ip);

before(async () => {
  node = new Node();
  await node.start();
  // An event held before the page opens: it must come in through /api/events.
  await touchTrap(TRAP, attacker(1), "hello before the page");
  await waitFor(async () => ((await rest("GET", "/api/events")).json || []).some((e) => e.attacker === attacker(1)),
    "the first event in the history");
  browser = await launchBrowser();
  op = await openConsole(browser, {
    answers: [
      { message: "Block reason (optional)", value: "seen in the browser test" },
      { message: "Edit banner for :2323", value: "220 edited" },
      { message: "Allow TTL seconds (blank = default)", value: "600" },
      { message: "Reason (optional)", value: "operator says fine" },
    ],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (node) {
    await node.stop();
    node.remove();
  }
});

test("a wrong token gives one alert, and the page keeps retrying its live connection", async () => {
  const bad = await openConsole(browser, { token: "not-the-token" });
  const sessions = [];
  bad.page.on("request", (r) => { if (r.url().endsWith("/api/session")) sessions.push(Date.now()); });
  // The first attempt may precede the listener above; two more prove the 5 s retry.
  await waitFor(() => sessions.length >= 2, "two retried session requests", 15000);
  assert.ok(sessions[1] - sessions[0] >= 4500, `retried after ${sessions[1] - sessions[0]} ms`);
  assert.deepEqual(bad.dialogs.map((d) => d.type + ":" + d.message),
    ["prompt:Enter Admin Token", "alert:Unauthorized: check admin token"]);
  assert.equal(await bad.page.textContent("#traps-body"), "No traps configured");
  await closeContext(bad.context);
});

test("the right token loads traps, bans, interfaces and events", async () => {
  const { page, dialogs } = op;
  assert.equal(await page.title(), "Vellgrid Dravel SOC");
  assert.deepEqual(dialogs[0], { type: "prompt", message: "Enter Admin Token" });
  await waitFor(async () => (await page.textContent("#traps-body")).includes(":2323"), "the trap list");
  const traps = await page.$$eval("#traps-body .trap", (rows) => rows.map((r) => r.textContent));
  assert.equal(traps.length, 2);
  assert.match(traps[0], /^⬢:2222 \(CUSTOM \/ tcp\)LISTENINGDISABLEWATCHDOGEDIT$/);
  assert.match(traps[1], /^⬡:2323 \(CUSTOM \/ tcp\)OFFENABLEWATCHDOGEDIT$/);
  assert.equal(await page.textContent("#bans-table tbody"), "No active bans");
  const cards = await page.$$eval("#ifaces-body .iface", (c) => c.map((x) => x.textContent));
  assert.ok(cards.some((c) => c.startsWith(cfg.nodeIf + "DETACH") && c.includes("198.51.100.1") && c.includes("mode: enforce")), cards.join("\n"));
  assert.ok(cards.some((c) => c.startsWith(cfg.spareIf + "ATTACH") && c.includes("mode: off")), cards.join("\n"));
  const first = await waitFor(() => rowOf(page, "#events-table", attacker(1)), "the stored event");
  assert.equal(first[2], String(TRAP));
  assert.equal(first[6], "BLOCK");
  await waitFor(async () => (await page.textContent("#peers-body")) === "Trusted mesh participation is off.",
    "the peer area to say participation is off");
  assert.equal(await page.getAttribute("header img", "src"), "/static/logo.png");
  assert.ok(await page.$eval("header img", (img) => img.complete && img.naturalWidth > 0), "the logo loads");
  await waitFor(async () => (await page.getAttribute("#mode-TEST", "class")) === "current", "the TEST mode marked");
  await screenshot(page, "main-view");
});

test("mode buttons change the node's mode", async () => {
  const { page } = op;
  for (const [button, mode] of [["#mode-LOCKDOWN", "LOCKDOWN"], ["#mode-ENFORCE", "ENFORCE"], ["#mode-TEST", "TEST"]]) {
    await page.click(button);
    await waitFor(async () => (await rest("GET", "/api/mode")).json.mode === mode, `mode ${mode} in REST`);
    await waitFor(async () => (await page.getAttribute(`#mode-${mode}`, "class")) === "current", `${mode} marked`);
  }
});

test("a trap toggle opens and closes a real listener", async () => {
  const { page } = op;
  assert.equal(await listening(TOGGLED), false);
  const row = page.locator("#traps-body .trap", { hasText: ":2323" });
  await row.getByRole("button", { name: "ENABLE" }).click();
  await waitFor(() => listening(TOGGLED), "port 2323 to listen");
  await waitFor(async () => (await row.textContent()).includes("LISTENING"), "the row to read LISTENING");
  assert.ok(await row.getByRole("button", { name: "WATCHDOG" }).isDisabled(), "WATCHDOG unusable while enabled");
  await row.getByRole("button", { name: "DISABLE" }).click();
  await waitFor(async () => !(await listening(TOGGLED)), "port 2323 to close");
  await waitFor(async () => (await row.textContent()).includes("OFF"), "the row to read OFF");
  assert.equal((await rest("GET", "/api/traps")).json[String(TOGGLED)].enabled, false);

  // EDIT asks with the current banner filled in; WATCHDOG flips the flag of a disabled trap.
  await row.getByRole("button", { name: "EDIT" }).click();
  await waitFor(async () => (await rest("GET", "/api/traps")).json[String(TOGGLED)].banner === "220 edited", "the new banner");
  await row.getByRole("button", { name: "WATCHDOG" }).click();
  await waitFor(async () => (await rest("GET", "/api/traps")).json[String(TOGGLED)].watchdog === true, "the watchdog on");
  await waitFor(async () => (await row.textContent()).includes("WATCHDOG"), "the row to read WATCHDOG");
  await row.getByRole("button", { name: "WATCHDOG" }).click();
  await waitFor(async () => (await rest("GET", "/api/traps")).json[String(TOGGLED)].watchdog === false, "the watchdog off");
});

test("a trap touch shows up live within 2 s; hostile payload text stays text", async () => {
  const { page } = op;
  const t0 = Date.now();
  await touchTrap(TRAP, attacker(2), HOSTILE);
  const row = await waitFor(() => rowOf(page, "#events-table", attacker(2)), "the live event row", 2000 + 1000);
  const elapsed = Date.now() - t0;
  assert.ok(elapsed <= 2000, `event shown after ${elapsed} ms`);
  assert.ok(row[5].includes(HOSTILE), `payload cell: ${row[5]}`);
  assert.equal(await page.$$eval("#events-table img", (imgs) => imgs.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // The attacker cell is red: a trap touch.
  const cls = await page.$eval("#events-table tbody tr:first-child td:nth-child(2)", (td) => td.className);
  assert.equal(cls, "ip-bad");
});

test("BLOCK bans the address in REST and the kernel; PERMANENT shows PERMANENT; RELEASE lifts it", async () => {
  const { page, dialogs } = op;
  const ip = attacker(2);
  await page.locator("#events-table tbody tr", { hasText: ip }).getByRole("button", { name: "BLOCK" }).click();
  await waitFor(async () => (await page.textContent("#stream-panel .action-status")) === "Block applied.", "Block applied.");
  assert.ok(dialogs.some((d) => d.type === "prompt" && d.message === "Block reason (optional)"));
  assert.ok(ip in (await rest("GET", "/api/bans")).json, "banned in REST");
  assert.equal((await rest("GET", "/api/bans/meta")).json[ip].reason, "seen in the browser test");
  assert.ok(inKernelBanMap(ip), "in the kernel ban map");
  // BLOCK reloads the health (after its status line): the local blocks figure counts the ban.
  await waitFor(async () => (await page.textContent("#fig-blocks")) === "1 / 0", "the blocks figure at 1 / 0");
  const banRow = page.locator("#bans-table tbody tr", { hasText: ip });
  await waitFor(() => banRow.count(), "the ban row");

  // EXTEND: the duration field's hours from now (the TEST-mode ban lasted 60 s).
  await page.fill("#ban-hours", "2");
  await banRow.getByRole("button", { name: "EXTEND" }).click();
  await waitFor(async () => (await page.textContent("#stream-panel .action-status")) === "Ban extended.", "Ban extended.");
  const left = Date.parse((await rest("GET", "/api/bans")).json[ip]) - Date.now();
  assert.ok(left > 7000e3 && left <= 7200e3, `extended to ${left} ms from now`);

  await banRow.getByRole("button", { name: "PERMANENT" }).click();
  await waitFor(async () => (await rest("GET", "/api/bans")).json[ip].startsWith("9999-"), "a permanent expiry in REST");
  await waitFor(async () => (await rowOf(page, "#bans-table", ip))?.[1] === "PERMANENT", "PERMANENT in the row");
  assert.ok(dialogs.some((d) => d.type === "confirm" && d.message === `Apply PERMANENT ban for ${ip}?`));
  await screenshot(page, "main-view-with-ban");

  await banRow.getByRole("button", { name: "RELEASE" }).click();
  await waitFor(async () => (await page.textContent("#stream-panel .action-status")) === "Released.", "Released.");
  assert.ok(dialogs.some((d) => d.type === "confirm" && d.message === `Release ban for ${ip}?`));
  assert.ok(!(ip in (await rest("GET", "/api/bans")).json), "released in REST");
  assert.ok(!inKernelBanMap(ip), "gone from the kernel ban map");
  await waitFor(async () => (await page.textContent("#bans-table tbody")) === "No active bans", "the empty bans table");
});

test("ALLOW lifts a ban with the TTL and reason asked for", async () => {
  const { page, dialogs } = op;
  const ip = attacker(4);
  assert.equal((await rest("POST", "/api/ban", { ip, reason: "for allow" })).status, 200);
  await waitFor(() => inKernelBanMap(ip), "the ban in the kernel");
  const banRow = page.locator("#bans-table tbody tr", { hasText: ip });
  await waitFor(() => banRow.count(), "the ban row");
  await banRow.getByRole("button", { name: "ALLOW" }).click();
  await waitFor(async () => (await page.textContent("#stream-panel .action-status")) === "Allow applied.", "Allow applied.");
  const asked = dialogs.map((d) => d.message);
  assert.ok(asked.includes("Allow TTL seconds (blank = default)") && asked.includes("Reason (optional)"));
  assert.ok(!(ip in (await rest("GET", "/api/bans")).json));
  assert.ok(!inKernelBanMap(ip));
});

test("the interface toggle attaches and detaches the filter", async () => {
  const { page } = op;
  const card = page.locator("#ifaces-body .iface", { hasText: cfg.spareIf });
  assert.equal(xdpOn(cfg.spareIf), "");
  await card.getByRole("button", { name: "ATTACH" }).click();
  await waitFor(async () => (await card.textContent()).includes("mode: enforce"), "mode: enforce on the card");
  const listed = (await rest("GET", "/api/ifaces")).json.find((i) => i.name === cfg.spareIf);
  assert.equal(listed.mode, "enforce");
  assert.equal(xdpOn(cfg.spareIf), "attached");
  await card.getByRole("button", { name: "DETACH" }).click();
  await waitFor(async () => (await card.textContent()).includes("mode: off"), "mode: off on the card");
  assert.equal(xdpOn(cfg.spareIf), "");
});

test("the live, trust and trusted-peers windows open, show their contents and close", async () => {
  const { page } = op;
  await page.click("#stream-title");
  await waitFor(() => rowOf(page, "#live-events-table", attacker(1)), "the live window's events");
  await screenshot(page, "live-window-events");
  await page.click("#live-window button[data-tab=bans]");
  assert.ok(await page.isVisible("#live-bans-table"));
  await screenshot(page, "live-window-bans");
  await page.mouse.click(5, 5);  // outside the card
  assert.ok(await page.isHidden("#live-window"));

  // The configured peer is listed before it ever reported; levels and penalties reach the trust store.
  await page.click("#open-trust");
  const trustRow = () => rowOf(page, "#trust-table", MESH_PEER);
  const trusted = async () => ((await rest("GET", "/api/trust")).json || []).find((t) => t.peer === MESH_PEER);
  const seeded = await trusted();
  assert.ok(seeded, "the configured peer has a trust record");
  assert.deepEqual((await waitFor(trustRow, "the configured peer's trust row")).slice(0, 7),
    [MESH_PEER, seeded.score.toFixed(1), seeded.level, "0", "0", "0", ""]);
  const row = page.locator("#trust-table tbody tr", { hasText: MESH_PEER });
  await row.getByRole("button", { name: "L3" }).click();
  await waitFor(async () => (await trustRow())[2] === "AUTHORITATIVE", "level 3 in the window");
  assert.deepEqual({ ...(await trusted()), last_report: "" },
    { peer: MESH_PEER, score: 100, level: "AUTHORITATIVE", total: 0, valid: 0, invalid: 0, last_report: "" });
  await row.getByRole("button", { name: "PENALIZE" }).click();
  await waitFor(async () => (await trustRow())[5] === "1", "one invalid report in the window");
  assert.equal((await trusted()).invalid, 1);
  assert.ok(op.dialogs.some((d) => d.type === "confirm" && d.message === `Penalize peer ${MESH_PEER}?`));
  await screenshot(page, "trust-window");
  await row.getByRole("button", { name: "L0" }).click();
  await waitFor(async () => (await trusted()).level === "UNTRUSTED", "level 0 on the node");
  await page.click("#trust-window [data-close]");

  await page.click("#open-trusted");
  assert.equal(await page.textContent("#sec-observed"), "No exchange cluster IDs observed yet.");
  assert.match(await page.textContent("#sec-networks"), /^No discovered networks yet\./);
  await screenshot(page, "trusted-peers-window");
  await page.click("#trusted-window [data-close]");
  assert.ok(await page.isHidden("#trusted-window"));
});

test("the trusted-peers window and the scan thresholds save to the node", async () => {
  const { page } = op;
  const security = async () => (await rest("GET", "/api/security")).json;
  const saved = () => fs.readFileSync(path.join(node.dir, "runtime-state.json"), "utf8");

  // The traps panel's SAVE changes the thresholds and keeps everything else.
  const before = await security();
  await page.fill("#scan-ports", "12");
  await page.click("#scan-save");
  await waitFor(async () => (await security()).scan_ports === 12, "scan_ports 12 on the node");
  assert.deepEqual({ ...(await security()), scan_ports: 10 }, before);

  // Whitelisting an attacker: saved, kept in the runtime state, and its trap touches no longer count.
  await page.click("#open-trusted");
  await waitFor(async () => (await page.inputValue("#sec-whitelist")) === "", "the loaded settings");
  await page.fill("#sec-whitelist", ` ${attacker(5)} \n\n192.0.2.0/24`);
  await page.fill("#sec-peers", "203.0.113.0/24");
  await page.click("#security-save");
  await waitFor(async () => (await page.textContent("#trusted-out")) === "Saved.", "Saved.");
  const now = await security();
  assert.deepEqual(now.whitelist, [`${attacker(5)}/32`, "192.0.2.0/24"]);
  assert.deepEqual(now.trusted_peers, ["203.0.113.0/24"]);
  assert.equal(now.scan_ports, 12);
  assert.equal(await page.inputValue("#sec-whitelist"), `${attacker(5)}/32\n192.0.2.0/24`);
  await waitFor(() => saved().includes(`${attacker(5)}/32`), "the whitelist in the runtime state");
  await touchTrap(TRAP, attacker(5), "whitelisted");
  await touchTrap(TRAP, attacker(6), "not whitelisted");
  const events = async () => (await rest("GET", "/api/events")).json || [];
  // One log worker takes events in order: once the second is held, the first was judged.
  await waitFor(async () => (await events()).some((e) => e.attacker === attacker(6)), "the other attacker's event");
  assert.ok(!(await events()).some((e) => e.attacker === attacker(5)), "a whitelisted source was recorded");
  await screenshot(page, "trusted-peers-window-saved");

  // Put the settings back for the tests that follow.
  await page.fill("#sec-whitelist", "");
  await page.fill("#sec-peers", "");
  await page.fill("#scan-ports", "10");
  await page.click("#security-save");
  await waitFor(async () => (await security()).whitelist === null, "the whitelist cleared");
  assert.deepEqual(await security(), before);
  await page.click("#trusted-window [data-close]");
});

test("refused changes show the node's reason: bad entries, participation switched on, invites and joins", async () => {
  // A page of its own: Chromium logs every refused request as a console error.
  const view = await openConsole(browser);
  const { page } = view;
  await page.waitForFunction(() => state.security !== null);
  const before = (await rest("GET", "/api/security")).json;

  await page.click("#open-trusted");
  await page.fill("#sec-whitelist", "192.0.2.0/24\n10.0.0.300");
  await page.click("#security-save");
  await waitFor(async () => (await page.textContent("#trusted-out")) === "Save failed: invalid IP: 10.0.0.300", "the refusal");

  await page.fill("#sec-whitelist", "");
  await page.check("#sec-mesh");
  await page.click("#save-mesh");
  await waitFor(async () => (await page.textContent("#mesh-out")) ===
    "Unable to save trusted mesh participation: configure mesh TLS and enable trusted mesh in the config file, then restart",
  "the 409 text");
  assert.deepEqual((await rest("GET", "/api/security")).json, before);
  await page.click("#trusted-window [data-close]");

  // Participation is off in this node's configuration.
  assert.equal(await page.textContent("#peers-body"), "Trusted mesh participation is off.");
  assert.equal((await rest("GET", "/api/peers")).text, "null\n");
  await page.fill("#invite-ttl", "45");
  await page.click("#invite-create");
  await waitFor(async () => (await page.textContent("#invite-out")) ===
    "Invite generation failed: trusted mesh participation is off", "the invite refusal");
  await page.fill("#join-peer", "203.0.113.2");
  await page.fill("#join-token", "tok");
  await page.click("#join-send");
  await waitFor(async () => (await page.textContent("#join-out")) ===
    "Join failed: trusted mesh participation is off", "the join refusal");

  assert.deepEqual(view.consoleErrors.map((e) => e.replace(/.*status of (\d+).*/, "$1")), ["400", "409", "403", "403"]);
  await closeContext(view.context);
});

// Closes a page's context; routes still answering a poll are dropped quietly.
async function closeContext(context) {
  await context.unrouteAll({ behavior: "ignoreErrors" });
  await context.close();
}

// A page whose live feed is this script's: messages the node would not send, sent at will.
// Its event history starts empty, so the feed alone fills the buffer.
// `token` null cancels the prompt; the session is then granted here so the feed still opens.
async function openWithFeed(token) {
  let feed = null;
  const view = await openConsole(browser, {
    token,
    prepare: async (ctx) => {
      await ctx.route(/\/api\/events$/, (r) => r.fulfill({ status: 200, contentType: "application/json", body: "null" }));
      if (token === null) await ctx.route(/\/api\/session$/, (r) => r.fulfill({ status: 204 }));
      await ctx.routeWebSocket(/\/ws$/, (ws) => { feed = ws; });
    },
  });
  await waitFor(() => feed, "the page's live connection");
  const send = (type, data) => feed.send(JSON.stringify({ type, data }) + "\n");
  return { ...view, send };
}

const feedEvent = (i, extra = {}) => ({
  timestamp: "2026-12-15T10:00:00Z", attacker: `203.0.113.${i % 250}`, target_ip: "198.51.100.1",
  target: String(1000 + i), service: "ssh", type: "TRAP", payload: `p${i}`, ...extra,
});

test("markup in any field of the feed is shown as text and runs nothing", async () => {
  const { page, send, context, consoleErrors } = await openWithFeed();
  const markup = (tag) => `<img src=x onerror="window.__pwned='${tag}'">`;
  send("event", feedEvent(1, {
    service: markup("service"), ja4: markup("ja4"), ja4_label: markup("ja4_label"), ja3: markup("ja3"),
    ja3_label: markup("ja3_label"), payload: markup("payload"), target: markup("target"),
  }));
  send("bans", { [markup("ban")]: "9999-12-31T23:59:59Z" });
  send("traps", { "2222": { enabled: true, proto: markup("proto"), status: markup("status"), banner: "" } });
  send("ifaces", [{ name: markup("iface"), ips: markup("ips"), mode: "", is_up: true, is_set: false }]);
  await waitFor(async () => (await page.textContent("#events-table tbody")).includes(markup("ja3_label")), "the event");
  await waitFor(async () => (await page.textContent("#bans-table tbody")).includes(markup("ban")), "the ban");
  await waitFor(async () => (await page.textContent("#traps-body")).includes(markup("proto")), "the trap");
  await waitFor(async () => (await page.textContent("#ifaces-body")).includes(markup("iface")), "the interface");
  const row = await rowOf(page, "#events-table", "203.0.113.1");
  assert.equal(row[4], markup("service"));
  assert.equal(row[5], markup("payload"));
  assert.equal(row[3], `${markup("ja4")} • ${markup("ja4_label")} | JA3 ${markup("ja3")} • ${markup("ja3_label")}`);
  assert.equal(await page.$$eval("main img, .veil img", (imgs) => imgs.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(consoleErrors, []);
  await closeContext(context);
});

test("the event buffer keeps 200 distinct events, hides private attackers and honours pause and ALLOW EVENTS", async () => {
  const { page, send, context } = await openWithFeed();
  for (let i = 1; i <= 201; i++) send("event", feedEvent(i));
  send("event", feedEvent(201));  // the same key again
  send("events", [feedEvent(300, { attacker: "10.0.0.5" }), feedEvent(301, { attacker: "172.20.1.1" }),
    feedEvent(302, { attacker: "::ffff:192.168.1.9" }), feedEvent(303, { attacker: "fd00::1" }),
    feedEvent(304, { attacker: "172.32.0.1" })]);
  await waitFor(async () => (await rowOf(page, "#events-table", "172.32.0.1")) !== undefined, "the public one");
  // A redraw reuses the rows of events still shown.
  await page.$eval("#events-table tbody tr:first-child", (tr) => { tr.__kept = true; });
  send("event", feedEvent(305));
  await waitFor(() => rowOf(page, "#events-table", "203.0.113.55"), "one more event");
  assert.equal(await page.$eval("#events-table tbody tr:nth-child(2)", (tr) => tr.__kept === true), true);
  await page.click("#stream-title");
  const live = await waitFor(async () => {
    const rows = await tableRows(page, "#live-events-table");
    return rows.length > 100 ? rows : null;
  }, "the live window's rows");
  // 207 distinct events were buffered; the four private ones of the last 200 are not shown.
  const ports = live.map((r) => Number(r[2]));
  assert.equal(live.length, 196);
  assert.ok(!ports.includes(1001) && !ports.includes(1007) && ports.includes(1008), "the seven oldest dropped");
  assert.equal(ports.filter((p) => p === 1201).length, 1, "the repeated event shown once");
  assert.equal(ports[0], 1305, "newest first");
  await page.click("#live-window [data-close]");

  // Paused: live events are ignored; ALLOW EVENTS off: XDP passes are ignored.
  await page.click("#toggle-pause");
  send("event", feedEvent(400, { attacker: "198.51.100.99" }));
  await page.click("#toggle-pause");
  send("event", feedEvent(401, { attacker: "198.51.100.98", type: "XDP" }));
  send("event", feedEvent(402, { attacker: "198.51.100.97", type: "XDP_DROP" }));
  await waitFor(() => rowOf(page, "#events-table", "198.51.100.97"), "the drop event");
  assert.equal(await rowOf(page, "#events-table", "198.51.100.99"), undefined);
  assert.equal(await rowOf(page, "#events-table", "198.51.100.98"), undefined);
  await page.click("#toggle-allow");
  send("event", feedEvent(403, { attacker: "198.51.100.96", type: "XDP" }));
  const pass = await waitFor(() => rowOf(page, "#events-table", "198.51.100.96"), "the pass event once allowed");
  assert.equal(await page.$eval("#events-table tbody tr:first-child td:nth-child(2)", (td) => td.className), "ip-good");
  assert.equal(pass[2], "1403");
  await closeContext(context);
});

test("a cancelled token prompt: one alert, and BLOCK reports the missing token", async () => {
  const { page, send, dialogs, context } = await openWithFeed(null);
  send("event", feedEvent(7));
  await page.locator("#events-table tbody tr", { hasText: "203.0.113.7" }).getByRole("button", { name: "BLOCK" }).click();
  await waitFor(async () => (await page.textContent("#stream-panel .action-status")) === "Missing admin token.", "the missing token");
  await waitFor(() => dialogs.some((d) => d.type === "alert"), "the alert");
  assert.deepEqual(dialogs.map((d) => d.type + ":" + d.message),
    ["prompt:Enter Admin Token", "alert:Unauthorized: check admin token"]);
  assert.ok(!("203.0.113.7" in (await rest("GET", "/api/bans")).json));
  await closeContext(context);
});

test("DOWNLOAD CSV saves the event history as vellgrid_events.csv", async () => {
  const { page } = op;
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#download-csv")]);
  assert.equal(download.suggestedFilename(), "vellgrid_events.csv");
  const text = await new Promise((resolve, reject) => {
    download.createReadStream().then((stream) => {
      let body = "";
      stream.on("data", (c) => { body += c; });
      stream.on("end", () => resolve(body));
      stream.on("error", reject);
    }, reject);
  });
  const lines = text.trim().split("\n");
  assert.equal(lines[0], "DATE,TIME,ACTION,SRC_IP,DST_IP,DST_PORT,SERVICE,NODE,INTERFACE,JA4,JA3,BAN_SOURCE,DETAILS,PAYLOAD");
  assert.ok(lines.some((l) => l.includes(attacker(1)) && l.includes("hello before the page")), text);
});

test("defense network and trusted-peers window against answering mesh and security endpoints", async () => {
  // This node has no mesh: the test answers those endpoints and records what the page sends.
  const posted = {};
  const settings = {
    scan_ports: 10, scan_window_s: 60, allowlist_base: true, trusted_peers: ["198.51.100.7/32"],
    whitelist: ["192.0.2.0/24"], exchange_trusted_clusters: ["corp-a"],
    exchange_known_clusters: [{ cluster_id: "corp-b", last_seen: "2026-12-15T10:00:00Z", trusted: false }],
    trusted_mesh_networks: [{ cluster_id: "corp-a", trust_level: 3 }], exchange_connected: false,
    exchange_cluster_id: "corp-z", trusted_network_sharing_enabled: false, trusted_mesh_network_enabled: true,
  };
  const json = (route, body, status = 200) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
  const { page, context } = await openConsole(browser, {
    prepare: async (ctx) => {
      await ctx.route(/\/api\/health$/, async (route) => {
        try {
          const real = await (await route.fetch()).json();
          await json(route, { ...real, trusted_mesh_network_enabled: true, trusted_network_participation: true });
        } catch {
          // the context closed while the page polled
        }
      });
      await ctx.route(/\/api\/peers$/, (route) => json(route, [
        { address: "198.51.100.50:9000", last_seen: "2026-12-15T10:00:00Z", age_s: 5, healthy: true, bans: 2, state: "online" },
        { address: "198.51.100.51:9000", last_seen: "2026-12-15T10:00:00Z", age_s: 70, healthy: false, bans: 0, state: "warning" },
        { address: "198.51.100.52:9000", last_seen: "2026-12-15T10:00:00Z", age_s: 9999, healthy: false, bans: 0, state: "offline" },
      ]));
      let current = settings;
      await ctx.route(/\/api\/security$/, (route) => {
        if (route.request().method() !== "POST") return json(route, current);
        posted.security = route.request().postDataJSON();
        current = { ...current, ...posted.security };
        return json(route, current);
      });
      await ctx.route(/\/api\/mesh\/invite$/, (route) => {
        posted.invite = route.request().postDataJSON();
        return json(route, { ok: true, token: "tok-1", expires_at: "2026-12-15T11:00:00Z", peer: "198.51.100.1:9000",
          join_url: "https://198.51.100.1:9000/mesh/join", join_cmd: "vellgrid -join https://198.51.100.1:9000/mesh/join -t tok-1",
          remote_curl: "curl ..." });
      });
      await ctx.route(/\/api\/mesh\/join$/, (route) => {
        posted.join = route.request().postDataJSON();
        return route.fulfill({ status: 400, contentType: "text/plain; charset=utf-8", body: "mesh not running\n" });
      });
    },
  });

  // Peer cards by age: online, warning (orange border), offline (faded).
  await waitFor(async () => (await page.$$("#peers-body .peer")).length === 3, "three peer cards");
  const cards = await page.$$eval("#peers-body .peer", (c) => c.map((x) => [x.className, x.textContent]));
  assert.deepEqual(cards.map((c) => c[0]), ["peer online", "peer warning", "peer offline"]);
  assert.match(cards[0][1], /^198\.51\.100\.50:9000last seen: 2026-12-15T10:00:00Zage: 5sonline • bans: 2REVOKE$/);
  assert.match(cards[2][1], /age: -/);
  assert.equal(await page.textContent("#mesh-status"), "Trusted Vellgrid network participation is active.");

  // Invite, then join with what it filled in (a peer without a port gets :9000).
  await page.fill("#invite-ttl", "45");
  await page.click("#invite-create");
  await waitFor(async () => (await page.textContent("#invite-out")).includes("tok-1"), "the invite");
  assert.deepEqual(posted.invite, { ttl_minutes: 45 });
  assert.equal(await page.textContent("#invite-out"),
    "Peer198.51.100.1:9000Tokentok-1Expires2026-12-15T11:00:00ZCLIvellgrid -join https://198.51.100.1:9000/mesh/join -t tok-1");
  assert.equal(await page.inputValue("#join-token"), "tok-1");
  await page.fill("#join-peer", "10.0.0.9");
  await page.click("#join-send");
  await waitFor(async () => (await page.textContent("#join-out")) === "Join failed: mesh not running", "the join error");
  assert.deepEqual(posted.join, { peer: "10.0.0.9:9000", token: "tok-1" });

  // The traps panel's SAVE sends the complete settings as loaded, thresholds replaced.
  await waitFor(async () => (await page.inputValue("#scan-ports")) === "10", "the loaded thresholds");
  await page.fill("#scan-ports", "12");
  await page.click("#scan-save");
  await waitFor(() => posted.security, "the thresholds saved");
  assert.deepEqual({ ...posted.security }, { ...settings, scan_ports: 12 });

  // The trusted-peers window: loaded values, a level for an observed cluster, edited lists.
  delete posted.security;
  await page.click("#open-trusted");
  await waitFor(async () => (await page.inputValue("#sec-whitelist")) === "192.0.2.0/24", "the loaded whitelist");
  assert.match(await page.textContent("#sec-observed"), /corp-bLast seen: 2026-12-15T10:00:00ZUNTRUSTED/);
  assert.equal(await page.textContent("#sec-cluster"), "corp-z");
  await page.locator("#sec-observed .cluster", { hasText: "corp-b" }).getByRole("button", { name: "L2" }).click();
  const networks = await page.$$eval("#sec-networks .cluster", (rows) => rows.map((r) => r.textContent));
  assert.ok(networks[0].startsWith("corp-aL3 AUTHORITATIVE") && networks[1].startsWith("corp-bL2 TRUSTED • discovered via exchange"),
    networks.join(" | "));
  await page.fill("#sec-whitelist", " 203.0.113.0/24 \n\n192.0.2.9\n");
  await screenshot(page, "trusted-peers-window-loaded");
  await page.click("#security-save");
  await waitFor(() => posted.security, "the window saved");
  assert.deepEqual(posted.security, {
    scan_ports: 12, scan_window_s: 60, allowlist_base: true, trusted_peers: ["198.51.100.7/32"],
    whitelist: ["203.0.113.0/24", "192.0.2.9"], exchange_trusted_clusters: ["corp-a"],
    trusted_mesh_networks: [{ cluster_id: "corp-a", trust_level: 3 }, { cluster_id: "corp-b", trust_level: 2 }],
    trusted_network_sharing_enabled: false, trusted_mesh_network_enabled: true,
  });
  await closeContext(context);
});

test("no errors in the browser console", () => {
  assert.deepEqual(op.consoleErrors, []);
});

test("the page reconnects after the node restarts", async () => {
  const { page } = op;
  await node.stop();
  await node.start();
  await touchTrap(TRAP, attacker(3), "after the restart");
  // Reconnection: 1 s after the close, then a session; a refused one is retried after 5 s.
  await waitFor(() => rowOf(page, "#events-table", attacker(3)), "an event after the restart, without a reload", 20000);
  assert.equal(await page.evaluate(() => performance.getEntriesByType("navigation").length), 1);
});
