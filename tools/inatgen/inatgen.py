#!/usr/bin/env python3
"""Builds the instruction decoder's opcode attribute tables from the opcode map.

Usage: inatgen.py MAP OUTPUT.cpp

The map (x86_opcodes.map beside this script) describes every opcode in the
manuals' operand notation; this script turns each cell into the decoder's 32-bit
attribute word and writes the tables as read-only C++ arrays, together with the
routine that stores their addresses in the decoder's pointer arrays at run time.
The words' layout is that of bootimage/confidential/inat.h.
"""

import re
import sys

# Attribute word layout (bootimage/confidential/inat.h).
PREFIX_CLASSES = {
    'opsize': 1, 'rep': 2, 'repne': 3, 'lock': 4, 'cs': 5, 'ds': 6, 'es': 7,
    'fs': 8, 'gs': 9, 'ss': 10, 'adsize': 11, 'rex': 12, 'vex2': 13, 'vex3': 14,
    'evex': 15,
}
ESCAPE_SHIFT = 4
GROUP_SHIFT = 6
IMM_SHIFT = 11
MODRM = 1 << 14
FORCE64 = 1 << 15
SECOND_IMM = 1 << 16
MOFFSET = 1 << 17
VARIANT = 1 << 18
VEX_OK = 1 << 19
VEX_ONLY = 1 << 20
EVEX_ONLY = 1 << 21

IMM_CLASS = {'b': 1, 'w': 2, 'd': 3, 'q': 4, 'p': 5, 'z': 6, 'v': 7}
# Addressing methods whose operand is coded in the ModRM byte (reg or r/m field).
MODRM_METHODS = set('CDEGMNPQRSUVW')
# Addressing methods that take no instruction bytes of their own.
PLAIN_METHODS = set('BFHXY')

VARIANTS = {None: 0, '66': 1, 'f3': 2, 'f2': 3}
TABLE_SECTIONS = {'primary': ('primary', 0), '0f': ('escape', 1), '0f38': ('escape', 2),
                  '0f3a': ('escape', 3), 'map5': ('avx', 5), 'map6': ('avx', 6)}
FLAG_WORDS = {'d64': FORCE64, 'f64': FORCE64, 'i64': 0, 'o64': 0, 'vex': VEX_OK,
              'vexonly': VEX_OK | VEX_ONLY, 'evexonly': VEX_OK | EVEX_ONLY}

OPERAND_RE = re.compile(r'^(?:[A-Z][a-z]*)(?:/[A-Z][a-z]*)?$')
REGISTER_RE = re.compile(r'^[a-z0-9/]+$')


class MapError(Exception):
    pass


def operand_word(operands, where):
    """The attribute bits that an operand list implies."""
    word = 0
    immediates = []
    for op in operands:
        if REGISTER_RE.match(op):
            continue                      # fixed register or constant: no bytes
        if not OPERAND_RE.match(op):
            raise MapError(f'{where}: bad operand {op!r}')
        method, size = op[0], op.split('/')[0][1:]
        if method in MODRM_METHODS:
            word |= MODRM
        elif method == 'I':
            if size not in IMM_CLASS or size == 'p':
                raise MapError(f'{where}: bad immediate {op!r}')
            immediates.append(IMM_CLASS[size])
        elif method == 'J':
            if size not in ('b', 'z'):
                raise MapError(f'{where}: bad relative offset {op!r}')
            immediates.append(IMM_CLASS[size])
        elif method == 'A':
            if size != 'p':
                raise MapError(f'{where}: bad far pointer {op!r}')
            immediates.append(IMM_CLASS['p'])
        elif method == 'L':
            # A register named by the top bits of an 8-bit immediate.
            immediates.append(IMM_CLASS['b'])
        elif method == 'O':
            word |= MOFFSET
        elif method in PLAIN_METHODS:
            pass
        else:
            raise MapError(f'{where}: unknown addressing method {op!r}')
    if len(immediates) > 2:
        raise MapError(f'{where}: more than two immediates')
    if immediates:
        word |= immediates[0] << IMM_SHIFT
    if len(immediates) == 2:
        if immediates[1] != IMM_CLASS['b']:
            raise MapError(f'{where}: a second immediate must be 8 bits')
        word |= SECOND_IMM
    if word & MOFFSET and immediates:
        raise MapError(f'{where}: memory offset with an immediate')
    return word


def number(text, where):
    try:
        return int(text)
    except ValueError:
        raise MapError(f'{where}: bad number {text!r}')


def parse_line(tokens, where, implied_flags):
    """(variant, word) of one map line's tokens after the opcode or ModRM.reg."""
    variant = None
    if tokens and tokens[0].endswith(':'):
        pfx = tokens.pop(0)[:-1]
        if pfx not in ('66', 'f3', 'f2'):
            raise MapError(f'{where}: bad prefix column {pfx!r}')
        variant = pfx
    flags = []
    if '|' in tokens:
        i = tokens.index('|')
        flags = tokens[i + 1:]
        tokens = tokens[:i]
    if not tokens:
        raise MapError(f'{where}: missing mnemonic')
    if len(tokens) > 2:
        raise MapError(f'{where}: operands must be one comma list')
    operands = tokens[1].split(',') if len(tokens) == 2 else []
    word = operand_word(operands, where)
    for flag in flags + implied_flags:
        if flag in FLAG_WORDS:
            word |= FLAG_WORDS[flag]
        elif flag.startswith('prefix='):
            name = flag[len('prefix='):]
            if name not in PREFIX_CLASSES:
                raise MapError(f'{where}: unknown prefix {name!r}')
            word |= PREFIX_CLASSES[name]
        elif flag.startswith('escape='):
            n = number(flag[len('escape='):], where)
            if not 1 <= n <= 3:
                raise MapError(f'{where}: bad escape id {n}')
            word |= n << ESCAPE_SHIFT
        elif flag.startswith('group='):
            n = number(flag[len('group='):], where)
            if not 1 <= n <= 31:
                raise MapError(f'{where}: bad group id {n}')
            word |= n << GROUP_SHIFT
        else:
            raise MapError(f'{where}: unknown flag {flag!r}')
    return VARIANTS[variant], word


def parse_range(text, limit, where):
    parts = text.split('-')
    try:
        lo = int(parts[0], 16 if limit == 256 else 10)
        hi = int(parts[-1], 16 if limit == 256 else 10) if len(parts) == 2 else lo
    except ValueError:
        raise MapError(f'{where}: bad index {text!r}')
    if len(parts) > 2 or not 0 <= lo <= hi < limit:
        raise MapError(f'{where}: bad index {text!r}')
    return range(lo, hi + 1)


def read_map(path):
    """cells[(kind, id)][index][variant] = (word, legacy); groups likewise."""
    tables = {}
    groups = {}
    section = None
    with open(path) as f:
        for n, raw in enumerate(f, 1):
            where = f'{path}:{n}'
            line = raw.split('#', 1)[0].strip()
            if not line:
                continue
            m = re.match(r'^\[(\w+)(?:\s+(\d+))?\]$', line)
            if m:
                name, num = m.group(1), m.group(2)
                if name == 'group' and num is not None:
                    gid = int(num)
                    if not 1 <= gid <= 31 or gid in groups:
                        raise MapError(f'{where}: bad or repeated group {gid}')
                    section = ('group', gid)
                    groups[gid] = {}
                elif name in TABLE_SECTIONS and num is None:
                    section = TABLE_SECTIONS[name]
                    if section in tables:
                        raise MapError(f'{where}: repeated section {name}')
                    tables[section] = {}
                else:
                    raise MapError(f'{where}: unknown section {line}')
                continue
            if section is None:
                raise MapError(f'{where}: line outside a section')
            tokens = line.split()
            if section[0] == 'group':
                if not tokens[0].startswith('/'):
                    raise MapError(f'{where}: group lines start with /REG')
                indexes = parse_range(tokens[0][1:], 8, where)
                cells = groups[section[1]]
            else:
                indexes = parse_range(tokens[0], 256, where)
                cells = tables[section]
            implied = ['evexonly'] if section[0] == 'avx' else []
            variant, word = parse_line(tokens[1:], where, implied)
            for i in indexes:
                cell = cells.setdefault(i, {})
                if variant in cell:
                    raise MapError(f'{where}: cell {i:#x} variant {variant} given twice')
                cell[variant] = word
    return tables, groups


def legacy(word):
    return not word & (VEX_ONLY | EVEX_ONLY)


def build_table(cells, size, is_group):
    """Per-variant word lists of one table or group row set."""
    out = [[0] * size for _ in range(4)]
    for index, cell in cells.items():
        for variant, word in cell.items():
            out[variant][index] = word
        prefixed = [w for v, w in cell.items() if v != 0]
        # A cell whose form changes under 66, F3 or F2 sends the decoder to the
        # variant tables. Forms that exist only with VEX/EVEX need no mark in the
        # escape tables (their lookup takes the prefix's table directly), and a
        # mark there would hide the legacy form under a plain operand-size 66.
        # The group lookup always needs it.
        if prefixed and (is_group or any(legacy(w) for w in prefixed)):
            out[0][index] |= VARIANT
    return out


def emit(tables, groups, out_path, map_name):
    lines = [
        f'// Generated by inatgen.py from {map_name}. Do not edit.',
        '#include "confidential/inat.h"',
        '',
    ]
    fills = []

    def array(name, words):
        lines.append(f'extern const insn_attr_t {name}[{len(words)}];')
        lines.append(f'const insn_attr_t {name}[{len(words)}] = {{')
        for i in range(0, len(words), 8):
            row = ', '.join(f'0x{w:06x}' for w in words[i:i + 8])
            lines.append(f'    /* {i:02x} */ {row},')
        lines.append('};')
        lines.append('')

    primary = build_table(tables.get(('primary', 0), {}), 256, False)
    for v in range(1, 4):
        if any(primary[v]):
            raise MapError('the primary table has no prefix columns')
    array('inat_primary_table', primary[0])

    for kind, tid in sorted(k for k in tables if k[0] != 'primary'):
        words = build_table(tables[(kind, tid)], 256, False)
        for v in range(4):
            name = f'inat_{kind}_table_{tid}_{v}'
            array(name, words[v])
            if kind == 'escape':
                fills.append(f'    escape_attribute_tables[{tid}][{v}] = {name};')
                fills.append(f'    avx_attribute_tables[{tid}][{v}] = {name};')
            else:
                fills.append(f'    avx_attribute_tables[{tid}][{v}] = {name};')

    for gid in sorted(groups):
        words = build_table(groups[gid], 8, True)
        present = {v for cell in groups[gid].values() for v in cell}
        for v in sorted(present | {0}):
            name = f'inat_group_table_{gid}_{v}'
            array(name, words[v])
            fills.append(f'    group_attribute_tables[{gid}][{v}] = {name};')

    lines.append('// Stores the address of every attribute table in its slot. The tables are')
    lines.append('// reached through these slots only; the image runs wherever it was loaded')
    lines.append('// and keeps no load-time addresses in its data, so the slots are filled')
    lines.append('// with run-time addresses before the first decode.')
    lines.append('void set_up_attribute_tables()')
    lines.append('{')
    lines.extend(fills)
    lines.append('}')
    text = '\n'.join(lines) + '\n'
    try:
        with open(out_path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out_path, 'w') as f:
        f.write(text)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write('usage: inatgen.py MAP OUTPUT.cpp\n')
        return 2
    try:
        tables, groups = read_map(argv[1])
        emit(tables, groups, argv[2], argv[1].rsplit('/', 1)[-1])
    except MapError as e:
        sys.stderr.write(f'inatgen: {e}\n')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
