// The instruction decoder: edge cases as (bytes, mode) -> (result, fields, flags).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "confidential/insn.h"

namespace {

// Turns text such as "8B 04" into {0x8B, 0x04}: blanks are skipped, then two characters at a time
// are read as base 16. Empty text gives an empty vector, which the empty-buffer case relies on.
// Bytes need both digits, since pairs are cut by position; a pair that does not start with a hex
// digit makes std::stoi throw.
std::vector<u8> hex(const char *text)
{
    std::vector<u8> out;
    std::string s(text);
    for (size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            i++;
            continue;
        }
        out.push_back(static_cast<u8>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The fixture holds no decoder state; the tests declare their own insn, so none depends on a
// record another test left behind.
class Decoder : public ::testing::Test {
protected:
    // GoogleTest runs this once before the first test of the suite, also when a filter picks a
    // single test, so the attribute tables are filled before any decode looks an opcode up.
    static void SetUpTestSuite() { set_up_attribute_tables(); }
};

// One row of the EdgeCases table. In its rows, result is 0 for a decode, -61 when a stage cannot
// get the bytes it needs, and -22 for an opcode or encoding that is refused.
struct decode_case {
    const char *name;
    insn_mode mode;
    const char *bytes;
    int result;
    int length;                          // checked when result is 0
    // Called after failed decodes too, so a row can state which stages were finished and which
    // were not when decoding stopped.
    std::function<void(const insn &)> check; // further fields, may be empty
    // The default lets most rows leave the field out. It has to differ from the real lengths under
    // test, one of which is -1.
    int buf_len = -1000;                 // -1000: the number of bytes given
};

// Copies the four prefix slots into a vector, so one comparison covers them all. The first three
// hold distinct prefixes by place; the fourth holds the last prefix read, which may therefore
// appear twice.
std::vector<u8> prefixes_of(const insn &in)
{
    return {in.prefixes.bytes, in.prefixes.bytes + 4};
}

// Builds the table, then decodes the rows one by one with a fresh record, comparing result and
// length first and the row's own fields afterwards.
TEST_F(Decoder, EdgeCases)
{
    const insn_mode M32 = INSN_MODE_32, M64 = INSN_MODE_64;
    std::string fifteen_66(14 * 3, ' '), sixteen_66;
    fifteen_66.clear();
    // Fourteen 66 prefixes leave room for exactly one opcode byte within the 15-byte limit.
    for (int i = 0; i < 14; i++)
        fifteen_66 += "66 ";
    // Must be taken before the opcode is appended to fifteen_66: it needs 15 prefixes in a row,
    // which pushes its 90 to the 16th byte.
    sixteen_66 = fifteen_66 + "66 ";
    // 14 prefixes, the 90 and 5 zeros make 20 bytes, matching the buffer length of 20 given in the
    // row. The opcode is the 15th byte, so the decode succeeds with length 15.
    fifteen_66 += "90 00 00 00 00 00";
    sixteen_66 += "90 00 00 00 00";

    // The rows keep c_str() pointers into fifteen_66 and sixteen_66, so those strings must not be
    // changed or destroyed while the table is in use.
    const decode_case cases[] = {
        // Legacy prefixes.
        {"repeated prefix counted once", M32, "66 66 E5 10", 0, 4, [](const insn &in) {
             // The second 66 takes no new slot among the first three, but it still adds to nbytes,
             // giving 2.
             EXPECT_EQ(prefixes_of(in), (std::vector<u8>{0x66, 0, 0, 0x66}));
             EXPECT_EQ(in.prefixes.nbytes, 2);
             // 2 and not 4: the repeated 66 does not toggle the operand size back.
             EXPECT_EQ(in.opnd_bytes, 2);
             EXPECT_EQ(in.immediate.value, 0x10);
             EXPECT_EQ(in.immediate.nbytes, 1);
         }},
        {"last prefix stands twice", M32, "66 F3 90", 0, 3, [](const insn &in) {
             EXPECT_EQ(prefixes_of(in), (std::vector<u8>{0x66, 0xF3, 0, 0xF3}));
             EXPECT_EQ(in.prefixes.nbytes, 2);
         }},
        {"fifth distinct prefix is the opcode", M32, "66 F3 2E 3E 26 90", 0, 5,
         [](const insn &in) {
             // Four distinct prefixes fill the slots, so 26 is taken as the opcode although it is
             // a prefix byte. The length is 4 + 1 = 5, and the 90 is left unread.
             EXPECT_EQ(prefixes_of(in), (std::vector<u8>{0x66, 0xF3, 0x2E, 0x3E}));
             EXPECT_EQ(in.prefixes.nbytes, 4);
             EXPECT_EQ(in.opcode.bytes[0], 0x26);
             EXPECT_EQ(in.opcode.nbytes, 1);
         }},
        {"displaced prefix keeps its place", M32, "66 F3 2E 3E 66 90", 0, 6,
         [](const insn &in) {
             // The second 66 repeats slot 0 but must end up in the last slot, as the latest
             // prefix. It changes places with the 3E there, turning {66, F3, 2E, 3E} into {3E, F3,
             // 2E, 66}. nbytes counts all five bytes read.
             EXPECT_EQ(prefixes_of(in), (std::vector<u8>{0x3E, 0xF3, 0x2E, 0x66}));
             EXPECT_EQ(in.prefixes.nbytes, 5);
             EXPECT_EQ(in.opnd_bytes, 2);
         }},
        {"address size toggles 8 and 4", M64, "67 67 8B 00", 0, 4,
         [](const insn &in) { EXPECT_EQ(in.addr_bytes, 4); }},
        {"address size toggles 4 and 2", M32, "67 8B 06 34 12", 0, 5, [](const insn &in) {
             // With 16-bit addressing, ModRM 06 (mod 0, rm 6) means a bare 16-bit displacement:
             // 67, 8B, 06 and two bytes make 5. With 32-bit addressing the same ModRM would have
             // no displacement.
             EXPECT_EQ(in.addr_bytes, 2);
             EXPECT_EQ(in.sib.nbytes, 0);
             EXPECT_EQ(in.displacement.value, 0x1234);
             EXPECT_EQ(in.displacement.nbytes, 2);
         }},
        {"16-bit addressing has no SIB", M32, "67 8B 04", 0, 3,
         [](const insn &in) { EXPECT_EQ(in.sib.nbytes, 0); }},
        {"16-bit mod 2 displacement sign-extended", M32, "67 8B 80 00 80", 0, 5,
         [](const insn &in) { EXPECT_EQ(in.displacement.value, -0x8000); }},
        // REX.
        {"REX.W and a 64-bit immediate", M64, "48 B8 11 22 33 44 55 66 77 88", 0, 10,
         [](const insn &in) {
             EXPECT_EQ(in.rex_prefix.value, 0x48);
             EXPECT_EQ(in.rex_prefix.nbytes, 1);
             EXPECT_EQ(in.opnd_bytes, 8);
             // The 64-bit immediate is split into two 4-byte halves, low half first. The casts
             // compare bit patterns, because a half such as 0x88776655 is negative as a signed
             // 32-bit value.
             EXPECT_EQ(static_cast<u32>(in.immediate1.value), 0x44332211u);
             EXPECT_EQ(static_cast<u32>(in.immediate2.value), 0x88776655u);
             EXPECT_EQ(in.immediate1.nbytes, 4);
             EXPECT_EQ(in.immediate2.nbytes, 4);
             EXPECT_EQ(in.immediate2.got, 1);
         }},
        {"REX bytes are opcodes in 32-bit code", M32, "48 90", 0, 1, [](const insn &in) {
             // No REX byte was found, yet got is 1: it records that the stage has run, not that it
             // found something.
             EXPECT_EQ(in.rex_prefix.nbytes, 0);
             EXPECT_EQ(in.rex_prefix.got, 1);
             EXPECT_EQ(in.opcode.bytes[0], 0x48);
         }},
        {"mov imm32 without REX.W", M64, "B8 01 00 00 00", 0, 5,
         [](const insn &in) { EXPECT_EQ(in.immediate2.nbytes, 0); }},
        {"16-bit mov immediate", M64, "66 B8 34 12", 0, 4,
         [](const insn &in) { EXPECT_EQ(in.immediate.value, 0x1234); }},
        // VEX and EVEX.
        {"C5 below C0 is LDS in 32-bit code", M32, "C5 05 00 00 00 00", 0, 6,
         [](const insn &in) {
             // In 32-bit code the byte after C5 decides. 05 is below C0, so it is a ModRM byte
             // with mod 0 and rm 5, which brings a 4-byte displacement: 1 + 1 + 4 = 6.
             EXPECT_EQ(in.vex_prefix.nbytes, 0);
             EXPECT_EQ(in.opcode.bytes[0], 0xC5);
             EXPECT_EQ(in.displacement.nbytes, 4);
         }},
        {"C5 is always VEX in 64-bit code", M64, "C5 06 58 C0", 0, 4, [](const insn &in) {
             EXPECT_EQ(in.vex_prefix.nbytes, 2);
             EXPECT_EQ(in.vex_prefix.bytes[2], 0x06);
             EXPECT_EQ(in.opcode.bytes[0], 0x58);
         }},
        {"2-byte VEX clears bit 7 of its copy", M32, "C5 F8 77", 0, 3, [](const insn &in) {
             // bytes[1] keeps the byte as read, F8, while bytes[2] has it with bit 7 cleared, 78.
             // In the 2-byte form that bit is R, whereas in the third byte of the 3-byte form it
             // is W.
             EXPECT_EQ(in.vex_prefix.bytes[0], 0xC5);
             EXPECT_EQ(in.vex_prefix.bytes[1], 0xF8);
             EXPECT_EQ(in.vex_prefix.bytes[2], 0x78);
             EXPECT_EQ(in.modrm.nbytes, 0);
         }},
        {"3-byte VEX.W sets 64-bit operands", M64, "C4 E2 F9 90 04 8F", 0, 6,
         [](const insn &in) {
             // The third prefix byte, F9, has bit 7 (W) set, hence 8-byte operands. ModRM 04 asks
             // for a SIB byte, so the length is 3 + 1 + 1 + 1 = 6.
             EXPECT_EQ(in.vex_prefix.nbytes, 3);
             EXPECT_EQ(in.opnd_bytes, 8);
             EXPECT_EQ(in.sib.nbytes, 1);
         }},
        {"3-byte VEX.W ignored in 32-bit code", M32, "C4 E2 F9 90 04 8F", 0, 6,
         [](const insn &in) { EXPECT_EQ(in.opnd_bytes, 4); }},
        {"3-byte VEX map 3 immediate", M64, "C4 E3 79 0F C1 08", 0, 6,
         [](const insn &in) { EXPECT_EQ(in.immediate.value, 8); }},
        {"EVEX", M64, "62 F1 7C 48 58 C1", 0, 6, [](const insn &in) {
             EXPECT_EQ(in.vex_prefix.nbytes, 4);
             EXPECT_EQ(in.vex_prefix.bytes[3], 0x48);
         }},
        {"EVEX.W", M64, "62 F1 FD 48 58 C1", 0, 6,
         [](const insn &in) { EXPECT_EQ(in.opnd_bytes, 8); }},
        {"EVEX map 5", M64, "62 F5 7C 48 58 C1", 0, 6, nullptr},
        {"62 below C0 is BOUND in 32-bit code", M32, "62 05 00 00 00 00", 0, 6,
         [](const insn &in) { EXPECT_EQ(in.vex_prefix.nbytes, 0); }},
        {"VEX group row under 66", M64, "C5 F9 71 D0 04", 0, 5, nullptr},
        // Refused opcodes.
        {"VEX-only opcode without VEX", M64, "0F 38 F2 C0", -22, 0, [](const insn &in) {
             // A refused opcode leaves its own stage unfinished and attr at 0, while the prefix
             // stage before it stays finished.
             EXPECT_EQ(in.attr, 0u);
             EXPECT_EQ(in.opcode.got, 0);
             EXPECT_EQ(in.prefixes.got, 1);
         }},
        {"EVEX-only opcode with VEX", M64, "C4 E2 79 64 C0", -22, 0,
         [](const insn &in) { EXPECT_EQ(in.attr, 0u); }},
        {"opcode without a VEX form", M64, "C5 F8 AF C0", -22, 0,
         [](const insn &in) { EXPECT_EQ(in.attr, 0u); }},
        {"VEX map 0", M64, "C4 E0 78 58 C0", -22, 0, nullptr},
        {"EVEX map 4", M64, "62 F4 7C 48 58 C1", -22, 0, nullptr},
        {"VEX group row without VEX form", M64, "C5 F8 71 D0 04", -22, 0,
         [](const insn &in) {
             // Here the opcode byte alone is accepted, and the refusal comes when ModRM.reg picks
             // the group row: D0 has reg 2. That is why opcode.got is 1 and modrm.got 0.
             EXPECT_EQ(in.attr, 0u);
             EXPECT_EQ(in.opcode.got, 1);
             EXPECT_EQ(in.modrm.got, 0);
         }},
        {"variant without its form", M64, "0F B8 C0", 0, 2,
         [](const insn &in) { EXPECT_EQ(in.attr, INAT_VARIANT); }},
        {"variant form under F3", M64, "F3 0F B8 C0", 0, 4,
         [](const insn &in) { EXPECT_EQ(in.attr, INAT_MODRM); }},
        // ModRM, SIB, displacement.
        {"SIB with no base: disp32", M64, "8B 04 25 78 56 34 12", 0, 7, [](const insn &in) {
             // ModRM 04 (mod 0, rm 4) calls for a SIB byte; 25 has base 5, which with mod 0 means
             // no base register and a 4-byte displacement: 1 + 1 + 1 + 4 = 7.
             EXPECT_EQ(in.sib.bytes[0], 0x25);
             EXPECT_EQ(in.displacement.value, 0x12345678);
             EXPECT_EQ(in.displacement.nbytes, 4);
         }},
        {"disp8 sign-extended", M64, "8B 44 24 F0", 0, 4,
         [](const insn &in) { EXPECT_EQ(in.displacement.value, -16); }},
        {"register form has no displacement", M64, "8B C4", 0, 2, [](const insn &in) {
             // C4 has rm 4, but mod 3 names a register, so no SIB follows. The displacement stage
             // still counts as finished, with zero bytes.
             EXPECT_EQ(in.sib.nbytes, 0);
             EXPECT_EQ(in.displacement.nbytes, 0);
             EXPECT_EQ(in.displacement.got, 1);
         }},
        {"group row immediate", M64, "F6 00 7F", 0, 3,
         [](const insn &in) { EXPECT_EQ(in.immediate.value, 0x7F); }},
        {"group row without immediate", M64, "F6 10", 0, 2, nullptr},
        {"push Ev defaults to 64-bit", M64, "FF 30", 0, 2,
         [](const insn &in) { EXPECT_EQ(in.opnd_bytes, 8); }},
        {"inc Ev keeps 32-bit", M64, "FF 00", 0, 2,
         [](const insn &in) { EXPECT_EQ(in.opnd_bytes, 4); }},
        {"push without ModRM defaults to 64-bit", M64, "50", 0, 1,
         [](const insn &in) { EXPECT_EQ(in.opnd_bytes, 8); }},
        // Immediates and memory offsets.
        {"memory offset, 64-bit address", M64, "A1 01 02 03 04 05 06 07 08", 0, 9,
         [](const insn &in) {
             EXPECT_EQ(static_cast<u32>(in.moffset1.value), 0x04030201u);
             EXPECT_EQ(static_cast<u32>(in.moffset2.value), 0x08070605u);
             EXPECT_EQ(in.moffset2.got, 1);
         }},
        {"memory offset, 32-bit address", M64, "67 A1 01 02 03 04", 0, 6, nullptr},
        {"memory offset, 16-bit address", M32, "67 A1 00 80", 0, 4,
         [](const insn &in) { EXPECT_EQ(in.moffset1.value, -0x8000); }},
        {"far pointer", M32, "9A 78 56 34 12 CD AB", 0, 7, [](const insn &in) {
             // The offset comes first in the byte stream and the 2-byte selector after it: 1 + 4 +
             // 2 = 7. The selector is cast to u16 so that sign extension of 0xABCD cannot affect
             // the comparison.
             EXPECT_EQ(in.immediate1.value, 0x12345678);
             EXPECT_EQ(static_cast<u16>(in.immediate2.value), 0xABCD);
             EXPECT_EQ(in.immediate2.nbytes, 2);
             EXPECT_EQ(in.immediate2.got, 1);
         }},
        {"far pointer, 16-bit offset", M32, "66 9A 34 12 CD AB", 0, 6,
         [](const insn &in) { EXPECT_EQ(in.immediate1.nbytes, 2); }},
        {"far pointer with 64-bit operands", M64, "48 9A 00 00 00 00 00 00", -61, 0,
         [](const insn &in) { EXPECT_EQ(in.immediate.got, 0); }},
        {"call rel32 in 64-bit code", M64, "E8 00 00 00 80", 0, 5, [](const insn &in) {
             // The operand size is 8, yet the offset has 4 bytes, giving length 5. Its bytes 00 00
             // 00 80 read as 0x80000000, the lowest signed 32-bit value.
             EXPECT_EQ(in.opnd_bytes, 8);
             EXPECT_EQ(in.immediate.value, INT32_MIN);
         }},
        {"call rel16", M32, "66 E8 34 12", 0, 4, nullptr},
        {"enter: two immediates", M32, "C8 10 00 01", 0, 4, [](const insn &in) {
             EXPECT_EQ(in.immediate1.value, 0x10);
             EXPECT_EQ(in.immediate1.nbytes, 2);
             EXPECT_EQ(in.immediate2.value, 1);
             EXPECT_EQ(in.immediate2.nbytes, 1);
         }},
        {"imm8 sign-extended", M64, "6A FF", 0, 2,
         [](const insn &in) { EXPECT_EQ(in.immediate.value, -1); }},
        {"port I/O with an 8-bit port", M64, "E6 80", 0, 2, nullptr},
        {"string port I/O", M64, "F3 6C", 0, 2, nullptr},
        // Emulation prefixes.
        {"emulation prefix qaj", M32, "0F 0B 71 61 6A E5 10", 0, 7, [](const insn &in) {
             // The five marker bytes count towards the length (5 + 2 = 7) but are kept out of
             // prefixes.nbytes. The opcode is the byte after them.
             EXPECT_EQ(in.emulate_prefix_size, 5);
             EXPECT_EQ(in.prefixes.nbytes, 0);
             EXPECT_EQ(in.opcode.bytes[0], 0xE5);
         }},
        {"emulation prefix wib", M64, "0F 0B 77 69 62 66 E5 10", 0, 8, [](const insn &in) {
             // A legacy prefix after the marker is still decoded as one: 5 + 1 + 2 = 8.
             EXPECT_EQ(in.emulate_prefix_size, 5);
             EXPECT_EQ(in.prefixes.nbytes, 1);
             EXPECT_EQ(in.opnd_bytes, 2);
         }},
        {"near miss is a plain UD2", M64, "0F 0B 71 61 6B", 0, 2,
         [](const insn &in) { EXPECT_EQ(in.emulate_prefix_size, 0); }},
        {"emulation prefix alone", M64, "0F 0B 71 61 6A", -61, 0,
         [](const insn &in) { EXPECT_EQ(in.prefixes.got, 0); }},
        // Running out of bytes.
        {"ends inside the immediate", M32, "B8 01 02", -61, 0, [](const insn &in) {
             // The immediate needs four bytes and two are left. The displacement stage had nothing
             // to read and so was already finished.
             EXPECT_EQ(in.immediate.got, 0);
             EXPECT_EQ(in.displacement.got, 1);
         }},
        {"ends inside the displacement", M64, "8B 80 01 02", -61, 0, [](const insn &in) {
             EXPECT_EQ(in.displacement.got, 0);
             EXPECT_EQ(in.sib.got, 1);
         }},
        {"ends before the SIB", M64, "8B 04", -61, 0,
         [](const insn &in) { EXPECT_EQ(in.sib.got, 0); }},
        {"ends before the ModRM", M64, "8B", -61, 0,
         [](const insn &in) { EXPECT_EQ(in.modrm.got, 0); }},
        {"ends after a prefix", M64, "66", -61, 0,
         [](const insn &in) { EXPECT_EQ(in.prefixes.got, 0); }},
        {"ends after REX", M64, "48", -61, 0, nullptr},
        {"ends inside 2-byte VEX", M64, "C5", -61, 0, nullptr},
        {"ends inside 3-byte VEX", M64, "C4 E2", -61, 0, nullptr},
        {"ends inside EVEX", M64, "62 F1 7C", -61, 0, nullptr},
        {"ends after an escape", M64, "0F", -61, 0,
         [](const insn &in) { EXPECT_EQ(in.opcode.got, 0); }},
        {"ends after a second escape", M64, "0F 38", -61, 0, nullptr},
        {"empty buffer", M64, "", -61, 0, nullptr},
        {"negative buffer length", M64, "90", -61, 0,
         [](const insn &in) { EXPECT_EQ(in.prefixes.got, 0); }, -1},
        {"buffer length above 15 reads 15", M64, fifteen_66.c_str(), 0, 15,
         [](const insn &in) {
             // The window is cut to 15 bytes although the row passes 20.
             EXPECT_EQ(in.end_kaddr - in.kaddr, 15);
             EXPECT_EQ(in.prefixes.nbytes, 14);
         }, 20},
        {"a 16th byte is never read", M64, sixteen_66.c_str(), -61, 0, nullptr, 20},
        {"kernel mode decodes 64-bit code", INSN_MODE_KERN, "48 90", 0, 2,
         [](const insn &in) { EXPECT_EQ(in.x86_64, 1); }},
        {"unknown mode decodes 32-bit code", static_cast<insn_mode>(3), "48 90", 0, 1,
         [](const insn &in) { EXPECT_EQ(in.x86_64, 0); }},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bytes = hex(c.bytes);
        // Taken before the buffer is padded below; otherwise the padding would count as
        // instruction bytes and the rows that run out of bytes would no longer do so.
        int len = c.buf_len == -1000 ? static_cast<int>(bytes.size()) : c.buf_len;
        // Room past the given bytes, so a read beyond end_kaddr would not fault
        // but still be caught by the result.
        bytes.resize(bytes.size() + 32, 0x90);
        insn in;
        int r = insn_decode(&in, bytes.data(), len, c.mode);
        EXPECT_EQ(r, c.result);
        // A failed decode must report length 0, not the number of bytes read before it stopped.
        if (c.result == 0)
            EXPECT_EQ(in.length, c.length);
        else
            EXPECT_EQ(in.length, 0);
        // Rows with nullptr hold an empty std::function, and calling one would throw.
        if (c.check)
            c.check(in);
    }
}

// Rows of the opcode map checked against the manuals' encodings: each decodes to
// the length its encoding gives, with the bytes that follow it in the buffer
// (a missing row shows as a shorter length, not as an error).
TEST_F(Decoder, MapRowsDecodeToTheManualsLengths)
{
    const insn_mode M32 = INSN_MODE_32, M64 = INSN_MODE_64;
    // Only result and length are compared here. Refused rows expect length 0, as in EdgeCases.
    struct row {
        const char *name;
        insn_mode mode;
        const char *bytes;
        int result;
        int length;
    } rows[] = {
        // SSE4a.
        {"movntss [rax],xmm1", M64, "F3 0F 2B 08", 0, 4},
        {"movntsd [rax],xmm1", M64, "F2 0F 2B 08", 0, 4},
        {"movntss [rax+0x10],xmm1", M64, "F3 0F 2B 48 10", 0, 5},
        {"movntsd [rip+disp32],xmm1", M64, "F2 0F 2B 0D 00 00 00 00", 0, 8},
        {"movntss [disp32],xmm0 (32-bit)", M32, "F3 0F 2B 05 00 10 00 00", 0, 8},
        {"extrq xmm1,imm8,imm8", M64, "66 0F 78 C1 04 08", 0, 6},
        {"extrq xmm1,xmm2", M64, "66 0F 79 CA", 0, 4},
        {"insertq xmm1,xmm2,imm8,imm8", M64, "F2 0F 78 CA 04 08", 0, 6},
        {"insertq xmm1,xmm2", M64, "F2 0F 79 CA", 0, 4},
        {"lzcnt eax,ecx", M64, "F3 0F BD C1", 0, 4},
        {"popcnt eax,[rax+disp8]", M64, "F3 0F B8 40 10", 0, 5},
        // AVX512-BF16.
        {"vdpbf16ps zmm0,zmm1,[rax]", M64, "62 F2 76 48 52 00", 0, 6},
        {"vdpbf16ps zmm0,zmm1,[rax+disp8]", M64, "62 F2 76 48 52 40 01", 0, 7},
        {"vcvtneps2bf16 ymm0,zmm1", M64, "62 F2 7E 48 72 C1", 0, 6},
        {"vcvtne2ps2bf16 zmm0,zmm1,zmm2", M64, "62 F2 77 48 72 C2", 0, 6},
        // EVEX forms that share their words with the SSE4a cell 0F 78: refused,
        // never given the SSE4a immediates.
        {"EVEX.66 0F 78 (vcvttps2uqq)", M64, "62 F1 7D 48 78 C1", -22, 0},
        {"EVEX.F2 0F 78 (vcvttsd2usi)", M64, "62 F1 7F 08 78 C1", -22, 0},
        // EVEX forms of 0F 79 have the SSE4a forms' length.
        {"EVEX.66 0F 79 (vcvtps2uqq)", M64, "62 F1 7D 48 79 C1", 0, 6},
        {"EVEX.F2 0F 79 (vcvtsd2usi)", M64, "62 F1 7F 08 79 C1", 0, 6},
        // Key Locker and HRESET under F3.
        {"aesenc128kl xmm0,[rax]", M64, "F3 0F 38 DC 00", 0, 5},
        {"loadiwkey xmm0,xmm1", M64, "F3 0F 38 DC C1", 0, 5},
        {"aesdec128kl xmm0,[rax+disp8]", M64, "F3 0F 38 DD 40 10", 0, 6},
        {"aesenc256kl xmm0,[rax]", M64, "F3 0F 38 DE 00", 0, 5},
        {"aesdec256kl xmm0,[rax]", M64, "F3 0F 38 DF 00", 0, 5},
        {"aesencwide256kl [rax]", M64, "F3 0F 38 D8 10", 0, 5},
        {"encodekey128 eax,ecx", M64, "F3 0F 38 FA C1", 0, 5},
        {"encodekey256 eax,ecx", M64, "F3 0F 38 FB C1", 0, 5},
        {"hreset imm8", M64, "F3 0F 3A F0 C0 01", 0, 6},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<u8> bytes = hex(r.bytes);
        // The decoder is told that MAX_INSN_SIZE bytes are readable, so the buffer must really
        // have that many. The rows are shorter than that, so this only extends them.
        bytes.resize(MAX_INSN_SIZE, 0x11);
        insn in;
        int result = insn_decode(&in, bytes.data(), MAX_INSN_SIZE, r.mode);
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(in.length, r.length);
    }
}

// Calls insn_init alone, without any decoding stage, to pin down the starting state the stages
// build on.
TEST_F(Decoder, InitSetsTheModeAndTheWindow)
{
    u8 buf[4] = {0x90};
    insn in;
    // Dirty the record: init must clear every field.
    __builtin_memset(&in, 0xA5, sizeof(in));
    insn_init(&in, buf, 4, 1);
    EXPECT_EQ(in.kaddr, buf);
    EXPECT_EQ(in.next_byte, buf);
    EXPECT_EQ(in.end_kaddr, buf + 4);
    // Defaults for 64-bit code: operands of 4 bytes and addresses of 8. In the 32-bit case at the
    // end, addresses are 4 bytes.
    EXPECT_EQ(in.opnd_bytes, 4);
    EXPECT_EQ(in.addr_bytes, 8);
    EXPECT_EQ(in.x86_64, 1);
    EXPECT_EQ(in.attr, 0u);
    EXPECT_EQ(in.length, 0);
    EXPECT_EQ(in.emulate_prefix_size, 0);
    // The OR is 0 only if all three flags are clear, sampling the first stage, a middle one and
    // the last.
    EXPECT_EQ(in.prefixes.got | in.modrm.got | in.immediate2.got, 0);
    // Any nonzero argument such as 5 must be stored as 1, since the field is compared with 1.
    insn_init(&in, buf, 4, 5);
    EXPECT_EQ(in.x86_64, 1);
    insn_init(&in, buf, 4, 0);
    EXPECT_EQ(in.x86_64, 0);
    EXPECT_EQ(in.addr_bytes, 4);
}

TEST_F(Decoder, StagesRunOnceAndInOrder)
{
    // The bytes are prefix, opcode, ModRM, SIB and an 8-bit displacement, five in all; the
    // trailing 90 belongs to the next instruction.
    const u8 code[] = {0x66, 0x8B, 0x44, 0x24, 0x08, 0x90};
    insn in;
    insn_init(&in, code, sizeof(code), 1);
    // A later stage runs the earlier ones.
    ASSERT_EQ(insn_get_sib(&in), 0);
    // The AND is 1 only if all four stages are marked as finished.
    EXPECT_EQ(in.prefixes.got & in.opcode.got & in.modrm.got & in.sib.got, 1);
    EXPECT_EQ(in.displacement.got, 0);
    // Four bytes are consumed and next_byte stands on the displacement, which no stage has read
    // yet.
    EXPECT_EQ(in.next_byte, code + 4);
    // Running a finished stage again changes nothing.
    ASSERT_EQ(insn_get_prefixes(&in), 0);
    ASSERT_EQ(insn_get_modrm(&in), 0);
    EXPECT_EQ(in.next_byte, code + 4);
    // Would differ if the prefix stage had applied the 66 a second time.
    EXPECT_EQ(in.opnd_bytes, 2);
    ASSERT_EQ(insn_get_length(&in), 0);
    EXPECT_EQ(in.length, 5);
    ASSERT_EQ(insn_get_length(&in), 0);
    EXPECT_EQ(in.length, 5);
    EXPECT_EQ(in.displacement.value, 8);

    // A failed stage can be asked again and fails the same way.
    const u8 cut[] = {0xB8, 0x01};
    insn_init(&in, cut, sizeof(cut), 0);
    EXPECT_EQ(insn_get_immediate(&in), -61);
    EXPECT_EQ(insn_get_length(&in), -61);
    EXPECT_EQ(in.length, 0);
}

// insn_rip_relative is called straight after insn_init and has to run the stages up to ModRM
// itself. It gives 1 in 64-bit code for mod 0 with rm 5: 05 and 0D qualify, while 45 has mod 1 and
// 04 has rm 4. A failed decode gives 0, the same as an ordinary "no".
TEST_F(Decoder, RipRelative)
{
    struct {
        const char *bytes;
        int x86_64;
        int expect;
    } cases[] = {
        {"8B 05 00 00 00 00", 1, 1},
        {"48 8D 0D 00 00 00 00", 1, 1},
        {"8B 05 00 00 00 00", 0, 0}, // absolute disp32 in 32-bit code
        {"8B 04 25 00 00 00 00", 1, 0},
        {"8B 45 00", 1, 0},
        {"90", 1, 0},
        {"8B", 1, 0}, // the ModRM stage fails
        {"0F 38 F2 05", 1, 0}, // refused opcode
    };
    for (const auto &c : cases) {
        std::vector<u8> b = hex(c.bytes);
        insn in;
        // The exact byte count is passed without padding, so the lone 8B really runs out before
        // its ModRM.
        insn_init(&in, b.data(), static_cast<int>(b.size()), c.x86_64);
        EXPECT_EQ(insn_rip_relative(&in), c.expect) << c.bytes;
    }
}

} // namespace
