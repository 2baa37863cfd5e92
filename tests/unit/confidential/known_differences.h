// The classes of length differences the decoder shows against every peer
// decoder, by its own design; each peer's list (by_design() of
// insn_differential_test.cpp, known_length_difference() of zydis_peer.cpp)
// starts from these and adds the peer's own.
#pragma once

#include <cstddef>

#include "confidential/insn.h"

inline bool is_legacy_prefix(u8 b)
{
    return b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x3E || b == 0x26 ||
           b == 0x64 || b == 0x65 || b == 0x36;
}

inline bool is_rex(u8 b)
{
    return (b & 0xF0) == 0x40;
}

inline bool has_prefix(const insn &in, u8 b)
{
    for (int i = 0; i < 4; i++)
        if (in.prefixes.bytes[i] == b)
            return true;
    return false;
}

// The decoder takes legacy prefixes, then one REX, then the opcode. A REX
// followed by another prefix (legacy or REX) is ignored by the processor and by
// the peers; here it ends the prefixes and the next byte is the opcode. p: the
// instruction's bytes, n of them readable.
inline const char *rex_before_another_prefix(const u8 *p, size_t n, bool x86_64)
{
    if (x86_64)
        for (size_t i = 0; i + 1 < n && (is_legacy_prefix(p[i]) || is_rex(p[i])); i++)
            if (is_rex(p[i]) && (is_legacy_prefix(p[i + 1]) || is_rex(p[i + 1])))
                return "REX not immediately before the opcode: ends the prefixes here";
    return nullptr;
}

// MOV to/from control and debug registers ignore ModRM.mod (always a register
// operand); the attribute words cannot say so, so mod 0-2 reads a memory
// operand's SIB and displacement. Real code always has mod 3. `ours`: a record
// the decoder filled (result 0).
inline const char *mov_control_register_with_memory_mod(const insn &ours)
{
    const u8 *op = ours.opcode.bytes;
    if (ours.vex_prefix.nbytes == 0 && ours.opcode.nbytes == 2 && op[0] == 0x0F && op[1] >= 0x20 && op[1] <= 0x23 &&
        (ours.modrm.bytes[0] >> 6) != 3)
        return "MOV CR/DR with ModRM.mod below 3: mod not ignored";
    return nullptr;
}
