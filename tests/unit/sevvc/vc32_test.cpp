// The 32-bit VMM-communication handler, run in a 32-bit code segment of the
// test process. A termination request is the handler's WRMSR of the GHCB MSR,
// which user mode cannot execute: the fault handler checks that it is exactly
// that request.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

extern "C" {
void run_vc32(uint32_t error_code, uint32_t stack_top);
extern uint32_t vc32_regs[5];
extern int32_t vc32_fail_index;
extern uint32_t vc32_answers[16];
}

namespace {

constexpr int TERMINATED = 42;

void on_fault(int, siginfo_t *, void *context)
{
    auto *uc = static_cast<ucontext_t *>(context);
    const greg_t *g = uc->uc_mcontext.gregs;
    auto *ip = reinterpret_cast<const uint8_t *>(g[REG_RIP]);
    bool wrmsr = ip[0] == 0x0F && ip[1] == 0x30;
    bool request = uint32_t(g[REG_RCX]) == 0xC0010130 && uint32_t(g[REG_RAX]) == 0x100 && uint32_t(g[REG_RDX]) == 0;
    _exit(wrmsr && request ? TERMINATED : 43);
}

class Vc32 : public ::testing::Test {
public:
    uint32_t stack_top = 0;
    uint32_t *regs = vc32_regs;

    void SetUp() override
    {
        void *stack = mmap(nullptr, 0x4000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        ASSERT_NE(stack, MAP_FAILED);
        stack_top = uint32_t(reinterpret_cast<uintptr_t>(stack)) + 0x4000;
        vc32_fail_index = -1;
        std::memset(vc32_answers, 0, sizeof(vc32_answers));
    }
    // Answers of leaf (index by leaf & 3).
    void answer(uint32_t leaf, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
    {
        uint32_t *r = &vc32_answers[(leaf & 3) * 4];
        r[0] = a, r[1] = b, r[2] = c, r[3] = d;
    }
    void run(uint32_t leaf, uint32_t error_code = 0x72)
    {
        regs[0] = leaf;
        regs[1] = 0x0BBBBBBB;
        regs[2] = 0x0CCCCCCC;  // a subleaf: not sent
        regs[3] = 0x0DDDDDDD;
        run_vc32(error_code, stack_top);
    }
    void expect_termination(uint32_t leaf, uint32_t error_code = 0x72)
    {
        EXPECT_EXIT(
            {
                struct sigaction sa {};
                sa.sa_sigaction = on_fault;
                sa.sa_flags = SA_SIGINFO;
                sigaction(SIGSEGV, &sa, nullptr);
                sigaction(SIGBUS, &sa, nullptr);
                run(leaf, error_code);
                _exit(0);
            },
            ::testing::ExitedWithCode(TERMINATED), "");
    }
};

TEST_F(Vc32, CpuidAnswersReplaceTheFourRegistersAndTheCpuidIsSteppedOver)
{
    struct row {
        uint32_t leaf, a, b, c, d;
    };
    const row rows[] = {
        {0x00000001, 0x00A00F11, 0x00000800, 0x7ED8320B, 0x178BFBFF},
        {0x80000000, 0x8000001F, 0x68747541, 0x444D4163, 0x69746E65},
        {0x8000001F, 0x0001000B, 0x0000016F, 0x000001FD, 0x00000001},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.leaf);
        answer(r.leaf, r.a, r.b, r.c, r.d);
        run(r.leaf);
        EXPECT_EQ(regs[0], r.a);
        EXPECT_EQ(regs[1], r.b);
        EXPECT_EQ(regs[2], r.c);
        EXPECT_EQ(regs[3], r.d);
        EXPECT_EQ(regs[4], stack_top);  // frame, error code and saved registers gone
    }
}

TEST_F(Vc32, EverythingElseAsksForTermination)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Another exit code.
    answer(1, 1, 2, 3, 4);
    expect_termination(1, 0x7B);
    // A malformed answer for one register.
    vc32_fail_index = 2;
    expect_termination(1);
    vc32_fail_index = -1;
    // Answers that deny what an SEV-ES guest needs.
    answer(0x80000000, 0x8000001E, 0, 0, 0);
    expect_termination(0x80000000);
    answer(0x8000001F, 0x1, 0, 0, 0);
    expect_termination(0x8000001F);
}

}  // namespace
