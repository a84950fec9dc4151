// The tablet client's rules that need no browser, loaded from the very
// script the server embeds.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const rules = require(path.join(here, "../../src/assets/web/app.js"));

const close = (actual, expected, eps = 1e-9) =>
  assert.ok(Math.abs(actual - expected) <= eps, `${actual} is not ${expected}`);

function assertRect(actual, expected) {
  assert.ok(actual, "a rectangle");
  for (const k of ["left", "top", "width", "height"]) close(actual[k], expected[k], 1e-6);
}

test("active rectangle for landscape and portrait windows in every aspect mode", () => {
  const wide = 16 / 9;
  const cases = [
    // window, mode, display aspect, rectangle
    [1024, 768, "auto", wide, { left: 0, top: 96, width: 1024, height: 576 }],
    [1024, 768, "16:9", 4 / 3, { left: 0, top: 96, width: 1024, height: 576 }],
    [1024, 768, "16:10", wide, { left: 0, top: 64, width: 1024, height: 640 }],
    [1024, 768, "4:3", wide, { left: 0, top: 0, width: 1024, height: 768 }],
    [1024, 768, "full", wide, { left: 0, top: 0, width: 1024, height: 768 }],
    [1024, 768, "auto", 4 / 3, { left: 0, top: 0, width: 1024, height: 768 }],
    [1024, 768, "auto", 1, { left: 128, top: 0, width: 768, height: 768 }],
    [768, 1024, "auto", wide, { left: 0, top: 296, width: 768, height: 432 }],
    [768, 1024, "16:9", wide, { left: 0, top: 296, width: 768, height: 432 }],
    [768, 1024, "16:10", wide, { left: 0, top: 272, width: 768, height: 480 }],
    [768, 1024, "4:3", wide, { left: 0, top: 224, width: 768, height: 576 }],
    [768, 1024, "full", wide, { left: 0, top: 0, width: 768, height: 1024 }],
    [768, 1024, "auto", 9 / 16, { left: 96, top: 0, width: 576, height: 1024 }],
    [2000, 500, "auto", wide, { left: (2000 - 500 * wide) / 2, top: 0, width: 500 * wide, height: 500 }],
  ];
  for (const [w, h, mode, aspect, rect] of cases) {
    assertRect(rules.computeActiveRect(w, h, mode, aspect), rect);
  }
});

test("no layout for a window without size", () => {
  for (const [w, h] of [[0, 768], [1024, 0], [-5, 100], [NaN, 100]]) {
    assert.equal(rules.computeActiveRect(w, h, "auto", 16 / 9), null);
  }
});

test("page positions are normalised to the rectangle and clamped to 0..1", () => {
  const rect = { left: 0, top: 96, width: 1024, height: 576 };
  const cases = [
    [512, 384, 0.5, 0.5],
    [0, 96, 0, 0],
    [1024, 672, 1, 1],
    [-40, 200, 0, (200 - 96) / 576], // left of the rectangle
    [300, 760, 300 / 1024, 1], // below it
    [300, 10, 300 / 1024, 0], // above it, in the letterbox
    [2000, -50, 1, 0],
    [NaN, 200, 0, (200 - 96) / 576],
  ];
  for (const [px, py, x, y] of cases) {
    const p = rules.normalizeCoords(px, py, rect);
    close(p.x, x);
    close(p.y, y);
  }
  assert.deepEqual(rules.normalizeCoords(10, 10, { left: 0, top: 0, width: 0, height: 0 }), { x: 0, y: 0 });
});

test("pressure repair keeps strokes continuous", () => {
  const cases = [
    // action, raw, in contact, last valid -> sent, last valid after
    ["down", 0, true, 0.2, 0.2, 0.2], // a down with no pressure at page start
    ["down", 0.005, true, 0.6, 0.6, 0.6],
    ["down", 0.05, true, 0.6, 0.05, 0.05], // a light touch is real pressure
    ["down", 0, true, 0.1, 0.2, 0.1],
    ["down", 0.7, true, 0.3, 0.7, 0.7],
    ["move", 0, true, 0.45, 0.45, 0.45], // a drop to 0 mid-stroke
    ["move", 0.01, true, 0.45, 0.45, 0.45],
    ["move", 0.5, true, 0.45, 0.5, 0.5],
    ["move", 0, false, 0.45, 0, 0.45], // mouse move without contact
    ["hover", 0.3, false, 0.45, 0, 0.45],
    ["up", 0.8, false, 0.45, 0, 0.45],
    ["leave", 0.8, false, 0.45, 0, 0.45],
  ];
  for (const [action, raw, inContact, lastValid, sent, after] of cases) {
    const r = rules.repairPressure(action, raw, inContact, lastValid);
    close(r.pressure, sent);
    close(r.lastValidPressure, after);
  }
});

test("missing pressure defaults to 1 for contact and 0 for release kinds", () => {
  const cases = [["down", undefined, 1], ["move", undefined, 1], ["up", undefined, 0], ["hover", undefined, 0],
    ["leave", undefined, 0], ["move", NaN, 1], ["move", 0.25, 0.25]];
  for (const [action, p, raw] of cases) assert.equal(rules.rawPressureOf(action, p), raw);
});

test("relative mode accelerates fast steps, at most 3.5 times", () => {
  const cases = [
    // scaled dx, dy, dt ms -> factor
    [0.01, 0, 10, 1.125],
    [0, 0, 10, 1],
    [0.001, 0, 1000, 1 + 0.001 / 8],
    [0.03, 0.04, 10, 1 + 5 / 8],
    [0.2, 0, 1, 3.5],
    [5, 5, 0, 3.5], // dt below 1 counts as 1
  ];
  for (const [dx, dy, dt, factor] of cases) close(rules.relativeFactor(dx, dy, dt), factor, 1e-12);
});

test("relative steps move the virtual point and stay inside 0..1", () => {
  const base = { virtualX: 0.5, virtualY: 0.5, lastX: 100, lastY: 100, lastTime: 1000, width: 1000, height: 500 };
  // 1000 px wide: 6.6667 px is a scaled step of 0.01; after 10 ms that is factor 1.125.
  let s = rules.relativeStep({ ...base, pageX: 100 + 20 / 3, pageY: 100, now: 1010 });
  close(s.factor, 1.125, 1e-9);
  close(s.x, 0.5 + 0.01 * 1.125, 1e-9);
  close(s.y, 0.5);
  // A down resets the previous position first, so it never moves the point.
  s = rules.relativeStep({ ...base, pageX: 100, pageY: 100, now: 1000 });
  assert.equal(s.x, 0.5);
  assert.equal(s.y, 0.5);
  // Large, fast steps clamp at the edges.
  s = rules.relativeStep({ ...base, pageX: 900, pageY: -400, now: 1001 });
  assert.equal(s.factor, 3.5);
  assert.equal(s.x, 1);
  assert.equal(s.y, 0);
});

test("round-trip time display", () => {
  const cases = [[0.4237, "0.42ms"], [0.1, "0.10ms"], [12.6, "13ms"], [12.4, "12ms"], [1.0, "1ms"], [12.5, "13ms"], [250, "250ms"]];
  for (const [rtt, text] of cases) assert.equal(rules.formatRtt(rtt), text);
});

test("round-trip time from a pong", () => {
  const cases = [
    // pong, perf now, wall now -> rtt
    [{ time: 1000, client_perf: 500.25 }, 512.75, 99999, 12.5],
    [{ time: 1000, client_perf: 0 }, 512.75, 1012, 12], // timed by the wall clock
    [{ time: 1000 }, 512.75, 1003, 3],
    [{ time: 1000, client_perf: 500 }, 500, 1000, 0.1], // at least 0.1
    [{ time: 1000 }, 0, 990, 0.1],
  ];
  for (const [pong, perf, wall, rtt] of cases) close(rules.computeRtt(pong, perf, wall), rtt);
});

test("pointer frames are 24 little-endian bytes", () => {
  const buf = new ArrayBuffer(24);
  const view = new DataView(buf);
  const cases = [
    // action, x, y, pressure, button, tiltX, tiltY, roll -> code, button byte, pressure, tilts, roll
    ["down", 0.25, 0.75, 0.5, 0, 12.4, -3.6, 90, 1, 0, 0.5, 12, -4, 90],
    ["move", 1, 0, 0.333, -1, -2.5, 2.5, 359.5, 2, 255, 0.333, -3, 3, 360],
    ["up", 0.1, 0.2, 0.9, 2, 0, 0, 0, 3, 2, 0, 0, 0, 0],
    ["hover", 0.1, 0.2, 0.9, 1, NaN, undefined, 0, 4, 1, 0, 0, 0, 0],
    ["leave", 0.1, 0.2, 0.9, 0, 90, -90, 0, 5, 0, 0, 90, -90, 0],
    ["drag", 0.1, 0.2, 0.4, 0, 0, 0, 0, 2, 0, 0.4, 0, 0, 0],
  ];
  for (const [action, x, y, p, button, tx, ty, roll, code, bbyte, sentP, stx, sty, sroll] of cases) {
    new Uint8Array(buf).fill(0xee);
    rules.writePointerFrame(view, action, x, y, p, button, tx, ty, roll);
    assert.equal(view.getUint8(0), code, action);
    assert.equal(view.getUint8(1), bbyte);
    assert.equal(view.getUint16(2, true), 0);
    assert.equal(view.getFloat32(4, true), Math.fround(x));
    assert.equal(view.getFloat32(8, true), Math.fround(y));
    assert.equal(view.getFloat32(12, true), Math.fround(sentP));
    assert.equal(view.getInt16(16, true), stx);
    assert.equal(view.getInt16(18, true), sty);
    assert.equal(view.getInt16(20, true), sroll);
    assert.equal(view.getUint16(22, true), 0);
  }
  assert.equal(rules.roundInt16(1e9), 32767);
  assert.equal(rules.roundInt16(-1e9), -32768);
});

test("discovery candidates, in order and without duplicates", () => {
  const origin = "http://192.168.1.20:8765";
  assert.deepEqual(rules.discoveryCandidates(origin, origin), [
    origin, "http://172.20.10.1:8765", "http://zorvik.local:8765", "http://localhost:8765",
  ]);
  assert.deepEqual(rules.discoveryCandidates(origin, "http://10.0.0.7:8765"), [
    origin, "http://172.20.10.1:8765", "http://zorvik.local:8765", "http://localhost:8765", "http://10.0.0.7:8765",
  ]);
  // A page opened from a file has no usable origin; a stored host that is not a URL is skipped.
  assert.deepEqual(rules.discoveryCandidates("", "ftp://x"), [
    "http://172.20.10.1:8765", "http://zorvik.local:8765", "http://localhost:8765",
  ]);
  assert.deepEqual(rules.discoveryCandidates("null", null), [
    "http://172.20.10.1:8765", "http://zorvik.local:8765", "http://localhost:8765",
  ]);
});

test("automatic connection prefers USB, then the page's own server, then the first answer", () => {
  const origin = "http://192.168.1.20:8765";
  const s = (url) => ({ url, hostname: "mac" });
  const cases = [
    [[s("http://localhost:8765"), s(origin), s("http://172.20.10.1:8765")], "http://172.20.10.1:8765"],
    [[s("http://localhost:8765"), s(origin)], origin],
    [[s("http://zorvik.local:8765"), s("http://localhost:8765")], "http://zorvik.local:8765"],
  ];
  for (const [servers, url] of cases) assert.equal(rules.chooseAutoConnect(servers, origin).url, url);
  assert.equal(rules.chooseAutoConnect([], origin), null);
});

test("a refused server waits 5 s before it is tried again", () => {
  const cases = [[undefined, 1000, 0], [1000, 1000, 5000], [1000, 3500, 2500], [1000, 6000, 0], [1000, 9000, 0]];
  for (const [refused, now, wait] of cases) assert.equal(rules.retryDelay(refused, now), wait);
});

test("manual entries and WebSocket URLs", () => {
  const cases = [
    ["10.0.0.7", "http://10.0.0.7:8765", "ws://10.0.0.7:8765"],
    ["  mac.local ", "http://mac.local:8765", "ws://mac.local:8765"],
    ["https://10.0.0.7:9000", "https://10.0.0.7:9000", "wss://10.0.0.7:9000"],
    [" http://10.0.0.8:8765 ", "http://10.0.0.8:8765", "ws://10.0.0.8:8765"],
    // an address that names its port keeps it
    ["127.0.0.1:46267", "http://127.0.0.1:46267", "ws://127.0.0.1:46267"],
    ["mac.local:9000", "http://mac.local:9000", "ws://mac.local:9000"],
    ["[fe80::1]", "http://[fe80::1]:8765", "ws://[fe80::1]:8765"],
    ["[fe80::1]:9000", "http://[fe80::1]:9000", "ws://[fe80::1]:9000"],
    // a trailing slash would give the WebSocket path "//ws"
    ["https://10.0.0.7:9000/", "https://10.0.0.7:9000", "wss://10.0.0.7:9000"],
    // a host whose name begins with "http" is still a host
    ["httpbox", "http://httpbox:8765", "ws://httpbox:8765"],
  ];
  for (const [answer, url, wsBase] of cases) {
    assert.equal(rules.manualHostUrl(answer), url, answer);
    assert.ok(rules.isValidHostUrl(url), url);
    assert.equal(rules.wsBaseFor(url), wsBase);
  }
  for (const empty of ["", "   ", null, undefined]) assert.equal(rules.manualHostUrl(empty), null);
});

test("manual entries that form no usable address are refused", () => {
  const bad = [
    "127.0.0.1:46267:8765", // the port typed twice
    "fe80::1", // IPv6 without brackets
    "bad host",
    "10.0.0.7/path",
    "mac.local:",
    "999.1.1.1",
    "http://",
    "http://10.0.0.7:8765?x=1",
    "http://10.0.0.7:8765#",
    "http://user:pw@10.0.0.7:8765",
    "http://10.0.0.7:99999",
  ];
  for (const answer of bad) {
    const url = rules.manualHostUrl(answer);
    assert.equal(rules.isValidHostUrl(url), false, `${answer} -> ${url}`);
  }
  for (const other of ["ftp://10.0.0.7:8765", "ws://10.0.0.7:8765", "", null]) {
    assert.equal(rules.isValidHostUrl(other), false, String(other));
  }
});

test("display pill labels", () => {
  const cases = [
    [{ id: 0, name: "Display 1 ⭐", primary: true }, 0, "🖥️ Display 1 ⭐"],
    [{ id: 1, name: "Display 2", primary: false }, 1, "🖥️ Display 2"],
    [{ id: 1, name: "Built-in Retina", primary: true }, 1, "🖥️ Display 2 ⭐"],
    [{ id: 1, name: "Built-in Retina", primary: false }, 1, "🖥️ Display 2"],
    [{ id: 0, name: "Display 1", primary: true }, 0, "🖥️ Display 1 ⭐"],
    [{ id: 3, primary: false }, 2, "🖥️ Display 3"],
  ];
  for (const [m, index, label] of cases) assert.equal(rules.monitorLabel(m, index), label);
  assert.deepEqual(rules.visibleMonitors([{ id: -1 }, { id: 0 }, null, { id: 2 }]).map((m) => m.id), [0, 2]);
  assert.deepEqual(rules.visibleMonitors(undefined), []);
});

test("companion app link and device check", () => {
  assert.equal(rules.companionLink("192.168.1.20", "8765"), "zorvik://connect?host=192.168.1.20&port=8765");
  assert.equal(rules.companionLink("my mac.local", ""), "zorvik://connect?host=my%20mac.local&port=8765");
  const cases = [
    ["Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "iPad", 5, true],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", "iPhone", 5, true],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "MacIntel", 5, true], // iPadOS desktop mode
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "MacIntel", 0, false],
    ["Mozilla/5.0 (X11; Linux x86_64)", "Linux x86_64", 10, false],
  ];
  for (const [ua, platform, touches, ios] of cases) assert.equal(rules.isIOSDevice(ua, platform, touches), ios);
});
