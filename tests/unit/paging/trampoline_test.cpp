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

// Entry (64-bit) -> 32-bit part -> tail (64-bit), each decoded where the previous
// one sends the processor.
TEST(Trampoline, PathThroughThreeModes)
{
    const auto entry = decode(CS_MODE_64, 0, {"retfq", "lret", "retf"});
    const std::vector<std::string> entry_expected = {
        "push r15", "push r14", "push r13", "push r12", "push rbp", "push rbx",
        "mov rbx, rsp", "shr rbx, 0x20"};
    ASSERT_GE(entry.size(), entry_expected.size() + 4);
    const auto entry_texts = texts(entry);
    EXPECT_EQ(std::vector<std::string>(entry_texts.begin(), entry_texts.begin() + entry_expected.size()),
              entry_expected);
    // lea rax, [rip + d]; push 8; push rax; far return: to selector 0x08 at the lea's target.
    const decoded &lea = entry[entry_expected.size()];
    ASSERT_EQ(lea.text.rfind("lea rax, [rip + ", 0), 0u) << lea.text;
    int32_t displacement;
    std::memcpy(&displacement, lea.bytes.data() + 3, 4);
    const uint64_t compat = lea.address + lea.bytes.size() + displacement;
    EXPECT_EQ(entry[entry_expected.size() + 1].text, "push 8");
    EXPECT_EQ(entry[entry_expected.size() + 2].text, "push rax");
    EXPECT_EQ(entry.size(), entry_expected.size() + 4);

    const auto part32 = decode(CS_MODE_32, compat, {"ljmp"});
    const std::vector<std::string> part32_expected = {
        "mov eax, cr0", "btr eax, 0x1f", "mov cr0, eax",  // paging off
        "mov cr3, edi",                                   // the new table
        "mov ecx, 0xc0000080", "rdmsr", "bts eax, 8", "jb " , "wrmsr",
        "mov eax, cr4", "btc eax, 0xc", "mov cr4, eax",   // toggle five-level paging
        "mov eax, cr0", "bts eax, 0x1f", "mov cr0, eax",  // paging on
    };
    ASSERT_EQ(part32.size(), part32_expected.size() + 1) << ::testing::PrintToString(texts(part32));
    for (size_t i = 0; i < part32_expected.size(); i++) {
        if (part32_expected[i] == "jb ") {
            // Skips exactly the write of EFER when long mode was already enabled.
            ASSERT_EQ(part32[i].text.rfind("jb ", 0), 0u) << part32[i].text;
            EXPECT_EQ(std::stoull(part32[i].text.substr(3), nullptr, 16), part32[i + 2].address);
            continue;
        }
        EXPECT_EQ(part32[i].text, part32_expected[i]) << i;
    }
    const decoded &jump = part32.back();
    EXPECT_EQ(jump.address + 1, relocation_word());
    uint32_t tail;
    std::memcpy(&tail, jump.bytes.data() + 1, 4);

    const auto tail64 = decode(CS_MODE_64, tail, {"ret"});
    const std::vector<std::string> tail_expected = {
        "mov esp, esp", "shl rbx, 0x20", "or rsp, rbx",
        "pop rbx", "pop rbp", "pop r12", "pop r13", "pop r14", "pop r15", "ret"};
    EXPECT_EQ(texts(tail64), tail_expected);
}

}  // namespace
