#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0
"""The chart of both pages (hostmeterctl serve's and LuCI's) against the history it draws.

  chart_check.py DOM.html HISTORY.json HOVER
  chart_check.py --targets HISTORY.json     (the quiet day's start and the next's)

DOM.html is the page dumped by chromium, HISTORY.json the daily history
of the charted station, HOVER what tests/page/hover.js saw at the quiet
day (a gap in the history) and at the day after it. Prints PASS or FAIL
lines: bars placed by time (the gap where the quiet day is), the time
axis' labels where their times are, the byte axis in binary units, the
value under the pointer.
"""
import json
import sys
import time
from html.parser import HTMLParser

UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB']


def human(n):
    u = 0
    while n >= 1023.95 and u + 1 < len(UNITS):
        n /= 1024
        u += 1
    if u == 0:
        return '%d B' % round(n)
    s = '%.1f' % n
    return (s[:-2] if s.endswith('.0') else s) + ' ' + UNITS[u]


class Chart(HTMLParser):
    def __init__(self):
        super().__init__()
        self.bars, self.xticks, self.yticks, self.text = [], [], [], None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        cls = (a.get('class') or '').split()
        if tag == 'g' and 'point' in cls:
            self.bars.append([int(a['data-start']), None, None])
        elif tag == 'rect' and self.bars and self.bars[-1][1] is None and cls[:1] in (['down'], ['up']):
            self.bars[-1][1:] = [float(a['x']), float(a['width'])]
        elif tag == 'text' and 'tick-x' in cls:
            self.xticks.append([int(a['data-t']), float(a['x']), ''])
            self.text = self.xticks[-1]
        elif tag == 'text' and 'tick-y' in cls:
            self.yticks.append([int(a['data-bytes']), float(a['y']), ''])
            self.text = self.yticks[-1]

    def handle_data(self, data):
        if self.text is not None:
            self.text[2] += data

    def handle_endtag(self, tag):
        if tag == 'text':
            self.text = None


def gaps_of(pts):
    return [(a['start'], b['start']) for a, b in zip(pts, pts[1:]) if b['start'] - a['start'] > 90000]


def day_after(t):
    tm = list(time.localtime(t))
    tm[2] += 1
    tm[8] = -1
    return int(time.mktime(tuple(tm)))


def main():
    if sys.argv[1] == '--targets':
        gaps = gaps_of(json.load(open(sys.argv[2]))['points'])
        print('%d,%d' % (day_after(gaps[0][0]), gaps[0][1]) if gaps else '0,0')
        return
    dom, history, hover = sys.argv[1], sys.argv[2], sys.argv[3]
    c = Chart()
    c.feed(open(dom, encoding='utf-8').read())
    pts = json.load(open(history))['points']
    day = lambda t: time.strftime('%Y-%m-%d', time.localtime(t))
    gaps = gaps_of(pts)

    def check(name, ok, detail):
        print('%s %s %s' % ('PASS' if ok else 'FAIL', name, detail))

    bars = [b for b in c.bars if b[1] is not None]
    if len(bars) < 2 or len(gaps) != 1:
        check('chart_time_axis', False, '%d bars drawn, %d gaps in the history (one quiet day wanted)' % (len(bars), len(gaps)))
        return
    # Every bar's left edge on one line through the first and the last: x grows with time.
    (t0, x0, _), (tn, xn, _) = bars[0], bars[-1]
    per = (xn - x0) / (tn - t0)
    at = lambda t: x0 + (t - t0) * per
    off = max(abs(x - at(t)) for t, x, _ in bars)
    wide = max(abs(w - 86400 * per) for _, _, w in bars[:-1])
    before, after = gaps[0]
    check('chart_time_axis', off < 0.5 and wide < 1,
          '(%d daily bars by time, the two beside the quiet day %s %.1f px apart; bars %.2f px off their times, widths %.2f px off a day, less its inset)'
          % (len(bars), day(day_after(before)), at(after) - at(before), off, wide))

    # The time axis: labels where their times are, named as they say (month steps over a year).
    wrong = [(t, x, s) for t, x, s in c.xticks
             if abs(x - at(t)) > 0.5 or s not in (time.strftime('%Y-%m', time.localtime(t)),
                                                  time.strftime('%Y', time.localtime(t)),
                                                  time.strftime('%m-%d', time.localtime(t)))]
    check('chart_x_labels', len(c.xticks) >= 4 and not wrong,
          '(%d labels, %s .. %s)' % (len(c.xticks), c.xticks[0][2], c.xticks[-1][2]) if c.xticks else '(none)'
          if not wrong else 'misplaced or misnamed: %r' % wrong[:3])

    # The byte axis: from 0 up past the largest bucket, in the tables' binary units.
    top = max(p['up_bytes'] + p['down_bytes'] for p in pts)
    ys = [v for v, _, _ in c.yticks]
    names = [s for _, _, s in c.yticks]
    ok = (len(ys) >= 3 and ys[0] == 0 and ys == sorted(ys) and ys[-1] >= top and ys[-2] < top and
          names == [human(v) for v in ys] and any(n.endswith('iB') for n in names))
    check('chart_y_labels', ok, '(%s)' % ', '.join(names))

    # Under the pointer: the quiet day says so, the next its bytes.
    nxt = next(p for p in pts if p['start'] == after)
    quiet = [p for p in hover.split(';') if p]
    q = day_after(before)
    want = ['%d|%d|%s: no traffic' % (q, q, day(q)),
            '%d|%d|%s: %s down, %s up (IPv6 %s down, %s up)' % (
                after, after, day(after), human(nxt['down_bytes']), human(nxt['up_bytes']),
                human(nxt['down6_bytes']), human(nxt['up6_bytes']))]
    check('chart_hover', quiet == want, '(%s)' % ' / '.join(q.split('|')[2] for q in quiet)
          if quiet == want else 'saw %r, not %r' % (quiet, want))


if __name__ == '__main__':
    main()
