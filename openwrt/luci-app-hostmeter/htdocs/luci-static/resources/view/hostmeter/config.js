'use strict';
'require view';
'require form';
'require uci';
'require hostmeter.bytes as byteunits';

/*
 * The hostmeter UCI configuration: the main section's options that owners
 * change, the stations' names, groups and blocks (the sections that
 * hostmeterctl name, group, deny and allow keep), and the quotas. What the
 * quota fields take is what hostmeterctl reads of them: a value it would
 * refuse is refused here, so a saved file never stops the collector.
 */

/* A MAC, group:NAME (a name as hostmeterctl group keeps it) or unknown. */
function checkTarget(v) {
	if (v == 'unknown')
		return true;
	if (v.indexOf('group:') == 0) {
		var name = v.substr(6);
		if (!name)
			return _('group: needs the group\'s name');
		if (name.length > 64 || /[\x00-\x1f\x7f]/.test(name) || /^ | $/.test(name))
			return _('A group\'s name is at most 64 characters, without control characters or blanks around it');
		return true;
	}
	return macKey(v) != null || _('A MAC address, group:NAME or unknown');
}

/* A MAC in the forms hostmeterctl reads (aa:bb:.., aa-bb-.., aabb.ccdd.eeff, 12 digits) as its 12 digits, else null. */
function macKey(v) {
	var hex = '[0-9A-Fa-f]';
	var forms = [ '^(' + hex + '{2}:){5}' + hex + '{2}$', '^(' + hex + '{2}-){5}' + hex + '{2}$',
		'^(' + hex + '{4}\\.){2}' + hex + '{4}$', '^' + hex + '{12}$' ];
	return forms.some(function(f) { return new RegExp(f).test(v); }) ? v.replace(/[^0-9A-Fa-f]/g, '').toLowerCase() : null;
}

/* monday or mon, any case, as hostmeterctl takes a week's first day. */
function isWeekday(v) {
	var names = [ 'sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday' ];
	v = v.toLowerCase();
	return names.some(function(n) { return v == n || v == n.substr(0, 3); });
}

/* Up to three digits, no sign or blank, from lo to hi. */
function smallNumber(v, lo, hi) { return /^[0-9]{1,3}$/.test(v) && +v >= lo && +v <= hi; }

function checkWarn(v) {
	var last = 0, parts = v.split(',');
	if (parts.length > 8)
		return _('At most 8 warnings');
	for (var i = 0; i < parts.length; i++) {
		if (!smallNumber(parts[i], 1, 100))
			return _('Percents 1 to 100, separated by commas');
		if (+parts[i] <= last)
			return _('Warnings go up: %s after %d').format(parts[i], last);
		last = +parts[i];
	}
	return true;
}

return view.extend({
	render: function() {
		var m = new form.Map('hostmeter', _('Traffic meter'),
			_('The settings of hostmeter and the stations it names and blocks. A change of IPv6 or of the most stations loads the module again, which keeps the blocks.'));

		var s = m.section(form.NamedSection, 'main', 'hostmeter', _('Settings'));
		var o = s.option(form.Flag, 'ipv6', _('Meter IPv6'),
			_('Count IPv6 too: the totals cover both families and the IPv6 share is listed apart.'));
		o.default = '1';
		o.rmempty = false;
		o = s.option(form.Flag, 'history', _('Keep the history'),
			_('Collect the counters into the database the charts are drawn from (needs hostmeterctl-full).'));
		o.rmempty = false;
		o = s.option(form.Flag, 'offload_accounting', _('Count offloaded flows'),
			_('Turn on conntrack accounting and the flowtable counter, so that flows the fast path forwards are counted.'));
		o.rmempty = false;
		o = s.option(form.Value, 'metrics_listen', _('Prometheus address'),
			_('ADDRESS:PORT, or PORT alone for 127.0.0.1; empty: not served.'));
		o.datatype = 'or(port, hostport)';
		o.placeholder = '192.168.1.1:9101';
		o = s.option(form.Value, 'serve_listen', _('Page address'),
			_('ADDRESS:PORT of hostmeterctl\'s own page; empty: not served (LuCI shows the same).'));
		o.datatype = 'or(port, hostport)';
		o.placeholder = '192.168.1.1:8080';
		o = s.option(form.Value, 'max_stations', _('Most stations'),
			_('Stations the module tracks at most; empty: its default.'));
		o.datatype = 'range(1, 1048576)';

		s = m.section(form.GridSection, 'station', _('Stations'),
			_('Names and groups shown for the stations, and their blocks. A block until 0 or empty lasts until it is lifted.'));
		s.anonymous = true;
		s.addremove = true;
		s.sortable = false;
		o = s.option(form.Value, 'mac', _('MAC'));
		o.datatype = 'macaddr';
		o.rmempty = false;
		/* Edited in the grid itself; the block's end in the station's dialog. */
		o = s.option(form.Value, 'name', _('Name'));
		o.editable = true;
		o = s.option(form.Value, 'group', _('Group'));
		o.editable = true;
		o = s.option(form.Flag, 'deny', _('Blocked'));
		o.editable = true;
		o = s.option(form.Value, 'deny_until', _('Blocked until'),
			_('Seconds since 1970 (as date +%s gives them); empty: until unblocked.'));
		o.datatype = 'uinteger';
		o.depends('deny', '1');
		/* The grid shows the end as a time; the dialog edits its seconds. */
		o.textvalue = function(section_id) {
			var v = +this.cfgvalue(section_id);
			return v ? new Date(v * 1000).toLocaleString() : '';
		};

		s = m.section(form.GridSection, 'quota', _('Quotas'),
			_('Bytes a station, a group or every station with no configuration of its own (unknown) may move per period. At the limit the members are blocked (or only told) until the period ends.'));
		s.anonymous = true;
		s.addremove = true;
		s.sortable = false;
		o = s.option(form.Value, 'target', _('Target'), _('A MAC address, group:NAME, or unknown.'));
		o.rmempty = false;
		o.placeholder = 'group:kids';
		o.validate = function(section_id, v) {
			var ok = checkTarget(v);
			if (ok !== true)
				return ok;
			/* One quota a target, in any of the forms a MAC is typed in. */
			var key = function(t) { return macKey(t) || t; };
			var dup = uci.sections('hostmeter', 'quota').some(L.bind(function(q) {
				if (q['.name'] == section_id)
					return false;
				var t = this.section.formvalue(q['.name'], 'target') || q.target || '';
				return key(t) == key(v);
			}, this));
			return dup ? _('A second quota for %s').format(v) : true;
		};
		o = s.option(form.Value, 'limit', _('Limit'),
			_('Bytes, or with k, M, G, T (powers of 1000) or KiB, MiB, GiB, TiB (powers of 1024): 5G, 20GiB.'));
		o.rmempty = false;
		o.placeholder = '5G';
		o.validate = function(section_id, v) {
			return byteunits.parse(v) != null || _('Bytes with an optional unit (5G, 1.5GiB), whole bytes, no b for bits');
		};
		o = s.option(form.ListValue, 'period', _('Period'));
		o.value('day', _('Day'));
		o.value('week', _('Week'));
		o.value('month', _('Month'));
		o.default = 'month';
		o = s.option(form.Value, 'reset_day', _('Reset day'),
			_('A month\'s day, 1 to 31 (31: its last day), or a week\'s first day, mon to sun; empty: the 1st, or Monday.'));
		o.modalonly = true;
		o.depends('period', 'week');
		o.depends('period', 'month');
		o.validate = function(section_id, v) {
			if (!v)
				return true;
			var period = this.section.formvalue(section_id, 'period') || 'month';
			if (period == 'week')
				return isWeekday(v) || _('A week\'s reset day is a weekday, mon to sun');
			return smallNumber(v, 1, 31) || _('A month\'s reset day is 1 to 31');
		};
		o = s.option(form.Value, 'reset_hour', _('Reset hour'), _('0 to 23, local time; empty: midnight.'));
		o.modalonly = true;
		o.validate = function(section_id, v) { return !v || smallNumber(v, 0, 23) || _('An hour, 0 to 23'); };
		o = s.option(form.ListValue, 'dir', _('Counts'));
		o.value('total', _('Both ways'));
		o.value('down', _('Downloads'));
		o.value('up', _('Uploads'));
		o.default = 'total';
		o = s.option(form.Value, 'warn', _('Warn at'), _('Percents of the limit, such as 80 or 50,80,95.'));
		o.placeholder = '80';
		o.validate = function(section_id, v) { return !v || checkWarn(v); };
		o = s.option(form.ListValue, 'action', _('At the limit'));
		o.value('block', _('Block'));
		o.value('notify', _('Only tell'));
		o.default = 'block';

		return m.render();
	}
});
