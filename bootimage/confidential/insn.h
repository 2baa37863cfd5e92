// Table-driven x86 instruction decoder for 32-bit and 64-bit code.
//
// Splits one instruction of at most 15 bytes into legacy prefixes, REX, VEX/EVEX,
// opcode, ModRM, SIB, displacement and immediates. All opcode knowledge comes from
// the attribute words of inat.h; the decoder allocates nothing and reads only the
// caller's buffer, never at or past end_kaddr. Each stage runs at most once per
// record and runs the stages before it first.
#pragma once

#include "boot/types.h"
#include "confidential/inat.h"

// Results: a needed byte lies at or past end_kaddr (also an operand size that no
// immediate form allows), or the prefixes forbid the opcode.
constexpr int INSN_ERR_NO_DATA = -61;
constexpr int INSN_ERR_INVALID = -22;

constexpr int MAX_INSN_SIZE = 15;

struct insn_field {
    union {
        s32 value;
        u8 bytes[4];
    };
    u8 got;    // 1 once this stage has run, even if the component is absent
    u8 nbytes; // instruction bytes the component occupies
};
static_assert(sizeof(insn_field) == 8);
static_assert(__builtin_offsetof(insn_field, got) == 4);
static_assert(__builtin_offsetof(insn_field, nbytes) == 5);

struct insn {
    insn_field prefixes;   // bytes: up to four distinct prefixes, bytes[3] the last seen
    insn_field rex_prefix;
    insn_field vex_prefix; // 2-byte VEX: bytes[2] = byte 1 with bit 7 cleared
    insn_field opcode;
    insn_field modrm;
    insn_field sib;
    insn_field displacement;
    union {
        insn_field immediate;
        insn_field immediate1;
        insn_field moffset1;
    };
    union {
        insn_field immediate2;
        insn_field moffset2;
    };
    int emulate_prefix_size;
    insn_attr_t attr;
    u8 opnd_bytes;
    u8 addr_bytes;
    u8 length;
    u8 x86_64;
    const u8 *kaddr;
    const u8 *end_kaddr;
    const u8 *next_byte;
};
static_assert(__builtin_offsetof(insn, immediate) == 56);
static_assert(__builtin_offsetof(insn, immediate2) == 64);
static_assert(__builtin_offsetof(insn, emulate_prefix_size) == 72);
static_assert(__builtin_offsetof(insn, attr) == 76);
static_assert(__builtin_offsetof(insn, opnd_bytes) == 80);
static_assert(__builtin_offsetof(insn, x86_64) == 83);
static_assert(__builtin_offsetof(insn, kaddr) == 88);
static_assert(__builtin_offsetof(insn, next_byte) == 104);
static_assert(sizeof(insn) == 112);

enum insn_mode {
    INSN_MODE_32 = 0,
    INSN_MODE_64 = 1,
    INSN_MODE_KERN = 2, // decodes as 64-bit code
};

void insn_init(insn *insn, const void *kaddr, int buf_len, int x86_64);
[[nodiscard]] int insn_get_prefixes(insn *insn);
[[nodiscard]] int insn_get_opcode(insn *insn);
[[nodiscard]] int insn_get_modrm(insn *insn);
[[nodiscard]] int insn_get_sib(insn *insn);
[[nodiscard]] int insn_get_displacement(insn *insn);
[[nodiscard]] int insn_get_immediate(insn *insn);
[[nodiscard]] int insn_get_length(insn *insn);
[[nodiscard]] int insn_rip_relative(insn *insn);
[[nodiscard]] int insn_decode(insn *insn, const void *kaddr, int buf_len, insn_mode m);
