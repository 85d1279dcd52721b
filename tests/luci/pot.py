#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0
"""The translatable strings of a LuCI application, as gettext's template.

    pot.py APP                 print APP's po/templates file
    pot.py --check APP POT     list the strings of APP missing from POT, and the _()
                               calls it cannot read; exit 1 if any

The strings are the first arguments of _() in APP's JavaScript (single or
double quoted literals, JavaScript's escapes undone) and the titles of its
menu entries, as LuCI's own scanner takes them.
"""
import glob
import json
import os
import re
import sys

CALL = re.compile(r'''\b_\(\s*(?:'((?:[^'\\\n]|\\.)*)'|"((?:[^"\\\n]|\\.)*)")\s*[,)]''')
ESC = {'n': '\n', 't': '\t', "'": "'", '"': '"', '\\': '\\'}


def unescape(s):
    return re.sub(r'\\(.)', lambda m: ESC.get(m.group(1), m.group(1)), s)


def strings(app, unread=None):
    """(msgid, where) in file order, each msgid once; unread collects the _() calls without a literal."""
    seen, out = set(), []
    files = sorted(glob.glob(os.path.join(app, 'htdocs/**/*.js'), recursive=True))
    for fn in files:
        with open(fn, encoding='utf-8') as f:
            for n, line in enumerate(f, 1):
                if unread is not None and len(re.findall(r'\b_\(', line)) > len(CALL.findall(line)):
                    unread.append('%s:%d' % (os.path.relpath(fn, app), n))
                for m in CALL.finditer(line):
                    s = unescape(m.group(1) if m.group(1) is not None else m.group(2))
                    if s not in seen:
                        seen.add(s)
                        out.append((s, '%s:%d' % (os.path.relpath(fn, app), n)))
    for fn in sorted(glob.glob(os.path.join(app, 'root/usr/share/luci/menu.d/*.json'))):
        with open(fn, encoding='utf-8') as f:
            for node in json.load(f).values():
                s = node.get('title')
                if s and s not in seen:
                    seen.add(s)
                    out.append((s, os.path.relpath(fn, app)))
    return out


def quote(s):
    return '"%s"' % s.replace('\\', '\\\\').replace('"', '\\"').replace('\n', '\\n').replace('\t', '\\t')


def msgids(pot):
    """The msgids of a .pot file, its escapes undone."""
    out, cur = set(), None
    for line in open(pot, encoding='utf-8'):
        line = line.strip()
        if line.startswith('msgid '):
            cur = line[6:]
        elif cur is not None and line.startswith('"'):
            cur += line
        else:
            if cur is not None:
                out.add(unescape(''.join(re.findall(r'"((?:[^"\\]|\\.)*)"', cur))))
            cur = None
    return out - {''}


def main():
    if len(sys.argv) == 4 and sys.argv[1] == '--check':
        have, unread = msgids(sys.argv[3]), []
        missing = [(s, at) for s, at in strings(sys.argv[2], unread) if s not in have]
        for s, at in missing:
            print('%s: %s is not in the template' % (at, quote(s)))
        for at in unread:
            print('%s: a _() call without a string literal, which no scanner reads' % at)
        return 1 if missing or unread else 0
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print('msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8"\n')
    for s, at in strings(sys.argv[1]):
        print('#: %s\nmsgid %s\nmsgstr ""\n' % (at, quote(s)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
