#!/usr/bin/env python3
# json_page_bench.py [--mb N] [--pairs N] [--parallel N] [--build DIR]
#
# A JSON5 document of about 20 MB (the kind json5_bench reads: objects with
# unquoted and quoted names, single- and double-quoted strings with escapes,
# integers, reals, hex numbers, comments, trailing commas) POSTed to a page
# that reads the body, decodes it and hands it to VELK.JSON's FromString;
# beside node's json5 (Debian's node-json5) in a node HTTP server that does
# the same with the same body. In alternating pairs on one host each:
#
#   peak   the process's peak resident size during the request (its VmHWM,
#          reset before each request; node's lowest, as its heap does not
#          shrink between requests); goal: velkhost at most 2x node's
#   after  velkhost's resident size once the request is answered and it
#          settles, against its size before the first request; goal: the
#          request's memory handed back (at most 64 MB above the start)
#   time   node's JSON5.parse time over FromString's time, both timed inside
#          the request; goal: at least 2x. The whole request's time (body
#          sent, parsed, answered) is printed beside it.
#
# Then --parallel requests (8) at once, and velkhost's resident size after
# them (4 GB before the memory was handed back), against its size after as
# many small requests at once; the same goal as "after". Node's server
# collects its garbage after each answer, so that each of its requests starts
# from a clean heap.
# Medians of the pairs, with their spread. Everything on 127.0.0.1, in a
# temporary folder removed at the end.
import argparse, json, os, random, re, shutil, socket, statistics, subprocess, sys, tempfile, threading, time

here = os.path.dirname(os.path.abspath(__file__))
ap = argparse.ArgumentParser()
ap.add_argument('--mb', type=float, default=20)
ap.add_argument('--pairs', type=int, default=3)
ap.add_argument('--parallel', type=int, default=8)
ap.add_argument('--build', default=os.path.join(here, '..', '..', 'build'))
args = ap.parse_args()
build = os.path.abspath(args.build)
AFTER_GOAL_MB = 64


def make_document(size):
    """The document of json5_bench (same shape; its own random numbers)."""
    r = random.Random(20261214)
    out = ["// generated for the JSON5 bench\n{\n  items: [\n"]
    n = len(out[0])
    i = 0
    while n < size:
        item = ("    {id: %d, \"name\": 'item \\'%d\\'', \"title\": \"Title \\u00e9 %d\\n\", price: %s, ratio: .%d, "
                "flags: [true, false, null, 0x%d,], /* note */ tags: ['a', 'bb', \"ccc\"], nested: {depth: {level: %d, "
                "big: %d, }}, },\n") % (i, r.getrandbits(32) % 100000, r.getrandbits(32), repr(r.getrandbits(32) % 100000 / 100.0),
                                       r.getrandbits(32) % 1000, r.getrandbits(32) % 9000 + 1000, i % 7,
                                       r.getrandbits(32) * 1000000)
        out.append(item)
        n += len(item)
        i += 1
    out.append("  ],\n}\n")
    return ''.join(out).encode()


PAGE = r'''<%@ Language="JScript" CodePage="65001" %>
<%
// The body as text, read by FromString; answers "members milliseconds".
var text = new TextDecoder().decode(Request.BinaryRead(Request.TotalBytes));
var json = Server.CreateObject("VELK.JSON");
var start = new Date().getTime();
var doc = json.FromString(text);
var ms = new Date().getTime() - start;
Response.Write(doc.Count + " " + ms);
%>
'''

NODE_SERVER = r'''
const http = require('http');
const JSON5 = require('json5');
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', c => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    const start = process.hrtime.bigint();
    const doc = JSON5.parse(text);
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    res.end(Object.keys(doc).length + ' ' + ms);
    setImmediate(() => global.gc());  // each request starts from a collected heap
  });
});
server.listen(0, '127.0.0.1', () => console.log('listening on 127.0.0.1:' + server.address().port));
'''


def status_kb(pid, field):
    m = re.search(field + r':\s+(\d+)', open('/proc/%d/status' % pid).read())
    return int(m.group(1)) if m else 0


def reset_peak(pid):
    with open('/proc/%d/clear_refs' % pid, 'w') as f:
        f.write('5')  # resets VmHWM to the present resident size


def post(port, path, body):
    """Whole request's seconds and the answer's body."""
    start = time.perf_counter()
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(b'POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json5\r\nContent-Length: %d\r\n'
              b'Connection: close\r\n\r\n' % (path.encode(), len(body)))
    s.sendall(body)
    data = b''
    while True:
        d = s.recv(1 << 20)
        if not d:
            break
        data += d
    s.close()
    seconds = time.perf_counter() - start
    head, _, answer = data.partition(b'\r\n\r\n')
    if not head.startswith(b'HTTP/1.1 200'):
        sys.exit('%s answered: %r' % (path, data[:400]))
    if b'chunked' in head.lower():
        out, rest = b'', answer
        while rest:
            line, _, rest = rest.partition(b'\r\n')
            size = int(line.split(b';')[0], 16)
            if size == 0:
                break
            out, rest = out + rest[:size], rest[size + 2:]
        answer = out
    return seconds, answer.decode()


def settled_rss(pid):
    """VmRSS once it stops falling (the host frees a page's memory as it ends)."""
    last, same = status_kb(pid, 'VmRSS'), 0
    for _ in range(60):
        time.sleep(0.05)
        now = status_kb(pid, 'VmRSS')
        same = same + 1 if now >= last - 256 else 0
        last = min(last, now)
        if same >= 6:
            break
    return last


def start(argv, log_path, env=None):
    log = open(log_path, 'w')
    p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env)
    for _ in range(400):
        m = re.search(r'listening on 127\.0\.0\.1:(\d+)', open(log_path).read())
        if m:
            return p, int(m.group(1))
        if p.poll() is not None:
            break
        time.sleep(0.05)
    sys.exit('%s did not start: %s' % (argv[0], open(log_path).read()))


def mb(kb):
    return kb / 1024.0


def spread(values):
    return '%.0f-%.0f' % (min(values), max(values))


def verdict(ok):
    return '' if ok else '  not met'


work = tempfile.mkdtemp(prefix='velk-jsonpage-')
procs = []
try:
    body = make_document(int(args.mb * 1e6))
    site = os.path.join(work, 'site')
    os.mkdir(site)
    with open(os.path.join(site, 'json.asp'), 'w') as f:
        f.write(PAGE)
    env = dict(os.environ, VELK_REGISTRY_DIR=os.path.join(work, 'registry'))
    subprocess.run([os.path.join(build, 'bin', 'velkregsvr'), '/s', os.path.join(build, 'lib', 'libvelkupload.so')],
                   env=env, check=True)
    host, host_port = start([os.path.join(build, 'bin', 'velkhost'), '--root', site, '--listen', '127.0.0.1', '--port',
                             '0', '--threads', str(max(8, args.parallel))],
                            os.path.join(work, 'host.log'), env)
    procs.append(host)
    node, node_port = start(['node', '--expose-gc', '-e', NODE_SERVER], os.path.join(work, 'node.log'),
                            dict(os.environ, NODE_PATH='/usr/share/nodejs'))
    procs.append(node)
    print('document: %.1f MB; velkhost pid %d, node pid %d' % (len(body) / 1e6, host.pid, node.pid))

    # A small request first on each, so that start-up memory is counted out.
    small = b'{a: 1, b: [1, 2, 3]}'
    post(host_port, '/json.asp', small)
    post(node_port, '/', small)
    host_start = settled_rss(host.pid)
    node_start = settled_rss(node.pid)

    rows = {'host_peak': [], 'node_peak': [], 'host_after': [], 'host_ms': [], 'node_ms': [], 'host_s': [],
            'node_s': []}
    for pair in range(args.pairs):
        order = [('host', host, host_port, '/json.asp'), ('node', node, node_port, '/')]
        if pair % 2:
            order.reverse()
        for name, p, port, path in order:
            reset_peak(p.pid)
            seconds, answer = post(port, path, body)
            members, ms = answer.split()
            if int(members) != 1:
                sys.exit('%s read the document wrong: %s' % (name, answer))
            rows[name + '_peak'].append(mb(status_kb(p.pid, 'VmHWM')))
            rows[name + '_ms'].append(float(ms))
            rows[name + '_s'].append(seconds)
            if name == 'host':
                rows['host_after'].append(mb(settled_rss(p.pid)))

    med = {k: statistics.median(v) for k, v in rows.items()}
    # Node's resident size does not fall back after a collection, so its later
    # requests start higher: its peak is that of its lowest request.
    med['node_peak'] = min(rows['node_peak'])
    print('%-44s %10s %10s' % ('', 'median', 'spread'))
    print('%-44s %8.0f MB %10s' % ('velkhost peak resident size', med['host_peak'], spread(rows['host_peak'])))
    print('%-44s %8.0f MB %10s  (the lowest)' % ('node peak resident size', med['node_peak'],
                                                spread(rows['node_peak'])))
    print('%-44s %8.0f MB %10s  (%.0f MB before the first)' % ('velkhost resident size after the request',
                                                               med['host_after'], spread(rows['host_after']),
                                                               mb(host_start)))
    print('%-44s %8.0f ms %10s' % ('VELK.JSON.FromString (in the page)', med['host_ms'], spread(rows['host_ms'])))
    print('%-44s %8.0f ms %10s' % ('node JSON5.parse (in the server)', med['node_ms'], spread(rows['node_ms'])))
    print('%-44s %8.0f ms %10s' % ('velkhost whole request', med['host_s'] * 1000,
                                   spread([s * 1000 for s in rows['host_s']])))
    print('%-44s %8.0f ms %10s' % ('node whole request', med['node_s'] * 1000,
                                   spread([s * 1000 for s in rows['node_s']])))

    # Several at once, after as many small ones at once (so that every worker
    # holds what any page leaves it: its script heap).
    threads = [threading.Thread(target=post, args=(host_port, '/json.asp', small)) for _ in range(args.parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    warm = settled_rss(host.pid)
    reset_peak(host.pid)
    threads = [threading.Thread(target=post, args=(host_port, '/json.asp', body)) for _ in range(args.parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    parallel_peak = mb(status_kb(host.pid, 'VmHWM'))
    parallel_after = mb(settled_rss(host.pid))
    print('%-44s %8.0f MB' % ('velkhost peak, %d requests at once' % args.parallel, parallel_peak))
    print('%-44s %8.0f MB  (%.0f MB after as many small ones)' % ('velkhost resident size after them',
                                                                  parallel_after, mb(warm)))

    print()
    peak_ratio = med['host_peak'] / med['node_peak']
    print('peak: %.2fx node\'s (goal: at most 2x)%s' % (peak_ratio, verdict(peak_ratio <= 2)))
    grown = med['host_after'] - mb(host_start)
    print('after one request: %.0f MB above the start (goal: at most %d MB)%s' %
          (grown, AFTER_GOAL_MB, verdict(grown <= AFTER_GOAL_MB)))
    grown = parallel_after - mb(warm)
    print('after %d at once: %.0f MB above %d small ones at once (goal: at most %d MB)%s' %
          (args.parallel, grown, args.parallel, AFTER_GOAL_MB, verdict(grown <= AFTER_GOAL_MB)))
    speed = med['node_ms'] / med['host_ms'] if med['host_ms'] > 0 else float('inf')
    print('FromString: %.2fx node\'s json5 speed (goal: at least 2x)%s; whole request: %.2fx' %
          (speed, verdict(speed >= 2), med['node_s'] / med['host_s']))
finally:
    for p in procs:
        p.terminate()
        p.wait()
    shutil.rmtree(work, ignore_errors=True)
