// The live view's regions and alarms. A person draws, moves and deletes regions on the maps; the
// server sets them on the camera, whose library measures them in each frame. The figures shown
// beside each region are those the frame brought (frame.regions): nothing is measured here.
// window.calderixRegions holds what the page shows of them, for scripts and tests.
"use strict";
(function () {
  const hooks = window.calderixViewHooks = window.calderixViewHooks || {};
  const shown = window.calderixRegions = {
    regions: [],      // the server's definitions: name, sensor, kind, values
    alarms: [],       // the alarms with their rules and states, as the server follows them
    version: -1,      // the regions' version the page last heard of
    editable: false,  // a camera's regions change; a recording's do not
    figures: {},      // the frame's statistics by region name, as the library gave them
    number: 0,        // the frame they came with
    selected: null,   // the name of the region picked with the move tool
    answer: null,     // the server's answer to the page's last change or acknowledgement
  };
  const COLOURS = { normal: "#5ee08a", raised: "#ff3030", cleared: "#ffd000", acknowledged: "#ff9a3c" };
  const figures = {};  // each sensor's figure, as view.js made it
  let unit = "unknown";
  let pending = null;  // the regions sent and not yet answered: drawn meanwhile
  let drag = null;     // a box or line being drawn, or a region being moved
  let polygon = null;  // the corners of a polygon being drawn: sensor, points, and the pointer
  let listed = "";     // what the lists were built from

  const $ = (id) => document.getElementById(id);
  const element = (tag, className, text) => {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };

  // The panel, after the controls.
  const panel = element("section", "regions-panel");
  panel.id = "regions";
  panel.innerHTML = `<div class="region-tools">
      <label>Draw <select id="region-tool">
        <option value="move">nothing: pick, move, delete</option>
        <option value="box">a box</option><option value="spot">a spot</option>
        <option value="line">a line</option><option value="polygon">a polygon</option>
      </select></label>
      <span id="region-hint" class="label"></span>
      <span id="region-message" role="status"></span>
    </div>
    <div class="region-lists">
      <table id="region-list"><caption>Regions</caption><tbody></tbody></table>
      <table id="alarm-list"><caption>Alarms</caption><tbody></tbody></table>
    </div>`;
  $("controls").after(panel);
  const HINTS = {
    move: "pick a region on a map to move it by dragging; Delete removes it",
    box: "drag across a map", spot: "click a pixel", line: "drag from one end to the other",
    polygon: "click the pixel of each corner; click the first again, double-click or press Enter to close; Esc drops it",
  };
  const tool = () => $("region-tool").value;
  const hint = () => { $("region-hint").textContent = shown.editable ? HINTS[tool()] : ""; };
  $("region-tool").addEventListener("change", () => { polygon = null; drag = null; hint(); redraw(); });

  function unitText() {
    return unit === "degC" ? " °C" : unit === "unknown" ? "" : " " + unit;
  }

  const fixed = (value) => value.toFixed(2) + unitText();

  // A region's figures in the frame shown, as one line.
  function figuresText(name) {
    const s = shown.figures[name];
    if (!s) return "measuring";
    if (s.outside) return "outside the map";
    if (s.min === null) return `no temperature: ${s.nan_pixels} of ${s.pixels} pixels are not numbers`;
    return `min ${fixed(s.min)} · max ${fixed(s.max)} · mean ${fixed(s.mean)}`;
  }

  const alarmsOf = (name) => shown.alarms.filter((a) => a.region === name);
  // The state a region is drawn in: its most pressing alarm's.
  function worst(name) {
    const states = alarmsOf(name).map((a) => a.state);
    for (const state of ["raised", "cleared", "acknowledged"]) if (states.includes(state)) return state;
    return "normal";
  }

  function shapeText(r) {
    const v = r.values.map((n) => +n.toFixed(2));
    if (r.kind === "box") return `box at (${v[0]}, ${v[1]}), ${v[2]}×${v[3]}`;
    if (r.kind === "spot") return `spot at (${v[0]}, ${v[1]})`;
    if (r.kind === "line") return `line (${v[0]}, ${v[1]}) to (${v[2]}, ${v[3]})`;
    return `polygon of ${v.length / 2} corners`;
  }

  function ruleText(a) {
    if (!a.condition) return "";
    const what = a.condition === "rise" ? `rises faster than ${a.limit}${unitText()}/s over ${a.window} s`
      : `${a.condition} ${a.limit}${unitText()}`;
    return `${a.statistic} ${what}` + (a.delay ? `, for ${a.delay} s` : "") +
      (a.hysteresis ? `, back by ${a.hysteresis}` : "");
  }

  const lone = (cell) => { const node = element("tr", "none"); node.append(cell); return node; };

  // The lists, built again only when the regions or the alarms' states change.
  function buildLists() {
    const key = JSON.stringify([shown.regions, shown.alarms, shown.editable, shown.selected, unit]);
    if (key === listed) return;
    listed = key;
    const regionRows = $("region-list").tBodies[0];
    regionRows.replaceChildren();
    if (!shown.regions.length) {
      regionRows.append(lone(element("td", "label", shown.editable ? "none yet: draw one on a map" : "none")));
    }
    for (const r of shown.regions) {
      const row = element("tr", "region state-" + worst(r.name));
      row.dataset.region = r.name;
      row.classList.toggle("selected", r.name === shown.selected);
      row.append(element("td", "name", r.name), element("td", "where", `${r.sensor}: ${shapeText(r)}`),
                 element("td", "figures", figuresText(r.name)));
      const raised = alarmsOf(r.name).filter((a) => a.state !== "normal").map((a) => `${a.name} ${a.state}`);
      row.append(element("td", "alarms", raised.join(", ")));
      const cell = element("td");
      if (shown.editable) {
        const remove = element("button", "delete", "Delete");
        remove.type = "button";
        remove.addEventListener("click", () => removeRegion(r.name));
        cell.append(remove);
      }
      row.append(cell);
      regionRows.append(row);
    }
    const alarmRows = $("alarm-list").tBodies[0];
    alarmRows.replaceChildren();
    if (!shown.alarms.length) {
      alarmRows.append(lone(element("td", "label", "no alarm rules (give them with --alarm or --regions)")));
    }
    for (const a of shown.alarms) {
      const row = element("tr", "alarm state-" + a.state);
      row.dataset.alarm = a.name;
      const value = a.value === null || a.value === undefined ? "" : fixed(a.value);
      row.append(element("td", "name", a.name), element("td", "rule", `${a.region || ""}: ${ruleText(a)}`),
                 element("td", "state", a.state),
                 element("td", "value", a.frame ? `${value} at frame ${a.frame}` : ""));
      const cell = element("td");
      if (a.state === "raised" || a.state === "cleared") {
        const button = element("button", "acknowledge", "Acknowledge");
        button.type = "button";
        button.addEventListener("click", () => acknowledge(a.name, button));
        cell.append(button);
      }
      row.append(cell);
      alarmRows.append(row);
    }
  }

  // The figures beside each region, on its map, and in the list: at every frame.
  function showFigures() {
    for (const row of $("region-list").querySelectorAll("tr.region")) {
      row.querySelector(".figures").textContent = figuresText(row.dataset.region);
    }
    for (const [sensor, f] of Object.entries(figures)) {
      const m = window.calderixView.frame && window.calderixView.frame.maps.find((e) => e.sensor === sensor);
      const labels = f.labels;
      const wanted = (pending || shown.regions).filter((r) => r.sensor === sensor && m);
      for (const node of [...labels.children]) {
        if (!wanted.some((r) => r.name === node.dataset.region)) node.remove();
      }
      for (const r of wanted) {
        let node = [...labels.children].find((n) => n.dataset.region === r.name);
        if (!node) {
          node = element("div", "region-label");
          node.dataset.region = r.name;
          node.append(element("span", "name"), element("span", "figures"), element("span", "alarm"));
          labels.append(node);
        }
        const state = worst(r.name);
        node.className = "region-label state-" + state;
        node.querySelector(".name").textContent = r.name;
        node.querySelector(".figures").textContent = figuresText(r.name);
        node.querySelector(".alarm").textContent = alarmsOf(r.name).filter((a) => a.state !== "normal")
          .map((a) => `${a.name} ${a.state}`).join(", ");
        // Beside the region: right of it when there is room, else left; never off the map.
        const zoom = f.overlay.height / m.height;
        const [x0, y0, x1] = bounds(r);
        const width = node.offsetWidth, room = f.overlay.width;
        let left = x1 * zoom + 6;
        if (left + width > room) left = Math.max(0, x0 * zoom - 6 - width);
        node.style.left = left + "px";
        node.style.top = Math.min(Math.max(0, y0 * zoom), f.overlay.height - node.offsetHeight) + "px";
      }
    }
  }

  // A region's corners in the map's pixels: [x0, y0, x1, y1], its points for drawing.
  function points(r) {
    const v = r.values;
    if (r.kind === "box") return [[v[0], v[1]], [v[0] + v[2], v[1]], [v[0] + v[2], v[1] + v[3]], [v[0], v[1] + v[3]]];
    if (r.kind === "spot") return [[Math.floor(v[0]), Math.floor(v[1])], [Math.floor(v[0]) + 1, Math.floor(v[1]) + 1]];
    if (r.kind === "line") {
      return [[Math.floor(v[0]) + 0.5, Math.floor(v[1]) + 0.5], [Math.floor(v[2]) + 0.5, Math.floor(v[3]) + 0.5]];
    }
    const out = [];
    for (let i = 0; i < v.length; i += 2) out.push([v[i], v[i + 1]]);
    return out;
  }

  function bounds(r) {
    const p = points(r);
    const xs = p.map((q) => q[0]), ys = p.map((q) => q[1]);
    return [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)];
  }

  function trace(g, r, zoom) {
    const p = points(r).map(([x, y]) => [x * zoom, y * zoom]);
    g.beginPath();
    if (r.kind === "spot") {
      const [[x0, y0], [x1, y1]] = p;
      const cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
      g.rect(x0, y0, x1 - x0, y1 - y0);
      g.moveTo(cx + 8, cy);
      g.arc(cx, cy, 8, 0, 2 * Math.PI);
      return;
    }
    g.moveTo(p[0][0], p[0][1]);
    for (const q of p.slice(1)) g.lineTo(q[0], q[1]);
    if (r.kind !== "line") g.closePath();
  }

  // Drawn on the map's overlay after view.js's own marks.
  hooks.marks = (g, m, zoom) => {
    const regions = (pending || shown.regions).map((r) => (drag && drag.move && drag.name === r.name ? drag.moved : r));
    g.save();
    for (const r of regions.filter((e) => e.sensor === m.sensor)) {
      const state = worst(r.name);
      g.setLineDash(state === "cleared" ? [6, 4] : []);
      g.lineWidth = state === "raised" ? 3 : 2;
      g.strokeStyle = "#000";
      trace(g, r, zoom);
      g.lineWidth += 1.5;
      g.stroke();
      g.lineWidth -= 1.5;
      g.strokeStyle = COLOURS[state];
      g.stroke();
      if (r.name === shown.selected) {
        g.setLineDash([3, 3]);
        g.lineWidth = 1;
        g.strokeStyle = "#fff";
        g.stroke();
      }
    }
    g.setLineDash([4, 3]);
    g.lineWidth = 2;
    g.strokeStyle = "#fff";
    if (drag && !drag.move && drag.sensor === m.sensor) {
      trace(g, drawn(drag), zoom);
      g.stroke();
    }
    if (polygon && polygon.sensor === m.sensor) {
      const corners = polygon.pointer ? polygon.points.concat([polygon.pointer]) : polygon.points;
      g.beginPath();
      corners.forEach(([x, y], i) => (i ? g.lineTo(x * zoom, y * zoom) : g.moveTo(x * zoom, y * zoom)));
      g.stroke();
      for (const [x, y] of polygon.points) g.strokeRect(x * zoom - 3, y * zoom - 3, 6, 6);
    }
    g.restore();
  };

  const redraw = () => {
    if (window.calderixView && window.calderixView.redrawMarks) window.calderixView.redrawMarks();
    showFigures();
  };

  hooks.frame = (frame) => {
    shown.figures = frame.regions || {};
    shown.number = frame.number;
    showFigures();
  };

  hooks.status = (status) => {
    unit = status.unit;
    if (status.regions === undefined) return;
    shown.editable = !!status.regions_editable;
    if (status.regions_version !== shown.version) {
      shown.version = status.regions_version;
      shown.regions = status.regions;
      if (!shown.regions.some((r) => r.name === shown.selected)) shown.selected = null;
    }
    shown.alarms = status.alarms;
    hint();
    $("region-tool").disabled = !shown.editable;
    buildLists();
    redraw();
  };

  // The pointer on a map, in its pixels: x, y as fractions, and the map's size.
  function at(sensor, event) {
    const m = window.calderixView.frame && window.calderixView.frame.maps.find((e) => e.sensor === sensor);
    if (!m) return null;
    const rect = figures[sensor].image.getBoundingClientRect();
    const x = Math.min(m.width, Math.max(0, (event.clientX - rect.left) * m.width / rect.width));
    const y = Math.min(m.height, Math.max(0, (event.clientY - rect.top) * m.height / rect.height));
    return { x, y, width: m.width, height: m.height, zoom: rect.height / m.height };
  }

  const pixel = (p) => [Math.min(p.width - 1, Math.floor(p.x)), Math.min(p.height - 1, Math.floor(p.y))];
  // A polygon's corners lie on the middles of the pixels clicked.
  const centre = (p) => pixel(p).map((v) => v + 0.5);

  // The region a box or line drag makes: the pixels from the one it began on to the one it is on.
  function drawn(d) {
    const [[ax, ay], [bx, by]] = [d.from, d.to];
    if (d.kind === "line") return { name: d.name, sensor: d.sensor, kind: "line", values: [ax, ay, bx, by] };
    return { name: d.name, sensor: d.sensor, kind: "box",
             values: [Math.min(ax, bx), Math.min(ay, by), Math.abs(bx - ax) + 1, Math.abs(by - ay) + 1] };
  }

  function freeName(kind) {
    const names = new Set(shown.regions.map((r) => r.name));
    let n = 1;
    while (names.has(`${kind}-${n}`)) n++;
    return `${kind}-${n}`;
  }

  // Whether the point (in map pixels) is on the region, within `near` pixels.
  function hits(r, p, near) {
    if (r.kind === "box" || r.kind === "spot") {
      const [x0, y0, x1, y1] = bounds(r);
      return p.x >= x0 - near && p.x <= x1 + near && p.y >= y0 - near && p.y <= y1 + near;
    }
    const corners = points(r);
    const segments = r.kind === "line" ? [[corners[0], corners[1]]]
      : corners.map((c, i) => [c, corners[(i + 1) % corners.length]]);
    for (const [[ax, ay], [bx, by]] of segments) {
      const dx = bx - ax, dy = by - ay, length = dx * dx + dy * dy;
      const t = length ? Math.min(1, Math.max(0, ((p.x - ax) * dx + (p.y - ay) * dy) / length)) : 0;
      if (Math.hypot(p.x - ax - t * dx, p.y - ay - t * dy) <= near) return true;
    }
    // A line's two sides are one: a point is never inside it.
    let inside = false;
    corners.forEach(([ax, ay], i) => {
      const [bx, by] = corners[(i + 1) % corners.length];
      if ((ay > p.y) !== (by > p.y) && p.x < ax + (p.y - ay) * (bx - ax) / (by - ay)) inside = !inside;
    });
    return inside;
  }

  function moved(r, dx, dy) {
    const values = r.values.slice();
    // A box and a spot move by their first point; a line and a polygon by every point.
    const pairs = r.kind === "box" || r.kind === "spot" ? [0] : values.map((_, i) => i).filter((i) => i % 2 === 0);
    for (const i of pairs) { values[i] += dx; values[i + 1] += dy; }
    return { ...r, values };
  }

  hooks.figure = (sensor, f) => {
    f.labels = element("div", "region-labels");
    f.node.querySelector(".map-stack").append(f.labels);
    figures[sensor] = f;
    f.image.addEventListener("mousedown", (event) => {
      if (event.button !== 0 || !shown.editable || pending) return;
      const p = at(sensor, event);
      if (!p) return;
      event.preventDefault();
      const kind = tool();
      if (kind === "move") {
        const near = Math.max(1, 6 / p.zoom);
        const found = shown.regions.filter((r) => r.sensor === sensor && hits(r, p, near)).pop();
        shown.selected = found ? found.name : null;
        if (found) drag = { move: true, name: found.name, start: p, original: found, moved: found };
        buildLists();
        redraw();
      } else if (kind === "spot") {
        const [x, y] = pixel(p);
        change(shown.regions.concat([{ name: freeName("spot"), sensor, kind: "spot", values: [x, y] }]));
      } else if (kind === "polygon") {
        const corner = centre(p);
        if (!polygon || polygon.sensor !== sensor) polygon = { sensor, points: [], pointer: null };
        const first = polygon.points[0], last = polygon.points[polygon.points.length - 1];
        if (first && polygon.points.length >= 3 && Math.hypot(corner[0] - first[0], corner[1] - first[1]) * p.zoom <= 8) {
          closePolygon();
          return;
        }
        if (!last || last[0] !== corner[0] || last[1] !== corner[1]) polygon.points.push(corner);
        redraw();
      } else {
        const from = pixel(p);
        drag = { kind, sensor, name: freeName(kind), from, to: from };
        redraw();
      }
    });
    f.image.addEventListener("mousemove", (event) => {
      if (!polygon || polygon.sensor !== sensor) return;
      const p = at(sensor, event);
      if (p) { polygon.pointer = centre(p); redraw(); }
    });
    f.image.addEventListener("dblclick", (event) => {
      if (polygon && polygon.sensor === sensor) { event.preventDefault(); closePolygon(); }
    });
  };

  window.addEventListener("mousemove", (event) => {
    if (!drag) return;
    const p = at(drag.move ? drag.original.sensor : drag.sensor, event);
    if (!p) return;
    if (drag.move) {
      // By whole pixels, as the pointer crosses them.
      const [x, y] = pixel(p), [x0, y0] = pixel(drag.start);
      drag.moved = x === x0 && y === y0 ? drag.original : moved(drag.original, x - x0, y - y0);
    } else {
      drag.to = pixel(p);
    }
    redraw();
  });

  window.addEventListener("mouseup", (event) => {
    if (!drag || event.button !== 0) return;
    const done = drag;
    drag = null;
    if (done.move) {
      if (done.moved !== done.original) {
        change(shown.regions.map((r) => (r.name === done.name ? done.moved : r)));
      } else {
        redraw();
      }
      return;
    }
    change(shown.regions.concat([drawn(done)]));
  });

  window.addEventListener("keydown", (event) => {
    if (event.target && ["INPUT", "SELECT", "TEXTAREA"].includes(event.target.tagName)) return;
    if (event.key === "Escape") {
      polygon = null;
      drag = null;
      redraw();
    } else if (event.key === "Enter" && polygon) {
      closePolygon();
    } else if ((event.key === "Delete" || event.key === "Backspace") && shown.selected && shown.editable) {
      event.preventDefault();
      removeRegion(shown.selected);
    }
  });

  function closePolygon() {
    const corners = polygon;
    polygon = null;
    if (!corners || corners.points.length < 3) { redraw(); return; }
    change(shown.regions.concat([{ name: freeName("polygon"), sensor: corners.sensor, kind: "polygon",
                                   values: corners.points.flat() }]));
  }

  function removeRegion(name) {
    if (shown.selected === name) shown.selected = null;
    change(shown.regions.filter((r) => r.name !== name));
  }

  async function post(path, body) {
    const answer = await fetch(path, {
      method: "POST", headers: { "X-Calderix-Regions": "1", "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const said = await answer.json();
    shown.answer = { ok: answer.ok, status: answer.status, ...said };
    if (said.status) window.calderixViewHooks.status(said.status);
    return shown.answer;
  }

  // The page's regions to the server, which sets them on the camera: all of them, at the version
  // the page drew them on; another page's change in between is refused, and shown.
  async function change(regions) {
    pending = regions.map((r) => ({ name: r.name, sensor: r.sensor, kind: r.kind, values: r.values }));
    redraw();
    const message = $("region-message");
    try {
      const answer = await post("regions", { version: shown.version, regions: pending });
      message.textContent = answer.ok ? "" : `not changed: ${answer.error}`;
    } catch (error) {
      shown.answer = { ok: false, error: String(error.message || error) };
      message.textContent = `not changed: ${shown.answer.error}`;
    } finally {
      pending = null;
      buildLists();
      redraw();
    }
  }

  async function acknowledge(name, button) {
    button.disabled = true;
    const message = $("region-message");
    try {
      const answer = await post("acknowledge", { alarm: name });
      message.textContent = answer.ok ? "" : `not acknowledged: ${answer.error}`;
    } catch (error) {
      shown.answer = { ok: false, error: String(error.message || error) };
      message.textContent = `not acknowledged: ${shown.answer.error}`;
    }
  }

})();
