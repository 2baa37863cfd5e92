// The exception entry stub run for real on the host: the frame it builds, the
// arguments the handler gets, and the registers it restores.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "extract/pt_regs.h"

extern "C" {
void test_stub_with_error_code();
void test_stub_without_error_code();
void stub_driver_resume();
void run_entry_stub(void (*stub)(), const uint64_t in[15], uint64_t out[16], uint64_t error_code,
                    int push_error_code, int misalign);
extern uint64_t stub_resume_rsp, stub_handler_rsp;
}

namespace {

pt_regs seen;
unsigned long seen_error_code;
bool direction_flag_in_handler;

constexpr uint64_t FLAG_DIRECTION = 1ull << 10;

}  // namespace

// What the stub calls: records what it was given and changes some registers,
// as a handler that emulates an instruction does.
extern "C" void stub_test_handler(pt_regs *regs, unsigned long error_code)
{
    uint64_t flags;
    asm volatile("pushfq; popq %0" : "=r"(flags));
    direction_flag_in_handler = flags & FLAG_DIRECTION;
    std::memcpy(&seen, regs, sizeof(seen));
    seen_error_code = error_code;
    regs->ax = 0xA0A0A0A0A0A0A0A0ull;
    regs->dx = 0xD0D0D0D0D0D0D0D0ull;
    regs->r15 = 0x1515151515151515ull;
    regs->bp = 0xB0B0B0B0B0B0B0B0ull;
}

namespace {

TEST(EntryStub, BuildsTheFrameAndRestoresWhatTheHandlerLeft)
{
    struct row {
        void (*stub)();
        bool processor_pushes_error_code;
        uint64_t error_code, expected_orig_ax;
    };
    const row rows[] = {
        {test_stub_with_error_code, true, 0x1B, 0x1B},
        {test_stub_with_error_code, true, 0, 0},
        // Vectors without an error code (NMI): the stub pushes 0 in its place.
        {test_stub_without_error_code, false, 0, 0},
    };
    for (const auto &r : rows) {
        for (int misalign : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "error code " << r.error_code << (r.processor_pushes_error_code ? "" : " (none)")
                                            << " misalign " << misalign);
            uint64_t in[15], out[16] = {};
            for (int i = 0; i < 15; i++)
                in[i] = 0x0101010101010101ull * (i + 1) + 0x1000 * i;
            seen = {};
            stub_handler_rsp = 0;
            run_entry_stub(r.stub, in, out, r.error_code, r.processor_pushes_error_code, misalign);

            // The frame holds the registers in pt_regs order, then the error
            // code and the processor's frame.
            uint64_t frame[21];
            std::memcpy(frame, &seen, sizeof(frame));
            for (int i = 0; i < 15; i++)
                EXPECT_EQ(frame[i], in[i]) << "register " << i;
            EXPECT_EQ(seen.orig_ax, r.expected_orig_ax);
            EXPECT_EQ(seen_error_code, r.expected_orig_ax);
            EXPECT_EQ(seen.ip, reinterpret_cast<uint64_t>(&stub_driver_resume));
            uint16_t cs, ss;
            asm("movw %%cs, %0; movw %%ss, %1" : "=r"(cs), "=r"(ss));
            EXPECT_EQ(seen.cs, cs);
            EXPECT_EQ(seen.ss, ss);
            EXPECT_EQ(seen.sp, stub_resume_rsp);
            EXPECT_TRUE(seen.flags & FLAG_DIRECTION);

            // Compiled code runs with the direction flag clear and the stack
            // aligned as a call leaves it.
            EXPECT_FALSE(direction_flag_in_handler);
            EXPECT_EQ(stub_handler_rsp % 16, 8u);

            // Back in the interrupted code: every register as the handler left
            // it in the frame, the flags as they were.
            uint64_t expected[15];
            std::memcpy(expected, in, sizeof(expected));
            expected[offsetof(pt_regs, ax) / 8] = 0xA0A0A0A0A0A0A0A0ull;
            expected[offsetof(pt_regs, dx) / 8] = 0xD0D0D0D0D0D0D0D0ull;
            expected[offsetof(pt_regs, r15) / 8] = 0x1515151515151515ull;
            expected[offsetof(pt_regs, bp) / 8] = 0xB0B0B0B0B0B0B0B0ull;
            for (int i = 0; i < 15; i++)
                EXPECT_EQ(out[i], expected[i]) << "register " << i;
            EXPECT_TRUE(out[15] & FLAG_DIRECTION);
        }
    }
}

}  // namespace
