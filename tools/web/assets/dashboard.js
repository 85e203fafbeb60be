// The meters' page: the live table and the power plot, fed by rn8209-web's event stream
// (/api/stream) and its last hour of power (/api/power). Everything it shows comes from the
// daemons' snapshots as they are: a value a meter does not report is shown as a dash.
"use strict";

(() => {
  const HOUR_S = 3600;
  const COLUMNS = [
    { key: "voltage_v", label: "Voltage (V)", digits: 2 },
    { key: "current_a", label: "Current (A)", digits: 3 },
    { key: "active_power_w", label: "Power (W)", digits: 1 },
    { key: "power_factor", label: "PF", digits: 3 },
    { key: "frequency_hz", label: "Frequency (Hz)", digits: 2 },
  ];
  const ENERGY_COLUMNS = [
    { key: "import_active_kwh", label: "Import (kWh)", digits: 3 },
    { key: "export_active_kwh", label: "Export (kWh)", digits: 3 },
  ];
  const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#8c564b", "#e377c2"];
  const TOTAL_COLOUR = "#222222";

  const body = document.querySelector("#live tbody");
  const link = document.getElementById("link");
  const plotBox = document.getElementById("power-plot");

  let names = [];        // the meters, in the server's order
  let rows = new Map();  // name (or "total") -> its row's cells by column key
  let plot = null;
  let data = null;       // uPlot's columns: times (s), one series per meter, then the total
  let drawPending = false;

  const number = (value, digits) =>
    typeof value === "number" && Number.isFinite(value) ? value.toFixed(digits) : "—";

  function setLink(text, level) {
    link.textContent = text;
    link.className = "badge " + level;
  }

  function cell(row, key, label, classes) {
    const td = document.createElement("td");
    td.dataset.label = label;
    td.dataset.field = key;
    td.className = classes;
    row.appendChild(td);
    return td;
  }

  function addRow(name, isTotal) {
    const tr = document.createElement("tr");
    tr.dataset.meter = name;
    if (isTotal) tr.className = "total";
    const cells = {};
    const nameCell = cell(tr, "name", "Meter", "name");
    nameCell.textContent = isTotal ? "Total" : name;
    cells.state = cell(tr, "state", "State", "");
    for (const c of COLUMNS.concat(ENERGY_COLUMNS))
      cells[c.key] = cell(tr, c.key, c.label, "number value");
    cells.flash = cell(tr, "flash", "Flash", "");
    cells.time = cell(tr, "time", "Updated", "value");
    body.appendChild(tr);
    rows.set(isTotal ? "total" : name, { tr, cells });
  }

  // The meter's state in words and how good it is.
  function stateOf(view) {
    if (view.status === "connecting") return ["connecting", "warn"];
    if (view.status === "offline") return ["daemon away", "bad"];
    const s = view.snapshot;
    const chip = s.chip || {};
    if (chip.status && chip.status !== "ok") return ["chip " + chip.status.replace(/_/g, " "), "bad"];
    const code = s.state ? s.state.code : null;
    const text = s.state ? s.state.text : "unknown";
    if (code === 4) return [text, "ok"];
    if (code === 8 || code === 9) return [text, "bad"];
    return [text, "warn"];
  }

  function flashOf(flash) {
    if (!flash) return ["—", ""];
    if (!flash.can_save) return ["cannot save", "bad"];
    const worked = (flash.skipped_sectors || 0) + (flash.erase_retries || 0) +
      (flash.bitmap_erase_failures || 0) + (flash.bitmap_write_failures || 0);
    return worked > 0 ? [worked + " faults worked around", "warn"] : ["ok", "ok"];
  }

  function showMeter(view) {
    const row = rows.get(view.name);
    if (!row) return;
    const s = view.snapshot;
    const [state, level] = stateOf(view);
    row.cells.state.textContent = state;
    row.cells.state.className = level;
    row.cells.state.title = view.problem || "";
    row.tr.classList.toggle("offline", view.status !== "online");
    for (const c of COLUMNS) row.cells[c.key].textContent = number(s && s[c.key], c.digits);
    const energy = s && s.energy;
    for (const c of ENERGY_COLUMNS) row.cells[c.key].textContent = number(energy && energy[c.key], c.digits);
    const [flash, flashLevel] = flashOf(s && s.flash);
    row.cells.flash.textContent = flash;
    row.cells.flash.className = flashLevel;
    row.cells.time.textContent = s && s.time ? new Date(s.time).toLocaleTimeString() : "—";
    // A meter without a reading leaves a gap in its line.
    const watts = s && typeof s.active_power_w === "number" ? s.active_power_w : null;
    addPoint(names.indexOf(view.name) + 1, s ? Date.parse(s.time) / 1000 : Date.now() / 1000, watts);
  }

  function showTotal(total) {
    const row = rows.get("total");
    if (!row || !total) return;
    const complete = typeof total.active_power_w === "number";
    row.cells.state.textContent = complete ? "all meters" : "incomplete";
    row.cells.state.className = complete ? "ok" : "warn";
    for (const c of COLUMNS) row.cells[c.key].textContent = number(total[c.key], c.digits);
    for (const c of ENERGY_COLUMNS)
      row.cells[c.key].textContent = number(total.energy && total.energy[c.key], c.digits);
    row.cells.flash.textContent = "";
    row.cells.time.textContent = complete ? new Date().toLocaleTimeString() : "—";
    addPoint(names.length + 1, Date.now() / 1000, complete ? total.active_power_w : null);
  }

  // ---- The plot.

  function plotSize() {
    const width = Math.max(280, plotBox.clientWidth);
    return { width, height: width < 600 ? 220 : 300 };
  }

  function makePlot(power) {
    const hasTotal = Array.isArray(power.total);
    const times = power.meters.length
      ? power.meters[0].active_power_w.map((_, i) => (power.start_ms + i * power.step_ms) / 1000)
      : [];
    data = [times];
    const series = [{}];
    power.meters.forEach((m, i) => {
      data.push(m.active_power_w.slice());
      series.push({ label: m.name, stroke: COLOURS[i % COLOURS.length], width: 2,
                    value: (u, v) => number(v, 1) + " W" });
    });
    if (hasTotal) {
      data.push(power.total.slice());
      series.push({ label: "Total", stroke: TOTAL_COLOUR, width: 2, dash: [6, 4],
                    value: (u, v) => number(v, 1) + " W" });
    }
    // Steps before the first reading (before rn8209-web started) are left out of the plot.
    let first = 0;
    while (first < times.length && data.slice(1).every((column) => column[first] == null)) first++;
    if (first === times.length) first = Math.max(0, times.length - 1);
    data = data.map((column) => column.slice(first));
    if (plot) plot.destroy();
    plot = new uPlot({
      ...plotSize(),
      series,
      // Power from zero up, so that a small change does not look like a large one.
      scales: { x: { time: true },
                y: { range: (u, min, max) => [Math.min(0, min), max > 0 ? max * 1.1 : 1] } },
      axes: [{}, { label: "W", size: 60 }],
      legend: { live: true },
    }, data, plotBox);
  }

  // A live reading of SERIES at TIME (seconds): in the newest second's column, or a new one.
  // Columns older than an hour go.
  function addPoint(series, time, watts) {
    if (!data || series >= data.length) return;
    const second = Math.floor(time);
    const times = data[0];
    if (!times.length || second > times[times.length - 1]) {
      times.push(second);
      for (let i = 1; i < data.length; i++) data[i].push(undefined);  // undefined: joined over
    }
    let at = times.length - 1;
    while (at > 0 && times[at] > second) at--;
    if (times[at] !== second) return;  // older than the newest column: already in a step
    data[series][at] = watts;
    while (times.length && times[0] < second - HOUR_S) for (const column of data) column.shift();
    if (!drawPending) {
      drawPending = true;
      requestAnimationFrame(() => {
        drawPending = false;
        if (plot) plot.setData(data);
      });
    }
  }

  async function loadPower() {
    try {
      const answer = await fetch("/api/power", { cache: "no-store" });
      if (!answer.ok) throw new Error("HTTP " + answer.status);
      makePlot(await answer.json());
    } catch (e) {
      setLink("no power history: " + e.message, "warn");
    }
  }

  window.addEventListener("resize", () => {
    if (plot) plot.setSize(plotSize());
  });

  // ---- The stream.

  function showAll(board) {
    names = board.meters.map((m) => m.name);
    body.replaceChildren();
    rows = new Map();
    for (const name of names) addRow(name, false);
    if (board.total !== undefined) addRow("total", true);
    return loadPower().then(() => {
      for (const view of board.meters) showMeter(view);
      showTotal(board.total);
    });
  }

  // A page kept in the back-forward cache would hold its stream open, and a browser serves only
  // six connections to one server: the stream closes when the page is hidden and opens again when
  // it is shown.
  let stream = null;
  let ready = Promise.resolve();
  function follow() {
    if (stream) return;
    stream = new EventSource("/api/stream");
    stream.addEventListener("open", () => setLink("live", "ok"));
    stream.addEventListener("error", () => setLink("reconnecting", "bad"));
    stream.addEventListener("meters", (e) => {
      ready = showAll(JSON.parse(e.data));
    });
    stream.addEventListener("meter", (e) => {
      const view = JSON.parse(e.data);
      ready.then(() => showMeter(view));
    });
    stream.addEventListener("total", (e) => {
      const total = JSON.parse(e.data);
      ready.then(() => showTotal(total));
    });
  }
  window.addEventListener("pagehide", () => {
    if (stream) stream.close();
    stream = null;
  });
  window.addEventListener("pageshow", follow);
  follow();
})();
