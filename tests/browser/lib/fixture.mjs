// One built node in its own network namespace, seen from the client namespace this process runs
// in (run.sh made both and the veth pairs between them), plus the helpers the browser tests
// share: REST calls, trap touches from chosen addresses, the kernel ban map, and a Chromium
// page whose dialogs are answered by script.
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the browser tests through run.sh`);
  return v;
};

export const NODE_ADDR = "198.51.100.1";
export const OPERATOR_ADDR = "198.51.100.10";
export const attacker = (i) => `198.51.100.${10 + i}`; // 1..9, all on the client's veth
export const TOKEN = "5e1f0c2a9b8d7e6f5a4b3c2d1e0f9a8b";
export const CONSOLE = `https://${NODE_ADDR}:8443`;
export const MESH_PEER = "203.0.113.40:9000";

export const cfg = {
  nodeNs: env("VG_BROWSER_NODE_NS"),
  nodeIf: env("VG_BROWSER_NODE_IF"),
  spareIf: env("VG_BROWSER_SPARE_IF"),
  binary: env("VG_BROWSER_BINARY"),
  deps: env("VG_BROWSER_DEPS"),
  artifacts: env("VG_BROWSER_ARTIFACTS"),
  webStatic: env("VG_BROWSER_WEB_STATIC"),
};

const require = createRequire(path.join(cfg.deps, "package.json"));
export const { chromium } = require("playwright-core");

// Polls cond (sync or async) every 50 ms until it is truthy or the deadline passes.
export async function waitFor(cond, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// ---------------------------------------------------------------------------------------------
// The node

export class Node {
  // sampleEvery: one "XDP" event for every n-th passed packet (the tests want none).
  // addr: the node's address (bind_ip); a second node needs one of its own on the node's link.
  // meshCA: a MeshCA; the node then runs the mesh with a certificate from it and takes part in
  // the trusted mesh. interfaces and traps replace the defaults below.
  constructor({ sampleEvery = 1000000000, addr = NODE_ADDR, meshCA = null, interfaces = null, traps = null } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "vg-browser-"));
    this.proc = null;
    this.stderr = "";
    this.addr = addr;
    this.console = `https://${addr}:8443`;
    execFileSync("openssl", [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
      "-subj", `/CN=${addr}`, "-addext", `subjectAltName=IP:${addr}`,
      "-keyout", path.join(this.dir, "console.key"), "-out", path.join(this.dir, "console.crt"),
    ], { stdio: "ignore" });
    fs.mkdirSync(path.join(this.dir, "web"));
    fs.copyFileSync(path.join(cfg.webStatic, "logo.png"), path.join(this.dir, "web", "logo.png"));
    const config = {
      node_name: "browser-e2e",
      bind_ip: addr,
      web_port: "8443",
      ui_mode: "web",
      admin_token: TOKEN,
      interfaces: interfaces || [cfg.nodeIf],
      traps: traps || {
        "2222": { enabled: true, banner: "SSH-2.0-OpenSSH_9.2" },
        "2323": { enabled: false },
      },
      // A configured mesh peer (no mesh TLS, so it is never dialled): the trust store lists it.
      mesh: { peers: [MESH_PEER] },
      // By default only what the tests cause reaches the history: no sampled pass events.
      security: { cert_file: "console.crt", key_file: "console.key", event_sample_n: sampleEvery },
    };
    if (meshCA) {
      const { cert, key } = meshCA.issue(addr);
      config.trusted_mesh_network_enabled = true;
      config.mesh = { tls: { cert_file: cert, key_file: key, peer_ca_file: meshCA.caFile, client_ca_file: meshCA.caFile } };
    }
    fs.writeFileSync(path.join(this.dir, "vellgrid.json"), JSON.stringify(config));
  }

  async start() {
    this.stderr = "";
    this.proc = spawn("ip", ["netns", "exec", cfg.nodeNs, cfg.binary, "-config", path.join(this.dir, "vellgrid.json"),
      "-state-dir", this.dir], { stdio: ["ignore", "ignore", "pipe"] });
    this.proc.stderr.on("data", (d) => { this.stderr += d.toString(); });
    const exited = new Promise((r) => this.proc.once("exit", r));
    this.exited = exited;
    await waitFor(() => this.stderr.includes("[DASHBOARD] SOC Console running") || this.proc.exitCode !== null,
      "the node's console", 60000);
    if (this.proc.exitCode !== null) throw new Error(`node exited at start:\n${this.stderr}`);
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill("SIGTERM");
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 20000);
    await this.exited;
    clearTimeout(timer);
  }

  remove() { fs.rmSync(this.dir, { recursive: true, force: true }); }
}

// A throw-away CA for the mesh: each node gets a certificate for its address, valid as server
// and client, as mutual TLS between nodes needs.
export class MeshCA {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "vg-browser-ca-"));
    this.caFile = path.join(this.dir, "ca.pem");
    execFileSync("openssl", [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
      "-subj", "/CN=vellgrid browser test mesh CA", "-keyout", path.join(this.dir, "ca.key"), "-out", this.caFile,
    ], { stdio: "ignore" });
  }

  issue(addr) {
    const base = path.join(this.dir, `node-${addr}`);
    fs.writeFileSync(`${base}.ext`, `subjectAltName=IP:${addr}\nextendedKeyUsage=serverAuth,clientAuth\n`);
    execFileSync("openssl", ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-subj", `/CN=${addr}`, "-keyout", `${base}.key`, "-out", `${base}.csr`], { stdio: "ignore" });
    execFileSync("openssl", ["x509", "-req", "-days", "2", "-in", `${base}.csr`, "-CA", this.caFile,
      "-CAkey", path.join(this.dir, "ca.key"), "-CAcreateserial", "-extfile", `${base}.ext`, "-out", `${base}.pem`],
    { stdio: "ignore" });
    return { cert: `${base}.pem`, key: `${base}.key` };
  }

  remove() { fs.rmSync(this.dir, { recursive: true, force: true }); }
}

// ---------------------------------------------------------------------------------------------
// REST from the operator's address

// base: the console to ask (a Node's `console`); the first node's by default.
export function rest(method, urlPath, body, base = CONSOLE) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = https.request(base + urlPath, {
      method, rejectUnauthorized: false, localAddress: OPERATOR_ADDR,
      headers: { "X-Vellgrid-Token": TOKEN, ...(data ? { "Content-Type": "application/json" } : {}) },
    }, (res) => {
      let text = "";
      res.on("data", (c) => { text += c; });
      res.on("end", () => {
        let json = null;
        try { json = JSON.parse(text); } catch { json = null; }
        resolve({ status: res.statusCode, text, json });
      });
    });
    req.on("error", reject);
    if (data) req.write(data);
    req.end();
  });
}

// ---------------------------------------------------------------------------------------------
// Traffic

// Connects from a chosen address, sends a line, and closes after the first answer (or 1 s).
export function touchTrap(port, from, line) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: NODE_ADDR, port, localAddress: from }, () => sock.write(line + "\r\n"));
    const done = () => { sock.destroy(); resolve(); };
    sock.setTimeout(1000, done);
    sock.once("data", () => setTimeout(done, 100));
    sock.once("error", reject);
  });
}

// Whether a TCP listener answers on the port.
export function listening(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: NODE_ADDR, port, localAddress: OPERATOR_ADDR });
    sock.setTimeout(1000, () => { sock.destroy(); resolve(false); });
    sock.once("connect", () => { sock.destroy(); resolve(true); });
    sock.once("error", () => resolve(false));
  });
}

// ---------------------------------------------------------------------------------------------
// The kernel filter, read with bpftool

const bpftool = (...args) => JSON.parse(execFileSync("bpftool", ["-j", ...args]).toString());

// The id of the XDP program attached to an interface in the node's namespace, or 0.
function xdpProgId(ifname) {
  const out = execFileSync("ip", ["-n", cfg.nodeNs, "-d", "link", "show", "dev", ifname]).toString();
  const m = /prog\/xdp id (\d+)/.exec(out);
  return m ? Number(m[1]) : 0;
}

// Whether the IPv4 address is a key of the ban map of the program on the node's filtered link
// (found through the attachment: other nodes on this machine have ban maps of their own).
export function inKernelBanMap(ip) {
  const prog = xdpProgId(cfg.nodeIf);
  if (!prog) throw new Error(`no XDP program on ${cfg.nodeIf}`);
  const banMap = bpftool("prog", "show", "id", String(prog)).map_ids
    .map((id) => bpftool("map", "show", "id", String(id)))
    .find((m) => m.name === "ban_map");
  if (!banMap) throw new Error(`program ${prog} has no ban_map`);
  const want = ip.split(".").map((o) => Number(o));
  return bpftool("map", "dump", "id", String(banMap.id)).some((entry) =>
    Array.isArray(entry.key) && entry.key.length === 4 && entry.key.every((b, i) => parseInt(b, 16) === want[i]));
}

// The XDP attachment of an interface in the node's namespace: "" when none.
export function xdpOn(ifname) {
  return xdpProgId(ifname) ? "attached" : "";
}

// ---------------------------------------------------------------------------------------------
// Chromium

export function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--ignore-certificate-errors", "--disable-dev-shm-usage"],
  });
}

// A page whose dialogs are answered by script. Every dialog is recorded; a prompt or confirm is
// answered by the first entry of `answers` whose text matches (prompts: `value`; confirms:
// `accept`), else the token prompt gets `token` (null: cancelled) and everything else is
// dismissed. `prepare`
// may set up the context (routes, init scripts) before the page opens.
export async function openConsole(browser, { token = TOKEN, answers = [], prepare = null, url = CONSOLE } = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1600, height: 1000 } });
  if (prepare) await prepare(context);
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const dialogs = [];
  const consoleErrors = [];
  page.on("dialog", async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    const a = answers.find((x) => x.message === d.message());
    if (d.type() === "prompt") {
      if (a) await d.accept(a.value);
      else if (d.message() === "Enter Admin Token" && token !== null) await d.accept(token);
      else await d.dismiss();
    } else if (d.type() === "confirm") {
      if (!a || a.accept) await d.accept(); else await d.dismiss();
    } else {
      await d.dismiss();
    }
  });
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
  page.on("pageerror", (e) => consoleErrors.push("uncaught: " + e.message));
  await page.goto(url + "/");
  return { context, page, dialogs, consoleErrors };
}

export async function screenshot(page, name) {
  fs.mkdirSync(cfg.artifacts, { recursive: true });
  await page.screenshot({ path: path.join(cfg.artifacts, name + ".png") });
}
