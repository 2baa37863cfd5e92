// The trampoline's code as the processor will see it: decoded with Capstone in the
// mode each part runs in, following the control transfers the code itself makes.
#include <capstone/capstone.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "paging_fixture.h"

namespace {

struct decoded {
    uint64_t address;
    std::string text;  // "mnemonic operands"
    std::vector<uint8_t> bytes;
};

// Decodes from `offset` in the given mode until (and including) the first
// instruction whose mnemonic is in `stops`.
std::vector<decoded> decode(cs_mode mode, uint64_t offset, const std::vector<std::string> &stops)
{
    csh handle;
    EXPECT_EQ(cs_open(CS_ARCH_X86, mode, &handle), CS_ERR_OK);
    std::vector<decoded> out;
    const uint8_t *code = paging_switch_trampoline + offset;
    size_t size = PAGING_SWITCH_COPY_SIZE - offset;
    uint64_t address = offset;
    cs_insn *insn = cs_malloc(handle);
    while (cs_disasm_iter(handle, &code, &size, &address, insn)) {
        std::string text = insn->mnemonic;
        if (insn->op_str[0])
            text += std::string(" ") + insn->op_str;
        out.push_back({insn->address, text, std::vector<uint8_t>(insn->bytes, insn->bytes + insn->size)});
        bool stop = false;
        for (const auto &s : stops)
            stop |= s == insn->mnemonic;
        if (stop)
            break;
    }
    cs_free(insn, 1);
    cs_close(&handle);
    return out;
}

std::vector<std::string> texts(const std::vector<decoded> &d)
{
    std::vector<std::string> t;
    for (const auto &i : d)
        t.push_back(i.text);
    return t;
}

uint16_t relocation_word()
{
    uint16_t v;
    std::memcpy(&v, paging_switch_trampoline_relocation, 2);
    return v;
}

TEST(Trampoline, CopySpanAndRelocationWord)
{
    const uint64_t code_size = paging_switch_trampoline_relocation - paging_switch_trampoline;
    ASSERT_LE(code_size + 2, PAGING_SWITCH_COPY_SIZE);
    for (uint64_t i = code_size + 2; i < PAGING_SWITCH_COPY_SIZE; i++)
        ASSERT_EQ(paging_switch_trampoline[i], 0) << i;
    // The word names the far jump's target operand, the code's last 6 bytes but
    // the opcode: EA, imm32 target, imm16 selector.
    const uint16_t at = relocation_word();
    EXPECT_EQ(at + 6u, code_size);
    EXPECT_EQ(paging_switch_trampoline[at - 1], 0xEA);
    uint16_t selector;
    std::memcpy(&selector, paging_switch_trampoline + at + 4, 2);
    EXPECT_EQ(selector, 0x10);
}

// Entry (64-bit) -> 32-bit part -> tail (64-bit): each part decoded in its own
// mode where the previous one sends the processor, and each ending in the
// transfer that leaves it. What the parts do on the way is the boots' business.
TEST(Trampoline, PathThroughThreeModes)
{
    // The entry leaves by a far return to selector 0x08 at the address it
    // computed just before: lea rax, [rip + d]; push 8; push rax; retf.
    const auto entry = decode(CS_MODE_64, 0, {"retfq", "lret", "retf"});
    ASSERT_GE(entry.size(), 4u);
    const decoded &far_return = entry.back();
    ASSERT_TRUE(far_return.text == "retfq" || far_return.text == "lret" || far_return.text == "retf")
        << far_return.text;
    const decoded &lea = entry[entry.size() - 4];
    ASSERT_EQ(lea.text.rfind("lea rax, [rip + ", 0), 0u) << lea.text;
    EXPECT_EQ(entry[entry.size() - 3].text, "push 8");
    EXPECT_EQ(entry[entry.size() - 2].text, "push rax");
    int32_t displacement;
    std::memcpy(&displacement, lea.bytes.data() + 3, 4);
    const uint64_t compat = lea.address + lea.bytes.size() + displacement;
    ASSERT_LT(compat, PAGING_SWITCH_COPY_SIZE);

    // The 32-bit part ends in the far jump whose target the relocation word names.
    const auto part32 = decode(CS_MODE_32, compat, {"ljmp"});
    ASSERT_FALSE(part32.empty());
    const decoded &jump = part32.back();
    ASSERT_EQ(jump.text.rfind("ljmp", 0), 0u) << ::testing::PrintToString(texts(part32));
    EXPECT_EQ(jump.address + 1, relocation_word());
    uint32_t tail;
    std::memcpy(&tail, jump.bytes.data() + 1, 4);
    ASSERT_LT(tail, PAGING_SWITCH_COPY_SIZE);

    // The tail, back in 64-bit mode, returns to the caller.
    const auto tail64 = decode(CS_MODE_64, tail, {"ret"});
    ASSERT_FALSE(tail64.empty());
    EXPECT_EQ(tail64.back().text, "ret");
}

}  // namespace
