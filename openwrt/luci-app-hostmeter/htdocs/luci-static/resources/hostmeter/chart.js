'use strict';
'require baseclass';

/*
 * A station's traffic as bars on a time axis, drawn into an <svg>: one bar
 * per bucket of the history (hour, day or month, in local time) at the
 * place of its start, so that a bucket without traffic is a gap; download
 * at the foot, upload above it, each family's IPv6 share lighter at the
 * foot of its part. Labelled axes (bytes in binary units) and the value of
 * the bucket under the pointer.
 *
 * One source for both pages: LuCI loads it as a class ('require
 * hostmeter.chart'); hostmeterctl serve embeds it, handing in a
 * baseclass whose extend returns the object as it is.
 */

var units = [ 'B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB' ];
var SVG = 'http://www.w3.org/2000/svg';
var colors = { down: '#2b6cb0', up: '#d9822b', down6: '#7fa7d6', up6: '#edb47a' };
var HOUR = 3600, DAY = 86400;

function el(tag, attrs, parent) {
	var e = document.createElementNS(SVG, tag);
	for (var k in attrs)
		e.setAttribute(k, attrs[k]);
	if (parent)
		parent.appendChild(e);
	return e;
}

function pad2(n) { return (n < 10 ? '0' : '') + n; }

/* 0, 512 B, 1.5 KiB, 200 MiB: at most one decimal, none when whole. */
function bytes(n) {
	var u = 0;
	while (n >= 1023.95 && u + 1 < units.length) {
		n /= 1024;
		u++;
	}
	if (u === 0)
		return Math.round(n) + ' B';
	var s = n.toFixed(1);
	return (s.slice(-2) === '.0' ? s.slice(0, -2) : s) + ' ' + units[u];
}

/* Where the bucket that starts at t ends: an hour, a local day or month on. */
function next(t, by) {
	if (by === 'hour')
		return t + HOUR;
	var d = new Date(t * 1000);
	if (by === 'day')
		d.setDate(d.getDate() + 1);
	else
		d.setMonth(d.getMonth() + 1);
	return d.getTime() / 1000;
}

function bucketName(t, by) {
	var d = new Date(t * 1000);
	var date = d.getFullYear() + '-' + pad2(d.getMonth() + 1);
	if (by === 'month')
		return date;
	date += '-' + pad2(d.getDate());
	return by === 'hour' ? date + ' ' + pad2(d.getHours()) + ':00' : date;
}

/*
 * The time axis' ticks: the first step whose labels stand at least
 * `gap` pixels apart. Each step aligns its ticks on the calendar (every
 * third hour from midnight, Mondays, the first of a month, January).
 */
var steps = [
	{ secs: HOUR, unit: 'hour', n: 1 }, { secs: 2 * HOUR, unit: 'hour', n: 2 },
	{ secs: 3 * HOUR, unit: 'hour', n: 3 }, { secs: 6 * HOUR, unit: 'hour', n: 6 },
	{ secs: 12 * HOUR, unit: 'hour', n: 12 }, { secs: DAY, unit: 'day', n: 1 },
	{ secs: 2 * DAY, unit: 'day', n: 2 }, { secs: 7 * DAY, unit: 'week', n: 1 },
	{ secs: 30 * DAY, unit: 'month', n: 1 }, { secs: 61 * DAY, unit: 'month', n: 2 },
	{ secs: 91 * DAY, unit: 'month', n: 3 }, { secs: 182 * DAY, unit: 'month', n: 6 },
	{ secs: 365 * DAY, unit: 'month', n: 12 }, { secs: 730 * DAY, unit: 'month', n: 24 }
];

function aligned(d, s) {
	if (s.unit === 'hour')
		return d.getMinutes() === 0 && d.getSeconds() === 0 && d.getHours() % s.n === 0;
	var midnight = d.getHours() === 0 && d.getMinutes() === 0 && d.getSeconds() === 0;
	if (s.unit === 'day')
		return midnight && (d.getDate() - 1) % s.n === 0 && d.getDate() + s.n <= 32;
	if (s.unit === 'week')
		return midnight && d.getDay() === 1;
	return midnight && d.getDate() === 1 && d.getMonth() % Math.min(s.n, 12) === 0 &&
		(s.n <= 12 || d.getFullYear() % (s.n / 12) === 0);
}

function tickName(t, s) {
	var d = new Date(t * 1000);
	if (s.unit === 'hour' && d.getHours() !== 0)
		return pad2(d.getHours()) + ':00';
	if (s.unit === 'month')
		return s.n >= 12 ? String(d.getFullYear()) : d.getFullYear() + '-' + pad2(d.getMonth() + 1);
	return pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
}

function ticks(t0, t1, width, gap) {
	var s = steps[steps.length - 1];
	for (var i = 0; i < steps.length; i++)
		if (steps[i].secs * width / Math.max(t1 - t0, 1) >= gap) {
			s = steps[i];
			break;
		}
	/* Walk the hours (or days) from t0 and keep those on the step. */
	var out = [], d = new Date(t0 * 1000);
	d.setMinutes(0, 0, 0);
	if (s.unit !== 'hour')
		d.setHours(0);
	for (var guard = 0; d.getTime() / 1000 <= t1 && guard < 20000; guard++) {
		var t = d.getTime() / 1000;
		if (t >= t0 && aligned(d, s))
			out.push({ t: t, name: tickName(t, s) });
		if (s.unit === 'hour')
			d = new Date((t + HOUR) * 1000);
		else
			d.setDate(d.getDate() + 1);
	}
	return out;
}

/* A round step for the byte axis: a power of two, so that 1 KiB, MiB or GiB is a tick. */
function byteStep(max, count) {
	var step = 1;
	while (step * count < max)
		step *= 2;
	return step;
}

return baseclass.extend({
	bytes: bytes,
	bucketName: bucketName,

	/*
	 * Draws points ({ start, up_bytes, down_bytes, up6_bytes, down6_bytes },
	 * by start) of buckets `by` into svg, sized to its box (or opts.width and
	 * opts.height). Returns the largest bucket's bytes.
	 */
	draw: function(svg, points, by, opts) {
		opts = opts || {};
		var W = opts.width || svg.clientWidth || 800, H = opts.height || 220;
		var left = 64, right = 10, top = 24, bottom = 36;
		var x0 = left, x1 = W - right, y0 = top, y1 = H - bottom;
		while (svg.firstChild)
			svg.removeChild(svg.firstChild);
		svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);

		var t0 = points.length ? points[0].start : 0;
		var t1 = points.length ? next(points[points.length - 1].start, by) : 1;
		var sx = function(t) { return x0 + (x1 - x0) * (t - t0) / Math.max(t1 - t0, 1); };
		var max = 1;
		points.forEach(function(p) { max = Math.max(max, p.up_bytes + p.down_bytes); });
		var step = byteStep(max, 4), yTop = Math.ceil(max / step) * step;
		var sy = function(v) { return y1 - (y1 - y0) * v / yTop; };

		/* The byte axis: grid lines and their values. */
		var axisY = el('g', { 'class': 'axis axis-y' }, svg);
		for (var v = 0; v <= yTop + step / 2; v += step) {
			el('line', { x1: x0, x2: x1, y1: sy(v), y2: sy(v), stroke: '#d8dde3' }, axisY);
			el('text', { 'class': 'tick-y', 'data-bytes': v, x: x0 - 6, y: sy(v) + 4,
				'text-anchor': 'end', 'font-size': 11, fill: '#4a5561' }, axisY).textContent = bytes(v);
		}
		el('text', { 'class': 'axis-title', x: 4, y: 10, 'font-size': 11, fill: '#4a5561' }, axisY)
			.textContent = 'bytes per ' + by;

		var bars = el('g', { 'class': 'bars' }, svg);
		points.forEach(function(p) {
			var x = sx(p.start), w = sx(next(p.start, by)) - x;
			var bar = { x: x + (w > 3 ? 0.5 : 0), width: Math.max(w > 3 ? w - 1 : w, 0.5) };
			var up6 = p.up6_bytes || 0, down6 = p.down6_bytes || 0;
			var g = el('g', { 'class': 'point', 'data-start': p.start, 'data-up': p.up_bytes,
				'data-down': p.down_bytes, 'data-up6': up6, 'data-down6': down6 }, bars);
			var hd = y1 - sy(p.down_bytes), hu = y1 - sy(p.up_bytes);
			var rect = function(cls, y, h) {
				if (h > 0)
					el('rect', Object.assign({ 'class': cls, y: y, height: h, fill: colors[cls] }, bar), g);
			};
			rect('down', y1 - hd, hd);
			rect('up', y1 - hd - hu, hu);
			rect('down6', y1 - (y1 - sy(down6)), y1 - sy(down6));
			rect('up6', y1 - hd - (y1 - sy(up6)), y1 - sy(up6));
		});

		/* The time axis: a tick and a label at each step, under the bars. */
		var axisX = el('g', { 'class': 'axis axis-x' }, svg);
		el('line', { x1: x0, x2: x1, y1: y1, y2: y1, stroke: '#4a5561' }, axisX);
		ticks(t0, t1, x1 - x0, 74).forEach(function(k) {
			var x = sx(k.t);
			el('line', { x1: x, x2: x, y1: y1, y2: y1 + 4, stroke: '#4a5561' }, axisX);
			el('text', { 'class': 'tick-x', 'data-t': k.t, x: x, y: y1 + 16, 'font-size': 11, fill: '#4a5561',
				'text-anchor': x > x1 - 30 ? 'end' : x < x0 + 30 ? 'start' : 'middle' }, axisX).textContent = k.name;
		});

		/* The value under the pointer, a gap's included. */
		var readout = el('g', { 'class': 'readout', visibility: 'hidden' }, svg);
		var mark = el('rect', { y: y0, height: y1 - y0, fill: 'rgba(0,0,0,0.08)' }, readout);
		var text = el('text', { y: H - 6, 'font-size': 12, fill: '#1d232a' }, readout);
		var show = function(clientX) {
			var box = svg.getBoundingClientRect();
			var x = (clientX - box.left) * W / (box.width || W);
			if (!points.length || x < x0 || x > x1)
				return hide();
			var t = t0 + (x - x0) * (t1 - t0) / (x1 - x0), p = null;
			for (var i = 0; i < points.length && points[i].start <= t; i++)
				p = points[i];
			if (!p || next(p.start, by) <= t) {
				/* No bucket: the hour, day or month under the pointer had no traffic. */
				var s = p ? next(p.start, by) : t0;
				while (next(s, by) <= t)
					s = next(s, by);
				p = { start: s, up_bytes: 0, down_bytes: 0, gap: true };
			}
			var a = sx(p.start), b = sx(next(p.start, by));
			mark.setAttribute('x', a);
			mark.setAttribute('width', Math.max(b - a, 1));
			text.setAttribute('data-start', p.start);
			text.textContent = bucketName(p.start, by) + ': ' + (p.gap ? 'no traffic' :
				bytes(p.down_bytes) + ' down, ' + bytes(p.up_bytes) + ' up' +
				(p.down6_bytes || p.up6_bytes ? ' (IPv6 ' + bytes(p.down6_bytes) + ' down, ' +
					bytes(p.up6_bytes) + ' up)' : ''));
			text.setAttribute('x', Math.min(Math.max(a, x0), x1));
			text.setAttribute('text-anchor', a > (x0 + x1) / 2 ? 'end' : 'start');
			readout.setAttribute('visibility', 'visible');
		};
		var hide = function() { readout.setAttribute('visibility', 'hidden'); };
		svg.onmousemove = function(e) { show(e.clientX); };
		svg.onmouseleave = hide;
		return max;
	}
});
