#!/usr/bin/python3
"""Compares our JSON5 reader with the peers on the JSON5 project's test texts.

usage: json5_peers.py CASES_DIR OURS_TSV

OURS_TSV holds one line per case: file name, 2, 1 or 0 (read whole, read
with text after the value, refused), the
value as JSON (Infinity and NaN as Python's json writes them), then our
writer's texts under a few option sets, each as a JSON string. Each case
is read by Debian's node-json5 (through node) and by Python's json5 package.
Prints one line per case: the name and a verdict:
  same      all three read it, to equal values
  refused   all three refuse it
  ours-only we read it, both peers refuse it
  peers-only both peers read it, we refuse it
  differs   all read it, our value differs from the peers'
  writer    our writer's text does not read back with Python's json (strict)
            to our value (infinities and NaN written as null)
  peers-disagree the two peers do not agree with each other
  ...+tail  we read a value and ignored text after it
"""
import json
import math
import os
import subprocess
import sys

import json5

NODE_SCRIPT = r"""
const fs = require('fs');
const path = require('path');
const JSON5 = require('json5');
function dump(v) {
  if (typeof v === 'number') {
    if (Number.isNaN(v)) return 'NaN';
    if (!Number.isFinite(v)) return v > 0 ? 'Infinity' : '-Infinity';
    if (Object.is(v, -0)) return '-0.0';
    return JSON.stringify(v);
  }
  if (Array.isArray(v)) return '[' + v.map(dump).join(',') + ']';
  if (v !== null && typeof v === 'object')
    return '{' + Object.keys(v).map(k => JSON.stringify(k) + ':' + dump(v[k])).join(',') + '}';
  return JSON.stringify(v);
}
const dir = process.argv[1];
for (const name of fs.readdirSync(dir).sort()) {
  if (name === 'LICENSE.md') continue;
  const text = fs.readFileSync(path.join(dir, name), 'utf8');
  let line;
  try { line = [name, 1, dump(JSON5.parse(text))]; } catch (e) { line = [name, 0, '']; }
  console.log(line.join('\t'));
}
"""


def same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        if isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(a, bool) \
                and not isinstance(b, bool):
            if isinstance(a, float) and math.isnan(a):
                return isinstance(b, float) and math.isnan(b)
            return float(a) == float(b)  # -0 and 0 alike: JSON's -0 reads as the integer 0
        return False
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, int) and isinstance(b, int):
        return a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def reject(token):
    raise ValueError(token)


def nulled(v):
    """v with infinities and NaN as None, as our writer writes them."""
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, list):
        return [nulled(x) for x in v]
    if isinstance(v, dict):
        return {k: nulled(x) for k, x in v.items()}
    return v


def last_wins(pairs):
    # Repeated names: the peers keep the last value; compare ours the same way.
    return dict(pairs)


def main():
    cases, ours_file = sys.argv[1], sys.argv[2]
    ours = {}
    writes = {}
    tails = {}
    with open(ours_file, encoding='utf-8') as f:
        for line in f:
            name, ok, text, *written = line.rstrip('\n').split('\t')
            ours[name] = json.loads(text, object_pairs_hook=last_wins) if ok != '0' else None, ok != '0'
            tails[name] = ok == '1'
            writes[name] = [json.loads(w) for w in written]
    node = {}
    env = dict(os.environ, NODE_PATH='/usr/share/nodejs')  # where Debian keeps node-json5
    out = subprocess.run(['node', '-e', NODE_SCRIPT, cases], capture_output=True, text=True, check=True,
                         env=env).stdout
    for line in out.splitlines():
        name, ok, text = line.split('\t', 2)
        node[name] = (json.loads(text) if ok == '1' else None, ok == '1')
    for name in sorted(ours):
        with open(os.path.join(cases, name), encoding='utf-8') as f:
            text = f.read()
        try:
            py = (json5.loads(text), True)
        except Exception:  # any refusal
            py = (None, False)
        nd = node[name]
        if nd[1] != py[1] or (nd[1] and not same(nd[0], py[0])):
            verdict = 'peers-disagree'
        elif not nd[1]:
            verdict = 'ours-only' if ours[name][1] else 'refused'
        elif not ours[name][1]:
            verdict = 'peers-only'
        else:
            verdict = 'same' if same(ours[name][0], nd[0]) else 'differs'
        if tails[name]:
            verdict += '+tail'
        if ours[name][1]:
            expected = nulled(ours[name][0])
            for text in writes[name]:
                try:
                    back = json.loads(text, object_pairs_hook=last_wins, parse_constant=reject)
                except ValueError:
                    back = ValueError
                if back is ValueError or not same(back, expected):
                    verdict = 'writer'
        print(name, verdict)


if __name__ == '__main__':
    main()
