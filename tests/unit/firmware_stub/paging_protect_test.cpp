// The firmware path's paging-level preparation and switch, and the protection of
// code that the firmware path placed.
#include <cstring>
#include <string>
#include <vector>

#include "entry/paging_levels.h"
#include "entry/paging_masks.h"
#include "firmware/flow/code_protection.h"
#include "firmware/flow/options.h"
#include "firmware/flow/paging.h"
#include "tests/unit/firmware_stub/stub_support.h"

namespace {

using change = fake_uefi::attribute_change;

// Leaf 0 reports the highest supported leaf and leaf 7 the feature bits; bit 16 of its ECX is
// five-level paging.
void set_cpu(u32 max_leaf, u32 leaf7_ecx)
{
    machine().set_cpuid(0, 0, {max_leaf, 0, 0, 0});
    machine().set_cpuid(7, 0, {0, 0, leaf7_ecx, 0});
}

class FirmwarePaging : public stub_test {
protected:
    void SetUp() override
    {
        stub_test::SetUp();
        paging_trampoline_copy = 0;
        memory_encryption_mask = 0;
        physical_address_mask = 0x000FFFFFFFFFFFFFull;
        paging_switch_stand_in = nullptr;
    }
    void TearDown() override
    {
        paging_switch_stand_in = nullptr;
        paging_trampoline_copy = 0;
        memory_encryption_mask = 0;
        stub_test::TearDown();
    }
    // Starts from an error, so a setup call that never stored a status cannot pass for success.
    efi_status_t setup()
    {
        efi_status_t status = EFI_UNSUPPORTED;
        run([&] { status = efi_setup_5level_paging(); });
        return status;
    }
};

// A copy is made only on 64-bit firmware whose processor has five-level paging.
TEST_P(FirmwarePaging, PreparesTheCopyOnlyWhereASwitchCanHappen)
{
    // The first row has the feature bit set in leaf 7 but reports 6 as the highest leaf, so the
    // bit must not count. The other two ECX values differ by 0x10000, which is bit 16 alone.
    struct row {
        const char *name;
        u32 max_leaf, leaf7_ecx;
        bool copy;
    } rows[] = {
        {"highest leaf 6", 6, 1u << 16, false},
        {"no five-level paging", 0xd, 0x00400004, false},
        {"five-level paging", 0x1f, 0x00410004, true},
    };
    fw.add_memory_attribute_protocol();
    const bool native = fw.call_form() == fake_uefi::form::native64;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        paging_trampoline_copy = 0;
        fw.live_pages.clear();
        fw.attribute_changes.clear();
        fw.reset_calls();
        run([&] { (void)firmware_locate_protocol(&MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory_attribute_ptr); });
        // Locating the protocol is itself a firmware call. It is dropped from the log here so that
        // the empty-log check below covers setup() alone.
        fw.reset_calls();
        set_cpu(r.max_leaf, r.leaf7_ecx);
        EXPECT_EQ(setup(), EFI_SUCCESS);
        // On 32-bit firmware even the row with five-level paging must make no copy and no call.
        if (!r.copy || !native) {
            EXPECT_EQ(paging_trampoline_copy, 0u);
            EXPECT_TRUE(fw.calls.empty());
            continue;
        }
        const u64 area = paging_trampoline_copy;
        ASSERT_NE(area, 0u);
        EXPECT_EQ(area % 4096, 0u);
        // Both pages must end at or below 4 GiB, as the far jump's operand patched below has only
        // 32 bits for the address.
        EXPECT_LE(area + 0x2000, 0x100000000ull);
        ASSERT_EQ(fw.live_pages.count(area), 1u);
        // The first page holds the code; the second is the spare page in which
        // switch_paging_levels() can later build a table.
        EXPECT_EQ(fw.live_pages.at(area).size, 0x2000u);
        EXPECT_EQ(fw.live_pages.at(area).type, EFI_LOADER_DATA);

        // The code bytes, the far jump's operand moved to the copy, then 0x90.
        const size_t code = paging_switch_trampoline_relocation - paging_switch_trampoline;
        // The relocation label serves twice: it marks the end of the code, and the two bytes
        // stored there give the operand's offset within that code. The offset is checked before
        // four bytes are read from it.
        u16 operand_at;
        memcpy(&operand_at, paging_switch_trampoline_relocation, 2);
        ASSERT_LE(operand_at + 4u, code);
        const u8 *copy = reinterpret_cast<const u8 *>(static_cast<uintptr_t>(area));
        std::vector<u8> want(paging_switch_trampoline, paging_switch_trampoline + code);
        u32 operand;
        memcpy(&operand, &want[operand_at], 4);
        // Before the move the operand counts from the start of the code, so adding the copy's
        // address makes it absolute: 0x30 in a copy at 0x7000 would become 0x7030.
        operand += static_cast<u32>(area);
        memcpy(&want[operand_at], &operand, 4);
        EXPECT_EQ(std::vector<u8>(copy, copy + code), want);
        EXPECT_EQ(std::vector<u8>(copy + code, copy + 4096), std::vector<u8>(4096 - code, 0x90));
        // Only the code page becomes read-only and executable.
        EXPECT_EQ(fw.attribute_changes, (std::vector<change>{{"SetMemoryAttributes", area, 4096, EFI_MEMORY_RO},
                                                             {"ClearMemoryAttributes", area, 4096, EFI_MEMORY_XP}}));
    }
}

// No pages below 4 GiB: the flow stops with the allocation's status.
using FirmwarePagingNative = FirmwarePaging;  // 32-bit firmware never prepares a copy

// The alias gives these tests a suite name of their own, which lets them be instantiated for
// 64-bit firmware only while sharing the fixture.
TEST_P(FirmwarePagingNative, AllocationFailureStopsTheFlow)
{
    set_cpu(0x1f, 1u << 16);
    fw.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(setup(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(paging_trampoline_copy, 0u);

    // In the flow: its own message, then the flow's.
    reset_firmware_path();
    fw.reset_calls();
    fw.output.clear();
    static char cmdline[] = "nokaslr";
    auto *bp = static_cast<boot_params *>(fw.low_alloc(sizeof(boot_params)));
    // The host address of the array may not fit in 32 bits, so it is split: the low half goes into
    // the header field, the high half into the extension field.
    bp->hdr.cmd_line_ptr = static_cast<u32>(reinterpret_cast<uintptr_t>(cmdline));
    bp->ext_cmd_line_ptr = static_cast<u32>(reinterpret_cast<uintptr_t>(cmdline) >> 32);
    fw.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    efi_status_t exit_status = 0;
    run([&] {
        // The entry point leaves by exception here. If no exit were thrown, exit_status would stay
        // 0 and fail the comparison with the allocation's error.
        try {
            efi_stub_entry(fw.image_handle(), system_table_ptr, bp);
        } catch (const fake_uefi_exit &e) {
            exit_status = e.status;
        }
    });
    EXPECT_EQ(exit_status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(screen(), "EFI stub: ERROR: efi_setup_5level_paging() failed!\n"
                        "EFI stub: ERROR: efi_stub_entry() failed!\n");
    // The flow must stop before any kernel extraction is attempted.
    EXPECT_EQ(extraction().calls, 0u);
}

struct switch_call {
    bool made = false;
    u64 copy = 0, table = 0;
};
switch_call last_switch;

class FirmwarePagingSwitch : public FirmwarePaging {
protected:
    void SetUp() override
    {
        FirmwarePaging::SetUp();
        last_switch = {};
        paging_switch_stand_in = [](u64 copy, u64 table) { last_switch = {true, copy, table}; };
        area = static_cast<u64 *>(fw.low_alloc(0x2000, 4096));
        // The fill pattern makes it visible later whether the spare page was written.
        memset(area, 0xee, 0x2000);
        paging_trampoline_copy = reinterpret_cast<uintptr_t>(area);
    }
    u64 *area = nullptr;
    // 512 entries of 8 bytes are 4096 bytes, so this is the start of the second page.
    u64 *spare() { return area + 512; }
};

// The table the trampoline gets, for each pair of running and wanted modes.
TEST_P(FirmwarePagingSwitch, BuildsTheNewTopLevelTable)
{
    alignas(4096) static u64 high_four_level[512];  // in the image's data: above 4 GiB on the host
    auto *low_four_level = static_cast<u64 *>(fw.low_alloc(4096, 4096));
    auto *five_level = static_cast<u64 *>(fw.low_alloc(4096, 4096));
    // Every entry differs within its table, so an incomplete or shifted copy would show. Entry 3
    // is 0x3063 in the high table and 0x6063 in the low one.
    for (int i = 0; i < 512; i++) {
        high_four_level[i] = 0x1000 * i + 0x63;
        low_four_level[i] = 0x2000 * i + 0x63;
    }
    const u64 high = reinterpret_cast<uintptr_t>(high_four_level);
    const u64 low = reinterpret_cast<uintptr_t>(low_four_level);
    const u64 fives = reinterpret_cast<uintptr_t>(five_level);
    // The row for a table above 4 GiB depends on where the host placed the static array, so that
    // is checked first.
    ASSERT_GT(high, 0xffffffffull);
    // Bit 51 still lies inside the physical_address_mask set by SetUp(), which covers bits 0 to
    // 51. Only memory_encryption_mask tells that it is not part of the address.
    const u64 c_bit = 1ull << 51;

    struct row {
        const char *name;
        // Five levels are wanted unless no5lvl is set, and a switch is due only when the running
        // mode differs. In this table that is exactly when running_five and no5lvl are equal.
        bool running_five, no5lvl;
        u64 cr3, entry0, encryption;
        bool switched;
        u64 table;  // 0: the spare page
        const u64 *spare_copy;  // what the spare page must hold when it is a copy
    } rows[] = {
        {"four to five", false, false, low | 0x18, 0, 0, true, 0, nullptr},
        {"four stays with no5lvl", false, true, low, 0, 0, false, 0, nullptr},
        {"five stays", true, false, fives, low | 0x67, 0, false, 0, nullptr},
        {"five to four, table below 4 GiB", true, true, fives, low | 0x67, 0, true, low, nullptr},
        {"five to four, table above 4 GiB", true, true, fives, high | 0x67, 0, true, 0, high_four_level},
        {"five to four, encrypted entry", true, true, fives | c_bit, low | c_bit | 0x67, c_bit, true, low, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        last_switch = {};
        // An earlier row may have written the spare page, so the pattern is renewed for each row.
        memset(area + 512, 0xee, 4096);
        // A zero limit beforehand lets the checks tell whether the switch loaded its own
        // descriptor table.
        machine().gdtr = {};
        // The two values differ in bit 12, the CR4 bit that turns on five-level paging.
        machine().cr4 = r.running_five ? 0x1020 : 0x20;
        machine().cr3 = r.cr3;
        // When going down to four levels, the first entry of the five-level table leads to the
        // four-level table that is to be kept.
        five_level[0] = r.entry0;
        memory_encryption_mask = r.encryption;
        stub_option_flags.no5lvl = r.no5lvl;
        switch_paging_levels();
        EXPECT_EQ(last_switch.made, r.switched);
        if (!r.switched) {
            EXPECT_EQ(machine().gdtr.limit, 0);
            continue;
        }
        EXPECT_EQ(last_switch.copy, paging_trampoline_copy);
        // Three descriptors of 8 bytes take 24 bytes, and the limit is one less: 0x17.
        EXPECT_EQ(machine().gdtr.limit, 0x17);
        EXPECT_EQ(machine().gdtr.base, reinterpret_cast<uintptr_t>(trampoline_gdt));
        const u64 spare_address = reinterpret_cast<uintptr_t>(spare());
        EXPECT_EQ(last_switch.table, r.table ? r.table : spare_address);
        if (!r.running_five) {
            // One entry pointing at the firmware's table, without CR3's low bits.
            EXPECT_EQ(spare()[0], low | 0x67);
            // The zeros also prove that the 0xee fill was cleared; leftover bytes would form
            // entries pointing to arbitrary memory.
            EXPECT_EQ(std::vector<u64>(spare() + 1, spare() + 512), std::vector<u64>(511, 0));
        } else if (r.spare_copy) {
            // A table above 4 GiB has to be duplicated in full, all 512 entries, into the low
            // spare page.
            EXPECT_EQ(std::vector<u64>(spare(), spare() + 512), std::vector<u64>(r.spare_copy, r.spare_copy + 512));
        } else {
            EXPECT_EQ(spare()[0], 0xeeeeeeeeeeeeeeeeull);  // used in place: the spare page untouched
        }
    }
    EXPECT_EQ(trampoline_gdt[0], 0u);
    EXPECT_EQ(trampoline_gdt[1], 0x00CF9B000000FFFFull);
    EXPECT_EQ(trampoline_gdt[2], 0x00AF9B000000FFFFull);
}

// In the flow: the copy is made under boot services, the switch runs after the
// exit and before the jump into the kernel proper.
TEST_P(FirmwarePagingNative, FlowSwitchesAfterTheExit)
{
    static bool exited_at_switch;
    static unsigned switches;
    auto *four_level = static_cast<u64 *>(fw.low_alloc(4096, 4096));
    for (const char *options : {"nokaslr", "nokaslr no5lvl"}) {
        SCOPED_TRACE(options);
        reset_firmware_path();
        fw.reset_calls();
        // The previous pass left boot services, so the fake must be put back to the state before
        // the exit; otherwise exited_at_switch would prove nothing.
        fw.boot_services_exited = false;
        fw.live_pages.clear();
        fw.live_pool.clear();
        set_cpu(0x1f, 1u << 16);
        machine().cr4 = 0x20;
        machine().cr3 = reinterpret_cast<uintptr_t>(four_level);
        switches = 0;
        exited_at_switch = false;
        paging_switch_stand_in = [](u64, u64) {
            switches++;
            exited_at_switch = fake_uefi::current().boot_services_exited;
        };
        static char cmdline[32];
        // The longest option string has 14 characters, so it fits the 32-byte buffer with its NUL.
        strcpy(cmdline, options);
        auto *bp = static_cast<boot_params *>(fw.low_alloc(sizeof(boot_params)));
        bp->hdr.cmd_line_ptr = static_cast<u32>(reinterpret_cast<uintptr_t>(cmdline));
        bp->ext_cmd_line_ptr = static_cast<u32>(reinterpret_cast<uintptr_t>(cmdline) >> 32);
        bool entered = false;
        run([&] {
            // Entering the kernel shows up as an exception, which ends the flow and returns
            // control to the test.
            try {
                efi_stub_entry(fw.image_handle(), system_table_ptr, bp);
            } catch (const kernel_entered &) {
                entered = true;
            }
        });
        ASSERT_TRUE(entered) << screen();
        // The copy is expected in both passes: no5lvl prevents the switch later on, not the
        // preparation.
        ASSERT_NE(paging_trampoline_copy, 0u);
        EXPECT_EQ(fw.live_pages.count(paging_trampoline_copy), 1u);  // never freed
        const bool five = std::string(options).find("no5lvl") == std::string::npos;
        EXPECT_EQ(switches, five ? 1u : 0u);
        // The flag stays false when no switch happens, so one comparison covers both passes.
        EXPECT_EQ(exited_at_switch, five);
        if (five) {
            // Index 512 is the first entry of the spare page. In the real flow too it must point
            // at the firmware's four-level table.
            EXPECT_EQ(reinterpret_cast<u64 *>(static_cast<uintptr_t>(paging_trampoline_copy))[512],
                      reinterpret_cast<uintptr_t>(four_level) | 0x67);
        }
    }
}

TEST_P(FirmwarePagingSwitch, NothingHappensWithoutACopy)
{
    paging_trampoline_copy = 0;
    // This is the four-level state from which the "four to five" row does switch, so it is the
    // missing copy that must hold it back.
    machine().cr4 = 0x20;
    switch_paging_levels();
    EXPECT_FALSE(last_switch.made);
    EXPECT_EQ(machine().gdtr.limit, 0);
}

class CodeProtection : public stub_test {
protected:
    efi_status_t protect(u64 start, u64 size)
    {
        efi_status_t status = EFI_UNSUPPORTED;
        run([&] { status = protect_code_range(start, size); });
        return status;
    }
    // The pointer has to be filled in before protect() runs, and the lookup's own call is then
    // dropped so that tests see only the calls made by protect_code_range().
    void use_memory_attribute_protocol()
    {
        fw.add_memory_attribute_protocol();
        run([&] { (void)firmware_locate_protocol(&MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory_attribute_ptr); });
        fw.reset_calls();
    }
    void use_dxe_services()
    {
        fw.add_dxe_services();
        // The table address is stored directly, without a firmware call that would appear in the
        // log.
        dxe_services_ptr = fw.table(DXE_SERVICES_TABLE_GUID);
    }
};

TEST_P(CodeProtection, MemoryAttributeProtocolWidensToPagesAndReportsFailures)
{
    use_memory_attribute_protocol();
    use_dxe_services();  // not used while the protocol exists
    // Start 0x1000800 rounds down to 0x1000000 and end 0x1002800 rounds up to 0x1003000, which
    // gives the size 0x3000. If read-only is refused, execution must not be allowed either, hence
    // the empty list; if the second step is refused, the read-only change remains.
    struct row {
        const char *name;
        const char *failing;
        efi_status_t status;
        std::vector<change> changes;
        std::string messages;
    } rows[] = {
        {"both succeed", nullptr, EFI_SUCCESS,
         {{"SetMemoryAttributes", 0x1000000, 0x3000, EFI_MEMORY_RO},
          {"ClearMemoryAttributes", 0x1000000, 0x3000, EFI_MEMORY_XP}},
         ""},
        {"read-only refused", "SetMemoryAttributes", EFI_ACCESS_DENIED, {},
         "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\n"},
        {"execute refused", "ClearMemoryAttributes", EFI_UNSUPPORTED,
         {{"SetMemoryAttributes", 0x1000000, 0x3000, EFI_MEMORY_RO}},
         "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fw.reset_calls();
        fw.attribute_changes.clear();
        fw.output.clear();
        if (r.failing)
            fw.fail_call(r.failing, 1, r.status);
        // From the middle of the first page to the middle of the third.
        EXPECT_EQ(protect(0x1000800, 0x2000), r.status);
        EXPECT_EQ(fw.attribute_changes, r.changes);
        EXPECT_EQ(screen(), r.messages);
        // DXE services are available here as well, so this shows that the protocol takes
        // precedence, even when it fails.
        EXPECT_EQ(fw.count("GetMemorySpaceDescriptor"), 0u);
    }
}

TEST_P(CodeProtection, DxeServicesUnprotectSystemMemoryOnly)
{
    use_dxe_services();
    constexpr u64 RO = EFI_MEMORY_RO, XP = EFI_MEMORY_XP, WB = EFI_MEMORY_WB;
    using gcd = efi_gcd_memory_space_descriptor_t;
    // Fills in just the fields that matter to the walk and leaves the others zero.
    auto d = [](u64 base, u64 length, u64 attributes, u32 type) {
        return gcd{base, length, 0, attributes, type, 0, nullptr, nullptr};
    };
    // The range widens to 0x1000000 up to 0x1004000, and changes are clipped to it: a descriptor
    // from 0x0 to 0x1001000 yields one page at 0x1000000. A change is due only for system memory
    // that carries RO or XP, and the new value drops those bits but keeps WB. Reserved and plain
    // pieces are passed over and the walk goes on behind them.
    struct row {
        const char *name;
        std::vector<gcd> space;
        const char *failing;
        std::vector<change> changes;
        std::string messages;
    } rows[] = {
        {"one wide descriptor, clipped to the widened range",
         {d(0x0, 0x40000000, WB | XP, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY)}, nullptr,
         {{"SetMemorySpaceAttributes", 0x1000000, 0x4000, WB}}, ""},
        {"pieces: protected, reserved, plain, read-only",
         {d(0x0, 0x1001000, WB | XP, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY),
          d(0x1001000, 0x1000, WB | XP, EFI_GCD_MEMORY_TYPE_RESERVED),
          d(0x1002000, 0x1000, WB, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY),
          d(0x1003000, 0x100000, WB | RO, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY)},
         nullptr,
         {{"SetMemorySpaceAttributes", 0x1000000, 0x1000, WB}, {"SetMemorySpaceAttributes", 0x1003000, 0x1000, WB}},
         ""},
        {"a refused change ends the walk with a warning",
         {d(0x0, 0x1001000, WB | XP, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY),
          d(0x1001000, 0x100000, WB | XP, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY)},
         "SetMemorySpaceAttributes", {},
         "EFI stub: WARNING: Unable to unprotect memory range [01000000,01001000]: 8000000000000003\n"},
        {"a hole ends the walk silently", {d(0x0, 0x1001000, WB | XP, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY)}, nullptr,
         {{"SetMemorySpaceAttributes", 0x1000000, 0x1000, WB}}, ""},
        {"an empty descriptor ends the walk instead of looping",
         {d(0x0, 0x1001000, WB, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY), d(0x1001000, 0, WB | XP, EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY)},
         nullptr, {}, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fw.reset_calls();
        fw.attribute_changes.clear();
        fw.output.clear();
        fw.gcd_space = r.space;
        // Just the first call fails. A walk that carried on would therefore succeed on the second
        // descriptor and record a change, which the empty list rules out.
        if (r.failing)
            fw.fail_call(r.failing, 1, EFI_UNSUPPORTED);
        // From the middle of the first page to the middle of the fourth.
        EXPECT_EQ(protect(0x1000800, 0x3000), EFI_SUCCESS);
        // Unlike the protocol path, a refused change here is reported by the warning alone; the
        // returned status stays EFI_SUCCESS.
        EXPECT_EQ(fw.attribute_changes, r.changes);
        EXPECT_EQ(screen(), r.messages);
        // The widened range has four pages, so four lookups are enough. A walk stuck on the
        // zero-length descriptor would exceed this.
        EXPECT_LE(fw.count("GetMemorySpaceDescriptor"), 4u);
    }
}

TEST_P(CodeProtection, NeitherInterfaceMeansNoCall)
{
    // With neither interface there is nothing to change, and that counts as success, not as an
    // error.
    EXPECT_EQ(protect(0x1000800, 0x2000), EFI_SUCCESS);
    EXPECT_TRUE(fw.calls.empty());
}

BOTH_CALL_FORMS(FirmwarePaging);
// These two suites expect a prepared copy or an attempt to allocate one, which happens only on
// 64-bit firmware, so the 32-bit form is left out.
INSTANTIATE_TEST_SUITE_P(CallForms, FirmwarePagingNative, ::testing::Values(fake_uefi::form::native64), form_name);
INSTANTIATE_TEST_SUITE_P(CallForms, FirmwarePagingSwitch, ::testing::Values(fake_uefi::form::native64), form_name);
BOTH_CALL_FORMS(CodeProtection);

}  // namespace
