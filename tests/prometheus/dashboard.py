#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0
"""The Grafana dashboard (docs/grafana/hostmeter.json) as file provisioning reads it.

  dashboard.py DASHBOARD PROMETHEUS_URL INSTANCE=MAC,MAC... ...

First the file on its own, as a provisioned dashboard must be: no import
placeholders (__inputs), every variable an expression or data source
names defined (a data source variable, instance and mac), panels that
fit the grid, byte units in binary ones. Then every panel's expression
against a live Prometheus that scrapes several routers, once per router
(INSTANCE, with the stations it has), as Grafana substitutes the
variables: each answer holds that router's series only, the mac
variable lists that router's stations, and one station chosen gives its
series only. A table sorted by a column sorts by one it has. Prints a
PASS or FAIL line per check.
"""
import json
import re
import sys
import urllib.parse
import urllib.request

BUILTINS = {'__rate_interval': '10s', '__range': '1m', '__interval': '10s'}
PANEL_TYPES = {'stat', 'timeseries', 'table', 'bargauge'}
# hostmeter_quota_state's numbers, as hostmeterctl metrics documents them.
QUOTA_STATES = {'0': 'ok', '1': 'warned', '2': 'exceeded', '3': 'blocked'}


def check(name, ok, detail=''):
    print('%s grafana: %s%s' % ('PASS' if ok else 'FAIL', name, (' ' + detail) if detail else ''))
    return ok


def query(url, expr):
    q = urllib.parse.urlencode({'query': expr})
    with urllib.request.urlopen('%s/api/v1/query?%s' % (url, q), timeout=20) as r:
        reply = json.load(r)
    return [s['metric'] for s in reply['data']['result']]


def series(url, match):
    q = urllib.parse.urlencode({'match[]': match})
    with urllib.request.urlopen('%s/api/v1/series?%s' % (url, q), timeout=20) as r:
        return json.load(r)['data']


def variables_in(text):
    return set(re.findall(r'\$\{?(\w+)', text))


def static(d):
    ok = True
    names = {v['name']: v for v in d.get('templating', {}).get('list', [])}
    ok &= check('no import placeholders (file provisioning leaves them unresolved)',
                '__inputs' not in d and '${DS_' not in json.dumps(d))
    ds = names.get('datasource', {})
    ok &= check('a data source variable of Prometheus',
                ds.get('type') == 'datasource' and ds.get('query') == 'prometheus')
    for n in ('instance', 'mac'):
        v = names.get(n, {})
        q = v.get('query', {})
        q = q.get('query') if isinstance(q, dict) else q
        ok &= check('a variable %s of label values, all or several' % n,
                    v.get('type') == 'query' and v.get('multi') and v.get('includeAll') and
                    v.get('allValue') == '.*' and 'label_values(' in (q or '') and q.rstrip(')').endswith(n) and
                    v.get('datasource', {}).get('uid') == '${datasource}')
    used = set()
    for p in d['panels']:
        used |= variables_in(json.dumps(p))
    for v in names.values():
        used |= variables_in(json.dumps(v.get('query', '')))
    unknown = sorted(u for u in used if u not in names and u not in BUILTINS)
    ok &= check('every variable named is defined', not unknown, repr(unknown) if unknown else '')
    ids = [p.get('id') for p in d['panels']]
    cells = {}
    overlap = []
    for p in d['panels']:
        g = p['gridPos']
        for x in range(g['x'], g['x'] + g['w']):
            for y in range(g['y'], g['y'] + g['h']):
                if (x, y) in cells:
                    overlap.append((cells[(x, y)], p['id']))
                cells[(x, y)] = p['id']
    wide = [p['id'] for p in d['panels'] if p['gridPos']['x'] + p['gridPos']['w'] > 24]
    ok &= check('panels: unique ids, known types, on the 24-column grid without overlap',
                len(set(ids)) == len(ids) and None not in ids and not overlap and not wide and
                all(p['type'] in PANEL_TYPES for p in d['panels']) and
                all(p['datasource'].get('uid') == '${datasource}' and
                    all(t['datasource'].get('uid') == '${datasource}' for t in p['targets'])
                    for p in d['panels']),
                'overlap %r, too wide %r' % (overlap[:2], wide) if overlap or wide else '')
    bad = []
    for p in d['panels']:
        unit = p['fieldConfig']['defaults'].get('unit')
        exprs = ' '.join(t['expr'] for t in p['targets'])
        if '_bytes_total' in exprs:
            want = 'bytes' if 'increase(' in exprs else 'binBps'
            if unit != want:
                bad.append('%s: %s, not %s' % (p['title'], unit, want))
    ok &= check('bytes in binary units (binBps, bytes)', not bad, '; '.join(bad))
    titles = {'per family': lambda e: 'family' in e, 'connections': lambda e: 'hostmeter_station_connections' in e}
    for what, has in titles.items():
        ok &= check('a panel %s' % what, any(has(' '.join(t['expr'] for t in p['targets'])) for p in d['panels']))
    # The quotas: a bar of used against the limit, and the state by its name.
    exprs = lambda p: ' '.join(t['expr'] for t in p['targets'])
    bars = [p for p in d['panels'] if 'hostmeter_quota_used_bytes' in exprs(p) and 'hostmeter_quota_limit_bytes' in exprs(p)]
    ok &= check('a panel of each quota\'s share used, up to 100 %',
                any(p['type'] == 'bargauge' and p['fieldConfig']['defaults'].get('unit') == 'percentunit' and
                    p['fieldConfig']['defaults'].get('max') == 1 for p in bars), '(%d panels)' % len(bars))
    named = []
    for p in d['panels']:
        if 'hostmeter_quota_state' in exprs(p):
            for m in p['fieldConfig']['defaults'].get('mappings', []):
                named.append({k: v['text'] for k, v in m.get('options', {}).items()})
    ok &= check('a panel of the quotas\' states, each number shown by its name', QUOTA_STATES in named, repr(named))
    return ok


def live(d, url, routers):
    # As Grafana escapes a value for a regular expression in a PromQL string.
    esc = lambda s: re.sub(r'([.\\+*?\[\](){}|^$])', r'\\\\\1', s)

    def expand(expr, inst, mac):
        expr = expr.replace('$instance', esc(inst)).replace('${instance}', esc(inst))
        expr = expr.replace('$mac', mac).replace('${mac}', mac)
        for k, v in BUILTINS.items():
            expr = expr.replace('$' + k, v)
        return expr

    for inst, macs in routers.items():
        got = sorted({s['mac'] for s in series(url, 'hostmeter_station_info{instance=~"%s"}' % esc(inst))})
        check('the mac variable of %s lists its stations' % inst, got == sorted(macs), '(%s)' % ', '.join(got))
        for p in d['panels']:
            for t in p['targets']:
                res = query(url, expand(t['expr'], inst, '.*'))
                others = sorted({s.get('instance') for s in res} - {inst})
                check("panel '%s' (%s) for %s: its own series only" % (p['title'], t['refId'], inst),
                      res and not others, '(%d series)' % len(res) if res and not others else
                      '%d series, from %r too: %s' % (len(res), others, t['expr']))
                if '$mac' in t['expr']:
                    res = query(url, expand(t['expr'], inst, esc(macs[0])))
                    # A sum over the stations chosen has no mac label left.
                    check("panel '%s' (%s) for %s's station %s: its series only" % (p['title'], t['refId'], inst, macs[0]),
                          res and all(s.get('mac', macs[0]) == macs[0] and s.get('instance') == inst for s in res),
                          '(%d series)' % len(res))
                if p['type'] == 'table':
                    opts = p['transformations'][0]['options']
                    fields = set(res[0]) | {'Time', 'Value'} if res else set()
                    fields = {opts.get('renameByName', {}).get(f, f) for f in fields
                              if not opts.get('excludeByName', {}).get(f)}
                    sort = [s['displayName'] for s in p['options'].get('sortBy', [])]
                    check("table '%s' sorts by a column it shows" % p['title'],
                          sort and all(s in fields for s in sort), '(%r of %r)' % (sort, sorted(fields)))


def main():
    d = json.load(open(sys.argv[1]))
    routers = {}
    for arg in sys.argv[3:]:
        inst, macs = arg.split('=')
        routers[inst] = macs.split(',')
    static(d)
    live(d, sys.argv[2], routers)


if __name__ == '__main__':
    main()
