#include "zydis_peer.h"

zydis_peer::zydis_peer(bool x86_64)
{
    ZydisMachineMode mode = x86_64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LONG_COMPAT_32;
    ZydisStackWidth width = x86_64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32;
    ZydisDecoderInit(&minimal_, mode, width);
    ZydisDecoderEnableMode(&minimal_, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
    ZydisDecoderInit(&full_, mode, width);
}

int zydis_peer::length_minimal(const u8 *p, size_t n)
{
    ZydisDecodedInstruction zi;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&minimal_, nullptr, p, n, &zi)))
        return 0;
    return zi.length;
}

int zydis_peer::length_full(const u8 *p, size_t n)
{
    ZydisDecodedInstruction zi;
    return decode(p, n, &zi) ? zi.length : 0;
}

bool zydis_peer::decode(const u8 *p, size_t n, ZydisDecodedInstruction *out)
{
    return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&full_, p, n, out, operands_));
}

namespace {

bool is_legacy_prefix(u8 b)
{
    return b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E ||
           b == 0x3E || b == 0x26 || b == 0x64 || b == 0x65 || b == 0x36;
}

bool is_rex(u8 b)
{
    return (b & 0xF0) == 0x40;
}

bool has_prefix(const insn &in, u8 b)
{
    for (int i = 0; i < 4; i++)
        if (in.prefixes.bytes[i] == b)
            return true;
    return false;
}

} // namespace

const char *known_length_difference(const u8 *p, size_t n, bool x86_64, int ours_result,
                                    const insn &ours, const ZydisDecodedInstruction &theirs)
{
    // The decoder takes legacy prefixes, then one REX, then the opcode. A REX
    // followed by another prefix (legacy or REX) is ignored by the processor
    // and by Zydis; here it ends the prefixes and the next byte is the opcode.
    if (x86_64) {
        for (size_t i = 0; i + 1 < n && (is_legacy_prefix(p[i]) || is_rex(p[i])); i++)
            if (is_rex(p[i]) && (is_legacy_prefix(p[i + 1]) || is_rex(p[i + 1])))
                return "REX not immediately before the opcode: ends the prefixes here";
    }
    // 8F with ModRM.reg other than 0 is AMD's XOP prefix; the attribute words
    // know no XOP maps, so the decoder sees POP Ev there.
    if (theirs.encoding == ZYDIS_INSTRUCTION_ENCODING_XOP)
        return "XOP prefix (8F, ModRM.reg not 0): no XOP maps, decoded as POP Ev";
    // VIA's PadLock instructions (0F A6, 0F A7 with a fixed ModRM byte) are in
    // neither the Intel nor the AMD opcode map.
    if (theirs.meta.isa_ext == ZYDIS_ISA_EXT_PADLOCK)
        return "VIA PadLock 0F A6/A7: not in the published maps";
    if (ours_result == INSN_ERR_INVALID) {
        // Knights Corner's VEX forms and its MVEX prefix (62 with EVEX byte 2
        // bit 2 clear) belong to a coprocessor's own manual, not to the
        // published maps; their words refuse them.
        if (theirs.encoding == ZYDIS_INSTRUCTION_ENCODING_MVEX ||
            theirs.meta.isa_ext == ZYDIS_ISA_EXT_KNC || theirs.meta.isa_ext == ZYDIS_ISA_EXT_KNCE ||
            theirs.meta.isa_ext == ZYDIS_ISA_EXT_KNCV)
            return "Knights Corner VEX/MVEX forms: not in the map, refused";
        // The tile instructions (VEX map 2) have no rows; refused.
        if (theirs.meta.isa_ext == ZYDIS_ISA_EXT_AMX_TILE ||
            theirs.meta.isa_ext == ZYDIS_ISA_EXT_AMX_BF16 ||
            theirs.meta.isa_ext == ZYDIS_ISA_EXT_AMX_INT8)
            return "AMX tile instructions: not in the map, refused";
        // EVEX.66 and EVEX.F2 0F 78 share their words with the SSE4a forms
        // (two 8-bit immediates), which do not accept VEX: refused.
        if (theirs.encoding == ZYDIS_INSTRUCTION_ENCODING_EVEX &&
            theirs.opcode_map == ZYDIS_OPCODE_MAP_0F && theirs.opcode == 0x78 &&
            (theirs.raw.evex.pp == 1 || theirs.raw.evex.pp == 3))
            return "EVEX.66/F2 0F 78: the SSE4a cell's words, refused";
        return nullptr;
    }
    if (ours_result != 0)
        return nullptr;
    const u8 *op = ours.opcode.bytes;
    bool vex = ours.vex_prefix.nbytes != 0;
    // With 66 as the last of several prefixes the decoder looks up the 66 form
    // of a mandatory-prefix cell, by its last-prefix rule; the processor takes
    // an F2 or F3 given before it as the mandatory prefix.
    if (!vex && ours.opcode.nbytes >= 2 && ours.prefixes.bytes[3] == 0x66 &&
        (has_prefix(ours, 0xF2) || has_prefix(ours, 0xF3)))
        return "66 after F2/F3: the last prefix picks the form";
    // MOV to/from control and debug registers ignore ModRM.mod (always a register
    // operand); the attribute words cannot say so, so mod 0-2 reads a memory
    // operand's SIB and displacement. Real code always has mod 3.
    if (!vex && ours.opcode.nbytes == 2 && op[0] == 0x0F && op[1] >= 0x20 && op[1] <= 0x23 &&
        (ours.modrm.bytes[0] >> 6) != 3)
        return "MOV CR/DR with ModRM.mod below 3: mod not ignored";
    return nullptr;
}
