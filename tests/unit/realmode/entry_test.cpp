/*
 * Checks the first steps of the stage: the choice of stack, heap and command line from what the
 * loader left, the even-sized steps of the heap, the halt on a missing signature and the register
 * frame a BIOS call starts from. The table test follows the order these steps depend on. The stack
 * pointer is chosen and stored first, then the header is copied to boot_params, the old-style
 * command line is applied and the heap is bounded below the stack.
 */
#include <gtest/gtest.h>

#include "rm_test_util.h"

namespace {

class RealmodeEntry : public ::testing::Test {
protected:
    void SetUp() override { reset_realmode(); }
};

// One row: how the loader entered, what the header says, and the stack, heap
// and command line the stage ends up with.
struct entry_case {
    const char *what;
    bool ss_is_ds;
    u32 loader_sp;
    u8 loadflags;
    u16 heap_end_ptr;
    u32 cmd_line_ptr;
    // Used only when the magic is 0xa33f and cmd_line_ptr is 0. An offset below setup_move_size is
    // taken within the setup segment, so 0x800 gives 0x10800. Any other is taken from 0x90000, so
    // 0x9000 gives 0x99000.
    u16 old_magic, old_offset, setup_move_size;
    // A stack of the stage's own lies 0x400 above heap_end_ptr or, without a heap, above the data:
    // 0x9000 gives 0x9400. If the sum leaves 16 bits, as 0xfe00 + 0x400 does, it is 0xfffc.
    // Results are rounded down to four bytes, so 0x9f02 becomes 0x9f00.
    u32 want_sp;
    // The lower of heap_end_ptr + 0x200 and the stack less 0x400. Stack 0x9f00 gives 0x9b00, while
    // stack 0xfffc with heap_end_ptr 0x9000 gives 0x9200. Stack 0x3000 would end the heap below
    // its start at 0x3c00, so the heap is empty.
    u16 want_heap_end;  // 0: empty heap at the end of the zero-initialised data
    u32 want_cmd_line;
};

TEST_F(RealmodeEntry, StackHeapAndOldCommandLine)
{
    constexpr u16 bss_end = 0x3c00;
    const entry_case cases[] = {
        {"own stack, no heap: 1 KiB above the data", false, 0x1234, 0x01, 0xfe00, 0x20000, 0, 0, 0,
         0x4000, 0, 0x20000},
        {"own stack with heap: 1 KiB above heap_end_ptr", false, 0x1234, 0x81, 0x9000, 0x20000, 0, 0, 0,
         0x9400, 0x9000, 0x20000},
        {"QEMU's heap_end_ptr 0xFE00 carries: SP 0xFFFC, heap end computed wide", false, 0x7c00, 0x81,
         0xfe00, 0x20000, 0, 0, 0, 0xfffc, 0xfbfc, 0x20000},
        {"sum just below the carry rounds down", false, 0x7c00, 0x81, 0xfbff, 0x20000, 0, 0, 0,
         0xfffc, 0xfbfc, 0x20000},
        {"SS = DS with SP 0", true, 0, 0x81, 0x9000, 0x20000, 0, 0, 0, 0xfffc, 0x9200, 0x20000},
        {"SS = DS: the stack side wins", true, 0x9f02, 0x81, 0xfe00, 0x20000, 0, 0, 0, 0x9f00, 0x9b00,
         0x20000},
        {"SS = DS with a stack below the data: empty heap, no wrap", true, 0x3000, 0x81, 0x8000, 0x20000,
         0, 0, 0, 0x3000, 0, 0x20000},
        {"old protocol: line in the setup segment", true, 0xfff0, 0x81, 0x8000, 0, 0xa33f, 0x800, 0x8000,
         0xfff0, 0x8200, 0x10800},
        {"old protocol: line in segment 0x9000", true, 0xfff0, 0x81, 0x8000, 0, 0xa33f, 0x9000, 0x8000,
         0xfff0, 0x8200, 0x99000},
        {"old protocol: offset equal to setup_move_size goes high", true, 0xfff0, 0x81, 0x8000, 0, 0xa33f,
         0x8000, 0x8000, 0xfff0, 0x8200, 0x98000},
        {"a loader's pointer is never replaced", true, 0xfff0, 0x81, 0x8000, 0x30000, 0xa33f, 0x800,
         0x8000, 0xfff0, 0x8200, 0x30000},
        {"no magic, no line", true, 0xfff0, 0x81, 0x8000, 0, 0xa33e, 0x800, 0x8000, 0xfff0, 0x8200, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_realmode();
        rm().bss_end = bss_end;
        put_header_defaults();
        setup_header &h = rm_header();
        h.loadflags = c.loadflags;
        h.heap_end_ptr = c.heap_end_ptr;
        h.cmd_line_ptr = c.cmd_line_ptr;
        h.setup_move_size = c.setup_move_size;
        std::memcpy(rm_segment() + OLD_CL_MAGIC_OFFSET, &c.old_magic, 2);
        std::memcpy(rm_segment() + OLD_CL_OFFSET_OFFSET, &c.old_offset, 2);

        u32 sp = choose_setup_stack(c.loader_sp, c.ss_is_ds);
        EXPECT_EQ(sp, c.want_sp);

        // set_heap_bounds takes no arguments, so the chosen stack has to be in place before it
        // runs.
        rm().sp = static_cast<u16>(sp);
        // Comes before set_heap_bounds, which may print the loader warning.
        fill_io_port_access_table();
        std::memcpy(&boot_params.hdr, &h, sizeof(setup_header));
        apply_old_command_line();
        set_heap_bounds();
        EXPECT_EQ(setup_heap_next, bss_end);
        EXPECT_EQ(setup_heap_end, c.want_heap_end ? c.want_heap_end : bss_end);
        EXPECT_GE(setup_heap_free(), 0);
        EXPECT_EQ(boot_params.hdr.cmd_line_ptr, c.want_cmd_line);
        bool warned = rm().screen_text().find("WARNING: Ancient bootloader") != std::string::npos;
        EXPECT_EQ(warned, !(c.loadflags & CAN_USE_HEAP));
    }
}

TEST_F(RealmodeEntry, AncientLoaderWarningText)
{
    // The default header does not have CAN_USE_HEAP set, and that alone brings the warning and the
    // empty heap.
    put_header_defaults();
    std::memcpy(&boot_params.hdr, &rm_header(), sizeof(setup_header));
    fill_io_port_access_table();
    set_heap_bounds();
    EXPECT_EQ(rm().screen_text(), "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    EXPECT_EQ(setup_heap_free(), 0);
}

TEST_F(RealmodeEntry, HeapAllocationsAreEvenAndAdvance)
{
    rm().bss_end = 0x3c01;
    put_header_defaults();
    rm_header().loadflags = CAN_USE_HEAP;
    rm_header().heap_end_ptr = 0x8000;
    std::memcpy(&boot_params.hdr, &rm_header(), sizeof(setup_header));
    fill_io_port_access_table();
    set_heap_bounds();
    EXPECT_EQ(setup_heap_free(), 0x8200 - 0x3c01);
    // Each start is rounded up to an even address first. From 0x3c01 the first block starts at
    // 0x3c02 and ends at 0x3c05, so the second starts at 0x3c06 and leaves the next free byte at
    // 0x3c0a.
    u8 *a = static_cast<u8 *>(setup_heap_alloc(3));
    u8 *b = static_cast<u8 *>(setup_heap_alloc(4));
    EXPECT_EQ(a - rm_segment(), 0x3c02);
    EXPECT_EQ(b - rm_segment(), 0x3c06);
    EXPECT_EQ(setup_heap_next, 0x3c0a);
}

// A missing signature must not touch the zero-initialised state: with a stale
// serial port and an unfilled port table, the message still goes out through
// the BIOS alone, and the stage halts.
TEST_F(RealmodeEntry, MissingSignaturePrintsThroughBiosOnlyAndHalts)
{
    setup_signature = 0;
    serial_console_port = 0x3f8;  // what an uncleared data area might hold
    // A marker: it must survive, since a stage without its signature cannot trust where its data
    // area lies.
    boot_params.e820_entries = 0x5a;
    EXPECT_THROW(check_setup_signature(), rm_halted);
    EXPECT_EQ(rm().screen_text(), "\x07No setup signature found...\r\n");
    EXPECT_TRUE(rm().port_log.empty());
    EXPECT_EQ(rm().delay_writes, 0u);
    EXPECT_EQ(boot_params.e820_entries, 0x5a);
    for (const auto &c : rm().bios_log)
        EXPECT_EQ(c.vector, 0x10);
}

TEST_F(RealmodeEntry, PresentSignatureReturnsQuietly)
{
    check_setup_signature();
    EXPECT_TRUE(rm().bios_log.empty());
}

TEST_F(RealmodeEntry, BiosFrameStartsWithCarrySetAndTheStageSegments)
{
    rm().ds = 0x1234;
    rm().fs = 0x5678;
    rm().gs = 0x9abc;
    bios_register_frame f;
    // Filled with a non-zero pattern, so a register that is not set explicitly shows up.
    std::memset(&f, 0xee, sizeof(f));
    init_bios_register_frame(&f);
    // Carry is set beforehand so that a BIOS which ignores a call and returns the frame as it was
    // is seen as failing.
    EXPECT_EQ(f.eflags, X86_EFLAGS_CF);
    EXPECT_EQ(f.ds, 0x1234);
    EXPECT_EQ(f.es, 0x1234);
    EXPECT_EQ(f.fs, 0x5678);
    EXPECT_EQ(f.gs, 0x9abc);
    EXPECT_EQ(f.eax | f.ebx | f.ecx | f.edx | f.esi | f.edi | f.ebp | f._esp, 0u);
}

}  // namespace
