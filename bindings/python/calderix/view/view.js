// The live view's page. Frames come over one WebSocket (/frames), asked for one at a time, as the
// maps' own float32 bytes (and the video's BGRA bytes); the page colours them, and reads the
// temperature under the cursor from the floats.
// window.calderixView holds what the page shows, for scripts and tests.
"use strict";
(function () {
  // What other scripts of the page add (regions.js): called as each figure, frame and status comes.
  const hooks = window.calderixViewHooks || {};
  const DISPLAY_HEIGHT = 360;  // every map is shown this tall, each pixel a square
  const NAN_COLOUR = 0xff404040 >>> 0;
  // From cold to hot: stops of (position, red, green, blue).
  const PALETTES = {
    iron: [[0, 0, 0, 0], [0.2, 60, 0, 130], [0.45, 190, 20, 90], [0.7, 240, 120, 0], [0.9, 255, 220, 40],
           [1, 255, 255, 255]],
    rainbow: [[0, 0, 0, 140], [0.2, 0, 90, 255], [0.4, 0, 220, 220], [0.6, 60, 220, 0], [0.8, 255, 200, 0],
              [1, 220, 0, 0]],
    grey: [[0, 0, 0, 0], [1, 255, 255, 255]],
  };

  const $ = (id) => document.getElementById(id);
  const view = window.calderixView = {
    frame: null,     // the frame drawn: seq, number, camera_time_us, received, maps, video
    cursor: null,    // the pixel under the cursor: sensor, x, y, value, text, number
    status: null,    // the server's last word on the source
    drawn: 0,        // frames drawn
    skipped: 0,      // newer frames this page never drew, being slower than the camera
    paused: false,
    snapshot: null,  // the server's answer to the last snapshot
    scales: {},      // each sensor's colour scale as drawn: its labels, top to bottom
    gone: false,     // the view's server stopped answering: the page asks it nothing more
    loops: 0,        // the page's loops that still ask the server (frames, status)
    replay: null,    // the server's answer to the last "Play again"
  };
  // A rate is shown once this many frames make it, not from the first two.
  const RATE_FRAMES = 5;
  const tables = {};
  const figures = {};
  const drawnAt = [];
  let pointer = null;
  let resume = null;
  let pulling = false;

  function table(name) {
    if (!tables[name]) {
      const stops = PALETTES[name];
      const out = new Uint32Array(256);
      for (let i = 0; i < 256; i++) {
        const t = i / 255;
        let k = 1;
        while (k < stops.length - 1 && stops[k][0] < t) k++;
        const [p0, r0, g0, b0] = stops[k - 1], [p1, r1, g1, b1] = stops[k];
        const f = p1 > p0 ? Math.min(1, Math.max(0, (t - p0) / (p1 - p0))) : 0;
        const c = (a, b) => Math.round(a + (b - a) * f);
        // ImageData bytes are R, G, B, A: a little-endian word holds them backwards.
        out[i] = ((255 << 24) | (c(b0, b1) << 16) | (c(g0, g1) << 8) | c(r0, r1)) >>> 0;
      }
      tables[name] = out;
    }
    return tables[name];
  }

  function unitText() {
    const unit = view.status ? view.status.unit : "unknown";
    return unit === "degC" ? " °C" : unit === "unknown" ? "" : " " + unit;
  }

  function temperature(value) {
    return Number.isNaN(value) ? "no temperature" : value.toFixed(2) + unitText();
  }

  function decode(buffer) {
    const words = new DataView(buffer);
    const text = new TextDecoder();
    const headerLength = words.getUint32(0, true);
    const frame = JSON.parse(text.decode(new Uint8Array(buffer, 4, headerLength)));
    const start = 4 + headerLength;
    const trailerLength = words.getUint32(buffer.byteLength - 4, true);
    const status = JSON.parse(text.decode(new Uint8Array(buffer, buffer.byteLength - 4 - trailerLength,
                                                          trailerLength)));
    for (const m of frame.maps) {
      m.data = new Float32Array(buffer, start + m.offset, m.width * m.height);
      let min = Infinity, max = -Infinity, minAt = -1, maxAt = -1;
      for (let i = 0; i < m.data.length; i++) {
        const v = m.data[i];
        if (v < min) { min = v; minAt = i; }
        if (v > max) { max = v; maxAt = i; }
      }
      m.min = minAt < 0 ? NaN : min;
      m.max = maxAt < 0 ? NaN : max;
      m.minAt = minAt < 0 ? null : [minAt % m.width, Math.floor(minAt / m.width)];
      m.maxAt = maxAt < 0 ? null : [maxAt % m.width, Math.floor(maxAt / m.width)];
    }
    if (frame.video) {
      frame.video.data = new Uint8Array(buffer, start + frame.video.offset, frame.video.width * frame.video.height * 4);
    }
    return { frame, status };
  }

  function figure(sensor) {
    if (figures[sensor]) return figures[sensor];
    const node = document.createElement("figure");
    node.className = "map";
    node.dataset.sensor = sensor;
    node.innerHTML = `<figcaption>${sensor} sensor <span class="size"></span></figcaption>
      <div class="map-row"><div class="map-stack"><canvas class="map-image"></canvas>
      <canvas class="map-overlay"></canvas></div><canvas class="scale"></canvas></div>
      <div class="extremes">min <span class="min"></span> · max <span class="max"></span></div>`;
    const maps = $("maps");
    const after = [...maps.children].find((n) => n.dataset.sensor > sensor);
    maps.insertBefore(node, after || null);
    const found = {
      node, image: node.querySelector(".map-image"), overlay: node.querySelector(".map-overlay"),
      scale: node.querySelector(".scale"), size: node.querySelector(".size"),
      min: node.querySelector(".min"), max: node.querySelector(".max"), pixels: null,
    };
    found.image.addEventListener("mousemove", (event) => {
      pointer = { sensor, clientX: event.clientX, clientY: event.clientY };
      updateCursor();
    });
    found.image.addEventListener("mouseleave", () => { pointer = null; updateCursor(); });
    figures[sensor] = found;
    if (hooks.figure) hooks.figure(sensor, found);
    return found;
  }

  function range(m) {
    if ($("range").value === "fixed") {
      return [parseFloat($("low").value), parseFloat($("high").value)];
    }
    return [m.min, m.max];
  }

  const zoomOf = (m) => DISPLAY_HEIGHT / Math.max(1, m.height);

  function drawMap(m) {
    const f = figure(m.sensor);
    const zoom = zoomOf(m);
    const width = Math.round(m.width * zoom), height = DISPLAY_HEIGHT;
    if (f.image.width !== m.width || f.image.height !== m.height || !f.pixels) {
      f.image.width = m.width;
      f.image.height = m.height;
      f.image.style.width = width + "px";
      f.image.style.height = height + "px";
      f.overlay.width = width;
      f.overlay.height = height;
      f.overlay.style.width = width + "px";
      f.overlay.style.height = height + "px";
      f.scale.width = 84;
      f.scale.height = height;
      f.size.textContent = `${m.width}×${m.height}`;
      f.pixels = m.width && m.height ? f.image.getContext("2d").createImageData(m.width, m.height) : null;
    }
    const [low, high] = range(m);
    const colours = table($("palette").value);
    if (f.pixels) {
      const out = new Uint32Array(f.pixels.data.buffer);
      const k = high > low ? 255 / (high - low) : 0;
      const data = m.data;
      for (let i = 0; i < data.length; i++) {
        const v = data[i];
        if (v !== v) { out[i] = NAN_COLOUR; continue; }
        let t = (v - low) * k + 0.5;
        t = t < 0 ? 0 : t > 255 ? 255 : t;
        out[i] = colours[t | 0];
      }
      f.image.getContext("2d").putImageData(f.pixels, 0, 0);
    }
    drawScale(f, low, high, colours);
    const at = (p) => (p ? ` at (${p[0]}, ${p[1]})` : "");
    f.min.textContent = temperature(m.min) + at(m.minAt);
    f.max.textContent = temperature(m.max) + at(m.maxAt);
  }

  function drawMarks(f, m, zoom) {
    const g = f.overlay.getContext("2d");
    g.clearRect(0, 0, f.overlay.width, f.overlay.height);
    // A mark's reach from its centre: a mark on an edge pixel is drawn whole, moved inside.
    const reach = 11;
    const inside = (v, size) => Math.min(Math.max(v, reach), size - reach);
    const mark = (p, colour, label) => {
      if (!p) return;
      const x = inside((p[0] + 0.5) * zoom, f.overlay.width), y = inside((p[1] + 0.5) * zoom, f.overlay.height);
      g.lineWidth = 2;
      g.strokeStyle = "#000";
      g.beginPath(); g.arc(x, y, 7, 0, 2 * Math.PI); g.stroke();
      g.strokeStyle = colour;
      g.beginPath(); g.arc(x, y, 6, 0, 2 * Math.PI); g.moveTo(x - 10, y); g.lineTo(x + 10, y);
      g.moveTo(x, y - 10); g.lineTo(x, y + 10); g.stroke();
      g.font = "bold 12px sans-serif";
      g.fillStyle = colour;
      g.textBaseline = "middle";
      const right = x + 12 + g.measureText(label).width < f.overlay.width;
      g.textAlign = right ? "left" : "right";
      g.fillText(label, right ? x + 12 : x - 12, Math.min(Math.max(y, 8), f.overlay.height - 8));
    };
    mark(m.minAt, "#7fd8ff", "min");
    mark(m.maxAt, "#ff8f7f", "max");
    const cursor = view.cursor;
    if (cursor && cursor.sensor === m.sensor) {
      // The pixel read out, framed.
      const size = Math.max(zoom, 4);
      const x = (cursor.x + 0.5) * zoom - size / 2, y = (cursor.y + 0.5) * zoom - size / 2;
      g.lineWidth = 1;
      g.strokeStyle = "#000";
      g.strokeRect(x - 1.5, y - 1.5, size + 3, size + 3);
      g.strokeStyle = "#fff";
      g.strokeRect(x - 0.5, y - 0.5, size + 1, size + 1);
    }
    if (hooks.marks) hooks.marks(g, m, zoom);
  }

  // Round values from low to high, three to five of them: steps of 1, 2, 2.5 or 5 times a power of ten.
  function ticks(low, high) {
    if (!(Number.isFinite(low) && Number.isFinite(high))) return { values: [], decimals: 0 };
    if (!(high > low)) return { values: [low], decimals: 2 };
    const rough = (high - low) / 5;
    const power = Math.pow(10, Math.floor(Math.log10(rough)));
    const step = [1, 2, 2.5, 5, 10].map((k) => k * power).find((s) => s >= rough * 0.999) || 10 * power;
    const decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9) + (step / power === 2.5 ? 1 : 0));
    const values = [];
    for (let k = Math.ceil(low / step - 1e-9); k * step <= high + step * 1e-9; k++) values.push(k * step);
    return { values, decimals };
  }

  function drawScale(f, low, high, colours) {
    const g = f.scale.getContext("2d");
    const h = f.scale.height, bar = 16, top = 7, span = h - 2 * top;
    g.clearRect(0, 0, f.scale.width, h);
    const strip = g.createImageData(1, 256);
    const out = new Uint32Array(strip.data.buffer);
    for (let i = 0; i < 256; i++) out[i] = colours[255 - i];
    const column = document.createElement("canvas");
    column.width = 1;
    column.height = 256;
    column.getContext("2d").putImageData(strip, 0, 0);
    g.imageSmoothingEnabled = false;
    g.drawImage(column, 0, top, bar, span);
    g.fillStyle = "#e6e6e6";
    g.font = "11px sans-serif";
    g.textBaseline = "middle";
    g.textAlign = "left";
    const { values, decimals } = ticks(low, high);
    const labels = [];
    for (const value of values.slice().reverse()) {
      const y = high > low ? top + span * (high - value) / (high - low) : top + span / 2;
      const label = value.toFixed(decimals) + unitText();
      g.fillRect(bar, y, 4, 1);
      g.fillText(label, bar + 6, y);
      labels.push(label);
    }
    view.scales[f.node.dataset.sensor] = labels;
  }

  function drawVideo(video) {
    const box = $("video-figure");
    if (!video || !$("show-video").checked) { box.hidden = true; return; }
    box.hidden = false;
    const canvas = $("video");
    if (canvas.width !== video.width || canvas.height !== video.height) {
      canvas.width = video.width;
      canvas.height = video.height;
      $("video-size").textContent = `${video.width}×${video.height}`;
    }
    const g = canvas.getContext("2d");
    const picture = g.createImageData(video.width, video.height);
    const from = new Uint32Array(video.data.buffer, video.data.byteOffset, video.width * video.height);
    const to = new Uint32Array(picture.data.buffer);
    for (let i = 0; i < from.length; i++) {
      const p = from[i];  // B, G, R, A as bytes: R and B change places, and the picture is opaque
      to[i] = ((p & 0x0000ff00) | ((p >>> 16) & 0xff) | ((p & 0xff) << 16) | 0xff000000) >>> 0;
    }
    g.putImageData(picture, 0, 0);
  }

  function draw() {
    const frame = view.frame;
    if (!frame) return;
    for (const m of frame.maps) drawMap(m);
    for (const sensor of Object.keys(figures)) {
      figures[sensor].node.hidden = !frame.maps.some((m) => m.sensor === sensor);
    }
    drawVideo(frame.video);
    if (hooks.frame) hooks.frame(frame);
    $("frame-number").textContent = `${frame.number}, ${new Date(frame.camera_time_us / 1000).toISOString()}`;
    updateCursor();
  }

  function updateCursor() {
    readCursor();
    const frame = view.frame;
    if (frame) for (const m of frame.maps) drawMarks(figures[m.sensor], m, zoomOf(m));
  }

  function readCursor() {
    const frame = view.frame;
    const m = pointer && frame && frame.maps.find((entry) => entry.sensor === pointer.sensor);
    if (!m) {
      view.cursor = null;
      $("readout").textContent = "Point at a map for the temperature under the cursor";
      return;
    }
    const rect = figures[m.sensor].image.getBoundingClientRect();
    const x = Math.min(m.width - 1, Math.max(0, Math.floor((pointer.clientX - rect.left) * m.width / rect.width)));
    const y = Math.min(m.height - 1, Math.max(0, Math.floor((pointer.clientY - rect.top) * m.height / rect.height)));
    const value = m.data[y * m.width + x];
    const text = temperature(value);
    view.cursor = { sensor: m.sensor, x, y, value, text, number: frame.number, seq: frame.seq };
    $("readout").textContent = `${m.sensor} (${x}, ${y}): ${text}`;
  }

  function applyStatus(status) {
    view.status = status;
    const state = $("state");
    if (!state.classList.contains("unreachable")) {
      state.className = "state " + status.state;
      state.textContent = status.message;
    }
    const notice = $("simulated");
    notice.hidden = !status.simulated;
    notice.textContent = status.kind === "recording"
      ? "A recording of the simulated camera: its frames are synthetic."
      : "Simulated camera: the frames are synthetic; no real camera is connected.";
    $("source-name").textContent = (status.kind === "recording" ? "recording " : "") + status.name;
    document.title = `Calderix: ${status.name}`;
    const over = status.state === "ended" || status.state === "failed";
    // The server's rate, from the frames of the camera's current connection: a page that opens
    // late has it at once.
    const live = !over && status.state !== "reconnecting";
    $("camera-fps").textContent = live && status.rate_frames >= RATE_FRAMES ? status.fps.toFixed(1) : "–";
    if (over) $("page-fps").textContent = "–";
    $("dropped").textContent = status.dropped;
    $("age").textContent = status.age === null || status.age === undefined ? "–" : status.age.toFixed(1) + " s ago";
    // The last frame, while no newer one comes, is shown as what it is: the past.
    $("maps").classList.toggle("stale", !!status.stale);
    $("replay").hidden = !(status.kind === "recording" && status.state === "ended");
    if (hooks.status) hooks.status(status);
  }

  function unreachable(error) {
    view.gone = true;
    $("snapshot").disabled = true;
    for (const id of ["camera-fps", "page-fps"]) $(id).textContent = "–";
    const state = $("state");
    const ended = view.status && (view.status.state === "ended" || view.status.state === "failed");
    state.className = "state unreachable";
    state.textContent = (ended ? view.status.message + ". " : "") +
      `The view's server does not answer (${error.message || error}): the calderix view command has ended.`;
  }

  // The page's own rate counts the frames it waited for: the first after it began (or resumed)
  // was there already, and came at once.
  function countDrawn(paced) {
    view.drawn += 1;
    if (!paced) { drawnAt.length = 0; return; }
    const now = performance.now();
    drawnAt.push(now);
    while (drawnAt.length && drawnAt[0] < now - 2000) drawnAt.shift();
    const seconds = drawnAt.length > 1 ? (drawnAt[drawnAt.length - 1] - drawnAt[0]) / 1000 : 0;
    $("page-fps").textContent = drawnAt.length >= RATE_FRAMES && seconds > 0
      ? ((drawnAt.length - 1) / seconds).toFixed(1) : "–";
  }

  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

  let last = 0;

  async function pull() {
    pulling = true;
    try {
      await pullFrames();
    } finally {
      pulling = false;
    }
  }

  // The page's connection for frames: ask(after, video) sends one ask and gives its answer, a
  // frame's bytes (an ArrayBuffer) or, when none came in the server's wait, its JSON text.
  function frameSocket() {
    const address = new URL("frames", location.href);
    address.protocol = address.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(address);
    socket.binaryType = "arraybuffer";
    let answered = null, failed = null, ended = null;
    const end = (why) => {
      ended = ended || new Error(why);
      if (failed) failed(ended);
      answered = failed = null;
    };
    const opened = new Promise((done) => { socket.onopen = done; });
    socket.onmessage = (event) => {
      const done = answered;
      answered = failed = null;
      if (done) done(event.data);
    };
    socket.onclose = (event) => end(`its connection for frames closed, code ${event.code}`);
    return {
      ask(after, video) {
        return new Promise((done, fail) => {
          if (ended) { fail(ended); return; }
          answered = done;
          failed = fail;
          opened.then(() => { if (!ended) socket.send(JSON.stringify({ after, video })); });
        });
      },
      close() { socket.close(); },
    };
  }

  async function pullFrames() {
    let frames = null;
    try {
      // After a pause the next frame is the newest: those that came meanwhile were not skipped.
      let resumed = true;
      for (;;) {
        if (view.gone) return;
        if (view.paused) {
          // A paused page lets its socket go: the server, which reads a page's next ask only when
          // a newer frame than the last it sent is there, may have sent one the pause left
          // undrawn, and a new socket starts from the frame the page has.
          if (frames) frames.close();
          frames = null;
          await new Promise((done) => { resume = done; });
          resumed = true;
          continue;
        }
        frames = frames || frameSocket();
        const drawn = await pullOne(frames, resumed);
        if (drawn === null) return;
        if (drawn) resumed = false;
      }
    } finally {
      if (frames) frames.close();
    }
  }

  // Asks for one frame and draws it: true when drawn, false when not (no frame in the server's
  // wait, or the page paused meanwhile), null when the page asks nothing more.
  async function pullOne(frames, resumed) {
    let answer;
    try {
      answer = await frames.ask(last, $("show-video").checked);
    } catch (error) {
      unreachable(error);
      return null;
    }
    if (typeof answer === "string") {
      const { status } = JSON.parse(answer);
      applyStatus(status);
      // The last frame stays.
      return status.state === "ended" || status.state === "failed" ? null : false;
    }
    const { frame, status } = decode(answer);
    applyStatus(status);
    if (view.paused) return false;
    if (last && !resumed && frame.seq > last + 1) view.skipped += frame.seq - last - 1;
    $("skipped").textContent = view.skipped;
    last = frame.seq;
    view.frame = frame;
    $("snapshot").disabled = false;
    draw();
    countDrawn(!resumed);
    return true;
  }

  async function replay() {
    $("replay").disabled = true;
    try {
      const answer = await fetch("replay", { method: "POST", headers: { "X-Calderix-Replay": "1" } });
      view.replay = await answer.json();
      if (answer.ok && !pulling && !view.gone) running(pull);
    } catch (error) {
      view.replay = { error: String(error.message || error) };
    } finally {
      $("replay").disabled = false;
    }
  }

  async function poll() {
    for (;;) {
      await sleep(1000);
      if (view.gone) return;
      try {
        const answer = await fetch("status", { cache: "no-store" });
        if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
        const state = $("state");
        state.classList.remove("unreachable");
        applyStatus(await answer.json());
      } catch (error) {
        unreachable(error);
        return;
      }
    }
  }

  // Each loop counted while it runs: view.loops is 0 once the page asks nothing more.
  const running = (loop) => { view.loops += 1; loop().finally(() => { view.loops -= 1; }); };

  // The view as one picture: each map with its marks and scale, the readings, the video.
  function composite() {
    const frame = view.frame;
    const shown = frame.maps.map((m) => figures[m.sensor]);
    const gap = 12, title = 26, caption = 20;
    const mapsWidth = shown.reduce((sum, f) => sum + f.overlay.width + f.scale.width + gap, gap);
    const video = $("video-figure").hidden ? null : $("video");
    const videoWidth = video ? Math.min(640, video.width) : 0;
    const videoHeight = video ? Math.round(video.height * videoWidth / video.width) : 0;
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(mapsWidth, videoWidth + 2 * gap, 480);
    canvas.height = title + DISPLAY_HEIGHT + 2 * caption + (video ? videoHeight + gap : 0) + gap;
    const g = canvas.getContext("2d");
    g.fillStyle = "#15171a";
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = "#e6e6e6";
    g.font = "14px sans-serif";
    g.textBaseline = "top";
    const name = view.status ? view.status.name : "";
    g.fillText(`${name}: frame ${frame.number}, ${new Date(frame.camera_time_us / 1000).toISOString()}`, gap, 6);
    let x = gap;
    g.imageSmoothingEnabled = false;
    for (const f of shown) {
      g.drawImage(f.image, x, title, f.overlay.width, f.overlay.height);
      g.drawImage(f.overlay, x, title);
      g.drawImage(f.scale, x + f.overlay.width, title);
      g.fillStyle = "#e6e6e6";
      g.font = "12px sans-serif";
      g.fillText(`${f.node.dataset.sensor}: min ${f.min.textContent}`, x, title + DISPLAY_HEIGHT + 4);
      g.fillText(`max ${f.max.textContent}`, x, title + DISPLAY_HEIGHT + 4 + caption - 4);
      x += f.overlay.width + f.scale.width + gap;
    }
    if (video) {
      g.imageSmoothingEnabled = true;
      g.drawImage(video, gap, title + DISPLAY_HEIGHT + 2 * caption, videoWidth, videoHeight);
    }
    return canvas;
  }

  async function snapshot() {
    const frame = view.frame;
    if (!frame) return;
    const result = $("snapshot-result");
    result.textContent = "saving";
    try {
      const blob = await new Promise((done) => composite().toBlob(done, "image/png"));
      const picture = new Uint8Array(await blob.arrayBuffer());
      let offset = 0;
      const maps = frame.maps.map((m) => {
        const entry = { sensor: m.sensor, width: m.width, height: m.height, offset };
        offset += m.data.byteLength;
        return entry;
      });
      let header = new TextEncoder().encode(JSON.stringify({
        number: frame.number, camera_time_us: frame.camera_time_us, received: frame.received, seq: frame.seq,
        maps, png: { offset, length: picture.length },
      }));
      const padded = new Uint8Array(header.length + ((4 - (4 + header.length) % 4) % 4)).fill(32);
      padded.set(header);
      header = padded;
      const length = new Uint8Array(4);
      new DataView(length.buffer).setUint32(0, header.length, true);
      const parts = [length, header, ...frame.maps.map((m) => new Uint8Array(m.data.buffer, m.data.byteOffset,
                                                                             m.data.byteLength)), picture];
      const answer = await fetch("snapshot", {
        method: "POST", headers: { "X-Calderix-Snapshot": "1", "Content-Type": "application/octet-stream" },
        body: new Blob(parts),
      });
      const saved = await answer.json();
      if (!answer.ok) throw new Error(saved.error || `HTTP ${answer.status}`);
      view.snapshot = saved;
      result.textContent = `saved ${saved.npz} and ${saved.png}`;
    } catch (error) {
      view.snapshot = { error: String(error.message || error) };
      result.textContent = `the snapshot failed: ${error.message || error}`;
    }
  }

  $("palette").addEventListener("change", draw);
  $("range").addEventListener("change", () => {
    const fixed = $("range").value === "fixed";
    $("low").disabled = $("high").disabled = !fixed;
    if (fixed && view.frame && view.frame.maps.length) {
      // Start from what the maps show now.
      $("low").value = Math.floor(Math.min(...view.frame.maps.map((m) => m.min)));
      $("high").value = Math.ceil(Math.max(...view.frame.maps.map((m) => m.max)));
    }
    draw();
  });
  $("low").addEventListener("input", draw);
  $("high").addEventListener("input", draw);
  $("show-video").addEventListener("change", draw);
  $("pause").addEventListener("click", () => {
    view.paused = !view.paused;
    $("pause").textContent = view.paused ? "Resume" : "Pause";
    if (!view.paused && resume) { resume(); resume = null; }
  });
  $("snapshot").addEventListener("click", snapshot);
  $("replay").addEventListener("click", replay);
  view.redrawMarks = updateCursor;
  running(pull);
  running(poll);
})();
