#include "zydis_peer.h"

#include "known_differences.h"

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

const char *known_length_difference(const u8 *p, size_t n, bool x86_64, int ours_result,
                                    const insn &ours, const ZydisDecodedInstruction &theirs)
{
    if (const char *why = rex_before_another_prefix(p, n, x86_64))
        return why;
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
    bool vex = ours.vex_prefix.nbytes != 0;
    // With 66 as the last of several prefixes the decoder looks up the 66 form
    // of a mandatory-prefix cell, by its last-prefix rule; the processor takes
    // an F2 or F3 given before it as the mandatory prefix.
    if (!vex && ours.opcode.nbytes >= 2 && ours.prefixes.bytes[3] == 0x66 &&
        (has_prefix(ours, 0xF2) || has_prefix(ours, 0xF3)))
        return "66 after F2/F3: the last prefix picks the form";
    return mov_control_register_with_memory_mod(ours);
}
