#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0
"""A stand-in for uhttpd with its ubus JSON-RPC, for the LuCI page's test.

Serves LuCI's browser runtime (--luci), the view of luci-app-hostmeter
(--app), the page of page.html for two sessions (?sid=rw may write, ?sid=ro
only read) and answers ubus calls: the hostmeter object by running the real
plugin, `hostmeterctl rpcd call METHOD`, with the arguments on its standard
input; the handful of other calls LuCI makes while it boots with fixed
answers. Each hostmeter call is checked against the application's rpcd ACL
file as rpcd checks it: a session that was not granted the method gets
ubus's "Access denied". After each call that may write, the bytes of the
stand-in /proc/mac are logged (--writes); what a quota's call writes into
the report is undone. The uci object over the
hostmeter config (--config) is a small stand-in for rpcd's: get, and set,
add and delete written straight to the file, as Save & Apply would leave
it (comments are not kept). Once the page has fetched
/harness/fail, every hostmeter call fails as it does when rpcd has lost the
plugin ("Object not found").
"""
import argparse
import json
import os
import select
import socket
import subprocess
import threading
import shlex
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

E_METHOD, E_PARAMS, E_OBJECT, E_ACCESS = -32601, -32602, -32000, -32002
MESSAGES = {E_METHOD: 'Method not found', E_PARAMS: 'Invalid parameters',
            E_OBJECT: 'Object not found', E_ACCESS: 'Access denied'}
SESSIONS = {'rw': '11111111111111111111111111111111', 'ro': '22222222222222222222222222222222'}
HOLD_SECONDS = 30


def uci_read(path):
    """[(type, name or None, [(option, value)])] of a UCI file: config and option lines."""
    out = []
    try:
        lines = open(path, encoding='utf-8').read().splitlines()
    except FileNotFoundError:
        return out
    for line in lines:
        w = shlex.split(line, comments=True)
        if len(w) >= 2 and w[0] == 'config':
            out.append([w[1], w[2] if len(w) > 2 else None, []])
        elif len(w) == 3 and w[0] == 'option' and out:
            out[-1][2].append((w[1], w[2]))
    return out


def uci_write(path, sections):
    q = lambda v: "'%s'" % v.replace("'", "'\\''")
    text = ''.join('config %s%s\n%s\n' % (t, ' ' + q(n) if n else '',
                                          ''.join('\toption %s %s\n' % (k, q(v)) for k, v in opts))
                   for t, n, opts in sections)
    with open(path + '.tmp', 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(path + '.tmp', path)


def uci_name(i, sec):
    # An anonymous section's name from what it holds, so that it stays across deletes before it.
    return sec[1] or 'cfg%06x' % (zlib.crc32(repr((sec[0], sec[2][:1])).encode()) & 0xffffff)


def granted(acl, rights):
    """{object: set(methods)} of the ubus scope that rights ('read', 'write') give."""
    out = {}
    for group in acl.values():
        for right in rights:
            for obj, methods in group.get(right, {}).get('ubus', {}).items():
                out.setdefault(obj, set()).update(methods)
    return out


class World:
    def __init__(self, a):
        self.a = a
        with open(os.path.join(a.app, 'root/usr/share/rpcd/acl.d/luci-app-hostmeter.json')) as f:
            acl = json.load(f)
        self.access = {SESSIONS['rw']: granted(acl, ['read', 'write']),
                       SESSIONS['ro']: granted(acl, ['read'])}
        self.signature = json.loads(self.plugin(['list'], ''))
        self.lock = threading.Lock()
        self.failing = False

    def plugin(self, args, stdin):
        cmd = [self.a.hostmeterctl, '--proc', self.a.proc, '--config', self.a.config, 'rpcd'] + args + [
            '--db', self.a.db, '--leases', self.a.leases, '--state', self.a.state]
        return subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=20,
                              check=True).stdout

    def uci(self, method, args, log):
        with self.lock:
            secs = uci_read(self.a.config)
            byname = {uci_name(i, sec): sec for i, sec in enumerate(secs)}
            if method == 'get':
                return [0, {'values': {n: dict(sec[2], **{'.anonymous': not sec[1], '.type': sec[0], '.name': n,
                                                          '.index': i})
                                       for i, (n, sec) in enumerate(byname.items())}}]
            log('uci %s %s' % (method, json.dumps(args, sort_keys=True)))
            name = args.get('section') or args.get('name')
            if method == 'add':
                secs.append([args.get('type'), args.get('name'), sorted(args.get('values', {}).items())])
                reply = {'section': uci_name(len(secs) - 1, secs[-1])}
            elif name not in byname:
                return [4]  # UBUS_STATUS_NOT_FOUND
            elif method == 'set':
                opts = dict(byname[name][2])
                opts.update(args.get('values', {}))
                byname[name][2] = list(opts.items())
                reply = {}
            elif method == 'delete' and args.get('options'):
                byname[name][2] = [o for o in byname[name][2] if o[0] not in args['options']]
                reply = {}
            elif method == 'delete':
                secs.remove(byname[name])
                reply = {}
            else:
                return E_METHOD
            uci_write(self.a.config, secs)
            return [0, reply]

    def call(self, sid, obj, method, args, log):
        if obj == 'session' and method == 'access':
            allowed = (args.get('scope') == 'uci' or
                       args.get('function') in self.access.get(sid, {}).get(args.get('object'), ()))
            return [0, {'access': allowed}]
        if obj == 'luci' and method == 'getFeatures':
            return [0, {}]
        if obj == 'file' and method == 'list':
            return [4]
        if obj == 'uci' and args.get('config') == 'hostmeter':
            return self.uci(method, args, log)
        if obj == 'uci' and method == 'get':
            return [0, {'values': {'main': {'.anonymous': False, '.type': 'core', '.name': 'main',
                                            '.index': 0, 'lang': 'auto'}}}] if args.get('config') == 'luci' else [4]
        if obj == 'uci' and method == 'changes':
            return [0, {'changes': {}}]
        if obj != 'hostmeter' or self.failing:
            return E_OBJECT
        if method not in self.signature:
            return E_METHOD
        if method not in self.access.get(sid, {}).get('hostmeter', ()):
            log('refused %s.%s for session %s' % (obj, method, sid[:4]))
            return E_ACCESS
        if method.startswith('quota_'):
            # A quota's call reads the report and may write a block or its
            # lifting into it: the report is put back after.
            mac = os.path.join(self.a.proc, 'mac')
            with self.lock:
                with open(mac, 'rb') as f:
                    report = f.read()
                try:
                    return [0, json.loads(self.plugin(['call', method], json.dumps(args)))]
                finally:
                    with open(mac, 'wb') as f:
                        f.write(report)
        if method not in ('deny', 'allow'):
            return [0, json.loads(self.plugin(['call', method], json.dumps(args)))]
        # /proc/mac reads as the report and takes deny writes: the plugin
        # writes to an empty stand-in, whose bytes are logged, and the
        # report is put back.
        mac = os.path.join(self.a.proc, 'mac')
        with self.lock:
            os.rename(mac, mac + '.report')
            open(mac, 'wb').close()
            try:
                reply = json.loads(self.plugin(['call', method], json.dumps(args)))
                with open(mac, 'rb') as f:
                    written = f.read()
            finally:
                os.replace(mac + '.report', mac)
            with open(self.a.writes, 'a') as f:
                f.write('%s %r\n' % (method, written.decode()))
        return [0, reply]


def rpc_one(world, req, log):
    rid, method, params = req.get('id'), req.get('method'), req.get('params')
    if method == 'list':
        objs = ['hostmeter', 'session', 'uci', 'luci', 'file']
        if not params:
            return {'jsonrpc': '2.0', 'id': rid, 'result': objs}
        return {'jsonrpc': '2.0', 'id': rid,
                'result': {o: world.signature if o == 'hostmeter' else {} for o in params if o in objs}}
    if method != 'call' or not isinstance(params, list) or len(params) < 3:
        return {'jsonrpc': '2.0', 'id': rid, 'error': {'code': E_PARAMS, 'message': MESSAGES[E_PARAMS]}}
    sid, obj, meth = params[:3]
    args = params[3] if len(params) > 3 and isinstance(params[3], dict) else {}
    log('call %s.%s %s' % (obj, meth, json.dumps(args, sort_keys=True)))
    if sid not in world.access:
        r = E_ACCESS
    else:
        r = world.call(sid, obj, meth, args, log)
    if isinstance(r, int):
        return {'jsonrpc': '2.0', 'id': rid, 'error': {'code': r, 'message': MESSAGES[r]}}
    return {'jsonrpc': '2.0', 'id': rid, 'result': r}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def log(self, line):
        with open(self.server.a.log, 'a') as f:
            f.write(line + '\n')

    def send(self, code, body, ctype):
        self.send_response(code)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Cache-Control', 'no-cache')
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        a = self.server.a
        self.log('GET %s' % self.path)
        if url.path == '/harness/hold':
            end = time.time() + HOLD_SECONDS
            while time.time() < end:
                if select.select([self.connection], [], [], 0.05)[0]:
                    if not self.connection.recv(1, socket.MSG_PEEK):
                        self.close_connection = True
                        return
                    break
            return self.send(204, b'', 'text/plain')
        if url.path == '/harness/fail':
            self.server.world.failing = True
            return self.send(204, b'', 'text/plain')
        if url.path == '/harness/hover.js':
            with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), '../page/hover.js'), 'rb') as f:
                return self.send(200, f.read(), 'application/javascript')
        if url.path in ('/cgi-bin/luci/admin/status/hostmeter', '/cgi-bin/luci/admin/services/hostmeter'):
            q = parse_qs(url.query)
            with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'page.html')) as f:
                page = f.read().replace('@SID@', SESSIONS[q.get('sid', ['rw'])[0]])
            if 'services' in url.path:  # the configuration page
                page = page.replace("'hostmeter/stations'", "'hostmeter/config'").replace("'status'", "'services'")
            page = page.replace('@ACT@', q.get('act', [''])[0]).replace('@HOVER@', q.get('hover', [''])[0])
            return self.send(200, page.encode(), 'text/html; charset=utf-8')
        # The application's files first (its view and chart), then LuCI's.
        for root in (os.path.join(a.app, 'htdocs'), os.path.join(a.luci, 'htdocs')):
            rel = url.path.lstrip('/')
            fn = os.path.join(root, rel)
            if rel.startswith('luci-static/') and '..' not in rel.split('/') and os.path.isfile(fn):
                ctype = ('application/javascript' if fn.endswith('.js') else
                         'text/css' if fn.endswith('.css') else 'application/octet-stream')
                with open(fn, 'rb') as f:
                    return self.send(200, f.read(), ctype)
        self.send(404, b'Not found\n', 'text/plain')

    def do_POST(self):
        url = urlsplit(self.path)
        body = self.rfile.read(int(self.headers.get('Content-Length') or 0))
        if url.path not in ('/ubus', '/ubus/', '/cgi-bin/luci/admin/ubus'):
            return self.send(404, b'Not found\n', 'text/plain')
        req = json.loads(body)
        world = self.server.world
        reply = [rpc_one(world, r, self.log) for r in req] if isinstance(req, list) else rpc_one(world, req, self.log)
        self.send(200, json.dumps(reply).encode(), 'application/json')


def main():
    ap = argparse.ArgumentParser()
    for opt in ('hostmeterctl', 'proc', 'config', 'db', 'leases', 'state', 'app', 'luci', 'portfile',
                'log', 'writes'):
        ap.add_argument('--' + opt, required=True)
    a = ap.parse_args()
    srv = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    srv.a = a
    srv.world = World(a)
    with open(a.portfile + '.tmp', 'w') as f:
        f.write('%d\n' % srv.server_address[1])
    os.rename(a.portfile + '.tmp', a.portfile)
    srv.serve_forever()


if __name__ == '__main__':
    main()
