// SPDX-License-Identifier: GPL-2.0
//
// For the page tests: moves the pointer over a chart, half a bucket into
// each bucket asked for (by its start), as a mouse would, and returns what
// the chart shows there: "START|SHOWN_START|TEXT" for each, ";" between.
// The pointer's place is taken from the bars' boxes on the screen, so a
// chart that does not place its bars by time is caught here as well.
function hoverChart(svg, starts, bucket) {
	var bars = svg.querySelectorAll('g.point');
	var left = function(g) { return g.querySelector('rect').getBoundingClientRect().left; };
	var first = bars[0], last = bars[bars.length - 1];
	var t0 = +first.getAttribute('data-start'), tn = +last.getAttribute('data-start');
	var perSecond = (left(last) - left(first)) / (tn - t0);
	var box = svg.getBoundingClientRect();
	return starts.map(function(t) {
		var x = left(first) + (t + bucket / 2 - t0) * perSecond;
		svg.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: box.top + box.height / 2, bubbles: true }));
		var readout = svg.querySelector('.readout'), text = readout && readout.querySelector('text');
		if (!text || readout.getAttribute('visibility') !== 'visible')
			return t + '|hidden|';
		return t + '|' + text.getAttribute('data-start') + '|' + text.textContent;
	}).join(';');
}
