#!/usr/bin/env python3
"""Draws the classic 16-test comparison from a report of the peer harness.

    bench/classic_chart.py REPORT.md [README.md]

REPORT.md is the harness's report (a table of seconds per test and peer, with an
"ombrex" column, and the disk's sync latency). Writes bench/classic_chart.svg next to
this script: per test, one bar per peer for the ratio ombrex / peer on a log scale
(left of 1: ombrex is faster). With README.md, replaces the part of it between the
markers <!-- classic:begin --> and <!-- classic:end --> by the ratio table, the floors
and the chart. Plain Python, no packages.
"""
import math
import os
import re
import sys


def parse_report(text):
    """Returns (peers, rows, totals, meta): rows are (number, name, {peer: seconds})."""
    lines = text.splitlines()
    header = None
    rows, totals = [], {}
    for i, line in enumerate(lines):
        cells = [c.strip() for c in line.strip().strip('|').split('|')]
        if header is None:
            if len(cells) > 3 and cells[0] == '#' and cells[1] == 'test' and 'ombrex' in cells:
                header = cells[2:]
            continue
        if not line.startswith('|'):
            break
        if set(cells[0]) <= set('-:') and cells[0]:
            continue
        values = {}
        for peer, c in zip(header, cells[2:]):
            c = c.strip('*')
            try:
                values[peer] = float(c)
            except ValueError:
                pass
        if cells[0] == '':
            totals = values
        else:
            rows.append((int(cells[0]), cells[1], values))
    if header is None:
        raise SystemExit('no seconds table with an ombrex column in the report')
    meta = {}
    m = re.search(r'write\+fdatasync (\d+(?:\.\d+)?) µs', text)
    if m:
        meta['fdatasync_us'] = float(m.group(1))
    m = re.search(r'Made by `[^`]*` on ([0-9-]+ [0-9:]+ UTC)', text)
    if m:
        meta['when'] = m.group(1)
    peers = [p for p in header if p != 'ombrex']
    return peers, rows, totals, meta


# Commits per test of the workload (autocommit statements and COMMITs); test 1 has 1000.
COMMITS = {1: 1000, 6: 2, 12: 1, 13: 1, 14: 1, 16: 3}
TARGET_PEERS = ['pg-durable', 'pg-nofsync', 'h2-cold', 'h2-warm']


def markdown(peers, rows, totals, meta):
    out = []
    when = meta.get('when', 'the report')
    out.append(f'Classic 16-test workload (tables of 25,000 rows, one execute call per statement, '
               f'a durable file database each), one run of the peer harness ({when}, median of its '
               f'runs). Ratio ombrex / peer: below 1, ombrex is faster.')
    out.append('')
    out.append('| # | test | ombrex s | ' + ' | '.join(peers) +
               ' | fastest target peer | durable floor s | target |')
    out.append('|---|---|---:|' + '---:|' * len(peers) + '---|---:|---|')
    sync = meta.get('fdatasync_us')
    for num, name, v in rows:
        me = v.get('ombrex')
        ratios = [f'{me / v[p]:.2f}' if me and v.get(p) else '' for p in peers]
        cand = [(v[p], p) for p in TARGET_PEERS if p in v]
        fastest = min(cand)[1] if cand else ''
        floor_s = COMMITS[num] * 3 * sync / 1e6 if sync and num in COMMITS else None
        floor = f'{floor_s:.4f}' if floor_s else ''
        out.append(f'| {num} | {name} | {me:.4f} | ' + ' | '.join(ratios) +
                   f' | {fastest} | {floor} | {verdict(num, me, cand, floor_s)} |')
    if totals.get('ombrex'):
        me = totals['ombrex']
        ratios = [f'**{me / totals[p]:.2f}**' if totals.get(p) else '' for p in peers]
        best = min(totals[p] for p in TARGET_PEERS if totals.get(p))
        total_ok = 'met' if me <= 0.8 * best else 'not met'
        out.append(f'|  | **total** | **{me:.3f}** | ' + ' | '.join(ratios) +
                   f' |  |  | {total_ok} (0.8x) |')
    out.append('')
    if sync:
        out.append(f'Durable floor: the test\'s commits x 3 syncs (journal, database, the journal\'s '
                   f'invalidation) x the run\'s fdatasync latency ({sync:g} µs).')
        out.append('')
    out.append('![ombrex / peer per test](classic_chart.svg)')
    out.append('')
    out.append('Made by `bench/classic_chart.py results/peers.md bench/README.md` from the '
               'harness\'s report.')
    return '\n'.join(out)


def verdict(num, me, cand, floor_s):
    """The issue's target for one test: test 1 within 1.3x its durable floor; any other
    at least as fast as the fastest target peer, or within 1.2x of its floor where that
    peer does not sync its commits (every target peer but pg-durable)."""
    if num == 1:
        return 'met' if floor_s and me <= 1.3 * floor_s else 'not met'
    if not cand:
        return ''
    best, peer = min(cand)
    if me <= best:
        return 'met'
    if peer != 'pg-durable' and floor_s and floor_s > best and me <= 1.2 * floor_s:
        return 'met (floor)'
    return 'not met'


COLOURS = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b']


def svg(peers, rows, totals):
    entries = [(f'{n} {name}', v) for n, name, v in rows]
    if totals:
        entries.append(('total', totals))
    bar, gap = 7, 8
    group = bar * len(peers) + gap
    left, width, top = 250, 480, 40
    height = top + group * len(entries) + 40
    lo, hi = math.log10(1 / 64), math.log10(64)

    def x(ratio):
        r = min(max(math.log10(ratio), lo), hi)
        return left + (r - lo) / (hi - lo) * width

    o = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{left + width + 150}" height="{height}" '
         f'font-family="sans-serif" font-size="11">',
         f'<rect width="100%" height="100%" fill="white"/>',
         f'<text x="{left}" y="16" font-size="13">ombrex / peer, per test (log scale; left of 1: ombrex faster)</text>']
    for k in range(-6, 7):
        r = 2.0 ** k
        xx = x(r)
        o.append(f'<line x1="{xx:.1f}" y1="{top - 8}" x2="{xx:.1f}" y2="{height - 30}" '
                 f'stroke="{"#000" if k == 0 else "#ddd"}"/>')
        label = f'{r:g}' if r >= 1 else f'1/{int(1 / r)}'
        o.append(f'<text x="{xx:.1f}" y="{height - 16}" text-anchor="middle">{label}</text>')
    for i, (label, v) in enumerate(entries):
        y0 = top + i * group
        o.append(f'<text x="{left - 6}" y="{y0 + group / 2:.1f}" text-anchor="end">{label}</text>')
        me = v.get('ombrex')
        for j, p in enumerate(peers):
            if not me or not v.get(p):
                continue
            r = me / v[p]
            x1, x2 = sorted((x(1), x(r)))
            o.append(f'<rect x="{x1:.1f}" y="{y0 + j * bar}" width="{max(x2 - x1, 1):.1f}" '
                     f'height="{bar - 1}" fill="{COLOURS[j % len(COLOURS)]}"><title>{label} vs {p}: '
                     f'{r:.2f}</title></rect>')
    for j, p in enumerate(peers):
        yy = top + j * 16
        o.append(f'<rect x="{left + width + 14}" y="{yy}" width="10" height="10" '
                 f'fill="{COLOURS[j % len(COLOURS)]}"/>')
        o.append(f'<text x="{left + width + 28}" y="{yy + 9}">{p}</text>')
    o.append('</svg>')
    return '\n'.join(o) + '\n'


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    with open(sys.argv[1], encoding='utf-8') as f:
        peers, rows, totals, meta = parse_report(f.read())
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, 'classic_chart.svg'), 'w', encoding='utf-8') as f:
        f.write(svg(peers, rows, totals))
    section = markdown(peers, rows, totals, meta)
    if len(sys.argv) == 3:
        with open(sys.argv[2], encoding='utf-8') as f:
            readme = f.read()
        begin, end = '<!-- classic:begin -->', '<!-- classic:end -->'
        if begin not in readme or end not in readme:
            raise SystemExit(f'{sys.argv[2]}: no {begin} ... {end} section')
        head, rest = readme.split(begin, 1)
        tail = rest.split(end, 1)[1]
        with open(sys.argv[2], 'w', encoding='utf-8') as f:
            f.write(head + begin + '\n' + section + '\n' + end + tail)
    else:
        print(section)


if __name__ == '__main__':
    main()
