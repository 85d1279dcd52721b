'use strict';
'require view';
'require dom';
'require poll';
'require rpc';
'require ui';
'require hostmeter.chart as chart';
'require hostmeter.bytes as byteunits';

/*
 * Traffic per station: the live table of hostmeterctl's rpcd plugin, a
 * chart of one station's hours, days or months, and Block or Unblock, by
 * the block the configuration remembers, for a session that may write;
 * for it too, where a quota applies, a bonus for the period, the quota's
 * block lifted, or the period's use reset.
 * Beside the module's counters, which restart when it forgets an idle
 * station, the history's use today and this month, and where a quota
 * applies, a bar of its use against its allowance with its state.
 */

var callStations = rpc.declare({
	object: 'hostmeter',
	method: 'stations',
	expect: { '': {} }
});

var callHistory = rpc.declare({
	object: 'hostmeter',
	method: 'history',
	params: [ 'mac', 'by' ],
	expect: { '': {} }
});

var callDeny = rpc.declare({
	object: 'hostmeter',
	method: 'deny',
	params: [ 'mac', 'for' ],
	expect: { '': {} }
});

var callAllow = rpc.declare({
	object: 'hostmeter',
	method: 'allow',
	params: [ 'mac' ],
	expect: { '': {} }
});

var callQuotaBonus = rpc.declare({
	object: 'hostmeter',
	method: 'quota_bonus',
	params: [ 'target', 'bytes' ],
	expect: { '': {} }
});

var callQuotaUnblock = rpc.declare({
	object: 'hostmeter',
	method: 'quota_unblock',
	params: [ 'target', 'for' ],
	expect: { '': {} }
});

var callQuotaReset = rpc.declare({
	object: 'hostmeter',
	method: 'quota_reset',
	params: [ 'target' ],
	expect: { '': {} }
});

var callAccess = rpc.declare({
	object: 'session',
	method: 'access',
	params: [ 'scope', 'object', 'function' ],
	expect: { 'access': false }
});

function bytes(n) { return '%1024.1mB'.format(n); }
function anyIpv6(stations) { return stations.some(function(s) { return s.ipv6; }); }
function anyQuota(stations) { return stations.some(function(s) { return s.quota; }); }
/* The history's bytes since the day's or the month's start; null: none recorded. */
function used(u) { return u ? u.down_bytes + u.up_bytes : null; }
var quotaStates = { ok: _('ok'), warned: _('warned'), exceeded: _('used up'), blocked: _('blocked by its quota') };
var quotaRank = [ 'ok', 'warned', 'exceeded', 'blocked' ];
/* An IPv6-only station reports 0.0.0.0: its IPv6 address says more. */
function address(s) { return s.ip == '0.0.0.0' && s.ipv6 ? s.ipv6.ip : s.ip; }
function rate(n) { return '%1024.1mB/s'.format(n); }
function when(t) { return new Date(t * 1000).toLocaleString(); }
/* What a call that failed says: the plugin's error, or ubus's (a lost session, no plugin), without LuCI's trace. */
function failure(e) { return String((e && e.message) || e).split('\n')[0]; }

/* The timed-block choice: "" blocks until unblocked. */
var durations = [ [ '', _('Until unblocked') ], [ '30m', _('For 30 minutes') ], [ '1h', _('For 1 hour') ],
	[ '1d', _('For 1 day') ] ];

return view.extend({
	load: function() {
		return Promise.all([
			callStations(),
			L.resolveDefault(callAccess('ubus', 'hostmeter', 'deny'), false)
		]);
	},

	/* One row of ui.Table: [sort value, shown] cells, the actions last. */
	row: function(s) {
		var cells = [
			[ s.mac, E('span', { 'class': 'hm-mac' }, s.local ? [ s.mac, ' ', E('span', {
				/* Most often a phone's private, rotating address. */
				'class': 'hm-local', 'title': _('A locally administered address: private, it may change')
			}, [ _('local') ]) ] : [ s.mac ]) ],
			[ s.name, E('span', {}, [ s.name || '' ]) ],
			[ s.group, E('span', {}, [ s.group || '' ]) ],
			[ address(s), E('span', {}, [ address(s) ]) ],
			[ s.up_bytes, E('span', { 'title': '%d packets'.format(s.up_pkts) }, [ bytes(s.up_bytes) ]) ],
			[ s.down_bytes, E('span', { 'title': '%d packets'.format(s.down_pkts) }, [ bytes(s.down_bytes) ]) ]
		];
		if (this.v6) {
			var v6 = s.ipv6;
			cells.push(
				[ v6 ? v6.up_bytes : 0, v6 ? E('span', { 'title': '%d packets'.format(v6.up_pkts) }, [ bytes(v6.up_bytes) ]) : '' ],
				[ v6 ? v6.down_bytes : 0, v6 ? E('span', { 'title': '%d packets'.format(v6.down_pkts) }, [ bytes(v6.down_bytes) ]) : '' ]);
		}
		cells.push(
			[ s.up_rate, E('span', {}, [ rate(s.up_rate) ]) ],
			[ s.down_rate, E('span', {}, [ rate(s.down_rate) ]) ],
			[ s.conn, E('span', {}, [ String(s.conn) ]) ]);
		[ s.today, s.month ].forEach(function(u) {
			var n = used(u);
			cells.push([ n == null ? -1 : n, n == null ? '' :
				E('span', { 'title': _('%s down, %s up').format(bytes(u.down_bytes), bytes(u.up_bytes)) }, [ bytes(n) ]) ]);
		});
		if (this.quota)
			cells.push(this.quotaCell(s.quota));
		var b = s.blocked;
		var actions = [
			E('div', { 'class': 'hm-state' },
				[ !b ? '' : b.until ? _('Blocked until %s').format(when(b.until)) : _('Blocked') ]),
			E('button', {
				'class': 'cbi-button cbi-button-action',
				'click': ui.createHandlerFn(this, 'showChart', s.mac, null)
			}, [ _('Chart') ])
		];
		if (this.canWrite)
			actions.push(E('button', {
				'class': b ? 'cbi-button cbi-button-positive hm-allow' : 'cbi-button cbi-button-negative hm-deny',
				'click': ui.createHandlerFn(this, 'confirmDeny', s, !b)
			}, [ b ? _('Unblock') : _('Block') ]));
		if (this.canWrite && s.quota)
			actions.push(E('span', { 'class': 'hm-quota-actions' }, this.quotaButtons(s)));
		cells.push(E('div', { 'class': 'hm-actions', 'data-mac': s.mac }, actions));
		return cells;
	},

	/* Bonus and Reset for any quota, Lift quota block while it blocks; each acts on the quota's target (a group's for its member). */
	quotaButtons: function(s) {
		var q = s.quota, b = [
			[ 'hm-quota-bonus', 'cbi-button-positive', _('Bonus'), 'quotaBonus' ],
			[ 'hm-quota-unblock', 'cbi-button-positive', _('Lift quota block'), 'quotaUnblock' ],
			[ 'hm-quota-reset', 'cbi-button-neutral', _('Reset quota'), 'quotaReset' ]
		].filter(function(x) { return x[0] != 'hm-quota-unblock' || q.state == 'blocked'; });
		return b.map(L.bind(function(x) {
			return E('button', {
				'class': 'cbi-button %s %s'.format(x[1], x[0]),
				'title': _('Quota of %s').format(q.target),
				'click': ui.createHandlerFn(this, x[3], q)
			}, [ x[2] ]);
		}, this));
	},

	/*
	 * A dialog for one quota call: its text, the fields, and on confirm the
	 * call with what they hold (null: a field refuses it, no call), a
	 * notice if it failed, the table refreshed either way.
	 */
	quotaDialog: function(q, title, text, fields, args, call, done, failed) {
		var confirm = E('button', {
			'class': 'cbi-button cbi-button-positive hm-confirm',
			'click': ui.createHandlerFn(this, function() {
				var a = args();
				if (a == null)
					return;
				return call.apply(null, [ q.target ].concat(a)).then(function(reply) {
					if (reply.error)
						throw new Error(reply.error);
					ui.addNotification(null, E('p', {}, [ done.format(q.target) ]), 'info');
				}).catch(function(e) {
					ui.addNotification(null, E('p', {}, [ failed.format(q.target, failure(e)) ]), 'error');
				}).then(L.bind(function() {
					ui.hideModal();
					return this.refresh();
				}, this));
			})
		}, [ title ]);
		ui.showModal(title, [ E('p', {}, [ text ]) ].concat(fields, [
			E('div', { 'class': 'right' }, [
				E('button', { 'class': 'cbi-button', 'click': ui.hideModal }, [ _('Cancel') ]), ' ', confirm ])
		]));
		return confirm;
	},

	/* Extra bytes for this period; the amount as hostmeterctl reads it, refused here before any call. */
	quotaBonus: function(q) {
		var input = E('input', { 'type': 'text', 'class': 'cbi-input-text', 'id': 'hostmeter-bonus-bytes',
			'placeholder': '500M' });
		var hint = E('div', { 'class': 'cbi-value-description' }, [
			_('Bytes with an optional unit (500M, 2GiB), whole bytes, no b for bits') ]);
		var valid = function() {
			var ok = byteunits.parse(input.value.trim()) != null;
			input.classList.toggle('cbi-input-invalid', !ok);
			confirm.disabled = !ok;
			return ok;
		};
		var confirm = this.quotaDialog(q, _('Bonus'),
			_('Extra bytes for the quota of %s, for this period only; a block by the quota lifts while they last.').format(q.target),
			[ E('p', {}, [ E('label', { 'for': 'hostmeter-bonus-bytes' }, [ _('Amount') ]), ' ', input ]), hint ],
			function() { return valid() ? [ input.value.trim() ] : null; }, callQuotaBonus,
			_('The quota of %s has its bonus.'), _('The bonus for %s failed: %s'));
		input.addEventListener('input', valid);
		confirm.disabled = true;
	},

	/* The quota's block lifted for the rest of the period, or for a while. */
	quotaUnblock: function(q) {
		var span = E('select', { 'class': 'cbi-input-select', 'id': 'hostmeter-unblock-for' },
			[ [ '', _('For the rest of the period') ] ].concat(durations.slice(1)).map(function(d) {
				return E('option', { 'value': d[0] }, [ d[1] ]);
			}));
		this.quotaDialog(q, _('Lift quota block'),
			_('The members of %s pass again although the quota is used up.').format(q.target),
			[ E('p', {}, [ E('label', { 'for': 'hostmeter-unblock-for' }, [ _('Lift') ]), ' ', span ]) ],
			function() { return [ span.value || undefined ]; }, callQuotaUnblock,
			_('The quota block of %s is lifted.'), _('Lifting the quota block of %s failed: %s'));
	},

	/* The period's use back to zero, its block lifted. */
	quotaReset: function(q) {
		this.quotaDialog(q, _('Reset quota'),
			_('The use of %s in this period starts again from zero, and a block by the quota lifts.').format(q.target),
			[], function() { return []; }, callQuotaReset,
			_('The quota of %s is reset.'), _('Resetting the quota of %s failed: %s'));
	},

	/* A bar of the period's use against the limit and this period's bonus, and the state. */
	quotaCell: function(q) {
		if (!q)
			return [ -1, '' ];
		var pct = q.allowed ? Math.min(100, 100 * q.used / q.allowed) : 100;
		var title = _('%s: %s of %s').format(q.target, bytes(q.used), bytes(q.allowed)) +
			(q.period_end ? ', ' + _('until %s').format(when(q.period_end)) : '');
		return [ quotaRank.indexOf(q.state) + pct / 1000, E('div', {
			'class': 'hm-quota hm-quota-' + q.state, 'title': title,
			'data-state': q.state, 'data-used': q.used, 'data-allowed': q.allowed
		}, [
			E('div', { 'class': 'cbi-progressbar' }, [ E('div', { 'style': 'width:%.2f%%'.format(pct) }) ]),
			E('span', {}, [ quotaStates[q.state] || q.state ])
		]) ];
	},

	matches: function(s, filter) {
		if (this.blockedOnly.checked && !s.blocked)
			return false;
		if (!filter)
			return true;
		return [ s.mac, s.name || '', s.group || '', s.ip, s.ipv6 ? s.ipv6.ip : '' ].some(function(f) {
			return f.toLowerCase().indexOf(filter) >= 0;
		});
	},

	/* The IPv6 columns only while some station has an IPv6 share, the quota's while one has a quota. */
	makeTable: function(v6, quota) {
		var titles = [ _('MAC'), _('Name'), _('Group'), _('IP'), _('Upload'), _('Download') ]
			.concat(v6 ? [ _('IPv6 up'), _('IPv6 down') ] : [])
			.concat([ _('Up rate'), _('Down rate'), _('Conns'), _('Today'), _('This month') ])
			.concat(quota ? [ _('Quota') ] : [])
			.concat([ '' ]);
		var sortable = titles.map(function(t, i) { return i + 1 < titles.length; });
		var classes = titles.map(function(t, i) { return i + 1 < titles.length ? [] : [ 'cbi-section-actions' ]; });
		this.v6 = v6;
		this.quota = quota;
		this.table = new ui.Table(titles, { id: 'hostmeter-stations', sortable: sortable, classes: 'hm-stations',
			captionClasses: classes }, E('em', {}, [ _('Loading…') ]));
		dom.content(this.tableBox, this.table.render());
	},

	redraw: function() {
		if (anyIpv6(this.stations) !== this.v6 || anyQuota(this.stations) !== this.quota)
			this.makeTable(anyIpv6(this.stations), anyQuota(this.stations));
		var filter = this.filter.value.trim().toLowerCase();
		var shown = this.stations.filter(L.bind(function(s) { return this.matches(s, filter); }, this));
		this.table.update(shown.map(L.bind(this.row, this)),
			this.stations.length ? _('No station matches the filter') : _('No station has sent through the router yet'));
		dom.content(this.count, [ _('%d of %d stations').format(shown.length, this.stations.length) ]);
	},

	/* A failed refresh keeps the last table and says since when it is stale. */
	refresh: function() {
		return callStations().then(L.bind(function(reply) {
			if (reply.error)
				throw new Error(reply.error);
			this.stations = reply.stations || [];
			this.shownAt = new Date();
			dom.content(this.notice, []);
			this.notice.style.display = 'none';
			this.redraw();
		}, this)).catch(L.bind(function(e) {
			dom.content(this.notice, [ _('The table could not be refreshed: %s. It shows the stations as of %s.').format(
				failure(e), this.shownAt.toLocaleString()) ]);
			this.notice.style.display = '';
		}, this));
	},

	confirmDeny: function(s, deny) {
		var label = s.name ? '%s (%s)'.format(s.name, s.mac) : s.mac;
		var span = E('select', { 'class': 'cbi-input-select', 'id': 'hostmeter-block-for' },
			durations.map(function(d) { return E('option', { 'value': d[0] }, [ d[1] ]); }));
		ui.showModal(deny ? _('Block a station') : _('Unblock a station'), [
			E('p', {}, [ deny
				? _('The router will drop every packet it forwards from %s. The block is kept in the configuration across reboots.').format(label)
				: _('The packets of %s will pass again.').format(label) ]),
			deny ? E('p', {}, [ E('label', { 'for': 'hostmeter-block-for' }, [ _('Block') ]), ' ', span ]) : '',
			E('div', { 'class': 'right' }, [
				E('button', { 'class': 'cbi-button', 'click': ui.hideModal }, [ _('Cancel') ]),
				' ',
				E('button', {
					'class': 'cbi-button %s hm-confirm'.format(deny ? 'cbi-button-negative' : 'cbi-button-positive'),
					'click': ui.createHandlerFn(this, function() {
						var call = deny ? callDeny(s.mac, span.value || undefined) : callAllow(s.mac);
						return call.then(function(reply) {
							if (reply.error)
								throw new Error(reply.error);
							ui.addNotification(null, E('p', {}, [ deny
								? _('%s is blocked.').format(label)
								: _('%s is unblocked.').format(label) ]), 'info');
						}).catch(function(e) {
							ui.addNotification(null, E('p', {}, [ (deny ? _('Blocking %s failed: %s') : _('Unblocking %s failed: %s'))
								.format(label, failure(e)) ]), 'error');
						}).then(L.bind(function() {
							ui.hideModal();
							return this.refresh();
						}, this));
					})
				}, [ deny ? _('Block') : _('Unblock') ])
			])
		]);
	},

	showChart: function(mac, by) {
		this.chartMac = mac;
		this.chartBy = by || this.chartBy || 'day';
		return callHistory(mac, this.chartBy).then(L.bind(function(reply) {
			this.drawChart = null;
			dom.content(this.chart, this.renderChart(reply));
			if (this.drawChart)
				this.drawChart();
			this.chart.scrollIntoView && this.chart.scrollIntoView({ block: 'nearest' });
		}, this));
	},

	/* The station's buckets on a time axis (hostmeter/chart.js, shared with hostmeterctl serve). */
	renderChart: function(reply) {
		var points = reply.points || [];
		var levels = [ [ 'hour', _('Hours') ], [ 'day', _('Days') ], [ 'month', _('Months') ] ];
		var head = E('div', { 'class': 'cbi-section-node hm-chart-head' }, [
			E('strong', {}, [ _('Traffic of %s').format(reply.mac || this.chartMac) ]), ' '
		].concat(levels.map(L.bind(function(l) {
				return E('button', {
					'class': 'cbi-button' + (l[0] == this.chartBy ? ' cbi-button-action' : ''),
					'click': ui.createHandlerFn(this, 'showChart', this.chartMac, l[0])
				}, [ l[1] ]);
			}, this))));
		if (reply.error)
			return [ head, E('p', { 'class': 'alert-message warning' }, [ reply.error ]) ];
		if (!points.length)
			return [ head, E('p', {}, [
				_('No history recorded for this station. The history is kept when the collector runs: uci set hostmeter.main.history=1; uci commit hostmeter') ]) ];

		var svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
		svg.setAttribute('class', 'hm-chart');
		svg.setAttribute('width', '100%');
		svg.setAttribute('height', 220);
		var note = E('div', { 'class': 'cbi-section-descr' });
		var by = reply.by || this.chartBy;
		/* Drawn once in the page (showChart), where the box has its width. */
		this.drawChart = function() {
			var max = chart.draw(svg, points, by, { width: svg.clientWidth || 900 });
			dom.content(note, [ _('Download in blue under upload in orange, the IPv6 share lighter; %d buckets from %s, the largest %s.').format(
				points.length, chart.bucketName(points[0].start, by), chart.bytes(max)) ]);
		};
		return [ head, svg, note ];
	},

	render: function(data) {
		var reply = data[0] || {};
		this.canWrite = data[1] === true;
		this.stations = reply.stations || [];
		this.shownAt = new Date();

		this.tableBox = E('div', {});
		this.makeTable(anyIpv6(this.stations), anyQuota(this.stations));
		this.filter = E('input', { 'type': 'search', 'class': 'cbi-input-text', 'id': 'hostmeter-filter',
			'placeholder': _('Filter by address, name or IP'), 'input': L.bind(this.redraw, this) });
		this.blockedOnly = E('input', { 'type': 'checkbox', 'id': 'hostmeter-blocked-only', 'change': L.bind(this.redraw, this) });
		this.count = E('span', { 'class': 'hm-count' });
		this.notice = E('div', { 'class': 'alert-message warning', 'id': 'hostmeter-notice', 'style': 'display:none' });
		this.chart = E('div', { 'class': 'cbi-section', 'id': 'hostmeter-chart' });

		if (reply.error)
			ui.addNotification(null, E('p', {}, [ reply.error ]), 'error');
		this.redraw();
		poll.add(L.bind(this.refresh, this));

		/* #mac=...&by=... opens a station's chart, as a link to it would. */
		var m = /mac=([0-9A-Fa-f:]+)/.exec(location.hash), b = /by=(hour|day|month)/.exec(location.hash);
		if (m)
			this.showChart(m[1].toUpperCase(), b ? b[1] : 'day');

		return E('div', {}, [
			E('style', {}, [ '#hostmeter-stations .td { white-space: nowrap; padding: .2em .4em } ' +
				/* The block's end wraps under the buttons rather than widening the table. */
				'#hostmeter-stations .hm-state { white-space: normal; font-size: 85%; color: #c7254e; font-weight: bold } ' +
				'#hostmeter-stations .hm-state:empty { display: none } ' +
				'#hostmeter-stations .hm-mac { font-family: monospace } ' +
				'#hostmeter-stations .hm-quota .cbi-progressbar { display: inline-block; width: 4em; vertical-align: middle; margin-right: .4em } ' +
				'#hostmeter-stations .hm-quota-warned { color: #8a5a00 } ' +
				'#hostmeter-stations .hm-quota-exceeded, #hostmeter-stations .hm-quota-blocked { color: #c7254e; font-weight: bold } ' +
				'#hostmeter-stations .hm-local { font-family: sans-serif; font-size: 75%; padding: 0 .3em; border: 1px solid #ccc; border-radius: .3em } ' +
				'#hostmeter-stations .hm-actions .cbi-button { margin: 0 .1em; padding: 0 .6em } ' +
				'.hm-filter-row { display: flex; gap: 1em; align-items: center; margin-bottom: .5em } ' +
				'.hm-chart-head .cbi-button { margin-left: .3em }' ]),
			E('h2', {}, [ _('Traffic per station') ]),
			E('div', { 'class': 'cbi-map-descr' }, [
				_('What the router forwarded for each station of the LAN since it was first seen, and today and this month as the history recorded it. Click a column to sort.') ]),
			this.notice,
			this.chart,
			E('div', { 'class': 'cbi-section' }, [
				E('div', { 'class': 'hm-filter-row' }, [ this.filter,
					E('label', {}, [ this.blockedOnly, ' ', _('Blocked only') ]), this.count ]),
				this.tableBox
			])
		]);
	},

	handleSaveApply: null,
	handleSave: null,
	handleReset: null
});
