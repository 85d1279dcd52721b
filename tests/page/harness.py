#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0
"""The page test's harness: a loopback proxy in front of hostmeterctl serve.

  harness.py SERVE_PORT PORTFILE

Passes every request to serve unchanged, and serves /harness.html: the
page of serve in a frame of the same origin, with tests/page/hover.js
moving the pointer over its chart once drawn (?hover=START,...&bucket=SECONDS
&page=FRAGMENT); what the chart showed ends in <body data-hover>, which
chromium's --dump-dom prints. The page is served as serve sends it, but
for its frame-ancestors 'none', which becomes 'self' so that the harness
may frame it.
"""
import http.client
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = '''<!DOCTYPE html>
<html><head><meta charset="utf-8"><script src="/harness/hover.js"></script></head>
<body><iframe id="page" style="width:1280px;height:900px;border:0"></iframe>
<script>
var q = new URLSearchParams(location.search);
var frame = document.getElementById('page');
frame.src = '/#' + q.get('page');
var timer = setInterval(function() {
	var doc = frame.contentDocument, svg = doc && doc.getElementById('chart');
	if (!svg || !svg.querySelector('g.point'))
		return;
	clearInterval(timer);
	document.body.setAttribute('data-hover', hoverChart(svg, q.get('hover').split(',').map(Number), +q.get('bucket')));
}, 100);
</script></body></html>
'''


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body, ctype):
        self.send_response(code)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split('?')[0]
        if path == '/harness.html':
            return self.reply(200, PAGE.encode(), 'text/html; charset=utf-8')
        if path == '/harness/hover.js':
            with open(os.path.join(HERE, 'hover.js'), 'rb') as f:
                return self.reply(200, f.read(), 'text/javascript')
        c = http.client.HTTPConnection('127.0.0.1', self.server.serve_port, timeout=20)
        c.request('GET', self.path)
        r = c.getresponse()
        body = r.read()
        self.send_response(r.status)
        for k, v in r.getheaders():
            if k.lower() == 'content-security-policy':
                v = v.replace("frame-ancestors 'none'", "frame-ancestors 'self'")
            if k.lower() not in ('connection', 'transfer-encoding', 'content-length'):
                self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        c.close()


def main():
    srv = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    srv.serve_port = int(sys.argv[1])
    with open(sys.argv[2] + '.tmp', 'w') as f:
        f.write('%d\n' % srv.server_address[1])
    os.rename(sys.argv[2] + '.tmp', sys.argv[2])
    srv.serve_forever()


if __name__ == '__main__':
    main()
