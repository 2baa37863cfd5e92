// Zydis 4 (Debian's libzydis-dev) as the decoder's peer in tests and in the
// benchmark: instruction lengths from its minimal and its full mode, and the
// classes of instructions where the two decoders differ by design.
#pragma once

#include <Zydis/Zydis.h>

#include <cstddef>

#include "confidential/insn.h"

class zydis_peer {
public:
    explicit zydis_peer(bool x86_64);

    // Length of the instruction at p (n readable bytes), or 0 when Zydis cannot
    // decode it. minimal: instruction only; full: with every operand.
    int length_minimal(const u8 *p, size_t n);
    int length_full(const u8 *p, size_t n);
    // The full decode; false when Zydis cannot decode the bytes.
    bool decode(const u8 *p, size_t n, ZydisDecodedInstruction *out);

private:
    ZydisDecoder minimal_, full_;
    ZydisDecodedOperand operands_[ZYDIS_MAX_OPERAND_COUNT];
};

// When our decoder's result (ours_result, and the record when it is 0) differs
// from Zydis's decode of the same n bytes at p, the class of that difference
// with its reason, or nullptr when the difference is not one of the listed
// classes (a fault in one of the two).
const char *known_length_difference(const u8 *p, size_t n, bool x86_64, int ours_result,
                                    const insn &ours, const ZydisDecodedInstruction &theirs);
