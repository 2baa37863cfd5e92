// The instruction decoder's stages.
#include "confidential/insn.h"

namespace {

// Bytes left between the cursor and end_kaddr; negative when the buffer length
// was negative. Computed on integers so a cursor never forms a pointer outside
// the buffer.
long bytes_left(const insn *in)
{
    // The 64-bit unsigned subtraction is read back as signed, so a buffer whose end lies below its
    // start gives a negative count and every have() with n of 1 or more fails.
    return static_cast<long>(reinterpret_cast<uintptr_t>(in->end_kaddr) -
                             reinterpret_cast<uintptr_t>(in->next_byte));
}

bool have(const insn *in, long n)
{
    return bytes_left(in) >= n;
}

// Neither this nor take() checks bounds: the caller must first have had have() cover the offset
// being read.
u8 peek(const insn *in, long at)
{
    return in->next_byte[at];
}

u8 take(insn *in)
{
    return *in->next_byte++;
}

// Reads n (1, 2 or 4) little-endian bytes into a field; the 1- and 2-byte forms
// are sign-extended.
bool read_part(insn *in, insn_field *field, int n)
{
    // The check precedes the first take(), so a short buffer leaves both the field and the cursor
    // as they were.
    if (!have(in, n))
        return false;
    u32 v = 0;
    for (int i = 0; i < n; i++)
        v |= static_cast<u32>(take(in)) << (8 * i);
    // Narrowing before the assignment does the sign extension: the byte 80 becomes -128, and FE FF
    // becomes 0xFFFE and then -2.
    if (n == 1)
        field->value = static_cast<s8>(v);
    else if (n == 2)
        field->value = static_cast<s16>(v);
    else
        field->value = static_cast<s32>(v);
    field->nbytes = static_cast<u8>(n);
    return true;
}

// Gives the table variant chosen by the last legacy prefix: 1 for 66, 2 for F3, 3 for F2,
// otherwise 0. Only the final prefix counts, so 2E 66 gives 1 while 66 2E gives 0.
int last_prefix_id(const insn *in)
{
    u8 last = in->prefixes.bytes[3];
    return last ? inat_get_last_prefix_id(last) : 0;
}

bool has_vex(const insn *in)
{
    return in->vex_prefix.nbytes != 0;
}

u8 vex_p(const insn *in)
{
    // The 2-byte form keeps pp in its second byte; the 3-byte VEX and EVEX forms
    // in their third.
    if (in->vex_prefix.nbytes == 2)
        return in->vex_prefix.bytes[1] & 3;
    return in->vex_prefix.bytes[2] & 3;
}

// Gives the opcode map number. The 2-byte form has no map field and implies map 1, the 0F opcodes;
// VEX3 holds it in five bits and EVEX in three.
u8 vex_m(const insn *in)
{
    if (in->vex_prefix.nbytes == 2)
        return 1;
    if (in->vex_prefix.nbytes == 3)
        return in->vex_prefix.bytes[1] & 0x1F;
    return in->vex_prefix.bytes[1] & 0x07;
}

// Reads five bytes ahead without moving the cursor, so the caller must have checked have(in, 5).
bool matches_emulate_prefix(const insn *in, const u8 *seq)
{
    for (int i = 0; i < 5; i++)
        if (peek(in, i) != seq[i])
            return false;
    return true;
}

// Zeroes the record with word stores: a byte loop or a string instruction
// costs more than the whole decode of a short instruction.
typedef u64 __attribute__((may_alias)) record_word;
// A size that is no multiple of 8 would leave the record's tail uncleared. The present 112 bytes
// make 14 stores.
static_assert(sizeof(insn) % sizeof(record_word) == 0);

void zero_record(insn *in)
{
    record_word *w = reinterpret_cast<record_word *>(in);
#pragma GCC unroll 16
    for (size_t i = 0; i < sizeof(insn) / sizeof(record_word); i++)
        w[i] = 0;
}

} // namespace

// Starts a record afresh. Every got mark and the length must be zero here, since the insn_get_*
// calls take a nonzero one as work already done; pointing a used record at other bytes therefore
// has to go through this function.
void insn_init(insn *in, const void *kaddr, int buf_len, int x86_64)
{
    zero_record(in);
    // No x86 instruction is longer than 15 bytes, so one that would need a sixteenth ends in
    // INSN_ERR_NO_DATA even when the caller's buffer goes on.
    if (buf_len > MAX_INSN_SIZE)
        buf_len = MAX_INSN_SIZE;
    in->kaddr = in->next_byte = static_cast<const u8 *>(kaddr);
    in->end_kaddr = reinterpret_cast<const u8 *>(reinterpret_cast<uintptr_t>(kaddr) +
                                                 static_cast<intptr_t>(buf_len));
    // These are the defaults before any prefix: operands are 4 bytes in both modes, addresses 8 in
    // 64-bit code and 4 in 32-bit code. The prefix stage changes them by XOR and so relies on
    // these starting values.
    in->opnd_bytes = 4;
    in->x86_64 = x86_64 ? 1 : 0;
    in->addr_bytes = in->x86_64 ? 8 : 4;
}

// The stages' work. Each decode_* runs with the stages before it done and its
// own not yet done; the insn_get_* operations check that, while insn_decode
// runs the stages once in order and needs no checks. They are inlined so that
// insn_decode, the operation the exception handler calls, is one straight pass
// that keeps the record's fields in registers between the stages.
namespace {

[[gnu::always_inline]] inline int decode_prefixes(insn *in)
{
    insn_field *pfx = &in->prefixes;

    // An emulation prefix counts in the length but is no legacy prefix.
    if (have(in, 5)) {
        for (int i = 1; i >= 0; i--) {
            if (matches_emulate_prefix(in, emulate_prefixes[i])) {
                in->next_byte += 5;
                in->emulate_prefix_size = 5;
                break;
            }
        }
    }
    if (!have(in, 1))
        return INSN_ERR_NO_DATA;

    int stored = 0;
    u8 last = 0;
    u8 b = peek(in, 0);
    insn_attr_t attr = inat_get_opcode_attribute(b);
    while (inat_is_legacy_prefix(attr)) {
        bool seen = false;
        // A repeated prefix still adds to nbytes and the length but is neither stored nor applied
        // again. The size changes below are toggles, so a second 66 would otherwise turn the
        // operand size from 2 back to 4.
        for (int i = 0; i < stored; i++)
            if (pfx->bytes[i] == b)
                seen = true;
        if (!seen) {
            // A fifth distinct prefix is left for the opcode stage.
            if (stored == 4)
                break;
            pfx->bytes[stored++] = b;
            unsigned c = inat_prefix_class(attr);
            // The XOR constants swap between two sizes: 8 ^ 12 = 4 in 64-bit code and 4 ^ 6 = 2 in
            // 32-bit code for addresses, and 4 ^ 6 = 2 for operands.
            if (c == INAT_PFX_ADDRSZ)
                in->addr_bytes ^= in->x86_64 ? 12 : 6;
            else if (c == INAT_PFX_OPNDSZ)
                in->opnd_bytes ^= 6;
        }
        pfx->nbytes++;
        last = b;
        in->next_byte++;
        if (!have(in, 1))
            return INSN_ERR_NO_DATA;
        b = peek(in, 0);
        attr = inat_get_opcode_attribute(b);
    }

    // bytes[3] always holds the last prefix; a different prefix already there
    // takes the last one's slot so none is lost.
    if (last) {
        // With fewer than four distinct prefixes bytes[3] is still 0 and simply receives a second
        // copy of the last one. With 66 F3 2E F0 66 it holds F0, which moves to bytes[0] in place
        // of 66, and 66 goes to bytes[3].
        u8 old = pfx->bytes[3];
        if (old && old != last) {
            for (int i = 0; i < 3; i++)
                if (pfx->bytes[i] == last)
                    pfx->bytes[i] = old;
        }
        pfx->bytes[3] = last;
    }

    // REX exists only in 64-bit code; in 32-bit code 40-4F are INC and DEC opcodes. It is looked
    // for after the legacy prefixes because it must directly precede the opcode.
    if (in->x86_64) {
        if (!have(in, 1))
            return INSN_ERR_NO_DATA;
        b = peek(in, 0);
        if (inat_is_rex_prefix(inat_get_opcode_attribute(b))) {
            in->rex_prefix.value = b;
            in->rex_prefix.nbytes = 1;
            in->next_byte++;
            // REX.W is assigned rather than toggled, so it overrides an earlier 66: 66 48 gives
            // 8-byte operands.
            if (b & 0x08)
                in->opnd_bytes = 8;
        }
    }
    in->rex_prefix.got = 1;

    if (!have(in, 1))
        return INSN_ERR_NO_DATA;
    b = peek(in, 0);
    attr = inat_get_opcode_attribute(b);
    if (inat_is_vex_prefix(attr)) {
        if (!have(in, 2))
            return INSN_ERR_NO_DATA;
        u8 b1 = peek(in, 1);
        // In 32-bit code LES, LDS and BOUND share these bytes; only a second
        // byte with both top bits set (a register ModRM there) makes a prefix.
        if (in->x86_64 || (b1 & 0xC0) == 0xC0) {
            insn_field *vex = &in->vex_prefix;
            unsigned c = inat_prefix_class(attr);
            if (c == INAT_PFX_EVEX || c == INAT_PFX_VEX3) {
                int n = c == INAT_PFX_EVEX ? 4 : 3;
                if (!have(in, n))
                    return INSN_ERR_NO_DATA;
                for (int i = 0; i < n; i++)
                    vex->bytes[i] = peek(in, i);
                vex->nbytes = static_cast<u8>(n);
                in->next_byte += n;
                // Bit 7 of the third byte is W, which widens the operands only in 64-bit code.
                if (in->x86_64 && (vex->bytes[2] & 0x80))
                    in->opnd_bytes = 8;
            } else {
                vex->bytes[0] = b;
                vex->bytes[1] = b1;
                // In the 2-byte form bit 7 is the R bit, not W. It is cleared because code reading
                // bytes[2] as in the longer forms would take it for W.
                vex->bytes[2] = b1 & 0x7F;
                vex->nbytes = 2;
                in->next_byte += 2;
            }
        }
    }
    in->vex_prefix.got = 1;
    pfx->got = 1;
    return 0;
}

[[gnu::always_inline]] inline int decode_opcode(insn *in)
{
    insn_field *op = &in->opcode;
    if (!have(in, 1))
        return INSN_ERR_NO_DATA;
    u8 b = take(in);
    op->bytes[0] = b;
    op->nbytes = 1;

    if (has_vex(in)) {
        insn_attr_t attr = inat_get_avx_attribute(b, vex_m(in), vex_p(in));
        in->attr = attr;
        // An opcode missing from the map has word 0 and is refused here. A group is let through
        // for now, since whether it accepts VEX is known only from its row, which decode_modrm
        // looks up.
        if ((inat_must_evex(attr) && in->vex_prefix.nbytes != 4) ||
            (!inat_group_id(attr) && !inat_accept_vex(attr))) {
            in->attr = 0;
            return INSN_ERR_INVALID;
        }
    } else {
        insn_attr_t attr = inat_get_opcode_attribute(b);
        in->attr = attr;
        // Each escape byte selects the table for the next one. For 0F 38 xx, 0F carries escape id
        // 1, 38 looked up in that table gives id 2, and xx is looked up in table 2.
        while (inat_escape_id(attr)) {
            // Three opcode bytes is the most any escape sequence makes.
            if (op->nbytes == 3) {
                in->attr = 0;
                return INSN_ERR_INVALID;
            }
            if (!have(in, 1))
                return INSN_ERR_NO_DATA;
            b = take(in);
            op->bytes[op->nbytes++] = b;
            attr = inat_get_escape_attribute(b, last_prefix_id(in), attr);
            in->attr = attr;
        }
        if (inat_must_vex(attr)) {
            in->attr = 0;
            return INSN_ERR_INVALID;
        }
    }
    op->got = 1;
    return 0;
}

[[gnu::always_inline]] inline int decode_modrm(insn *in)
{
    insn_field *modrm = &in->modrm;
    if (inat_has_modrm(in->attr)) {
        if (!have(in, 1))
            return INSN_ERR_NO_DATA;
        u8 b = take(in);
        modrm->value = b;
        modrm->nbytes = 1;
        // The reg bits of ModRM pick the group's row, whose flags are merged into attr. This must
        // precede the later stages, because the row can add an immediate or force 64-bit operands.
        if (inat_group_id(in->attr)) {
            int id = has_vex(in) ? vex_p(in) : last_prefix_id(in);
            in->attr = inat_get_group_attribute(b, id, in->attr);
            if (has_vex(in) && !inat_accept_vex(in->attr)) {
                in->attr = 0;
                return INSN_ERR_INVALID;
            }
        }
    }
    // Tested after the group merge, and for opcodes without ModRM too, so that the immediate stage
    // sees the final operand size.
    if (in->x86_64 && inat_is_force64(in->attr))
        in->opnd_bytes = 8;
    modrm->got = 1;
    return 0;
}

[[gnu::always_inline]] inline int decode_sib(insn *in)
{
    if (in->modrm.nbytes) {
        u8 m = in->modrm.bytes[0];
        // A SIB byte follows only a memory operand with rm 4, and 16-bit addressing has none.
        // ModRM 44 (mod 1, rm 4) takes one; C4 (mod 3) names a register and does not.
        if (in->addr_bytes != 2 && (m >> 6) != 3 && (m & 7) == 4) {
            if (!have(in, 1))
                return INSN_ERR_NO_DATA;
            in->sib.value = take(in);
            in->sib.nbytes = 1;
        }
    }
    in->sib.got = 1;
    return 0;
}

[[gnu::always_inline]] inline int decode_displacement(insn *in)
{
    insn_field *disp = &in->displacement;
    if (in->modrm.nbytes) {
        u8 m = in->modrm.bytes[0];
        unsigned mod = m >> 6, rm = m & 7;
        int n = 0;
        // Mod 1 means one byte at every address size, so it is tested first. With mod 0 the
        // exceptions are rm 6 in 16-bit addressing (2 bytes), and rm 5 or a SIB base of 5
        // otherwise (4 bytes): ModRM 04 with SIB 25 has a 32-bit displacement. The SIB stage must
        // therefore have run.
        if (mod == 1)
            n = 1;
        else if (in->addr_bytes == 2)
            n = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
        else if (mod == 2 || (mod == 0 && rm == 5) ||
                 (mod == 0 && in->sib.nbytes && (in->sib.bytes[0] & 7) == 5))
            n = 4;
        if (mod != 3 && n && !read_part(in, disp, n))
            return INSN_ERR_NO_DATA;
    }
    disp->got = 1;
    return 0;
}

// The width of a direct memory offset follows the address size, not the operand size. An 8-byte
// offset is split, low half in moffset1 and high half in moffset2. moffset1 shares storage with
// immediate, so its got mark is set by decode_immediate.
int get_moffset(insn *in)
{
    switch (in->addr_bytes) {
    case 2:
        if (!read_part(in, &in->moffset1, 2))
            return INSN_ERR_NO_DATA;
        break;
    case 4:
        if (!read_part(in, &in->moffset1, 4))
            return INSN_ERR_NO_DATA;
        break;
    case 8:
        if (!read_part(in, &in->moffset1, 4) || !read_part(in, &in->moffset2, 4))
            return INSN_ERR_NO_DATA;
        break;
    default:
        return INSN_ERR_NO_DATA;
    }
    in->moffset2.got = 1;
    return 0;
}

int get_immediates(insn *in)
{
    insn_field *imm1 = &in->immediate1, *imm2 = &in->immediate2;
    switch (inat_immediate_size_class(in->attr)) {
    case 0:
        break;
    case INAT_IMM_BYTE:
        if (!read_part(in, imm1, 1))
            return INSN_ERR_NO_DATA;
        break;
    case INAT_IMM_WORD:
        if (!read_part(in, imm1, 2))
            return INSN_ERR_NO_DATA;
        break;
    case INAT_IMM_DWORD:
        if (!read_part(in, imm1, 4))
            return INSN_ERR_NO_DATA;
        break;
    case INAT_IMM_QWORD:
        if (!read_part(in, imm1, 4) || !read_part(in, imm2, 4))
            return INSN_ERR_NO_DATA;
        imm2->got = 1;
        break;
    case INAT_IMM_PTR:
        // A far pointer's offset is 2 or 4 bytes, and the selector always goes to immediate2. With
        // 8-byte operands no such form exists, hence the error.
        if (in->opnd_bytes == 2) {
            if (!read_part(in, imm1, 2))
                return INSN_ERR_NO_DATA;
        } else if (in->opnd_bytes == 4) {
            if (!read_part(in, imm1, 4))
                return INSN_ERR_NO_DATA;
        } else {
            return INSN_ERR_NO_DATA;
        }
        if (!read_part(in, imm2, 2))
            return INSN_ERR_NO_DATA;
        imm2->got = 1;
        break;
    case INAT_IMM_VWORD32:
        // Stays at 4 bytes even for 8-byte operands, unlike INAT_IMM_VWORD below, which then reads
        // two halves.
        if (!read_part(in, imm1, in->opnd_bytes == 2 ? 2 : 4))
            return INSN_ERR_NO_DATA;
        break;
    case INAT_IMM_VWORD:
        if (in->opnd_bytes == 2) {
            if (!read_part(in, imm1, 2))
                return INSN_ERR_NO_DATA;
        } else if (in->opnd_bytes == 4) {
            if (!read_part(in, imm1, 4))
                return INSN_ERR_NO_DATA;
        } else {
            if (!read_part(in, imm1, 4) || !read_part(in, imm2, 4))
                return INSN_ERR_NO_DATA;
        }
        imm2->got = 1;
        break;
    }
    // The extra byte comes after the first immediate in the instruction, so it must be read last,
    // as with ENTER, whose 16-bit size is followed by a one-byte level.
    if (inat_has_second_immediate(in->attr)) {
        if (!read_part(in, imm2, 1))
            return INSN_ERR_NO_DATA;
        imm2->got = 1;
    }
    return 0;
}

[[gnu::always_inline]] inline int decode_immediate(insn *in)
{
    int err = inat_has_moffset(in->attr) ? get_moffset(in) : get_immediates(in);
    if (err)
        return err;
    in->immediate.got = 1;
    return 0;
}

void decode_length(insn *in)
{
    // Counted from kaddr, so prefixes of all kinds are included. The cursor stays within the
    // 15-byte cap, so the cast loses nothing.
    in->length = static_cast<u8>(in->next_byte - in->kaddr);
}

} // namespace

int insn_get_prefixes(insn *in)
{
    if (in->prefixes.got)
        return 0;
    return decode_prefixes(in);
}

int insn_get_opcode(insn *in)
{
    if (in->opcode.got)
        return 0;
    int err = insn_get_prefixes(in);
    return err ? err : decode_opcode(in);
}

int insn_get_modrm(insn *in)
{
    if (in->modrm.got)
        return 0;
    int err = insn_get_opcode(in);
    return err ? err : decode_modrm(in);
}

int insn_rip_relative(insn *in)
{
    if (!in->x86_64)
        return 0;
    // A failed decode also answers 0, so the caller cannot tell it from an instruction that is not
    // RIP-relative.
    if (insn_get_modrm(in))
        return 0;
    // The mask drops the reg bits and leaves mod 0 with rm 5: 0D & C7 = 05 matches, 4D & C7 = 45
    // does not.
    return in->modrm.nbytes && (in->modrm.bytes[0] & 0xC7) == 5;
}

int insn_get_sib(insn *in)
{
    if (in->sib.got)
        return 0;
    int err = insn_get_modrm(in);
    return err ? err : decode_sib(in);
}

int insn_get_displacement(insn *in)
{
    if (in->displacement.got)
        return 0;
    int err = insn_get_sib(in);
    return err ? err : decode_displacement(in);
}

int insn_get_immediate(insn *in)
{
    if (in->immediate.got)
        return 0;
    int err = insn_get_displacement(in);
    return err ? err : decode_immediate(in);
}

int insn_get_length(insn *in)
{
    // The length has no got mark, but a decoded instruction has at least its opcode byte, so
    // nonzero means done.
    if (in->length)
        return 0;
    int err = insn_get_immediate(in);
    if (err)
        return err;
    decode_length(in);
    return 0;
}

int insn_decode(insn *in, const void *kaddr, int buf_len, insn_mode m)
{
    insn_init(in, kaddr, buf_len, m == INSN_MODE_64 || m == INSN_MODE_KERN);
    // One pass: a fresh record has no stage done, so none is checked.
    int err = decode_prefixes(in);
    if (!err)
        err = decode_opcode(in);
    if (!err)
        err = decode_modrm(in);
    if (!err)
        err = decode_sib(in);
    if (!err)
        err = decode_displacement(in);
    if (!err)
        err = decode_immediate(in);
    if (err)
        return err;
    decode_length(in);
    if (!in->prefixes.got || !in->rex_prefix.got || !in->vex_prefix.got || !in->opcode.got ||
        !in->modrm.got || !in->sib.got || !in->displacement.got || !in->immediate.got)
        return INSN_ERR_INVALID;
    return 0;
}
