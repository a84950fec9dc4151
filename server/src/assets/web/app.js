/*
 * Zorvik tablet client.
 *
 * One script, run once when the page loads. The first half holds the rules
 * that need no browser (layout, coordinates, pressure, relative motion, frame
 * layout, discovery choices) so that they can be loaded and checked in Node;
 * the second half wires them to the page, the WebSocket and the input events.
 */
(function (root) {
  "use strict";

  // ------------------------------------------------------------------
  // Rules without a browser
  // ------------------------------------------------------------------

  const ACTION_CODES = { down: 1, move: 2, up: 3, hover: 4, leave: 5 };
  const RELATIVE_SENSITIVITY = 1.5;
  const PRESSURE_FLOOR = 0.01;
  const DOWN_PRESSURE_FLOOR = 0.2;
  const PRESSURE_WATCHDOG_MS = 180;
  const GAUGE_INTERVAL_MS = 30;
  const TAP_MAX_MS = 300;
  const TAP_MAX_MOVE_PX = 20;
  const PALM_GUARD_MS = 600;
  const PING_INTERVAL_MS = 500;
  const PROBE_TIMEOUT_MS = 1000;
  const RESCAN_MS = 5000;
  // A server that refused or dropped the socket before it opened is not
  // tried again sooner than this, even while it keeps answering discovery.
  const RETRY_PAUSE_MS = 5000;
  const FRAME_BYTES = 24;
  const ASPECT_MODES = ["auto", "16:9", "16:10", "4:3", "full"];
  const FIXED_ASPECTS = { "16:9": 16 / 9, "16:10": 16 / 10, "4:3": 4 / 3 };
  const USB_HOST_URL = "http://172.20.10.1:8765";
  const MDNS_HOST_URL = "http://zorvik.local:8765";
  const LOCALHOST_URL = "http://localhost:8765";
  const USB_MARK = "172.20.10.";

  function isReleaseAction(action) {
    return action === "up" || action === "hover" || action === "leave";
  }

  function clamp01(v) {
    if (Number.isNaN(v)) return 0;
    return v < 0 ? 0 : v > 1 ? 1 : v;
  }

  // The active rectangle: the part of the window that maps onto the target
  // display, as large as fits and centred.
  function computeActiveRect(w, h, aspectMode, targetAspect) {
    if (!(w > 0) || !(h > 0)) return null;
    if (aspectMode === "full") return { left: 0, top: 0, width: w, height: h };
    const a = aspectMode === "auto" || !(aspectMode in FIXED_ASPECTS) ? targetAspect : FIXED_ASPECTS[aspectMode];
    let width = w;
    let height = w / a;
    if (height > h) {
      height = h;
      width = h * a;
    }
    return { left: (w - width) / 2, top: (h - height) / 2, width: width, height: height };
  }

  function normalizeCoords(pageX, pageY, rect) {
    if (!rect || !(rect.width > 0) || !(rect.height > 0)) return { x: 0, y: 0 };
    return {
      x: clamp01((pageX - rect.left) / rect.width),
      y: clamp01((pageY - rect.top) / rect.height),
    };
  }

  // Relative (trackpad) mode: the step in rectangle units, scaled up the
  // faster it is, at most 3.5 times.
  function relativeFactor(dx, dy, dt) {
    const v = (Math.sqrt(dx * dx + dy * dy) * 1000) / Math.max(1, dt);
    return 1 + Math.min(2.5, v / 8);
  }

  function relativeStep(s) {
    // s: { virtualX, virtualY, lastX, lastY, lastTime, pageX, pageY, now, width, height }
    const dt = Math.max(1, s.now - s.lastTime);
    const dx = ((s.pageX - s.lastX) / Math.max(1, s.width)) * RELATIVE_SENSITIVITY;
    const dy = ((s.pageY - s.lastY) / Math.max(1, s.height)) * RELATIVE_SENSITIVITY;
    const factor = relativeFactor(dx, dy, dt);
    return {
      x: clamp01(s.virtualX + dx * factor),
      y: clamp01(s.virtualY + dy * factor),
      factor: factor,
    };
  }

  // Browsers sometimes report pressure 0 in the middle of a stroke; the
  // stroke keeps its last real pressure instead of dropping to nothing.
  function repairPressure(action, raw, inContact, lastValid) {
    let pressure = raw;
    let lastValidPressure = lastValid;
    if (action === "down") {
      if (raw > PRESSURE_FLOOR) lastValidPressure = raw;
      else pressure = Math.max(DOWN_PRESSURE_FLOOR, lastValid);
    } else if (action === "move" && inContact) {
      if (raw > PRESSURE_FLOOR) lastValidPressure = raw;
      else pressure = lastValid;
    }
    if (isReleaseAction(action)) pressure = 0;
    return { pressure: pressure, lastValidPressure: lastValidPressure };
  }

  function rawPressureOf(action, eventPressure) {
    if (typeof eventPressure === "number" && !Number.isNaN(eventPressure)) return eventPressure;
    return isReleaseAction(action) ? 0 : 1;
  }

  // Nearest whole number, halves away from zero, saturated to signed 16 bits.
  function roundInt16(v) {
    if (typeof v !== "number" || Number.isNaN(v)) return 0;
    const r = v < 0 ? -Math.round(-v) : Math.round(v);
    return r < -32768 ? -32768 : r > 32767 ? 32767 : r;
  }

  function writePointerFrame(view, action, x, y, pressure, button, tiltX, tiltY, roll) {
    const code = Object.prototype.hasOwnProperty.call(ACTION_CODES, action) ? ACTION_CODES[action] : 2;
    view.setUint8(0, code);
    view.setUint8(1, (button | 0) & 255);
    view.setUint16(2, 0, true);
    view.setFloat32(4, x, true);
    view.setFloat32(8, y, true);
    view.setFloat32(12, code >= 3 ? 0 : pressure, true);
    view.setInt16(16, roundInt16(tiltX), true);
    view.setInt16(18, roundInt16(tiltY), true);
    view.setInt16(20, roundInt16(roll), true);
    view.setUint16(22, 0, true);
  }

  function computeRtt(pong, perfNow, wallNow) {
    let rtt;
    if (pong.client_perf) rtt = perfNow - pong.client_perf;
    else rtt = wallNow - pong.time;
    if (!(rtt >= 0.1)) rtt = 0.1;
    return rtt;
  }

  function formatRtt(rtt) {
    if (rtt < 1.0) return rtt.toFixed(2) + "ms";
    return Math.round(rtt) + "ms";
  }

  function wsBaseFor(hostUrl) {
    return String(hostUrl).replace(/^http/, "ws");
  }

  function discoveryCandidates(pageOrigin, lastHost) {
    const list = [];
    [pageOrigin, USB_HOST_URL, MDNS_HOST_URL, LOCALHOST_URL, lastHost].forEach(function (c) {
      if (c && list.indexOf(c) === -1) list.push(c);
    });
    return list.filter(function (c) {
      return typeof c === "string" && c.length > 0 && c.indexOf("http") === 0;
    });
  }

  function isUsbServerUrl(url) {
    return String(url).indexOf(USB_MARK) !== -1;
  }

  function chooseAutoConnect(servers, pageOrigin) {
    if (!servers.length) return null;
    const usb = servers.find(function (s) { return isUsbServerUrl(s.url); });
    if (usb) return usb;
    const own = servers.find(function (s) { return s.url === pageOrigin; });
    return own || servers[0];
  }

  // Milliseconds to wait before trying a server again that refused the
  // socket at refusedAt (0 when it may be tried now).
  function retryDelay(refusedAt, now) {
    if (typeof refusedAt !== "number") return 0;
    const left = RETRY_PAUSE_MS - (now - refusedAt);
    return left > 0 ? left : 0;
  }

  // An answer that already names a port ("10.0.0.7:9000", "[fe80::1]:9000")
  // keeps it; a bare address or name gets the default port.
  function hasExplicitPort(text) {
    if (text.charAt(0) === "[") return /^\[[^\]]*\]:\d+$/.test(text);
    return /^[^:]*:\d+$/.test(text);
  }

  function manualHostUrl(answer) {
    const t = String(answer == null ? "" : answer).trim();
    if (!t) return null;
    if (/^https?:\/\//.test(t)) return t.replace(/\/+$/, "");
    return "http://" + t + (hasExplicitPort(t) ? "" : ":8765");
  }

  // A host URL the client can connect to: http or https, a host, at most a
  // port, nothing after it. Anything else would only make the WebSocket
  // constructor throw, or open a socket somewhere the user did not mean.
  function isValidHostUrl(hostUrl) {
    let u;
    try { u = new URL(String(hostUrl)); } catch (e) { return false; }
    if (u.protocol !== "http:" && u.protocol !== "https:") return false;
    if (!u.hostname || u.username || u.password || u.search || u.hash) return false;
    // Some URL parsers take "bad host" and percent-encode the blank.
    if (!/^[A-Za-z0-9._~\-]+$|^\[[0-9A-Fa-f:.]+\]$/.test(u.hostname)) return false;
    // An empty "?" or "#" leaves no trace in the parsed URL but still breaks
    // the WebSocket URL built from the text.
    return u.pathname === "/" && !/[/?#]$/.test(String(hostUrl));
  }

  function monitorLabel(monitor, index) {
    const name = typeof monitor.name === "string" ? monitor.name : "";
    let label = name.indexOf("Display") === 0 ? "🖥️ " + name : "🖥️ Display " + (index + 1);
    if (monitor.primary && name.indexOf("⭐") === -1) label += " ⭐";
    return label;
  }

  function visibleMonitors(list) {
    return (Array.isArray(list) ? list : []).filter(function (m) {
      return m && typeof m === "object" && m.id !== -1;
    });
  }

  function companionLink(hostname, port) {
    return "zorvik://connect?host=" + encodeURIComponent(hostname) + "&port=" + encodeURIComponent(port || "8765");
  }

  function isIOSDevice(userAgent, platform, maxTouchPoints) {
    return /iPad|iPhone|iPod/.test(userAgent || "") || (platform === "MacIntel" && maxTouchPoints > 1);
  }

  const rules = {
    ACTION_CODES: ACTION_CODES,
    RELATIVE_SENSITIVITY: RELATIVE_SENSITIVITY,
    RETRY_PAUSE_MS: RETRY_PAUSE_MS,
    computeActiveRect: computeActiveRect,
    normalizeCoords: normalizeCoords,
    relativeFactor: relativeFactor,
    relativeStep: relativeStep,
    repairPressure: repairPressure,
    rawPressureOf: rawPressureOf,
    roundInt16: roundInt16,
    writePointerFrame: writePointerFrame,
    computeRtt: computeRtt,
    formatRtt: formatRtt,
    wsBaseFor: wsBaseFor,
    discoveryCandidates: discoveryCandidates,
    isUsbServerUrl: isUsbServerUrl,
    chooseAutoConnect: chooseAutoConnect,
    retryDelay: retryDelay,
    manualHostUrl: manualHostUrl,
    isValidHostUrl: isValidHostUrl,
    monitorLabel: monitorLabel,
    visibleMonitors: visibleMonitors,
    companionLink: companionLink,
    isIOSDevice: isIOSDevice,
  };

  if (typeof module === "object" && module && module.exports) module.exports = rules;
  if (typeof document === "undefined" || !root || !root.document) return;

  // ------------------------------------------------------------------
  // Page
  // ------------------------------------------------------------------

  const doc = root.document;
  const $ = function (id) { return doc.getElementById(id); };

  const els = {
    hub: $("discovery-hub"),
    scanStatus: $("scan-status"),
    serversList: $("servers-list"),
    prompt: $("native-app-prompt"),
    appLink: $("app-launch-link"),
    appClose: $("app-prompt-close"),
    canvas: $("slate-canvas"),
    boundary: $("active-boundary"),
    leftDock: $("left-dock"),
    rightDock: $("right-dock"),
    statusIndicator: $("status-indicator"),
    statusDot: $("status-dot"),
    statusText: $("status-text"),
    latency: $("latency-val"),
    modeBtn: $("mode-btn"),
    displayBar: $("display-bar"),
    aspectBtn: $("aspect-btn"),
    engineBadge: $("engine-badge"),
    pressureVal: $("pressure-val"),
    pressureFill: $("pressure-bar-fill"),
    tiltVal: $("tilt-val"),
    toasts: $("toast-container"),
  };

  function safeGet(store, key) {
    try { return root[store].getItem(key); } catch (e) { return null; }
  }

  function safeSet(store, key, value) {
    try { root[store].setItem(key, value); } catch (e) { /* private mode or storage disabled */ }
  }

  // Shared connection state
  let ws = null;
  let isConnected = false;
  let currentHost = "";
  let pingInterval = null;
  let autoScanTimer = null;
  let lastRtt = 0;
  let scanInProgress = false;
  const refusedAt = new Map();
  const closedByClient = new WeakSet();

  // Drawing surface state
  let activeRect = { left: 0, top: 0, width: 0, height: 0 };
  let targetAspect = 16 / 9;
  let aspectMode = "auto";
  let inputMode = safeGet("localStorage", "zorvik_input_mode") === "relative" ? "relative" : "absolute";
  let relVirtualX = 0.5;
  let relVirtualY = 0.5;
  let lastClientX = 0;
  let lastClientY = 0;
  let lastPointerTime = 0;
  let isPenInContact = false;
  let lastValidPressure = 0.2;
  let lastPenLiftTime = 0;
  let isPanActive = false;
  let monitorsList = [];
  let currentMonitor = null;
  const touchStartTimes = new Map();
  const touchStartPositions = new Map();
  let pressureWatchdog = null;
  let lastGaugeUpdate = 0;
  let gaugeFramePending = false;
  let gaugePressure = 0;
  let gaugeTiltX = 0;
  let gaugeTiltY = 0;

  const frameBuffer = new ArrayBuffer(FRAME_BYTES);
  const frameView = new DataView(frameBuffer);

  function pageOrigin() {
    const loc = root.location;
    if ((loc.protocol === "http:" || loc.protocol === "https:") && loc.host) return loc.origin;
    return "";
  }

  function socketOpen() {
    return !!ws && ws.readyState === WebSocket.OPEN;
  }

  function sendEvent(message) {
    if (!socketOpen()) return;
    try { ws.send(JSON.stringify(message)); } catch (e) { /* dropped */ }
  }

  // ---------- Notifications ----------

  function showToast(text, kind) {
    const toast = doc.createElement("div");
    toast.className = "toast toast-" + (kind || "info");
    toast.textContent = text;
    els.toasts.appendChild(toast);
    setTimeout(function () {
      toast.classList.add("toast-fade");
      setTimeout(function () { toast.remove(); }, 400);
    }, 3000);
  }

  // ---------- Discovery ----------

  function showDiscoveryHub() {
    els.hub.classList.remove("hidden");
    scanForServers();
  }

  function hideDiscoveryHub() {
    els.hub.classList.add("hidden");
  }

  function scheduleRescan(delay) {
    if (autoScanTimer || isConnected) return;
    autoScanTimer = setTimeout(function () {
      autoScanTimer = null;
      scanForServers();
    }, delay);
  }

  function probe(url) {
    const controller = typeof AbortController === "function" ? new AbortController() : null;
    const timer = setTimeout(function () { if (controller) controller.abort(); }, PROBE_TIMEOUT_MS);
    return fetch(url + "/api/discovery", { cache: "no-store", signal: controller ? controller.signal : undefined })
      .then(function (res) {
        if (!res.ok) return null;
        return res.json();
      })
      .then(function (info) {
        if (!info || typeof info !== "object" || !info.zorvik) return null;
        return { url: url, hostname: typeof info.hostname === "string" ? info.hostname : "" };
      })
      .catch(function () { return null; })
      .finally(function () { clearTimeout(timer); });
  }

  function renderServerRow(server) {
    const usb = isUsbServerUrl(server.url);
    const row = doc.createElement("div");
    row.className = "server-row";
    const info = doc.createElement("div");
    info.className = "server-info";
    const name = doc.createElement("div");
    name.className = "server-name";
    name.textContent = server.hostname
      ? "💻 " + server.hostname + " (" + (usb ? "⚡ Wired USB" : "📶 Wi-Fi") + ")"
      : "💻 " + server.url;
    const kind = doc.createElement("div");
    kind.className = "server-kind " + (usb ? "usb" : "wifi");
    kind.textContent = usb ? "⚡ Ultra-Low Latency (<0.5ms)" : "📶 Local Wi-Fi Network";
    info.appendChild(name);
    info.appendChild(kind);
    const btn = doc.createElement("button");
    btn.type = "button";
    btn.className = "server-connect-btn";
    btn.textContent = "Connect ⚡";
    btn.addEventListener("click", function (e) {
      e.preventDefault();
      e.stopPropagation();
      connectToHost(server.url);
    });
    row.appendChild(info);
    row.appendChild(btn);
    return row;
  }

  function scanForServers() {
    if (isConnected || (ws && (ws.readyState === WebSocket.CONNECTING || ws.readyState === WebSocket.OPEN))) return;
    // One scan at a time: a second one would only race the first to connect.
    if (scanInProgress) return;
    scanInProgress = true;
    els.scanStatus.classList.remove("hidden");
    const origin = pageOrigin();
    const candidates = discoveryCandidates(origin, safeGet("localStorage", "zorvik_last_host"));
    const servers = [];
    Promise.all(candidates.map(function (url) {
      return probe(url).then(function (server) { if (server) servers.push(server); });
    })).then(function () {
      scanInProgress = false;
      els.scanStatus.classList.add("hidden");
      els.serversList.replaceChildren();
      if (!servers.length) {
        const empty = doc.createElement("div");
        empty.className = "servers-empty";
        empty.textContent = "No Zorvik hosts found on USB or local Wi-Fi. Retrying in 5s...";
        els.serversList.appendChild(empty);
        scheduleRescan(RESCAN_MS);
        return;
      }
      servers.forEach(function (s) { els.serversList.appendChild(renderServerRow(s)); });
      if (isConnected || (ws && ws.readyState === WebSocket.CONNECTING)) return;
      const target = chooseAutoConnect(servers, origin);
      const wait = retryDelay(refusedAt.get(wsBaseFor(target.url)), Date.now());
      if (wait > 0) {
        scheduleRescan(wait);
        return;
      }
      connectToHost(target.url);
    });
  }

  function showManualConnect() {
    let answer = null;
    try {
      answer = root.prompt("Enter the computer's IP address or host name (for example 192.168.1.20 or 10.0.0.7):", "192.168.1.");
    } catch (e) {
      answer = null;
    }
    const url = manualHostUrl(answer);
    if (!url) return;
    if (!isValidHostUrl(url)) {
      // A typo must not cost the connection that works.
      showToast("Not a valid address: \"" + String(answer).trim() + "\". Enter an IP address or host name, optionally with :port.", "error");
      return;
    }
    connectToHost(url);
  }

  // ---------- Connection ----------

  function clientInfo() {
    const nav = root.navigator;
    const info = {};
    info.device = /iPad/.test(nav.userAgent || "") ? "iPad" : "Tablet Client";
    const standalone = !!(root.matchMedia && root.matchMedia("(display-mode: standalone)").matches);
    if (standalone) info.is_pwa = true;
    else if ("standalone" in nav) info.is_pwa = !!nav.standalone;
    const host = root.location.hostname;
    info.is_usb = host === "127.0.0.1" || host === "localhost" || host.indexOf(USB_MARK) === 0;
    info.host = root.location.host;
    return info;
  }

  function startPings() {
    stopPings();
    pingInterval = setInterval(function () {
      if (!isConnected || !socketOpen()) return;
      sendEvent({ type: "ping", time: Date.now(), client_perf: performance.now(), rtt: lastRtt });
    }, PING_INTERVAL_MS);
  }

  function stopPings() {
    if (pingInterval) clearInterval(pingInterval);
    pingInterval = null;
  }

  function handleServerMessage(data) {
    if (typeof data !== "string") return;
    let msg;
    try { msg = JSON.parse(data); } catch (e) { return; }
    if (!msg || typeof msg !== "object") return;
    if (msg.type === "init") {
      monitorsList = visibleMonitors(msg.monitors);
      showEngineBadge(msg.has_pt_pen === true);
      populateMonitors(msg.active_monitor);
    } else if (msg.type === "monitor_changed") {
      applyMonitorChange(msg.active_monitor);
    } else if (msg.type === "pong") {
      const rtt = computeRtt(msg, performance.now(), Date.now());
      lastRtt = rtt;
      els.latency.textContent = formatRtt(rtt);
    }
  }

  function connectToHost(hostUrl) {
    if (autoScanTimer) {
      clearTimeout(autoScanTimer);
      autoScanTimer = null;
    }
    const base = wsBaseFor(hostUrl);
    if (isConnected && socketOpen() && currentHost === base) return;

    // The new socket is made before the old one is closed: an address the
    // browser refuses leaves the working connection and the stored host alone.
    let sock;
    try {
      if (!isValidHostUrl(hostUrl)) throw new Error("invalid address " + hostUrl);
      sock = new WebSocket(base + "/ws");
    } catch (e) {
      showToast("Connection failed: " + (e && e.message ? e.message : String(e)), "error");
      scheduleRescan(RESCAN_MS);
      return;
    }
    if (ws && (ws.readyState === WebSocket.CONNECTING || ws.readyState === WebSocket.OPEN)) {
      closedByClient.add(ws);
      try { ws.close(); } catch (e) { /* already closing */ }
    }
    currentHost = base;
    safeSet("localStorage", "zorvik_last_host", hostUrl);
    els.statusText.textContent = "Connecting...";
    sock.binaryType = "arraybuffer";
    ws = sock;
    let opened = false;

    sock.onopen = function () {
      if (sock !== ws) return;
      opened = true;
      refusedAt.delete(base);
      isConnected = true;
      els.statusDot.classList.add("connected");
      els.statusText.textContent = "Connected";
      hideDiscoveryHub();
      startPings();
      showToast("Connected to Zorvik Host!", "success");
      sendEvent({ type: "client_info", info: clientInfo() });
    };

    sock.onmessage = function (event) {
      if (sock !== ws) return;
      handleServerMessage(event.data);
    };

    sock.onclose = function () {
      if (!opened && !closedByClient.has(sock)) refusedAt.set(base, Date.now());
      // A socket replaced by a newer one that is already open must not
      // tear down the newer connection's state.
      if (sock !== ws && socketOpen()) return;
      isConnected = false;
      els.statusDot.classList.remove("connected");
      els.statusText.textContent = "Disconnected";
      els.latency.textContent = "--";
      stopPings();
      showToast("Disconnected from Zorvik host", "error");
      showDiscoveryHub();
    };

    sock.onerror = function () {
      try { sock.close(); } catch (e) { /* closing anyway */ }
    };
  }

  // ---------- Docks ----------

  function setDockCollapsed(dock, key, flag) {
    const collapsed = typeof flag === "boolean" ? flag : !dock.classList.contains("collapsed");
    dock.classList.toggle("collapsed", collapsed);
    if (collapsed) dock.classList.remove("drawing-dimmed");
    safeSet("localStorage", key, collapsed ? "true" : "false");
  }

  function toggleLeftDock(flag) {
    setDockCollapsed(els.leftDock, "zorvik_left_dock_collapsed", flag);
  }

  function toggleRightDock(flag) {
    setDockCollapsed(els.rightDock, "zorvik_right_dock_collapsed", flag);
  }

  // ---------- Companion app ----------

  function isStandalone() {
    const mm = !!(root.matchMedia && root.matchMedia("(display-mode: standalone)").matches);
    return mm || root.navigator.standalone === true;
  }

  function setupCompanionApp() {
    const nav = root.navigator;
    if (!isIOSDevice(nav.userAgent, nav.platform, nav.maxTouchPoints) || isStandalone()) return;
    const link = companionLink(root.location.hostname, root.location.port);
    els.appLink.setAttribute("href", link);
    els.appClose.addEventListener("click", function (e) {
      e.preventDefault();
      els.prompt.classList.add("hidden");
      safeSet("sessionStorage", "zorvik_dismiss_app_prompt", "true");
    });
    const dismissed = safeGet("sessionStorage", "zorvik_dismiss_app_prompt");
    if (!dismissed) els.prompt.classList.remove("hidden");
    if (!safeGet("sessionStorage", "zorvik_auto_redirect_attempted") && !dismissed) {
      safeSet("sessionStorage", "zorvik_auto_redirect_attempted", "true");
      setTimeout(function () { root.location.href = link; }, 300);
    }
  }

  // ------------------------------------------------------------------
  // Drawing surface
  // ------------------------------------------------------------------

  function updateLayout() {
    const rect = computeActiveRect(root.innerWidth, root.innerHeight, aspectMode, targetAspect);
    if (!rect) return;
    activeRect = rect;
    const s = els.boundary.style;
    s.left = rect.left + "px";
    s.top = rect.top + "px";
    s.width = rect.width + "px";
    s.height = rect.height + "px";
  }

  function sendPointerBinary(action, x, y, pressure, button, tiltX, tiltY, roll) {
    if (!isConnected || !socketOpen()) return;
    writePointerFrame(frameView, action, x, y, pressure, button, tiltX, tiltY, roll);
    try { ws.send(frameBuffer); } catch (e) { /* dropped */ }
  }

  function setDocksDimmed(dimmed) {
    [els.leftDock, els.rightDock].forEach(function (dock) {
      if (dimmed && !dock.classList.contains("collapsed")) dock.classList.add("drawing-dimmed");
      else if (!dimmed) dock.classList.remove("drawing-dimmed");
    });
  }

  function paintGauge() {
    gaugeFramePending = false;
    const p = clamp01(gaugePressure);
    els.pressureFill.style.transform = "scaleX(" + p + ")";
    els.pressureVal.textContent = Math.round(p * 100) + "%";
    els.tiltVal.textContent = roundInt16(gaugeTiltX) + "°, " + roundInt16(gaugeTiltY) + "°";
  }

  function updateGauge(action, pressure, tiltX, tiltY, now) {
    if (!(isReleaseAction(action) || now - lastGaugeUpdate > GAUGE_INTERVAL_MS)) return;
    lastGaugeUpdate = now;
    gaugePressure = pressure;
    gaugeTiltX = tiltX;
    gaugeTiltY = tiltY;
    if (gaugeFramePending) return;
    gaugeFramePending = true;
    root.requestAnimationFrame(paintGauge);
  }

  function resetPressureUI() {
    els.pressureFill.style.transform = "scaleX(0)";
    els.pressureVal.textContent = "0%";
    gaugePressure = 0;
    if (isPenInContact) {
      isPenInContact = false;
      lastPenLiftTime = Date.now();
      setDocksDimmed(false);
      sendPointerBinary("up", relVirtualX, relVirtualY, 0, 0, 0, 0, 0);
    }
  }

  function armWatchdog(action) {
    if (pressureWatchdog) clearTimeout(pressureWatchdog);
    pressureWatchdog = null;
    if (isReleaseAction(action)) {
      resetPressureUI();
    } else {
      pressureWatchdog = setTimeout(function () {
        pressureWatchdog = null;
        resetPressureUI();
      }, PRESSURE_WATCHDOG_MS);
    }
  }

  function numberOr0(v) {
    return typeof v === "number" && !Number.isNaN(v) ? v : 0;
  }

  function handlePointer(e, action) {
    if (e.pointerType !== "pen" && e.pointerType !== "mouse") return;
    if (e.cancelable) e.preventDefault();
    const now = performance.now();

    if (action === "down") {
      isPenInContact = true;
      setDocksDimmed(true);
      lastClientX = e.pageX;
      lastClientY = e.pageY;
      lastPointerTime = now;
    } else if (action === "up" || action === "leave") {
      isPenInContact = false;
      lastPenLiftTime = Date.now();
      setDocksDimmed(false);
    }

    let x;
    let y;
    if (inputMode === "relative") {
      const step = relativeStep({
        virtualX: relVirtualX, virtualY: relVirtualY,
        lastX: lastClientX, lastY: lastClientY, lastTime: lastPointerTime,
        pageX: e.pageX, pageY: e.pageY, now: now,
        width: activeRect.width, height: activeRect.height,
      });
      relVirtualX = step.x;
      relVirtualY = step.y;
      lastClientX = e.pageX;
      lastClientY = e.pageY;
      lastPointerTime = now;
      x = relVirtualX;
      y = relVirtualY;
    } else {
      const p = normalizeCoords(e.pageX, e.pageY, activeRect);
      x = p.x;
      y = p.y;
      relVirtualX = x;
      relVirtualY = y;
    }

    const raw = rawPressureOf(action, e.pressure);
    const repaired = repairPressure(action, raw, isPenInContact, lastValidPressure);
    lastValidPressure = repaired.lastValidPressure;
    const pressure = repaired.pressure;

    const button = isPanActive ? 1 : typeof e.button === "number" ? e.button : 0;
    const tiltX = numberOr0(e.tiltX);
    const tiltY = numberOr0(e.tiltY);
    const twist = numberOr0(e.twist);

    armWatchdog(action);
    updateGauge(action, pressure, tiltX, tiltY, now);
    sendPointerBinary(action, x, y, pressure, button, tiltX, tiltY, twist);
  }

  function onPointerMove(e) {
    if (e.pointerType === "pen") {
      const hasPressure = e.pressure > PRESSURE_FLOOR || e.buttons > 0;
      let action = "move";
      if (!isPenInContact) action = hasPressure ? "down" : "hover";
      handlePointer(e, action);
    } else {
      handlePointer(e, "move");
    }
  }

  function installPointerHandlers() {
    const c = els.canvas;
    const opts = { passive: false };
    c.addEventListener("pointerdown", function (e) { handlePointer(e, "down"); }, opts);
    const moveEvent = "onpointerrawupdate" in root ? "pointerrawupdate" : "pointermove";
    c.addEventListener(moveEvent, onPointerMove, opts);
    c.addEventListener("pointerup", function (e) {
      handlePointer(e, "up");
      resetPressureUI();
    }, opts);
    c.addEventListener("pointerleave", function (e) {
      if (e.pointerType === "pen" || e.pointerType === "mouse") handlePointer(e, "leave");
      resetPressureUI();
    }, opts);
    c.addEventListener("pointerout", function (e) {
      if (e.pointerType === "pen") handlePointer(e, "leave");
      resetPressureUI();
    }, opts);
    c.addEventListener("pointercancel", function (e) {
      if (e.pointerType === "pen") {
        lastPenLiftTime = Date.now();
        isPenInContact = false;
      }
      if (e.pointerType === "pen" || e.pointerType === "mouse") handlePointer(e, "up");
      resetPressureUI();
    }, opts);
    root.addEventListener("blur", resetPressureUI);
  }

  // ---------- Gestures ----------

  // One gesture runs from the first finger down to the last finger up. A
  // tablet lifts fingers a few milliseconds apart, each in its own touchend,
  // so the fingers are counted over the whole gesture: the most that were
  // down together, provided every one of them was a short, still tap.
  let gesturePeak = 0;
  let gestureSpoiled = false;

  function forgetTouch(id) {
    touchStartTimes.delete(id);
    touchStartPositions.delete(id);
  }

  function forgetAllTouches() {
    touchStartTimes.clear();
    touchStartPositions.clear();
    gesturePeak = 0;
    gestureSpoiled = false;
  }

  // A recorded touch that the browser no longer lists ended without a
  // touchend reaching the surface: it spoils the gesture instead of keeping
  // it open for ever.
  function dropLostTouches(current) {
    const present = new Set();
    for (let i = 0; i < current.length; i++) present.add(current[i].identifier);
    touchStartTimes.forEach(function (_, id) {
      if (!present.has(id)) {
        forgetTouch(id);
        gestureSpoiled = true;
      }
    });
  }

  function tapGestureEnded(fingers) {
    if (fingers === 2) {
      triggerHotkey("undo");
      showToast("Undo (2-Finger Tap)", "info");
    } else if (fingers === 3) {
      triggerHotkey("redo");
      showToast("Redo (3-Finger Tap)", "info");
    }
  }

  function installGestureHandlers() {
    const c = els.canvas;
    c.addEventListener("touchstart", function (e) {
      if (isPenInContact || Date.now() - lastPenLiftTime < PALM_GUARD_MS) {
        if (e.cancelable) e.preventDefault();
        return;
      }
      const now = Date.now();
      dropLostTouches(e.touches);
      if (touchStartTimes.size === 0) {
        gesturePeak = 0;
        gestureSpoiled = false;
      }
      for (let i = 0; i < e.changedTouches.length; i++) {
        const t = e.changedTouches[i];
        touchStartTimes.set(t.identifier, now);
        touchStartPositions.set(t.identifier, { x: t.pageX, y: t.pageY });
      }
      gesturePeak = Math.max(gesturePeak, touchStartTimes.size);
    }, { passive: false });

    c.addEventListener("touchend", function (e) {
      const now = Date.now();
      let ended = false;
      for (let i = 0; i < e.changedTouches.length; i++) {
        const t = e.changedTouches[i];
        const start = touchStartTimes.get(t.identifier);
        const pos = touchStartPositions.get(t.identifier);
        if (start === undefined || !pos) continue; // not recorded: a resting palm
        const moved = Math.hypot(t.pageX - pos.x, t.pageY - pos.y);
        if (!(now - start < TAP_MAX_MS && moved < TAP_MAX_MOVE_PX)) gestureSpoiled = true;
        forgetTouch(t.identifier);
        ended = true;
      }
      dropLostTouches(e.touches);
      if (!ended || touchStartTimes.size > 0) return;
      const fingers = gestureSpoiled ? 0 : gesturePeak;
      gesturePeak = 0;
      gestureSpoiled = false;
      tapGestureEnded(fingers);
    });

    c.addEventListener("touchcancel", forgetAllTouches);
  }

  // ---------- Tools, modes, display bar ----------

  function triggerHotkey(key) {
    sendEvent({ type: "hotkey", key: key });
  }

  function togglePan(btn) {
    isPanActive = !isPanActive;
    const b = btn || doc.querySelector('[data-hotkey="pan"]');
    if (b) b.classList.toggle("active", isPanActive);
    triggerHotkey(isPanActive ? "space_down" : "space_up");
  }

  function applyModeLook(btn) {
    const b = btn || els.modeBtn;
    if (b) b.textContent = inputMode === "relative" ? "🖱️ MOUSE" : "📐 PEN";
    els.boundary.classList.toggle("relative-mode", inputMode === "relative");
  }

  function toggleMode(btn) {
    inputMode = inputMode === "relative" ? "absolute" : "relative";
    safeSet("localStorage", "zorvik_input_mode", inputMode);
    applyModeLook(btn);
    showToast(inputMode === "relative" ? "Relative Trackpad Mode" : "Absolute 1:1 Pen Mode", "info");
  }

  function cycleAspect(btn) {
    const i = ASPECT_MODES.indexOf(aspectMode);
    aspectMode = ASPECT_MODES[(i + 1) % ASPECT_MODES.length];
    const b = btn || els.aspectBtn;
    if (b) b.textContent = "📐 " + aspectMode.toUpperCase();
    updateLayout();
  }

  function toggleFullscreen() {
    try {
      const d = doc;
      const inFull = d.fullscreenElement || d.webkitFullscreenElement;
      let result;
      if (inFull) {
        result = d.exitFullscreen ? d.exitFullscreen() : d.webkitExitFullscreen ? d.webkitExitFullscreen() : null;
      } else {
        const el = d.documentElement;
        result = el.requestFullscreen ? el.requestFullscreen() : el.webkitRequestFullscreen ? el.webkitRequestFullscreen() : null;
      }
      if (result && typeof result.catch === "function") result.catch(function () { /* refused */ });
    } catch (e) {
      /* refused */
    }
  }

  function showEngineBadge(hasPtPen) {
    els.engineBadge.textContent = hasPtPen ? "🖊️ INK" : "🖱️ MOUSE";
    els.engineBadge.style.color = hasPtPen ? "#00e676" : "#ffb300";
  }

  function findMonitor(id) {
    for (let i = 0; i < monitorsList.length; i++) {
      if (monitorsList[i].id === id) return monitorsList[i];
    }
    return null;
  }

  function selectMonitor(id) {
    const m = findMonitor(id) || monitorsList[0] || null;
    if (!m) return;
    currentMonitor = m;
    if (m.width && m.height) targetAspect = m.width / m.height;
    updateLayout();
  }

  function markActivePill() {
    const pills = els.displayBar.querySelectorAll(".display-pill");
    const activeId = currentMonitor ? String(currentMonitor.id) : null;
    pills.forEach(function (p) { p.classList.toggle("active", p.dataset.monitorId === activeId); });
  }

  function populateMonitors(activeId) {
    els.displayBar.replaceChildren();
    const list = visibleMonitors(monitorsList);
    if (list.length <= 1) {
      els.displayBar.classList.add("hidden");
    } else {
      els.displayBar.classList.remove("hidden");
      list.forEach(function (m, index) {
        const pill = doc.createElement("button");
        pill.type = "button";
        pill.className = "display-pill" + (m.id === activeId ? " active" : "");
        pill.dataset.monitorId = String(m.id);
        pill.textContent = monitorLabel(m, index);
        pill.addEventListener("click", function (e) {
          e.preventDefault();
          e.stopPropagation();
          onMonitorSelected(pill.dataset.monitorId);
        });
        els.displayBar.appendChild(pill);
      });
    }
    selectMonitor(activeId);
  }

  function onMonitorSelected(id) {
    const n = parseInt(id, 10);
    sendEvent({ type: "select_monitor", id: n });
    selectMonitor(n);
    markActivePill();
  }

  function applyMonitorChange(activeId) {
    selectMonitor(activeId);
    markActivePill();
  }

  // ---------- Buttons ----------

  function runAction(action, el) {
    switch (action) {
      case "scan": scanForServers(); break;
      case "manual-connect": showManualConnect(); break;
      case "hub":
        // The indicator fills most of the collapsed dock, and a finger on the
        // dock's rim lands on it too: there it expands the dock.
        if (els.leftDock.classList.contains("collapsed")) toggleLeftDock(false);
        else showDiscoveryHub();
        break;
      case "collapse-left": toggleLeftDock(true); break;
      case "collapse-right": toggleRightDock(true); break;
      case "toggle-mode": toggleMode(el); break;
      case "cycle-aspect": cycleAspect(el); break;
      case "fullscreen": toggleFullscreen(); break;
      default: break;
    }
  }

  function installButtonHandlers() {
    doc.querySelectorAll("[data-action]").forEach(function (el) {
      el.addEventListener("click", function (e) {
        e.preventDefault();
        e.stopPropagation();
        runAction(el.dataset.action, el);
      });
      if (el.getAttribute("role") === "button") {
        el.addEventListener("keydown", function (e) {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            e.stopPropagation();
            runAction(el.dataset.action, el);
          }
        });
      }
    });
    doc.querySelectorAll("[data-hotkey]").forEach(function (el) {
      el.addEventListener("click", function (e) {
        e.preventDefault();
        e.stopPropagation();
        const key = el.dataset.hotkey;
        if (key === "pan") togglePan(el);
        else triggerHotkey(key);
      });
    });
    // While a connection is open the hub is only a look at the list: a tap
    // beside the card or Escape gives the drawing surface back. Without a
    // connection it stays, as there is nothing to draw to.
    els.hub.addEventListener("click", function (e) {
      if (e.target === els.hub && isConnected && socketOpen()) hideDiscoveryHub();
    });
    doc.addEventListener("keydown", function (e) {
      if (e.key !== "Escape" || els.hub.classList.contains("hidden")) return;
      if (isConnected && socketOpen()) {
        e.preventDefault();
        hideDiscoveryHub();
      }
    });
    els.leftDock.addEventListener("click", function () {
      if (els.leftDock.classList.contains("collapsed")) toggleLeftDock(false);
    });
    els.rightDock.addEventListener("click", function () {
      if (els.rightDock.classList.contains("collapsed")) toggleRightDock(false);
    });
  }

  // ------------------------------------------------------------------
  // Start
  // ------------------------------------------------------------------

  root.Zorvik = {
    showDiscoveryHub: showDiscoveryHub,
    hideDiscoveryHub: hideDiscoveryHub,
    scanForServers: scanForServers,
    connectToHost: connectToHost,
    showManualConnect: showManualConnect,
    toggleLeftDock: toggleLeftDock,
    toggleRightDock: toggleRightDock,
    triggerHotkey: triggerHotkey,
    togglePan: togglePan,
    toggleMode: toggleMode,
    cycleAspect: cycleAspect,
    toggleFullscreen: toggleFullscreen,
    onMonitorSelected: onMonitorSelected,
  };

  function start() {
    installButtonHandlers();
    installPointerHandlers();
    installGestureHandlers();
    if (safeGet("localStorage", "zorvik_left_dock_collapsed") === "true") els.leftDock.classList.add("collapsed");
    if (safeGet("localStorage", "zorvik_right_dock_collapsed") === "true") els.rightDock.classList.add("collapsed");
    applyModeLook();
    root.addEventListener("resize", updateLayout);
    root.addEventListener("orientationchange", function () { setTimeout(updateLayout, 100); });
    if ("serviceWorker" in root.navigator) {
      try {
        root.navigator.serviceWorker.register("/sw.js").catch(function () { /* offline use only */ });
      } catch (e) {
        /* offline use only */
      }
    }
    updateLayout();
    setupCompanionApp();
    const origin = pageOrigin();
    if (origin) connectToHost(origin);
    scanForServers();
  }

  start();
})(typeof window !== "undefined" ? window : globalThis);
