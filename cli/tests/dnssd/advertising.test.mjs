// The real zorvik binary advertises itself by DNS-SD, browsed from another
// network namespace by an independent mDNS client (bonjour-service).
// Every packet stays on a veth pair between two namespaces this test makes
// and deletes itself; needs root and iproute2, and skips without them.
// Environment: ZORVIK_BIN (the program).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.ZORVIK_BIN;
const SERVER_IP = "169.254.77.1";
const CLIENT_IP = "169.254.77.2";
const PREFIX = "zvk-mdns-";
// A testing aid of the responder: its thread waits this many milliseconds
// before sending its goodbyes.
const GOODBYE_DELAY = "ZORVIK_TEST_GOODBYE_DELAY_MS";

const ip = (...args) => execFileSync("ip", args, { stdio: ["ignore", "pipe", "pipe"] }).toString();
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === "EPERM";
  }
};

// Namespaces left by an earlier run that was killed (its pid is in the name).
function removeStaleNamespaces() {
  for (const line of ip("netns", "list").split("\n")) {
    const m = line.match(new RegExp(`^(${PREFIX}(\\d+)-\\w+)`));
    if (m && !alive(Number(m[2]))) {
      try {
        ip("netns", "del", m[1]);
      } catch {}
    }
  }
}

function whyNoNamespaces() {
  if (!BIN || !fs.existsSync(BIN)) return "ZORVIK_BIN must name the zorvik binary";
  if (process.getuid?.() !== 0) return "network namespaces need root";
  const probe = `${PREFIX}${process.pid}-probe`;
  try {
    ip("netns", "add", probe);
    ip("netns", "del", probe);
    removeStaleNamespaces();
    return null;
  } catch (e) {
    return `cannot make a network namespace (${String(e.stderr || e.message).trim()})`;
  }
}
const skipReason = whyNoNamespaces();
if (skipReason) console.log(`# skipping the DNS-SD tests: ${skipReason}`);

// Two namespaces joined by a veth pair; deleted on every way out.
const links = new Set();
class Link {
  constructor(tag) {
    this.server = `${PREFIX}${process.pid}-${tag}s`;
    this.client = `${PREFIX}${process.pid}-${tag}c`;
    const veth = `zm${process.pid % 1000000}${tag}`;
    links.add(this);
    ip("netns", "add", this.server);
    ip("netns", "add", this.client);
    ip("link", "add", `${veth}a`, "type", "veth", "peer", "name", `${veth}b`);
    ip("link", "set", `${veth}a`, "netns", this.server);
    ip("link", "set", `${veth}b`, "netns", this.client);
    ip("-n", this.server, "addr", "add", `${SERVER_IP}/24`, "dev", `${veth}a`);
    ip("-n", this.client, "addr", "add", `${CLIENT_IP}/24`, "dev", `${veth}b`);
    for (const [ns, dev] of [[this.server, `${veth}a`], [this.client, `${veth}b`]]) {
      ip("-n", ns, "link", "set", dev, "up");
      ip("-n", ns, "link", "set", "lo", "up");
    }
  }
  destroy() {
    for (const ns of [this.server, this.client]) {
      try {
        ip("netns", "del", ns);
      } catch {}
    }
    links.delete(this);
  }
}
const destroyAll = () => [...links].forEach((l) => l.destroy());
process.on("exit", destroyAll);
for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(sig, () => {
    destroyAll();
    process.exit(1);
  });
}
after(destroyAll);

// A child process whose output lines can be awaited.
class Proc {
  constructor(command, args, options = {}) {
    this.out = "";
    this.err = "";
    this.proc = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
    this.proc.stdout.on("data", (d) => (this.out += d));
    this.proc.stderr.on("data", (d) => (this.err += d));
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve(code ?? signal)));
  }
  async waitFor(predicate, limitMs, what) {
    const until = Date.now() + limitMs;
    while (Date.now() < until) {
      const found = predicate(this.out);
      if (found) return found;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail(`timed out waiting for ${what}\nstdout:\n${this.out}\nstderr:\n${this.err}`);
  }
  async exit(limitMs) {
    // Cleared once settled: a pending timer would hold node up after the tests.
    let timeout;
    const timer = new Promise((r) => (timeout = setTimeout(() => r("timed out"), limitMs)));
    try {
      return await Promise.race([this.exited, timer]);
    } finally {
      clearTimeout(timeout);
    }
  }
  kill() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill("SIGKILL");
  }
}

// zorvik inside the server namespace, with a host name of its own (a UTS
// namespace) so the instance name is known.
function startZorvik(link, hostName, extraEnv = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "zorvik-dnssd-"));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data"), NO_COLOR: "1" };
  delete env.ZORVIK_DNSSD;  // advertising on (unless extraEnv says otherwise): the namespace is our own
  delete env.ZORVIK_LOG;
  delete env[GOODBYE_DELAY];
  Object.assign(env, extraEnv);
  // ip, unshare and sh each exec the next, so the child's pid is zorvik's.
  // (Written to the kernel directly: the hostname tool refuses a space.)
  const script = 'printf %s "$1" > /proc/sys/kernel/hostname && exec "$2" --headless --mock';
  return new Proc("ip", ["netns", "exec", link.server, "unshare", "--uts", "sh", "-c", script, "sh", hostName, BIN], {
    env,
  });
}

function browse(link, runMs) {
  return new Proc("ip", ["netns", "exec", link.client, process.execPath, path.join(HERE, "browse.mjs"), CLIENT_IP, String(runMs)], {
    cwd: HERE,
  });
}

const events = (out) =>
  out
    .split("\n")
    .filter((l) => l.startsWith("{"))
    .map((l) => JSON.parse(l));
const event = (kind, name) => (out) => events(out).find((e) => e.event === kind && e.name === name);

const REGISTERED = "INFO zorvik_core::mdns: mDNS service registered for _zorvik._tcp.local. on port 8765\n";

async function stopWithCtrlC(server) {
  server.proc.kill("SIGINT");
  assert.equal(await server.exit(20000), 0, server.out + server.err);
  const first = server.out.indexOf("INFO zorvik: Shutting down mDNS discovery...\n");
  const last = server.out.indexOf("INFO zorvik: Zorvik Suite shutdown complete.\n");
  assert.ok(first > 0 && last > first, server.out);
}

test("a browser on the link finds the program with its TXT properties, port and address, and sees it leave", { skip: skipReason ?? false, timeout: 90000 }, async () => {
  const link = new Link("a");
  // The goodbyes are held back longer than the program takes to end once it
  // has withdrawn them, and well within the wait of its exit: the browser
  // gets them only if the exit waits for them.
  const server = startZorvik(link, "My Mac.local", { [GOODBYE_DELAY]: "500" });
  let browser;
  try {
    await server.waitFor((o) => o.includes(REGISTERED), 20000, "the registration line");
    assert.ok(server.out.includes(`DEBUG zorvik_core::mdns: mDNS goodbyes held back 500 ms by ${GOODBYE_DELAY}, a testing aid\n`), server.out);
    assert.match(server.out, /WARN zorvik_core::mdns: \/usr\/bin\/dns-sd failed to start.*: No such file or directory\n/);

    browser = browse(link, 60000);
    const up = await browser.waitFor(event("up", "My-Mac"), 20000, "the instance My-Mac");
    assert.deepEqual(up.txt, { version: "0.7.1", app: "Zorvik", hostname: "My-Mac" });
    assert.equal(up.port, 8765);
    assert.equal(up.host, "My-Mac.local");
    assert.ok(up.addresses.includes(SERVER_IP), JSON.stringify(up.addresses));

    // Stopping sends the goodbye: the browser sees the instance leave. This
    // client reports "down" only for a goodbye (it never expires records on
    // its own), and the records live far longer than this wait.
    await stopWithCtrlC(server);
    await browser.waitFor(event("down", "My-Mac"), 30000, "the goodbye of My-Mac");
  } finally {
    server.kill();
    browser?.kill();
    link.destroy();
  }
});

test("malformed packets neither crash nor silence the responder", { skip: skipReason ?? false, timeout: 90000 }, async () => {
  const link = new Link("b");
  const server = startZorvik(link, "sturdy");
  try {
    await server.waitFor((o) => o.includes(REGISTERED), 20000, "the registration line");
    const first = browse(link, 60000);
    await first.waitFor(event("up", "sturdy"), 20000, "the instance before the bad packets");
    first.kill();

    const sender = new Proc("ip", ["netns", "exec", link.client, process.execPath, path.join(HERE, "send-malformed.mjs"), CLIENT_IP, SERVER_IP], { cwd: HERE });
    assert.equal(await sender.exit(20000), 0, sender.err);
    assert.match(sender.out, /"sent":\d+/);

    assert.equal(server.proc.exitCode, null, "the program is still running");
    const again = browse(link, 60000);
    try {
      const up = await again.waitFor(event("up", "sturdy"), 20000, "the instance after the bad packets");
      assert.equal(up.txt.hostname, "sturdy");
    } finally {
      again.kill();
    }
    await stopWithCtrlC(server);
  } finally {
    server.kill();
    link.destroy();
  }
});

test("ZORVIK_DNSSD=off advertises nothing", { skip: skipReason ?? false, timeout: 60000 }, async () => {
  const link = new Link("c");
  const server = startZorvik(link, "quiet", { ZORVIK_DNSSD: "off" });
  try {
    await server.waitFor((o) => o.includes("INFO zorvik: DNS-SD advertising is off (ZORVIK_DNSSD=off).\n"), 20000, "the line saying advertising is off");
    const browser = browse(link, 4000);
    assert.equal(await browser.exit(20000), 0, browser.err);
    assert.deepEqual(events(browser.out), []);
    assert.ok(!server.out.includes("zorvik_core::mdns"), server.out);
    await stopWithCtrlC(server);
  } finally {
    server.kill();
    link.destroy();
  }
});
