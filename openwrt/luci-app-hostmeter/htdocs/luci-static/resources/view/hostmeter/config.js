'use strict';
'require view';
'require form';

/*
 * The hostmeter UCI configuration: the main section's options that owners
 * change, and the stations' names, groups and blocks (the sections that
 * hostmeterctl name, group, deny and allow keep).
 */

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

		return m.render();
	}
});
