#!/usr/bin/env python3
"""Size of the rate model: the data members of its state record, and the branch points
reachable from what runs once a sample (each function counted once, whatever calls it).

usage: scripts/rate-model-size.py [HEADER SOURCE [ENTRIES [STATE]]]
  defaults: kit/src/rate/PathModel.h kit/src/rate/PathModel.cpp, ENTRIES
  TakePathSample,PathRate (the pool asks the rate after each sample), STATE PathState.
  An older model: git show REV:PATH > /tmp/x.h (and .cpp), then pass those.
Branch points: if (an else-if counts as its if), ?:, &&, ||, for, while, case labels.
Comments and string literals are left out; a table of constants counts nothing."""
import re, sys

def strip(text):
    text = re.sub(r'//[^\n]*', '', text)
    text = re.sub(r'/\*.*?\*/', '', text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\])*'", "''", text)
    return text

def block(text, open_at):
    depth = 0
    for i in range(open_at, len(text)):
        if text[i] == '{': depth += 1
        elif text[i] == '}':
            depth -= 1
            if depth == 0: return text[open_at:i + 1]
    raise ValueError('unbalanced')

def fields(header, state):
    m = re.search(r'struct\s+' + state + r'\s*\{', header)
    body = block(header, m.end() - 1)[1:-1]
    return [d.strip() for d in body.split(';') if d.strip() and '(' not in d]

def functions(source):
    found = {}
    for m in re.finditer(r'\b([A-Za-z_]\w*)\s*\(([^;{}()]|\([^;{}()]*\))*\)\s*(const\s*)?\{', source):
        name = m.group(1)
        if name in ('if', 'for', 'while', 'switch', 'catch'): continue
        body = block(source, m.end() - 1)
        found[name] = found.get(name, '') + body
    return found

DECISION = re.compile(r'\bif\b|\?|&&|\|\||\bfor\b|\bwhile\b|\bcase\b')

def main():
    paths = sys.argv[1:3] if len(sys.argv) > 2 else ['kit/src/rate/PathModel.h',
                                                     'kit/src/rate/PathModel.cpp']
    header, source = (strip(open(p).read()) for p in paths)
    entries = (sys.argv[3] if len(sys.argv) > 3 else 'TakePathSample,PathRate').split(',')
    state = sys.argv[4] if len(sys.argv) > 4 else 'PathState'
    funcs = functions(header + source)
    reach, todo = set(), list(entries)
    while todo:
        f = todo.pop()
        if f in reach or f not in funcs: continue
        reach.add(f)
        todo += [c for c in re.findall(r'\b([A-Za-z_]\w*)\s*\(', funcs[f]) if c in funcs]
    per = {f: len(DECISION.findall(funcs[f])) for f in sorted(reach)}
    print('fields %d' % len(fields(header, state)))
    print('decisions %d' % sum(per.values()))
    for f, n in sorted(per.items(), key=lambda x: -x[1]):
        print('  %-28s %d' % (f, n))

main()
