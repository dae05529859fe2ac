// Mesh membership from the page, between two real nodes on one link with a throw-away mesh CA:
// an invite created on one node's page, joined from the other node's page, and the token's
// single use. Both nodes take part in the trusted mesh.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  Node, MeshCA, rest, launchBrowser, openConsole, screenshot, waitFor, cfg, TOKEN, NODE_ADDR,
} from "./lib/fixture.mjs";

const B_ADDR = "198.51.100.3";
let ca;
let a;
let b;
let browser;

before(async () => {
  execFileSync("ip", ["-n", cfg.nodeNs, "addr", "add", `${B_ADDR}/24`, "dev", cfg.nodeIf]);
  ca = new MeshCA();
  a = new Node({ meshCA: ca });
  // The second node filters nothing and runs no traps: the link and the trap ports are A's.
  b = new Node({ meshCA: ca, addr: B_ADDR, interfaces: [], traps: {} });
  await a.start();
  await b.start();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const n of [a, b]) {
    if (!n) continue;
    await n.stop();
    n.remove();
  }
  if (ca) ca.remove();
});

test("an invite created on one node's page joins the other node from its page, once", async () => {
  const onA = await openConsole(browser, { url: a.console });
  await onA.page.fill("#invite-ttl", "45");
  const asked = Date.now();
  await onA.page.click("#invite-create");
  await waitFor(async () => (await onA.page.textContent("#invite-out")).startsWith("Peer"), "the invite");
  const token = await onA.page.inputValue("#join-token");
  assert.match(token, /\S{16,}/);
  assert.equal(await onA.page.inputValue("#join-peer"), `${NODE_ADDR}:9000`);
  const shown = await onA.page.textContent("#invite-out");
  const m = /^Peer(.+)Token(.+)Expires(.+)CLI(.+)$/.exec(shown);
  assert.ok(m, shown);
  assert.deepEqual([m[1], m[2], m[4]],
    [`${NODE_ADDR}:9000`, token, `vellgrid -join https://${NODE_ADDR}:9000/mesh/join -t ${token}`]);
  const lifetime = (Date.parse(m[3]) - asked) / 60000;
  // Issued after `asked`, in whole seconds: 45 minutes from then, give or take the round trip.
  assert.ok(lifetime > 44.9 && lifetime < 46, `token lives ${lifetime} minutes`);
  assert.ok(!shown.includes(TOKEN));
  await screenshot(onA.page, "mesh-invite");

  const onB = await openConsole(browser, { url: b.console });
  await onB.page.fill("#join-peer", NODE_ADDR);
  await onB.page.fill("#join-token", token);
  await onB.page.click("#join-send");
  await waitFor(async () => (await onB.page.textContent("#join-out")) === `Join request sent to ${NODE_ADDR}:9000`,
    "the join", 20000);
  // B now counts A among its mesh peers: its trust store lists it.
  await waitFor(async () => ((await rest("GET", "/api/trust", undefined, b.console)).json || [])
    .some((t) => t.peer === `${NODE_ADDR}:9000`), "A in B's trust list");
  // Each page shows the other node as an online peer card, from the real peer tables. The first
  // contact waits for the mesh's own timers (reconnect every 30 s, heartbeats every 10 s).
  const card = (view, addr) => view.page.$$eval("#peers-body .peer", (cs, want) =>
    cs.map((c) => [c.className, c.textContent]).find(([, t]) => t.startsWith(want)), addr);
  const [clsOnB, textOnB] = await waitFor(() => card(onB, `${NODE_ADDR}:9000`), "A's card on B's page", 60000);
  assert.equal(clsOnB, "peer online");
  assert.match(textOnB, /last seen: \S+age: \d+sonline • bans: 0REVOKE$/);
  await waitFor(() => card(onA, `${B_ADDR}:9000`), "B's card on A's page", 60000);
  const listed = (await rest("GET", "/api/peers", undefined, b.console)).json;
  assert.ok(listed.some((p) => p.address === `${NODE_ADDR}:9000` && p.healthy && p.state === "online"), JSON.stringify(listed));
  await screenshot(onB.page, "mesh-joined");

  // The token was used up: a second join is refused, with A's reason shown.
  await onB.page.click("#join-send");
  await waitFor(async () => (await onB.page.textContent("#join-out")).startsWith("Join failed: "), "the refused rejoin", 20000);
  assert.equal(await onB.page.textContent("#mesh-status"), await onB.page.textContent("#join-out"));

  assert.deepEqual(onA.consoleErrors, []);
  assert.deepEqual(onB.consoleErrors.map((e) => e.replace(/.*status of (\d+).*/, "$1")), ["400"]);
  await onA.context.close();
  await onB.context.close();
});
