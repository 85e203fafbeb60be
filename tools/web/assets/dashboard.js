// The meters' page: the live table and the power plot, fed by rn8209-web's event stream
// (/api/stream) and its last hour of power (/api/power) with the daemons' load profile before
// it; the day and month energies from the snapshots; bar charts of the load profile by the hour
// and by the day, and the latest events, asked again whenever a daemon reports new rows or
// events. Everything it shows comes from the daemons as they are: a value a meter does not
// report is shown as a dash.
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
  const energyBody = document.querySelector("#energy tbody");
  const eventsBody = document.querySelector("#events tbody");
  const profileMeter = document.getElementById("profile-meter");
  const profileDay = document.getElementById("profile-day");
  const profileMonth = document.getElementById("profile-month");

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
    cells.history = cell(tr, "history", "History", "");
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

  // The history database's state in words and how good it is.
  function historyOf(history) {
    if (!history) return ["—", "", ""];
    const level = { ok: "ok", off: "", moved_aside: "warn" }[history.state] ?? "bad";
    return [history.state.replace(/_/g, " "), level, history.reason || history.moved_to || ""];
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
    const [history, historyLevel, why] = historyOf(s && s.history);
    row.cells.history.textContent = history;
    row.cells.history.className = historyLevel;
    row.cells.history.title = why;
    row.cells.time.textContent = s && s.time ? new Date(s.time).toLocaleTimeString() : "—";
    // A meter without a reading leaves a gap in its line.
    const watts = s && typeof s.active_power_w === "number" ? s.active_power_w : null;
    addPoint(names.indexOf(view.name) + 1, s ? Date.parse(s.time) / 1000 : Date.now() / 1000, watts);
    takeHistoryNews(view.name, s && s.history);
    latest.set(view.name, s);
    showEnergiesSoon();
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
    row.cells.history.textContent = "";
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
      return;
    }
    fillFromProfile();
  }

  // The part of the last hour before rn8209-web's own readings, from the daemons' profile rows:
  // each row's mean power at its end, a gap row as a gap.
  async function fillFromProfile() {
    const now = Date.now();
    const before = data[0].length ? data[0][0] * 1000 : now;
    const points = new Map();  // time (s) -> watts by meter
    await Promise.all(names.map(async (name, m) => {
      const rows = await profileRows(name, new Date(now - HOUR_S * 1000).toISOString(),
                                     new Date(before).toISOString(), "interval").catch(() => []);
      for (const row of rows) {
        const time = Math.floor(Date.parse(row.end) / 1000);
        if (!points.has(time)) points.set(time, []);
        points.get(time)[m] = row.gap || !row.active_power_w ? null : row.active_power_w.mean;
      }
    }));
    const first = data[0].length ? data[0][0] : Infinity;
    const times = [...points.keys()].filter((t) => t < first).sort((a, b) => a - b);
    if (!times.length || !plot) return;
    data[0] = times.concat(data[0]);
    for (let series = 1; series < data.length; series++)
      data[series] = times.map((t) => points.get(t)[series - 1]).concat(data[series]);
    plot.setData(data);
  }

  // ---- The load profile and the events, asked of the daemons through rn8209-web.

  async function getJson(url) {
    const answer = await fetch(url, { cache: "no-store" });
    const body = await answer.json();
    if (!answer.ok) throw new Error(body.message || "HTTP " + answer.status);
    return body;
  }

  // Every row of METER from FROM to TO (local dates or UTC times), page after page.
  async function profileRows(meter, from, to, resolution) {
    const rows = [];
    for (let page = 0; page < 50 && from; page++) {
      const query = new URLSearchParams({ from, to, resolution });
      const answer = await getJson(`/api/meters/${encodeURIComponent(meter)}/history?${query}`);
      rows.push(...answer.rows);
      from = answer.next;
    }
    return rows;
  }

  const pad = (n) => String(n).padStart(2, "0");
  const dateText = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

  // The energies of today, yesterday, this month and last month, per tariff where a tariff has
  // any, and with more than one meter the total of all tariffs.
  const latest = new Map();  // meter -> its latest snapshot
  const PERIODS = ["today", "yesterday", "this_month", "last_month"];
  const DIRECTIONS = [["import_active_kwh", "import"], ["export_active_kwh", "export"]];
  let energyPending = false;

  function showEnergiesSoon() {
    if (energyPending) return;
    energyPending = true;
    requestAnimationFrame(() => {
      energyPending = false;
      showEnergies();
    });
  }

  function energyRow(meter, label, values, className) {
    const tr = document.createElement("tr");
    tr.dataset.meter = meter;
    tr.dataset.energy = label;
    if (className) tr.className = className;
    cell(tr, "name", "Meter", "name").textContent = meter;
    cell(tr, "energy", "Energy", "").textContent = label;
    ["Today", "Yesterday", "This month", "Last month"].forEach((title, i) => {
      cell(tr, PERIODS[i], title, "number value").textContent = number(values[i], 4);
    });
    energyBody.appendChild(tr);
  }

  function showEnergies() {
    energyBody.replaceChildren();
    const sums = DIRECTIONS.map(() => PERIODS.map(() => 0));
    let complete = names.length > 1;
    for (const name of names) {
      const periods = latest.get(name) && latest.get(name).energy_periods;
      if (!periods) {
        complete = false;
        energyRow(name, "—", [], "offline");
        continue;
      }
      DIRECTIONS.forEach(([key, word], d) => {
        const all = PERIODS.map((p) => periods[p][key]);
        all.forEach((v, i) => {
          if (typeof v === "number") sums[d][i] += v; else complete = false;
        });
        energyRow(name, word, all);
        for (let t = 0; t < 4; t++) {
          const tariff = PERIODS.map((p) => periods[p].tariffs[t][key]);
          if (tariff.some((v) => v > 0)) energyRow(name, `${word}, tariff ${t + 1}`, tariff);
        }
      });
    }
    if (complete)
      DIRECTIONS.forEach(([, word], d) => energyRow("Total", word, sums[d], "total"));
  }

  // The bar charts of the meter chosen: its energy per hour of a day and per day of a month.
  const charts = { hour: null, day: null };

  function drawBars(which, rows, note) {
    const box = document.getElementById(which + "-plot");
    // Each bar in the middle of its hour or day.
    const half = which === "hour" ? 1800 : 43200;
    const times = rows.map((r) => Date.parse(r.start) / 1000 + half);
    const energy = (key) => rows.map((r) => (r.increments ? r.increments[key] : null));
    const columns = [times, energy("import_active_kwh"), energy("export_active_kwh")];
    document.getElementById(which + "-note").textContent = note;
    if (charts[which]) charts[which].destroy();
    charts[which] = null;
    if (!rows.length) return;
    const bars = (align) => uPlot.paths.bars({ size: [0.4, 40], align });
    charts[which] = new uPlot({
      width: Math.max(280, box.clientWidth), height: 200,
      series: [{}, { label: "import", fill: "#1f77b4", stroke: "#1f77b4", paths: bars(-1),
                     points: { show: false }, value: (u, v) => number(v, 4) + " kWh" },
                   { label: "export", fill: "#ff7f0e", stroke: "#ff7f0e", paths: bars(1),
                     points: { show: false }, value: (u, v) => number(v, 4) + " kWh" }],
      // From the first row's start to the last one's end; from the rows themselves, as uPlot
      // widens a range of one value by far more.
      scales: { x: { time: true, range: () => [times[0] - half, times[times.length - 1] + half] },
                y: { range: (u, min, max) => [0, max > 0 ? max * 1.1 : 0.001] } },
      axes: [{}, { size: 60 }],
    }, columns, box);
  }

  async function loadChart(which) {
    const meter = profileMeter.value;
    if (!meter) return;
    let from, to, resolution;
    if (which === "hour") {
      const day = new Date(profileDay.value + "T00:00:00");
      if (Number.isNaN(day.getTime())) return;
      from = profileDay.value;
      to = dateText(new Date(day.getFullYear(), day.getMonth(), day.getDate() + 1));
      resolution = "hour";
    } else {
      const [year, month] = profileMonth.value.split("-").map(Number);
      if (!year || !month) return;
      from = `${year}-${pad(month)}-01`;
      to = dateText(new Date(year, month, 1));
      resolution = "day";
    }
    try {
      const rows = await profileRows(meter, from, to, resolution);
      drawBars(which, rows, rows.length ? "" : "no profile rows for this " +
        (which === "hour" ? "day" : "month"));
    } catch (e) {
      drawBars(which, [], e.message);
    }
  }

  function loadCharts() {
    loadChart("hour");
    loadChart("day");
  }

  function resetChoices() {
    const chosen = profileMeter.value;
    profileMeter.replaceChildren(...names.map((n) => new Option(n, n)));
    if (names.includes(chosen)) profileMeter.value = chosen;
    const today = new Date();
    if (!profileDay.value) profileDay.value = dateText(today);
    if (!profileMonth.value) profileMonth.value = dateText(today).slice(0, 7);
  }
  profileMeter.addEventListener("change", loadCharts);
  profileDay.addEventListener("change", () => loadChart("hour"));
  profileMonth.addEventListener("change", () => loadChart("day"));

  // The latest events of every meter, newest first.
  function describe(details) {
    return Object.entries(details || {}).map(([key, value]) => {
      if (value && typeof value === "object")
        value = "import_active_kwh" in value ? number(value.import_active_kwh, 4) + " kWh imported"
                                             : JSON.stringify(value);
      return `${key.replace(/_/g, " ")} ${value}`;
    }).join(", ");
  }

  async function loadEvents() {
    let answer;
    try {
      answer = await getJson("/api/events?limit=20");
    } catch (e) {
      document.getElementById("events-note").textContent = "no events: " + e.message;
      return;
    }
    eventsBody.replaceChildren();
    for (const e of answer.events) {
      const tr = document.createElement("tr");
      tr.dataset.kind = e.kind;
      cell(tr, "time", "Time", "name").textContent = new Date(e.time).toLocaleString();
      cell(tr, "meter", "Meter", "").textContent = e.meter;
      cell(tr, "kind", "Event", "").textContent =
        e.kind.replace(/_/g, " ") + (e.phase ? " " + e.phase : "");
      cell(tr, "details", "Details", "details").textContent = describe(e.details);
      cell(tr, "client", "By", "").textContent = e.client
        ? `uid ${e.client.uid} gid ${e.client.gid} (${e.client.process || "?"}, pid ${e.client.pid})`
        : "";
      eventsBody.appendChild(tr);
    }
    document.getElementById("events-note").textContent =
      (answer.events.length ? "" : "no events yet. ") +
      answer.unavailable.map((u) => u.message).join("; ");
  }

  // A daemon that wrote rows or events since the page last asked: ask again, at most once a
  // second for each.
  const written = new Map();  // meter -> {rows, events}
  const soon = {};
  function later(what, run) {
    if (soon[what]) return;
    soon[what] = setTimeout(() => {
      soon[what] = null;
      run();
    }, 1000);
  }
  function takeHistoryNews(name, history) {
    if (!history) return;
    const before = written.get(name) || { rows: -1, events: -1 };
    written.set(name, { rows: history.rows_written, events: history.events_written });
    if (history.events_written !== before.events) later("events", loadEvents);
    if (history.rows_written !== before.rows && name === profileMeter.value)
      later("charts", loadCharts);
  }

  window.addEventListener("resize", () => {
    if (plot) plot.setSize(plotSize());
    for (const which of ["hour", "day"]) {
      const box = document.getElementById(which + "-plot");
      if (charts[which]) charts[which].setSize({ width: Math.max(280, box.clientWidth), height: 200 });
    }
  });

  // ---- The stream.

  function showAll(board) {
    names = board.meters.map((m) => m.name);
    body.replaceChildren();
    rows = new Map();
    for (const name of names) addRow(name, false);
    if (board.total !== undefined) addRow("total", true);
    latest.clear();
    written.clear();
    resetChoices();
    loadCharts();
    loadEvents();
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
