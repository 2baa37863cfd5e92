/*
 * Runs the whole of setup_main on a fake machine and checks the order of its BIOS calls, the
 * boot_params it fills and the processor state at the jump to 32-bit code. Neither end of the
 * stage can return, so both are exceptions: run() catches rm_entered_protected_mode and hands it
 * back, and a stop arrives as rm_halted. SetUp prepares a loader header, CPU and BIOS with which
 * the stage gets through, and a test changes one of these before it starts the stage.
 */
#include <gtest/gtest.h>

#include <vector>

#include "rm_test_util.h"

namespace {

constexpr u32 CMDLINE = 0x20000;

const boot_e820_entry qemu_map[] = {
    {0x0, 0x9fc00, 1},
    {0x9fc00, 0x400, 2},
    {0xf0000, 0x10000, 2},
    {0x100000, 0x7ee0000, 1},
    {0x7fe0000, 0x20000, 2},
    {0xfffc0000, 0x40000, 2},
};

// A BIOS shaped like SeaBIOS under QEMU with 128 MiB.
void qemu_bios(u8 n, bios_register_frame &r)
{
    // EBX serves as the index of the record to return. A call that matches no branch here leaves
    // the frame alone with carry still set, which is how disks and extended display services come
    // to be absent.
    if (n == 0x15 && r.eax == 0xe820) {
        u32 i = r.ebx;
        std::memcpy(rm_segment() + static_cast<s32>(r.edi), &qemu_map[i], sizeof(boot_e820_entry));
        r.eax = 0x534d4150;
        r.ecx = 20;
        // The index of the following record, or 0 after the last one, which ends the loop on the
        // caller's side. Six records therefore take exactly six calls.
        r.ebx = i + 1 < std::size(qemu_map) ? i + 1 : 0;
        r.eflags &= ~X86_EFLAGS_CF;
    } else if (n == 0x15 && r.ax == 0xe801) {
        r.ax = r.cx = 0x3c00;
        r.bx = r.dx = 0x07ee;
        r.eflags &= ~X86_EFLAGS_CF;
    } else if (n == 0x15 && r.ah == 0x88) {
        r.ax = 0xfc00;
        r.eflags &= ~X86_EFLAGS_CF;
    } else if (n == 0x16 && r.ah == 0x02) {
        r.al = 0x20;
    } else if (n == 0x15 && r.ax == 0xe980) {
        // Carry is left as it came in, and the four values are still expected in ist_info.
        r.eax = 0x1111;
        r.ebx = 0x2222;
        r.ecx = 0x3333;
        r.edx = 0x4444;
    }
}

class RealmodeMain : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_realmode();
        put_header_defaults();
        setup_header &h = rm_header();
        h.loadflags = LOADED_HIGH | CAN_USE_HEAP;
        h.heap_end_ptr = 0xfe00;
        h.type_of_loader = 0xb0;
        h.cmd_line_ptr = CMDLINE;
        h.ramdisk_image = 0x7000000;
        h.ramdisk_size = 0x1234;
        h.vid_mode = 0xffff;
        rm().sp = 0xfffc;
        // With the A20 line already on, no port writes for enabling it appear in the list of
        // writes that is compared later.
        rm().a20 = true;
        rm().bios = qemu_bios;
        cpu_qemu64();
        uart_ready(0x3f8);
    }

    // Returns the state at the jump. If setup_main comes back instead, the test is marked as
    // failed and gets an empty state, so its remaining checks still run.
    rm_entered_protected_mode run()
    {
        try {
            setup_main();
        } catch (const rm_entered_protected_mode &e) {
            return e;
        }
        ADD_FAILURE() << "setup_main did not reach protected mode";
        return {};
    }
};

TEST_F(RealmodeMain, StepsInOrderAndTheFieldsTheyWrite)
{
    rm().store_cmdline(CMDLINE, "root=/dev/sda");
    // Copied before the run, to compare with the header that ends up in boot_params.
    setup_header loader_header = rm_header();
    rm_entered_protected_mode pm = run();

    // The BIOS calls, in the order of the sequence.
    struct want_call {
        u8 vector;
        u16 ax;
    };
    std::vector<want_call> want = {{0x15, 0xec00}};
    for (size_t i = 0; i < std::size(qemu_map); i++)
        want.push_back({0x15, 0xe820});
    want.insert(want.end(), {{0x15, 0xe801}, {0x15, 0x8800}, {0x16, 0x0200}, {0x16, 0x0305}, {0x15, 0xe980}});
    // Then the disks (this BIOS answers no drive: an extension check and a
    // sector read for each of the sixteen), then the display.
    for (u16 d = 0x80; d < 0x90; d++) {
        want.push_back({0x13, 0x4100});
        want.push_back({0x13, 0x0201});
    }
    // (The teletype output of the progress text is left out.)
    std::vector<rm_bios_call> calls;
    for (const auto &c : rm().bios_log)
        if (!(c.vector == 0x10 && c.in.ah == 0x0e))
            calls.push_back(c);
    // There must be calls left over after the fixed sequence. These belong to the display, and
    // only their vector is checked.
    ASSERT_GT(calls.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].vector, want[i].vector);
        EXPECT_EQ(calls[i].in.ax, want[i].ax);
    }
    for (size_t i = want.size(); i < calls.size(); i++)
        EXPECT_EQ(calls[i].vector, 0x10) << i;
    EXPECT_EQ(calls[0].in.bx, 2);
    EXPECT_FALSE(calls[0].has_out);
    // The last 32 entries of the list are the two disk calls for each of sixteen drives, so the
    // one 33 from the end is the 0xe980 call.
    EXPECT_EQ(calls[want.size() - 33].in.edx, 0x47534943u);

    // The header arrives as the loader left it (this loader used the new protocol).
    EXPECT_EQ(std::memcmp(&boot_params.hdr, &loader_header, sizeof(setup_header)), 0);
    ASSERT_EQ(boot_params.e820_entries, std::size(qemu_map));
    for (size_t i = 0; i < std::size(qemu_map); i++)
        EXPECT_EQ(std::memcmp(&boot_params.e820_table[i], &qemu_map[i], 20), 0) << i;
    // An AX of exactly 0x3c00 means the range below 16 MiB is full, so the 64 KiB blocks counted
    // in BX are added, each as 64 KiB.
    EXPECT_EQ(boot_params.alt_mem_k, 0x7ee * 64u + 0x3c00);
    EXPECT_EQ(boot_params.screen_info.ext_mem_k, 0xfc00);
    EXPECT_EQ(boot_params.kbd_status, 0x20);
    EXPECT_EQ(boot_params.ist_info.signature, 0x1111u);
    EXPECT_EQ(boot_params.ist_info.command, 0x2222u);
    EXPECT_EQ(boot_params.ist_info.event, 0x3333u);
    EXPECT_EQ(boot_params.ist_info.perf_level, 0x4444u);
    // The stack at 0xfffc less 0x400. It is lower than heap_end_ptr + 0x200, which would be
    // 0x10000.
    EXPECT_EQ(setup_heap_end, 0xfbfc);
    // This BIOS knows no disk and no display beyond the basic services: no disk
    // record, the normal mode's 80x25 text, no identification block.
    EXPECT_EQ(boot_params.eddbuf_entries, 0);
    EXPECT_EQ(boot_params.screen_info.orig_video_cols, 80);
    EXPECT_EQ(boot_params.screen_info.orig_video_lines, 25);
    for (u8 b : boot_params.edid_info)
        EXPECT_EQ(b, 0x13);

    // The hand-off.
    u32 ds_linear = rm().ds * 16u;
    EXPECT_EQ(pm.entry, 0x100000u);
    // Protected mode code uses linear addresses, so the offset within the segment needs the
    // segment base, DS times 16, added to it.
    EXPECT_EQ(pm.boot_params_linear, ds_linear + rm_offset_of(&boot_params));
    EXPECT_EQ(rm().idt_limit, 0);
    EXPECT_EQ(rm().idt_base, 0u);
    // A limit is the size less one: five descriptors of eight bytes are 40 bytes, or 0x28.
    EXPECT_EQ(rm().gdt_limit, 0x27);
    EXPECT_EQ(rm().gdt_base, ds_linear + rm_offset_of(setup_gdt));
    EXPECT_TRUE(rm().interrupts_off);
    EXPECT_EQ(rm().screen_text(), "Probing EDD (edd=off to disable)... ok\r\n");

    // NMI off, coprocessor reset, both interrupt controllers masked but the cascade.
    std::vector<std::pair<u16, u32>> writes;
    for (const auto &a : rm().port_log)
        if (a.write)
            writes.push_back({a.port, a.value});
    // The order counts as well as the values. 0xfb leaves only bit 2 clear, the line by which the
    // second interrupt controller is connected to the first.
    std::vector<std::pair<u16, u32>> want_writes = {{0x70, 0x80}, {0xf0, 0}, {0xf1, 0}, {0xa1, 0xff}, {0x21, 0xfb}};
    EXPECT_EQ(writes, want_writes);
}

TEST_F(RealmodeMain, GdtHoldsTheSelectorsTheEntryRelyOn)
{
    // One row for each eight-byte descriptor. A selector is the row index times eight, so moving a
    // row changes the selector under which the 32-bit code finds it.
    const u8 want[40] = {
        0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0,
        0xff, 0xff, 0, 0, 0, 0x9b, 0xcf, 0,
        0xff, 0xff, 0, 0, 0, 0x93, 0xcf, 0,
        0x67, 0, 0, 0x10, 0, 0x89, 0, 0,
    };
    EXPECT_EQ(std::memcmp(setup_gdt, want, sizeof(want)), 0);
}

TEST_F(RealmodeMain, SerialConsoleCarriesTheStageTextWithCrLf)
{
    rm().store_cmdline(CMDLINE, "earlyprintk=serial,ttyS0,115200 debug");
    run();
    EXPECT_EQ(serial_console_port, 0x3f8);
    // The same bytes must reach both the serial port and the screen, with a carriage return before
    // each line feed.
    const char *text = "early console in setup code\r\nProbing EDD (edd=off to disable)... ok\r\n";
    EXPECT_EQ(rm().serial_text(0x3f8), text);
    EXPECT_EQ(rm().screen_text(), text);
}

TEST_F(RealmodeMain, CommandLineAboveOneMegabyteAlwaysGetsTheNotice)
{
    // The line cannot be read from here, so the notice appears without a "debug" word, no serial
    // port is set up and the disk probe prints nothing.
    rm_header().cmd_line_ptr = 0x200000;
    run();
    EXPECT_EQ(serial_console_port, 0);
    EXPECT_EQ(rm().screen_text(), "early console in setup code\r\n");
}

TEST_F(RealmodeMain, LoaderHookReplacesInterruptDisabling)
{
    // A hook that is not zero is called once with this value, and the stage then neither turns
    // interrupts off nor touches port 0x70 itself.
    rm_header().realmode_swtch = 0x90000123;
    run();
    ASSERT_EQ(rm().realmode_switch_calls.size(), 1u);
    EXPECT_EQ(rm().realmode_switch_calls[0], 0x90000123u);
    EXPECT_FALSE(rm().interrupts_off);
    for (const auto &a : rm().port_log)
        EXPECT_NE(a.port, 0x70);
}

// The window the 32-bit entry decodes and moves the image in: init_size bytes
// from the load address rounded up to the alignment, at least 16 MiB. This
// BIOS's RAM above 1 MiB ends at 0x7fe0000.
TEST_F(RealmodeMain, AMemoryMapWithoutRoomForTheWindowStopsWithTheNeed)
{
    struct row {
        u32 code32_start, init_size;
        const char *stop;  // null: the stage goes on to protected mode
    };
    // 0x100000 is raised to 16 MiB, and 0x1000000 + 0x6fe0000 is exactly the end of RAM at
    // 0x7fe0000, so it fits. In the last two rows 0x1f00000 rounds up to 0x2000000, where
    // 0x5fe0000 bytes just fit and one byte more does not.
    const row rows[] = {
        {0x100000, 0x6fe0000, nullptr},
        {0x100000, 0x6fe1000, "Not enough memory to boot: 0x6fe1000 bytes of RAM are needed from 0x1000000.\r\n"},
        {0x1f00000, 0x5fe0000, nullptr},  // output 0x2000000
        {0x1f00000, 0x5fe0001, "Not enough memory to boot: 0x5fe0001 bytes of RAM are needed from 0x2000000.\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.code32_start << " " << r.init_size);
        SetUp();
        rm_header().code32_start = r.code32_start;
        rm_header().kernel_alignment = 0x200000;
        rm_header().init_size = r.init_size;
        // run() reports a failure itself if protected mode is not reached, so its result is not
        // needed.
        if (!r.stop) {
            (void)run();
            continue;
        }
        EXPECT_THROW(setup_main(), rm_halted);
        EXPECT_EQ(rm().screen_text(), r.stop);
        // Stopped right after the memory queries.
        ASSERT_FALSE(rm().bios_log.empty());
        for (const auto &c : rm().bios_log)
            EXPECT_TRUE(c.vector == 0x15 || (c.vector == 0x10 && c.in.ah == 0x0e)) << int(c.vector);
    }
}

TEST_F(RealmodeMain, UnsuitableProcessorStopsBeforeAnyBiosQuery)
{
    // Bit 29 of EDX in this CPUID leaf announces 64-bit long mode. Everything else about the
    // processor stays suitable.
    rm().cpuid[0x80000001].edx &= ~(1u << 29);
    EXPECT_THROW(setup_main(), rm_halted);
    EXPECT_EQ(rm().screen_text(),
              "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
              "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
    for (const auto &c : rm().bios_log)
        EXPECT_EQ(c.vector, 0x10);
}

}  // namespace
