// The tablet client end to end: Debian's chromium, driven by playwright-core,
// loads the page from a real `zorvik --headless` on 127.0.0.1 and draws with a
// pen and fingers through the browser's own input pipeline (CDP
// Input.dispatchMouseEvent, Input.dispatchTouchEvent, Input.dispatchKeyEvent).
//
// Environment: ZORVIK_BIN (the server binary), ZORVIK_WEB_ARTIFACTS (folder for
// screenshots; defaults to a temp folder).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const BIN = process.env.ZORVIK_BIN;
const ARTIFACTS = process.env.ZORVIK_WEB_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "zorvik-web-shots-"));
const VIEWPORT = { width: 1024, height: 768 }; // a 9.7-inch iPad in landscape

assert.ok(BIN && fs.existsSync(BIN), "ZORVIK_BIN must name the zorvik binary");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, timeoutMs = 10000, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(stepMs);
  }
}

function httpGet(port, urlPath, timeoutMs = 2000) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port, path: urlPath, timeout: timeoutMs }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", reject);
  });
}

function httpPostJson(port, urlPath, value) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(value);
    const req = http.request({
      host: "127.0.0.1", port, path: urlPath, method: "POST", timeout: 2000,
      headers: { "content-type": "application/json", "content-length": Buffer.byteLength(data) },
    }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", reject);
    req.end(data);
  });
}

// One zorvik process in a home folder of its own.
class Zorvik {
  constructor({ mock, port, eventLog }) {
    this.mock = mock;
    this.port = port;
    this.eventLog = eventLog;
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), "zorvik-web-home-"));
    this.output = "";
  }

  // Starts on the given port, or on one the system picks (port 0), and
  // learns the port from the program's own "listening" line, so that a port
  // another program took meanwhile is never mistaken for ours. Resolves to
  // this, or to null when the given port could not be bound.
  async start() {
    const args = ["--headless", "-p", String(this.port || 0)];
    if (this.mock) args.push("--mock");
    // ZORVIK_DNSSD=off: no advertising on the machine's real interfaces.
    const env = { ...process.env, HOME: this.home, XDG_DATA_HOME: path.join(this.home, "data"), NO_COLOR: "1", ZORVIK_DNSSD: "off" };
    if (this.eventLog) env.ZORVIK_CG_EVENT_LOG = this.eventLog;
    this.proc = spawn(BIN, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve({ code, signal })));
    this.proc.stdout.on("data", (d) => (this.output += d));
    this.proc.stderr.on("data", (d) => (this.output += d));
    let gone = false;
    this.exited.then(() => (gone = true));
    const bound = await waitFor("zorvik to bind its port", () => {
      const m = this.output.match(/Zorvik Server listening on http:\/\/0\.0\.0\.0:(\d+)\n/);
      if (m) return Number(m[1]);
      if (gone || this.output.includes("Failed to bind")) return -1;
      return null;
    }, 30000, 20).catch((e) => { throw new Error(`${e.message}\n${this.output}`); });
    if (bound < 0) {
      await this.stop();
      if (this.output.includes("Failed to bind")) return null;
      throw new Error(`zorvik did not start:\n${this.output}`);
    }
    this.port = bound;
    await waitFor("zorvik to answer discovery", async () => {
      if (gone) throw new Error(`zorvik exited:\n${this.output}`);
      const r = await httpGet(this.port, "/api/discovery");
      return r.status === 200 && JSON.parse(r.body).zorvik === true;
    }, 30000, 100);
    return this;
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill("SIGINT");
    const done = await Promise.race([this.exited, sleep(8000).then(() => null)]);
    if (!done) {
      this.proc.kill("SIGKILL");
      await this.exited;
    }
  }

  cleanup() {
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: process.platform === "darwin"
      ? "/Applications/Chromium.app/Contents/MacOS/Chromium"  // Homebrew's chromium cask
      : "/usr/bin/chromium",
    // playwright gives every launch a fresh, temporary profile of its own.
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-dev-shm-usage",
      // Discovery also probes the USB address and an mDNS name: keep every
      // lookup and request on this machine.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
    ],
    timeout: 30000,
  });
});

after(async () => {
  if (browser) await browser.close();
});

// A tablet-sized page whose requests may reach only the given loopback ports;
// the discovery probes to other candidates fail at once, as on a network
// without them. Setting `network.blockDiscovery` makes every discovery probe
// fail as well.
async function openTablet(allowedPorts, { viewport = VIEWPORT, hasTouch = false } = {}) {
  const context = await browser.newContext({ viewport, hasTouch });
  const requests = [];
  const network = { blockDiscovery: false };
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    requests.push(url);
    const local = url.hostname === "127.0.0.1";
    const blocked = network.blockDiscovery && url.pathname === "/api/discovery";
    if (local && !blocked && allowedPorts.includes(Number(url.port))) return route.continue();
    return route.abort("addressunreachable");
  });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  return { context, page, problems, requests, network };
}

// A finger as the browser receives it: CDP touch events with a contact
// radius, so the browser's own touch adjustment and tap detection apply.
const FINGER = { radiusX: 12, radiusY: 12, force: 1 };

async function fingerTap(cdp, x, y) {
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y, id: 1, ...FINGER }] });
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
}

async function tapCentre(cdp, page, selector) {
  const box = await page.locator(selector).boundingBox();
  assert.ok(box, `${selector} is laid out`);
  await fingerTap(cdp, box.x + box.width / 2, box.y + box.height / 2);
}

const hubHidden = (page) => page.locator("#discovery-hub").evaluate((el) => el.classList.contains("hidden"));

const text = (page, sel) => page.locator(sel).textContent();

async function waitConnected(page, timeoutMs = 10000) {
  await waitFor("status Connected", async () => (await text(page, "#status-text")) === "Connected", timeoutMs);
}

function readJsonLines(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => {
    try { return JSON.parse(l); } catch { return null; }
  }).filter(Boolean);
}

test("the page connects, shows the mock displays, follows display changes and times pongs", async () => {
  const server = await new Zorvik({ mock: true }).start();
  const { context, page, problems } = await openTablet([server.port], { hasTouch: true });
  try {
    await page.goto(server.origin + "/", { timeout: 15000 });
    await waitConnected(page);
    assert.ok(await page.locator("#discovery-hub").evaluate((el) => el.classList.contains("hidden")));
    assert.ok(await page.locator("#status-dot").evaluate((el) => el.classList.contains("connected")));
    assert.deepEqual(await page.evaluate(() => Object.keys(window.Zorvik).sort()), [
      "connectToHost", "cycleAspect", "hideDiscoveryHub", "onMonitorSelected", "scanForServers",
      "showDiscoveryHub", "showManualConnect", "toggleFullscreen", "toggleLeftDock", "toggleMode",
      "togglePan", "toggleRightDock", "triggerHotkey",
    ]);

    // init: two synthetic displays, the first active, the pen engine badge.
    const pills = page.locator("#display-bar .display-pill");
    await waitFor("two display pills", async () => (await pills.count()) === 2);
    assert.equal(await page.locator("#display-bar").evaluate((el) => el.classList.contains("hidden")), false);
    assert.deepEqual(await pills.allTextContents(), ["🖥️ Display 1 ⭐", "🖥️ Display 2"]);
    assert.deepEqual(await pills.evaluateAll((ps) => ps.map((p) => p.dataset.monitorId)), ["0", "1"]);
    assert.deepEqual(await pills.evaluateAll((ps) => ps.map((p) => p.classList.contains("active"))), [true, false]);
    assert.equal(await text(page, "#engine-badge"), "🖊️ INK");

    // 1920x1080 displays: the active rectangle is 16:9, letterboxed in 1024x768.
    const box = await page.locator("#active-boundary").evaluate((el) => [el.style.left, el.style.top, el.style.width, el.style.height]);
    assert.deepEqual(box, ["0px", "96px", "1024px", "576px"]);

    // Pongs: the latency field shows the round-trip time.
    await waitFor("latency value", async () => /^(\d+\.\d\dms|\d+ms)$/.test(await text(page, "#latency-val")), 15000);

    await sleep(400); // let the connect notification finish sliding in
    await page.screenshot({ path: path.join(ARTIFACTS, "web-connected.png") });

    // Turning the tablet: the rectangle follows the window.
    await page.setViewportSize({ width: 768, height: 1024 });
    await waitFor("portrait layout", async () => (await page.locator("#active-boundary").evaluate(
      (el) => [el.style.left, el.style.top, el.style.width, el.style.height].join(" "))) === "0px 296px 768px 432px", 15000);
    await sleep(400);
    await page.screenshot({ path: path.join(ARTIFACTS, "web-connected-portrait.png") });
    await page.setViewportSize(VIEWPORT);
    await waitFor("landscape layout", async () => (await page.locator("#active-boundary").evaluate((el) => el.style.top)) === "96px", 15000);

    // A pill click selects the display on the server.
    await pills.nth(1).click();
    await waitFor("server display 1", async () => JSON.parse((await httpGet(server.port, "/api/config")).body).active_monitor === 1);
    await waitFor("pill 2 active", async () => (await pills.nth(1).evaluate((p) => p.classList.contains("active"))));
    assert.equal(await pills.nth(0).evaluate((p) => p.classList.contains("active")), false);

    // A change made elsewhere reaches the page as monitor_changed.
    const r = await httpPostJson(server.port, "/api/config", { monitor: 0 });
    assert.equal(r.status, 200);
    await waitFor("pill 1 active again", async () => (await pills.nth(0).evaluate((p) => p.classList.contains("active"))));
    assert.equal(await pills.nth(1).evaluate((p) => p.classList.contains("active")), false);
    assert.equal(await pills.count(), 2, "the bar is not rebuilt");

    // Aspect cycling changes only the rectangle on the page.
    await page.locator("#aspect-btn").click();
    assert.equal(await text(page, "#aspect-btn"), "📐 16:9");
    await page.locator("#aspect-btn").click();
    assert.equal(await text(page, "#aspect-btn"), "📐 16:10");
    assert.deepEqual(await page.locator("#active-boundary").evaluate((el) => [el.style.top, el.style.height]), ["64px", "640px"]);

    // Input mode: stored, shown on the button and on the frame.
    await page.locator("#mode-btn").click();
    assert.equal(await text(page, "#mode-btn"), "🖱️ MOUSE");
    assert.ok(await page.locator("#active-boundary").evaluate((el) => el.classList.contains("relative-mode")));
    assert.equal(await page.evaluate(() => localStorage.getItem("zorvik_input_mode")), "relative");
    await page.locator("#mode-btn").click();
    assert.equal(await text(page, "#mode-btn"), "📐 PEN");
    assert.equal(await page.locator("#active-boundary").evaluate((el) => el.classList.contains("relative-mode")), false);

    // Docks: collapsed state survives a reload; a finger on a collapsed dock
    // expands it, on the status indicator that fills most of it as well as
    // on its rim.
    await page.locator("#right-dock-toggle").click();
    await page.locator("#left-dock-toggle").click();
    assert.equal(await page.evaluate(() => localStorage.getItem("zorvik_right_dock_collapsed")), "true");
    await page.reload({ timeout: 15000 });
    await waitConnected(page);
    const cdp = await context.newCDPSession(page);
    const collapsed = (id) => page.locator(id).evaluate((el) => el.classList.contains("collapsed"));
    assert.ok(await collapsed("#right-dock"));
    assert.ok(await collapsed("#left-dock"));
    assert.ok(await page.locator("#right-dock-collapsed-label").isVisible());
    assert.equal(await page.locator("#right-dock-content").isVisible(), false);
    const leftBox = await page.locator("#left-dock").boundingBox();
    const dockTaps = [
      ["status indicator", () => tapCentre(cdp, page, "#status-indicator")],
      ["left rim", () => fingerTap(cdp, leftBox.x + 3, leftBox.y + leftBox.height / 2)],
      ["top rim", () => fingerTap(cdp, leftBox.x + leftBox.width / 2, leftBox.y + 2)],
    ];
    for (const [where, tap] of dockTaps) {
      if (!(await collapsed("#left-dock"))) {
        await tapCentre(cdp, page, "#left-dock-toggle");
        await waitFor("left dock collapsed", () => collapsed("#left-dock"), 15000);
      }
      await tap();
      await waitFor(`left dock expanded by a tap on the ${where}`, async () => !(await collapsed("#left-dock")), 15000);
      assert.ok(await hubHidden(page), `a tap on the collapsed dock's ${where} does not open the hub`);
      assert.equal(await page.evaluate(() => localStorage.getItem("zorvik_left_dock_collapsed")), "false");
    }
    await tapCentre(cdp, page, "#right-dock-collapsed-label");
    await waitFor("right dock expanded", async () => !(await collapsed("#right-dock")), 15000);
    assert.equal(await page.evaluate(() => localStorage.getItem("zorvik_right_dock_collapsed")), "false");

    // The indicator of the expanded dock opens the hub; while connected a tap
    // beside the card, or Escape, gives the drawing surface back.
    const canvasOnTop = () => page.evaluate(() => document.elementFromPoint(512, 700).id === "slate-canvas");
    for (const [how, dismiss] of [
      ["backdrop tap", () => fingerTap(cdp, 512, 740)],
      ["Escape", () => page.keyboard.press("Escape")],
    ]) {
      await tapCentre(cdp, page, "#status-indicator");
      await waitFor("hub shown", async () => !(await hubHidden(page)), 15000);
      assert.equal(await canvasOnTop(), false, "the hub covers the drawing surface");
      // A tap on the card itself keeps the hub.
      await tapCentre(cdp, page, ".hub-title");
      await sleep(100);
      assert.equal(await hubHidden(page), false, "a tap on the card keeps the hub");
      await dismiss();
      await waitFor(`hub dismissed by ${how}`, () => hubHidden(page), 15000);
      await waitFor("drawing surface reachable", canvasOnTop, 15000);
      assert.equal(await text(page, "#status-text"), "Connected");
    }

    assert.deepEqual(problems, [], "no console errors while connected");

    // The server goes away: Disconnected, the hub, and a scan that finds nothing.
    const discoveryBefore = server.port;
    await server.stop();
    await waitFor("Disconnected", async () => (await text(page, "#status-text")) === "Disconnected", 10000);
    assert.equal(await text(page, "#latency-val"), "--");
    assert.equal(await page.locator("#discovery-hub").evaluate((el) => el.classList.contains("hidden")), false);
    await waitFor("no hosts message", async () =>
      (await text(page, "#servers-list")).includes("No Zorvik hosts found on USB or local Wi-Fi. Retrying in 5s..."), 15000);
    await sleep(400);
    await page.screenshot({ path: path.join(ARTIFACTS, "web-hub.png") });

    // The rescan finds the server again once it is back, and the page reconnects by itself.
    const again = new Zorvik({ mock: true, port: discoveryBefore });
    try {
      // (Should another program have taken the port meanwhile, there is nothing more to learn here.)
      if (await again.start()) {
        await waitConnected(page, 15000);
        assert.ok(await page.locator("#discovery-hub").evaluate((el) => el.classList.contains("hidden")));
      }
    } finally {
      await again.stop();
      again.cleanup();
    }
  } finally {
    await context.close();
    await server.stop();
    server.cleanup();
  }
});

// Not mock: the CoreGraphics stand-in records every posted event as one JSON
// line, which shows what the pen frames became on the server.
// Pen input is read back from the CoreGraphics stand-in's event log; a Mac has
// the real event services instead, and the test would move its cursor.
const hasEventStandIn = process.platform !== "darwin";

test("pen input, tool buttons and the pressure watchdog reach the server",
  { skip: !hasEventStandIn && "needs the CoreGraphics stand-in of non-Apple builds" }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zorvik-web-cg-"));
  const eventLog = path.join(dir, "cg-events.jsonl");
  const server = await new Zorvik({ mock: false, eventLog }).start();
  const { context, page, problems } = await openTablet([server.port], { hasTouch: true });
  try {
    await page.goto(server.origin + "/", { timeout: 15000 });
    await waitConnected(page);
    // One 2560x1600 display: no display bar, a 16:10 rectangle.
    await waitFor("layout for 16:10", async () =>
      (await page.locator("#active-boundary").evaluate((el) => el.style.top)) === "64px");
    assert.equal(await page.locator("#display-bar").evaluate((el) => el.classList.contains("hidden")), true);

    const cdp = await context.newCDPSession(page);
    const pen = (type, x, y, extra = {}) => cdp.send("Input.dispatchMouseEvent", {
      type, x, y, pointerType: "pen", button: "none", ...extra,
    });
    // Hover, touch down, draw, lift. Rectangle: left 0, top 64, 1024x640.
    // Posted mouse event types: 1 left down, 2 left up, 5 moved, 6 left dragged.
    // A machine that stalls the browser for 180 ms between the press and the
    // move lets the page's watchdog close the stroke early, as it should: such
    // a stroke has no drag and is drawn again (at most three times).
    let events;
    for (let attempt = 1; ; attempt++) {
      const baseline = readJsonLines(eventLog).length;
      await pen("mouseMoved", 512, 384, { force: 0 });
      await pen("mousePressed", 256, 224, { button: "left", buttons: 1, clickCount: 1, force: 0.5, tiltX: 20, tiltY: -10, twist: 45 });
      await pen("mouseMoved", 768, 544, { button: "left", buttons: 1, force: 0.75, tiltX: 30, tiltY: 15, twist: 90 });
      await pen("mouseReleased", 768, 544, { button: "left", buttons: 0, clickCount: 1, force: 0 });
      events = await waitFor("posted pen events", () => {
        const ev = readJsonLines(eventLog).slice(baseline).filter((e) => "type" in e);
        return ev.some((e) => e.type === 2) ? ev : null;
      }, 15000);
      if (events.some((e) => e.type === 6) || attempt === 3) break;
      await sleep(500);
    }
    fs.writeFileSync(path.join(ARTIFACTS, "web-pen-events.jsonl"), events.map((e) => JSON.stringify(e)).join("\n") + "\n");

    const field = (e, n) => (e.fields || {})[String(n)];
    const near = (a, b, eps) => typeof a === "number" && Math.abs(a - b) <= eps;
    const all = JSON.stringify(events);
    const hover = events.find((e) => e.type === 5);
    const down = events.find((e) => e.type === 1);
    const drag = events.find((e) => e.type === 6);
    const up = events.filter((e) => e.type === 2).pop();
    assert.ok(hover && down && drag && up, "hover, down, drag and up were posted: " + all);
    assert.ok(events.indexOf(hover) < events.indexOf(down) && events.indexOf(down) < events.indexOf(drag), "in order: " + all);
    // Positions: normalised inside the 16:10 rectangle, mapped onto the 2560x1600 display.
    assert.ok(near(hover.x, 1280, 1.5) && near(hover.y, 800, 1.5), "hover " + JSON.stringify(hover));
    assert.ok(near(down.x, 640, 1.5) && near(down.y, 400, 1.5), "down " + JSON.stringify(down));
    assert.ok(near(drag.x, 1920, 1.5) && near(drag.y, 1200, 1.5), "drag " + JSON.stringify(drag));
    assert.ok(near(up.x, 1920, 1.5) && near(up.y, 1200, 1.5), "up " + JSON.stringify(up));
    // Pressure (fields 2 and 19), tilt as a fraction of 90 degrees (20, 21), rotation (22).
    assert.ok(near(field(hover, 2), 0, 1e-6), "hover without pressure " + JSON.stringify(hover));
    for (const n of [2, 19]) {
      assert.ok(near(field(down, n), 0.5, 0.01), `down field ${n}: ` + JSON.stringify(down));
      assert.ok(near(field(drag, n), 0.75, 0.01), `drag field ${n}: ` + JSON.stringify(drag));
      assert.ok(near(field(up, n), 0, 1e-6), `up field ${n}: ` + JSON.stringify(up));
    }
    assert.ok(near(field(down, 20), 20 / 90, 1e-3) && near(field(down, 21), -10 / 90, 1e-3), "down tilt " + JSON.stringify(down));
    assert.ok(near(field(drag, 20), 30 / 90, 1e-3) && near(field(drag, 21), 15 / 90, 1e-3), "drag tilt " + JSON.stringify(drag));
    assert.ok(near(field(down, 22), 45, 1e-6) && near(field(drag, 22), 90, 1e-6), "rotation " + all);

    // The gauge shows the stroke's end.
    await waitFor("gauge at 0%", async () => (await text(page, "#pressure-val")) === "0%", 15000);

    // A pen that never reports its release: the page closes the stroke itself.
    const before2 = readJsonLines(eventLog).length;
    await page.evaluate(() => {
      window.gaugeSeen = [];
      const el = document.getElementById("pressure-val");
      new MutationObserver(() => window.gaugeSeen.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    });
    await pen("mousePressed", 100, 300, { button: "left", buttons: 1, clickCount: 1, force: 0.6 });
    // Keep the stroke alive until the gauge has painted its pressure (a slow
    // machine may paint late), then go silent and let the watchdog close it.
    let moveX = 110;
    await waitFor("gauge showed the pressure", async () => {
      await pen("mouseMoved", moveX, 310, { button: "left", buttons: 1, force: 0.6 });
      moveX = moveX === 110 ? 111 : 110;
      return (await page.evaluate(() => window.gaugeSeen)).includes("60%");
    }, 5000, 20);
    await waitFor("the watchdog reset the gauge", async () => {
      const seen = await page.evaluate(() => window.gaugeSeen);
      return seen.slice(seen.indexOf("60%") + 1).includes("0%");
    }, 15000);
    await waitFor("stroke closed on the server", () =>
      readJsonLines(eventLog).slice(before2).some((e) => e.type === 2), 15000);
    await pen("mouseReleased", 110, 310, { button: "left", buttons: 0, clickCount: 1 });

    // Tool buttons send their hotkeys: key codes of the posted key events.
    const cmd = 0x100000;
    const toolCases = [
      ["undo", 6, cmd], ["redo", 6, cmd | 0x20000], ["brush", 11, 0], ["eraser", 14, 0], ["esc", 53, 0],
      ["pan", 49, 0], // on: space_down
      ["pan", 49, 0], // off: space_up
    ];
    const posted = [];
    for (const [hotkey, key, flags] of toolCases) {
      const mark = readJsonLines(eventLog).length;
      await page.locator(`[data-hotkey="${hotkey}"]`).click();
      const ev = await waitFor(`${hotkey} keys posted`, () => {
        const k = readJsonLines(eventLog).slice(mark).filter((e) => "key" in e);
        return k.some((e) => e.down === false) ? k : null;
      }, 15000);
      posted.push(...ev);
      const down = ev.find((e) => e.down === true);
      assert.ok(down && down.key === key && (down.flags & flags) === flags, `${hotkey}: ${JSON.stringify(ev)}`);
      if (hotkey === "pan") {
        const active = await page.locator('[data-hotkey="pan"]').evaluate((b) => b.classList.contains("active"));
        assert.equal(active, posted.filter((e) => e.key === 49 && e.down).length === 1, "pan button state");
      }
    }
    fs.writeFileSync(path.join(ARTIFACTS, "web-tool-keys.jsonl"), posted.map((e) => JSON.stringify(e)).join("\n") + "\n");

    // Two- and three-finger taps: undo and redo (Command+Shift+Z). The browser
    // gets the fingers as a tablet reports them: lifted one by one a few
    // milliseconds apart, or all at once.
    const shift = 0x20000;
    const touch = (type, points) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: points });
    const fingersAt = (n, dy = 0) => Array.from({ length: n }, (_, i) => ({ x: 300 + 60 * i, y: 400 + (i === 1 ? dy : 0), id: i + 1, ...FINGER }));
    const lifts = {
      together: async (n) => { await touch("touchEnd", []); },
      apart: async (n) => {
        for (let k = n - 1; k >= 1; k--) {
          await touch("touchMove", fingersAt(k)); // the fingers beyond k are lifted
          await sleep(25);
        }
        await touch("touchEnd", []);
      },
      // one finger slides 40 px before the lift: not a tap
      slide: async (n) => { await touch("touchMove", fingersAt(n, 40)); await touch("touchEnd", []); },
      // held past the tap's time limit
      hold: async (n) => { await sleep(450); await touch("touchEnd", []); },
      // two single-finger taps in a row are not a two-finger tap
      sequential: null,
    };
    const tapCases = [
      // fingers, lift, hotkey sent (null: none), notification
      [2, "apart", "undo", "Undo (2-Finger Tap)"],
      [2, "together", "undo", "Undo (2-Finger Tap)"],
      [3, "apart", "redo", "Redo (3-Finger Tap)"],
      [3, "together", "redo", "Redo (3-Finger Tap)"],
      [2, "slide", null],
      [3, "hold", null],
      [2, "sequential", null],
    ];
    await sleep(700); // past the palm guard after the last pen lift
    const keysSince = (mark) => readJsonLines(eventLog).slice(mark).filter((e) => "key" in e);
    const gesture = async (fingers, lift) => {
      if (lift === "sequential") {
        await fingerTap(cdp, 300, 400);
        await fingerTap(cdp, 360, 400);
      } else {
        await touch("touchStart", fingersAt(fingers));
        await lifts[lift](fingers);
      }
    };
    for (const [fingers, lift, hotkey, toast] of tapCases) {
      const label = `${fingers} fingers, ${lift}`;
      if (!hotkey) {
        const mark = readJsonLines(eventLog).length;
        await gesture(fingers, lift);
        await sleep(500);
        assert.deepEqual(keysSince(mark), [], `${label}: no hotkey`);
        continue;
      }
      // A browser stalled past the tap's 300 ms limit rightly sees no tap:
      // such a tap is made again (at most three times).
      let tapKeys = null;
      for (let attempt = 1; !tapKeys; attempt++) {
        const mark = readJsonLines(eventLog).length;
        await gesture(fingers, lift);
        try {
          tapKeys = await waitFor(`${label}: hotkey keys`, () => {
            const ev = keysSince(mark);
            return ev.some((e) => e.down === false) ? ev : null;
          }, 10000);
        } catch (e) {
          if (attempt === 3) throw e;
        }
      }
      const downKeys = tapKeys.filter((e) => e.down === true);
      assert.equal(downKeys.length, 1, `${label}: one hotkey ` + JSON.stringify(tapKeys));
      assert.ok(downKeys[0].key === 6 && (downKeys[0].flags & cmd), `${label}: ` + JSON.stringify(tapKeys));
      assert.equal(Boolean(downKeys[0].flags & shift), hotkey === "redo", `${label}: ` + JSON.stringify(tapKeys));
      await waitFor(`${label}: notification ${toast}`, async () => (await page.locator("#toast-container .toast").allTextContents()).includes(toast), 15000);
    }

    assert.deepEqual(problems, [], "no console errors");
  } finally {
    await context.close();
    await server.stop();
    server.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("a reload while the server is away runs the cached page, which reconnects; manual addresses", async () => {
  let server = await new Zorvik({ mock: true }).start();
  const port = server.port;
  const servers = [server];
  const { context, page, problems, network } = await openTablet([port], { hasTouch: true });
  const restart = async () => {
    server = new Zorvik({ mock: true, port });
    servers.push(server);
    return (await server.start()) !== null; // false: another program took the port meanwhile
  };
  try {
    await page.goto(server.origin + "/", { timeout: 15000 });
    await waitConnected(page);
    await waitFor("service worker in control", () => page.evaluate(() =>
      navigator.serviceWorker.ready.then(() => !!navigator.serviceWorker.controller)), 10000);

    await server.stop();
    await waitFor("Disconnected", async () => (await text(page, "#status-text")) === "Disconnected", 10000);
    await page.reload({ timeout: 15000 });
    // The page, its script and its style sheet all came from the cache.
    await waitFor("script running", () => page.evaluate(() => typeof window.Zorvik === "object"), 15000);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(8, 9, 13)");
    await waitFor("Disconnected after the reload", async () => (await text(page, "#status-text")) === "Disconnected", 10000);
    await waitFor("hub shown", async () => !(await hubHidden(page)), 15000);
    await waitFor("no hosts message", async () =>
      (await text(page, "#servers-list")).includes("No Zorvik hosts found on USB or local Wi-Fi. Retrying in 5s..."), 15000);
    await sleep(400);
    await page.screenshot({ path: path.join(ARTIFACTS, "web-offline-reload.png") });

    if (!(await restart())) return;
    await waitConnected(page, 20000);
    assert.ok(await hubHidden(page));

    // Manual IP while connected: typos get a message and cost nothing.
    const cdp = await context.newCDPSession(page);
    const storedHost = () => page.evaluate(() => localStorage.getItem("zorvik_last_host"));
    assert.equal(await storedHost(), server.origin);
    const manualEntry = async (answer) => {
      const asked = new Promise((resolve) => page.once("dialog", async (d) => {
        resolve(d.defaultValue());
        await d.accept(answer);
      }));
      await tapCentre(cdp, page, "#manual-ip-btn");
      assert.equal(await Promise.race([asked, sleep(15000).then(() => "no prompt")]), "192.168.1.");
    };
    const toasts = () => page.locator("#toast-container .toast").allTextContents();
    for (const typo of [`127.0.0.1:${port}:8765`, "bad host", "10.0.0.7/path"]) {
      await tapCentre(cdp, page, "#status-indicator");
      await waitFor("hub shown", async () => !(await hubHidden(page)), 15000);
      await manualEntry(typo);
      await waitFor(`message for ${typo}`, async () => (await toasts()).some((t) => t.startsWith(`Not a valid address: "${typo}"`)), 15000);
      await sleep(300);
      assert.equal(await text(page, "#status-text"), "Connected", typo);
      assert.equal(await storedHost(), server.origin, typo);
      assert.equal((await toasts()).includes("Disconnected from Zorvik host"), false, typo);
      await page.keyboard.press("Escape");
      await waitFor("hub dismissed", () => hubHidden(page), 15000);
    }
    // Pongs still arrive over the kept connection.
    await page.evaluate(() => { document.getElementById("latency-val").textContent = "--"; });
    await waitFor("latency after the typos", async () => (await text(page, "#latency-val")) !== "--", 15000);

    // Manual IP while disconnected, with discovery unable to find the server:
    // host:port connects.
    network.blockDiscovery = true;
    await page.evaluate(() => localStorage.setItem("zorvik_last_host", "http://127.0.0.1:1"));
    await server.stop();
    await waitFor("Disconnected", async () => (await text(page, "#status-text")) === "Disconnected", 10000);
    if (!(await restart())) return;
    await sleep(1500);
    assert.equal(await text(page, "#status-text"), "Disconnected", "discovery is blocked");
    await manualEntry(`127.0.0.1:${port}`);
    await waitConnected(page, 10000);
    assert.equal(await storedHost(), `http://127.0.0.1:${port}`);
    assert.ok(await hubHidden(page));

    assert.deepEqual(problems.filter((p) => !/ERR_|WebSocket|Failed to load|net::/.test(p)), [], "no script errors");
  } finally {
    await context.close();
    for (const z of servers) {
      await z.stop();
      z.cleanup();
    }
  }
});

// A plain TCP forwarder: the same server reached on another port, as a page
// of another origin would reach it.
function startForwarder(targetPort) {
  return new Promise((resolve) => {
    // When (Date.now()) each WebSocket upgrade request passed towards the
    // server, and each refusal passed back.
    const stats = { upgrades: [], refusals: [] };
    const sockets = new Set();
    const srv = net.createServer((client) => {
      const upstream = net.connect(targetPort, "127.0.0.1");
      sockets.add(client);
      sockets.add(upstream);
      client.on("data", (d) => {
        const s = d.toString("latin1");
        if (/^GET \/ws[ ?]/m.test(s) && /upgrade: websocket/i.test(s)) stats.upgrades.push(Date.now());
      });
      upstream.on("data", (d) => {
        if (/^HTTP\/1\.1 403/.test(d.toString("latin1"))) stats.refusals.push(Date.now());
      });
      client.pipe(upstream);
      upstream.pipe(client);
      const drop = () => { client.destroy(); upstream.destroy(); sockets.delete(client); sockets.delete(upstream); };
      client.on("error", drop);
      upstream.on("error", drop);
      client.on("close", drop);
      upstream.on("close", drop);
    });
    srv.listen(0, "127.0.0.1", () => resolve({
      port: srv.address().port,
      stats,
      close: () => new Promise((r) => { sockets.forEach((s) => s.destroy()); srv.close(() => r()); }),
    }));
  });
}

test("a page of another origin is refused, and the refusing server is retried only every 5 s", async () => {
  const server = await new Zorvik({ mock: true }).start();
  const fwd = await startForwarder(server.port);
  const { context, page } = await openTablet([server.port, fwd.port]);
  try {
    await page.goto(`http://127.0.0.1:${fwd.port}/`, { timeout: 30000 });
    // The page came from the forwarder's origin; the server's origin check
    // refuses its WebSocket, while discovery through the same port answers.
    await waitFor("first refusal", () => fwd.stats.refusals.length >= 1, 20000);
    await waitFor("Disconnected", async () => (await text(page, "#status-text")) === "Disconnected", 20000);
    // A probe that missed its 1 s limit on a loaded machine is made again 5 s later.
    await waitFor("the refusing server listed", async () => (await page.locator("#servers-list .server-row").count()) === 1, 30000);
    // Two more attempts, each refused in turn.
    await waitFor("two retries after their pauses", () => fwd.stats.refusals.length >= 3, 40000);
    const { upgrades, refusals } = fwd.stats;
    // Each retry comes at least 5 s after the refusal before it (which the
    // browser saw after the forwarder passed it on): no loop, however slow
    // or fast the machine. (100 ms for the two clocks' rounding.)
    for (let k = 1; k < 3; k++) {
      assert.ok(upgrades[k] >= refusals[k - 1] + 5000 - 100,
        `attempt ${k + 1} came ${upgrades[k] - refusals[k - 1]} ms after refusal ${k}: ${JSON.stringify({ upgrades, refusals })}`);
      assert.ok(refusals[k] >= upgrades[k], JSON.stringify({ upgrades, refusals }));
    }
    assert.notEqual(await text(page, "#status-text"), "Connected");

    // The server's own origin is admitted from the same browser.
    const own = await context.newPage();
    await own.goto(server.origin + "/", { timeout: 30000 });
    await waitConnected(own, 20000);
  } finally {
    await context.close();
    await fwd.close();
    await server.stop();
    server.cleanup();
  }
});
