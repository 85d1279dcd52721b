// SPDX-License-Identifier: GPL-2.0
#include "page.h"

namespace hmctl::page {

const std::string_view html = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>hostmeter</title>
<link rel="stylesheet" href="page.css">
<script src="chart.js" defer></script>
<script src="page.js" defer></script>
</head>
<body>
<header>
  <h1>hostmeter</h1>
  <p id="summary">loading&hellip;</p>
  <p id="warning" role="alert" hidden></p>
  <input id="filter" type="search" placeholder="filter: name, group, address" aria-label="filter the stations">
</header>
<main>
  <section id="chart-box" hidden>
    <div class="chart-head">
      <h2 id="chart-title"></h2>
      <div id="levels" role="group" aria-label="buckets">
        <button type="button" data-by="hour">hours</button>
        <button type="button" data-by="day">days</button>
        <button type="button" data-by="month">months</button>
      </div>
    </div>
    <svg id="chart" viewBox="0 0 800 220" role="img"></svg>
    <p id="chart-note"></p>
  </section>
  <div class="table-box">
    <table id="stations">
      <thead><tr>
        <th data-key="name">name</th>
        <th data-key="group">group</th>
        <th data-key="mac">address</th>
        <th data-key="ip">IP</th>
        <th data-key="down_rate" class="num">down/s</th>
        <th data-key="up_rate" class="num">up/s</th>
        <th data-key="today" class="num" title="from the history: what the collector recorded since midnight">today</th>
        <th data-key="month" class="num" title="from the history: what the collector recorded this month">month</th>
        <th data-key="quota" class="quota" hidden>quota</th>
        <th data-key="down_bytes" class="num" title="the module's counters, which restart when it forgets an idle station">download</th>
        <th data-key="up_bytes" class="num">upload</th>
        <th data-key="down6" class="num v6" hidden>IPv6 down</th>
        <th data-key="up6" class="num v6" hidden>IPv6 up</th>
        <th data-key="conn" class="num conn">conn</th>
      </tr></thead>
      <tbody></tbody>
    </table>
  </div>
</main>
</body>
</html>
)";

const std::string_view css = R"(:root { --up: #d9822b; --down: #2b6cb0; --line: #d8dde3; font-family: system-ui, sans-serif; }
body { margin: 0; color: #1d232a; background: #f6f7f9; }
header { display: flex; flex-wrap: wrap; gap: .5rem 1.5rem; align-items: baseline; padding: .75rem 1rem; background: #fff; border-bottom: 1px solid var(--line); }
h1 { font-size: 1.2rem; margin: 0; }
h2 { font-size: 1rem; margin: 0; }
#summary { margin: 0; color: #4a5561; }
#warning { margin: 0; color: #8a1c00; font-weight: bold; }
#filter { margin-left: auto; padding: .3rem .5rem; min-width: 14rem; }
main { padding: 1rem; }
.table-box { overflow-x: auto; background: #fff; border: 1px solid var(--line); }
table { border-collapse: collapse; width: 100%; font-size: .9rem; }
th, td { padding: .3rem .6rem; text-align: left; white-space: nowrap; }
th { position: sticky; top: 0; background: #eef1f4; cursor: pointer; user-select: none; }
th.sorted::after { content: " \25BE"; }
th.sorted.asc::after { content: " \25B4"; }
.num { text-align: right; font-variant-numeric: tabular-nums; }
tbody tr:nth-child(even) { background: #f9fafb; }
tbody tr:hover, tbody tr.selected { background: #e3edf8; cursor: pointer; }
td.mac { font-family: ui-monospace, monospace; }
.local { margin-left: .4em; padding: 0 .3em; border: 1px solid var(--line); border-radius: .3em; font-family: system-ui, sans-serif; font-size: .75rem; color: #4a5561; }
#chart-box { background: #fff; border: 1px solid var(--line); padding: .75rem; margin-bottom: 1rem; }
.chart-head { display: flex; flex-wrap: wrap; justify-content: space-between; gap: .5rem; }
#levels button { padding: .2rem .6rem; border: 1px solid var(--line); background: #fff; }
#levels button.on { background: var(--down); color: #fff; }
#chart { width: 100%; height: 220px; }
#chart .up { fill: var(--up); }
#chart .down { fill: var(--down); }
#chart text { font-size: 11px; fill: #4a5561; }
#chart .readout text { font-size: 12px; fill: #1d232a; }
td.quota meter { width: 6rem; vertical-align: middle; margin-right: .4rem; }
td.quota.exceeded, td.quota.blocked { color: #8a1c00; font-weight: bold; }
td.quota.warned { color: #8a5a00; }
#chart-note { margin: .25rem 0 0; color: #4a5561; font-size: .85rem; }
@media (max-width: 600px) { th:nth-child(4), td:nth-child(4), .conn { display: none; } #filter { margin-left: 0; } td.quota meter { width: 3rem; } }
)";

const std::string_view script = R"('use strict';
// Live table from /api/live, a chart per station from /api/history.
const state = { stations: [], key: 'down_rate', asc: false, mac: null, by: 'hour' };
const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
const quotaStates = ['ok', 'warned', 'exceeded', 'blocked'];

function human(n) {
  let u = 0;
  while (n >= 1023.5 && u + 1 < units.length) { n /= 1024; u++; }
  return u === 0 ? Math.round(n) + ' B' : n.toFixed(1) + ' ' + units[u];
}

function cell(tr, text, cls) {
  const td = tr.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

// The IPv6 share as sort keys, and an IPv6-only station's address in place of 0.0.0.0.
function prepare(s) {
  s.down6 = s.ipv6 ? s.ipv6.down_bytes : 0;
  s.up6 = s.ipv6 ? s.ipv6.up_bytes : 0;
  s.addr = s.ip === '0.0.0.0' && s.ipv6 ? s.ipv6.ip : s.ip;
  // The history's, which does not restart when the module forgets an idle station.
  s.today = s.today ? s.today.down_bytes + s.today.up_bytes : -1;
  s.month = s.month ? s.month.down_bytes + s.month.up_bytes : -1;
  // Sorted by how bad, then by the share used.
  s.quota_rank = s.quota ? quotaStates.indexOf(s.quota.state) + Math.min(s.quota.used / Math.max(s.quota.allowed, 1), 1) : -1;
  return s;
}

function compare(a, b) {
  const k = state.key;
  let d;
  if (k === 'name' || k === 'group' || k === 'mac') d = (a[k] || '\uffff').localeCompare(b[k] || '\uffff');
  else if (k === 'ip') d = a.ip.split('.').reduce((x, p) => x * 256 + +p, 0) - b.ip.split('.').reduce((x, p) => x * 256 + +p, 0);
  else if (k === 'quota') d = a.quota_rank - b.quota_rank;
  else d = a[k] - b[k];
  if (d === 0) return a.mac.localeCompare(b.mac);
  return state.asc ? d : -d;
}

function render() {
  const filter = document.getElementById('filter').value.trim().toLowerCase();
  const rows = state.stations.filter(s => !filter ||
    (s.name + ' ' + s.group + ' ' + s.mac + ' ' + s.ip + ' ' + (s.ipv6 ? s.ipv6.ip : '')).toLowerCase().includes(filter));
  rows.sort(compare);
  const v6 = state.stations.some(s => s.ipv6);
  const quotas = state.stations.some(s => s.quota);
  const body = document.createElement('tbody');
  for (const s of rows) {
    const tr = body.insertRow();
    tr.dataset.mac = s.mac;
    tr.dataset.upBytes = s.up_bytes;
    tr.dataset.downBytes = s.down_bytes;
    if (s.mac === state.mac) tr.className = 'selected';
    cell(tr, s.name);
    cell(tr, s.group);
    const mac = cell(tr, s.mac, 'mac');
    // A locally administered address: most often a phone's private, rotating one.
    if (s.local) {
      const mark = document.createElement('span');
      mark.className = 'local';
      mark.textContent = 'local';
      mark.title = 'a locally administered address: private, it may change';
      mac.append(mark);
    }
    cell(tr, s.addr, 'ip');
    cell(tr, human(s.down_rate) + '/s', 'num');
    cell(tr, human(s.up_rate) + '/s', 'num');
    cell(tr, s.today < 0 ? '' : human(s.today), 'num');
    cell(tr, s.month < 0 ? '' : human(s.month), 'num');
    if (quotas) quotaCell(tr, s.quota);
    cell(tr, human(s.down_bytes), 'num');
    cell(tr, human(s.up_bytes), 'num');
    if (v6)
      for (const n of [s.down6, s.up6]) {
        const td = cell(tr, s.ipv6 ? human(n) : '', 'num v6');
        if (s.ipv6) td.dataset.bytes = n;
      }
    cell(tr, s.conn, 'num conn');
  }
  const table = document.getElementById('stations');
  table.replaceChild(body, table.tBodies[0]);
  for (const th of table.tHead.rows[0].cells) {
    if (th.classList.contains('v6')) th.hidden = !v6;
    if (th.classList.contains('quota')) th.hidden = !quotas;
    th.classList.toggle('sorted', th.dataset.key === state.key);
    th.classList.toggle('asc', th.dataset.key === state.key && state.asc);
  }
}

// A bar of the period's use against the limit and its bonus, then the state.
function quotaCell(tr, q) {
  const td = cell(tr, '', 'quota');
  if (!q) return;
  td.classList.add(q.state);
  td.dataset.state = q.state;
  td.dataset.used = q.used;
  td.dataset.allowed = q.allowed;
  td.title = q.target + ': ' + human(q.used) + ' of ' + human(q.allowed) +
    (q.period_end ? ', until ' + new Date(q.period_end * 1000).toLocaleString() : '');
  const bar = document.createElement('meter');
  bar.min = 0;
  bar.max = Math.max(q.allowed, 1);
  bar.value = Math.min(q.used, bar.max);
  bar.high = bar.max * 0.8;
  bar.optimum = 0;
  td.appendChild(bar);
  td.appendChild(document.createTextNode(q.state + ' ' + human(q.used) + ' / ' + human(q.allowed)));
}

async function refresh() {
  try {
    const r = await fetch('api/live');
    const live = await r.json();
    state.stations = live.stations.map(prepare);
    document.getElementById('summary').textContent = live.stations.length + ' stations, ' +
      human(live.totals.down_rate) + '/s down, ' + human(live.totals.up_rate) + '/s up';
    const warning = document.getElementById('warning');
    const lost = live.offload_unattributed || 0;
    warning.hidden = lost === 0;
    warning.textContent = lost ? lost + ' offloaded flows are not counted: see the router\'s kernel log' : '';
    render();
  } catch (e) {
    document.getElementById('summary').textContent = 'cannot reach hostmeterctl serve';
  }
  setTimeout(refresh, 5000);
}

async function chart() {
  if (!state.mac) return;
  location.hash = 'mac=' + state.mac + '&by=' + state.by;
  for (const b of document.querySelectorAll('#levels button')) b.classList.toggle('on', b.dataset.by === state.by);
  const box = document.getElementById('chart-box');
  box.hidden = false;
  const s = state.stations.find(x => x.mac === state.mac);
  document.getElementById('chart-title').textContent = (s && s.name ? s.name + ' ' : '') + state.mac;
  const r = await fetch('api/history?mac=' + encodeURIComponent(state.mac) + '&by=' + state.by);
  const h = await r.json();
  const pts = h.points;
  // Drawn in the chart's own pixels, so that the labels keep their shape.
  const max = hmChart.draw(document.getElementById('chart'), pts, state.by);
  const t = pts.reduce((a, p) => [a[0] + p.down_bytes, a[1] + p.up_bytes, a[2] + p.down6_bytes, a[3] + p.up6_bytes], [0, 0, 0, 0]);
  document.getElementById('chart-note').textContent = pts.length ? pts.length + ' ' + state.by +
    's: ' + human(t[0]) + ' down (blue), ' + human(t[1]) + ' up (orange)' +
    (t[2] || t[3] ? ', of them IPv6 ' + human(t[2]) + ' down, ' + human(t[3]) + ' up (lighter)' : '') +
    '; most ' + human(max) + ' in one'
    : 'no history for this station yet';
}

document.addEventListener('DOMContentLoaded', () => {
  const hash = new URLSearchParams(location.hash.slice(1));
  if (hash.get('mac')) state.mac = hash.get('mac').toUpperCase();
  if (['hour', 'day', 'month'].includes(hash.get('by'))) state.by = hash.get('by');
  document.querySelector('#stations thead').addEventListener('click', e => {
    const key = e.target.dataset && e.target.dataset.key;
    if (!key) return;
    // Text ascends and numbers descend at first; a second click turns it round.
    state.asc = state.key === key ? !state.asc : ['name', 'group', 'mac', 'ip'].includes(key);
    state.key = key;
    render();
  });
  document.querySelector('#stations').addEventListener('click', e => {
    const tr = e.target.closest('tbody tr');
    if (!tr) return;
    state.mac = tr.dataset.mac;
    render();
    chart();
  });
  document.getElementById('levels').addEventListener('click', e => {
    if (!e.target.dataset.by) return;
    state.by = e.target.dataset.by;
    chart();
  });
  document.getElementById('filter').addEventListener('input', render);
  refresh().then(chart);
});
)";

} // namespace hmctl::page
