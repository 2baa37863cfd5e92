#!/usr/bin/env python3
"""Builds the instruction decoder's opcode attribute tables from the opcode map.

Usage: inatgen.py [--plain] MAP OUTPUT.cpp

The map (x86_opcodes.map beside this script) describes every opcode in the
manuals' operand notation; this script turns each cell into the decoder's 32-bit
attribute word and writes the tables as read-only C++ data in compact form,
together with the routine that expands them at run time and stores their
addresses in the decoder's pointer arrays. With --plain it writes every table
as a plain array instead, for the tests to compare the expansion with.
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


# The tables that go through the pointer arrays are mostly zero (a cell has a
# form under a few prefixes at most), so the image stores them compactly and
# expands them once at run time, in set_up_attribute_tables(), into one
# zero-initialised array: the non-zero cells as runs of equal words, each run
# naming its word in a small dictionary. The primary table is read before any
# set-up (and nearly every cell of it is in use), so it stays a plain array.
SECTION_DATA = '.rodata.inat'
SECTION_EXPANDED = '.bss.inat'
# Pointer arrays of inat.h, as numbered in the slot records.
SLOT_ARRAYS = ('escape_attribute_tables', 'group_attribute_tables', 'avx_attribute_tables')
RUN_MAX = 255


def layout(tables, groups):
    """The primary table, and the pointer-array tables in the order they are
    laid out in the expanded array: a list of (words, [(array, id, variant)])."""
    primary = build_table(tables.get(('primary', 0), {}), 256, False)
    for v in range(1, 4):
        if any(primary[v]):
            raise MapError('the primary table has no prefix columns')
    blocks = []
    for kind, tid in sorted(k for k in tables if k[0] != 'primary'):
        words = build_table(tables[(kind, tid)], 256, False)
        for v in range(4):
            # Escape tables double as VEX/EVEX maps 1-3.
            slots = [(0, tid, v), (2, tid, v)] if kind == 'escape' else [(2, tid, v)]
            blocks.append((words[v], slots))
    for gid in sorted(groups):
        words = build_table(groups[gid], 8, True)
        present = {v for cell in groups[gid].values() for v in cell}
        for v in sorted(present | {0}):
            blocks.append((words[v], [(1, gid, v)]))
    return primary[0], blocks


def compact(blocks):
    """(total words, dictionary, runs, slots) of the expanded array: runs are
    (first index, count, dictionary index) over the non-zero cells, slots are
    (array, id, variant, first index of the table)."""
    flat, slots = [], []
    for words, block_slots in blocks:
        for array, tid, v in block_slots:
            slots.append((array, tid, v, len(flat)))
        flat.extend(words)
    dictionary = sorted({w for w in flat if w})
    if len(dictionary) > 256:
        raise MapError(f'{len(dictionary)} distinct attribute words: the runs index at most 256')
    if len(flat) > 0x10000:
        raise MapError(f'{len(flat)} table words: the runs address at most 65536')
    index = {w: i for i, w in enumerate(dictionary)}
    runs = []
    i = 0
    while i < len(flat):
        if not flat[i]:
            i += 1
            continue
        j = i + 1
        while j < len(flat) and flat[j] == flat[i] and j - i < RUN_MAX:
            j += 1
        runs.append((i, j - i, index[flat[i]]))
        i = j
    return len(flat), dictionary, runs, slots


def expand(total, dictionary, runs):
    """The expanded array, as set_up_attribute_tables() builds it."""
    flat = [0] * total
    for first, count, word in runs:
        flat[first:first + count] = [dictionary[word]] * count
    return flat


def rows(items, per_row, fmt):
    for i in range(0, len(items), per_row):
        yield '    ' + ', '.join(fmt(x) for x in items[i:i + per_row]) + ','


def emit(tables, groups, out_path, map_name):
    primary, blocks = layout(tables, groups)
    total, dictionary, runs, slots = compact(blocks)
    nonzero = sum(count for _, count, _ in runs)
    lines = [
        f'// Generated by inatgen.py from {map_name}. Do not edit.',
        '//',
        f'// {len(blocks)} tables of {total} words, {nonzero} non-zero, stored as'
        f' {len(runs)} runs over {len(dictionary)} distinct words.',
        '#include "confidential/inat.h"',
        '',
        f'#define INAT_DATA __attribute__((section("{SECTION_DATA}")))',
        '',
        'extern const insn_attr_t inat_primary_table[256];',
        'INAT_DATA const insn_attr_t inat_primary_table[256] = {',
    ]
    lines.extend(rows(primary, 8, lambda w: f'0x{w:06x}'))
    lines += [
        '};',
        '',
        '// The words the runs name.',
        f'extern const insn_attr_t inat_table_words[{len(dictionary)}];',
        f'INAT_DATA const insn_attr_t inat_table_words[{len(dictionary)}] = {{',
    ]
    lines.extend(rows(dictionary, 8, lambda w: f'0x{w:06x}'))
    lines += [
        '};',
        '',
        '// count cells from first on hold the dictionary word word; cells no run',
        '// covers are zero.',
        'struct inat_run {',
        '    u16 first;',
        '    u8 count;',
        '    u8 word;',
        '};',
        f'extern const inat_run inat_table_runs[{len(runs)}];',
        f'INAT_DATA const inat_run inat_table_runs[{len(runs)}] = {{',
    ]
    lines.extend(rows(runs, 6, lambda r: f'{{{r[0]}, {r[1]}, {r[2]}}}'))
    lines += [
        '};',
        '',
        '// Pointer-array slot [id][variant] of array (0 escape, 1 group, 2 avx)',
        '// receives the table that starts at first.',
        'struct inat_slot {',
        '    u16 first;',
        '    u8 array;',
        '    u8 id_variant; // id << 2 | variant',
        '};',
        f'extern const inat_slot inat_table_slots[{len(slots)}];',
        f'INAT_DATA const inat_slot inat_table_slots[{len(slots)}] = {{',
    ]
    lines.extend(rows(slots, 6, lambda t: f'{{{t[3]}, {t[0]}, {t[1] << 2 | t[2]}}}'))
    lines += [
        '};',
        '',
        '// The expanded tables, in the zero-filled area like the pointer arrays.',
        f'extern insn_attr_t inat_expanded_tables[{total}];',
        f'__attribute__((section("{SECTION_EXPANDED}"))) insn_attr_t inat_expanded_tables[{total}];',
        '',
        '// Expands the tables and stores each one\'s address in its slot. The tables',
        '// are reached through these slots only; the image runs wherever it was',
        '// loaded and keeps no load-time addresses in its data, so the slots are',
        '// filled with run-time addresses before the first decode. Running it again',
        '// writes the same words and addresses.',
        'void set_up_attribute_tables()',
        '{',
        '    for (const inat_run &r : inat_table_runs)',
        '        for (unsigned k = 0; k < r.count; k++)',
        '            inat_expanded_tables[r.first + k] = inat_table_words[r.word];',
        '    for (const inat_slot &s : inat_table_slots) {',
        '        const insn_attr_t *table = inat_expanded_tables + s.first;',
        '        unsigned id = s.id_variant >> 2, variant = s.id_variant & 3;',
        '        if (s.array == 0)',
        '            escape_attribute_tables[id][variant] = table;',
        '        else if (s.array == 1)',
        '            group_attribute_tables[id][variant] = table;',
        '        else',
        '            avx_attribute_tables[id][variant] = table;',
        '    }',
        '}',
    ]
    write_if_changed(out_path, '\n'.join(lines) + '\n')


def emit_plain(tables, groups, out_path, map_name):
    """Every table as a plain array, and a lookup by pointer array, id and
    variant: the reference the tests compare the expanded tables with."""
    primary, blocks = layout(tables, groups)
    lines = [
        f'// Generated by inatgen.py --plain from {map_name}. Do not edit.',
        '#include "inat_plain.h"',
        '',
        'namespace inat_plain {',
        '',
    ]
    cases = []
    for n, (words, block_slots) in enumerate(blocks):
        lines.append(f'static const insn_attr_t table_{n}[{len(words)}] = {{')
        lines.extend(rows(words, 8, lambda w: f'0x{w:06x}'))
        lines.append('};')
        for array, tid, v in block_slots:
            cases.append(f'    if (array == {array} && id == {tid} && variant == {v})\n'
                         f'        return table_{n};')
    lines.append(f'const insn_attr_t primary[256] = {{')
    lines.extend(rows(primary, 8, lambda w: f'0x{w:06x}'))
    lines += ['};', '',
              'const insn_attr_t *table(unsigned array, unsigned id, unsigned variant)', '{']
    lines.extend(cases)
    lines += ['    return nullptr;', '}', '', '} // namespace inat_plain']
    write_if_changed(out_path, '\n'.join(lines) + '\n')


def write_if_changed(path, text):
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, 'w') as f:
        f.write(text)


def main(argv):
    plain = len(argv) == 4 and argv[1] == '--plain'
    if plain:
        argv = argv[1:]
    if len(argv) != 3 or argv[1].startswith('-'):
        sys.stderr.write('usage: inatgen.py [--plain] MAP OUTPUT.cpp\n')
        return 2
    try:
        tables, groups = read_map(argv[1])
        (emit_plain if plain else emit)(tables, groups, argv[2], argv[1].rsplit('/', 1)[-1])
    except MapError as e:
        sys.stderr.write(f'inatgen: {e}\n')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
