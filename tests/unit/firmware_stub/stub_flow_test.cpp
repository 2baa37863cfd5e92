/*
 * Runs the stub from its entry point to the jump into the kernel, with fakes for the firmware, the
 * processor and the kernel extraction. A start ends in an exception or a return, which boot()
 * turns into an outcome; the tests then compare the boot_params block, the memory still allocated,
 * the firmware tables and the text on the screen. The stub keeps state in globals and the fake
 * keeps its own, so tests that boot in a loop reset both between boots. Two plain tests check the
 * size and address arithmetic and the keyword search without booting.
 */
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "boot/efi_protocols.h"
#include "firmware/flow/memory_map.h"
#include "firmware/flow/options.h"
#include "lib/setup_data_walk.h"
#include "tests/unit/firmware_stub/stub_support.h"

namespace {

constexpr u64 MiB = 1 << 20;
// Failure text builds from the cause outwards: the step's own line, then DECOMPRESS when the
// kernel could not be placed or unpacked, then this line last.
constexpr const char *FAILED = "EFI stub: ERROR: efi_stub_entry() failed!\n";
constexpr const char *DECOMPRESS = "EFI stub: ERROR: Failed to decompress kernel\n";

// One of the three flags tells how the boot ended. entry and rsi count only with entered, status
// only with exited or returned.
struct outcome {
    bool entered = false, exited = false, returned = false;
    u64 entry = 0;
    boot_params *rsi = nullptr;
    efi_status_t status = 0;  // Exit's or the entry's
};

class StubFlow : public stub_test {
protected:
    void SetUp() override
    {
        stub_test::SetUp();
        // A processor with a time-stamp counter and no RDRAND.
        machine().set_cpuid(0, 0, {1, 0, 0, 0});
        // EDX bit 4 announces the counter; RDRAND would be bit 30 of ECX, which stays 0. Leaf 0
        // above gives 1 as the highest leaf, so that this leaf is within range.
        machine().set_cpuid(1, 0, {0, 0, 0, 1u << 4});
        machine().tsc = 0x123456789;
        machine().tsc_step = 977;
    }

    // entry is called under run() and leaves by exception when the kernel is entered or Exit is
    // called; the catch blocks are inside the callable, so those exceptions do not cross run().
    // Others, such as fake_halt, are not caught here.
    outcome boot(const std::function<efi_status_t()> &entry)
    {
        outcome o;
        run([&] {
            try {
                o.status = entry();
                o.returned = true;
            } catch (const kernel_entered &k) {
                o.entered = true;
                o.entry = k.entry;
                o.rsi = k.rsi;
            } catch (const fake_uefi_exit &e) {
                o.exited = true;
                o.status = e.status;
            }
        });
        return o;
    }

    outcome boot_pe(const std::u16string &options)
    {
        // Has to be set first: the PE entry gets its command line from the loaded image, not from
        // a block the caller passes.
        fw.set_load_options(options);
        return boot([&] { return firmware_image_entry(fw.image_handle(), system_table_ptr); });
    }

    std::string cmdline_of(const boot_params *bp)
    {
        const u64 a = bp->hdr.cmd_line_ptr | (u64(bp->ext_cmd_line_ptr) << 32);
        return reinterpret_cast<const char *>(static_cast<uintptr_t>(a));
    }

    // Live blocks by kind: what the boot leaves for the kernel proper.
    std::multiset<std::string> live()
    {
        std::multiset<std::string> kinds;
        // The kernel's range is told by having no real memory behind it, the block by its size of
        // one page.
        for (const auto &[a, b] : fw.live_pages)
            kinds.insert(!b.backed ? "kernel" : b.size == 4096 ? "block" : "pages");
        // The two tables are recognised by address before type and size are looked at, because
        // they could otherwise pass for the command line or fall under "other".
        for (const auto &[a, b] : fw.live_pool) {
            if (reinterpret_cast<void *>(static_cast<uintptr_t>(a)) == fw.table(MEMORY_MAP_TABLE_GUID))
                kinds.insert("memory map");
            else if (reinterpret_cast<void *>(static_cast<uintptr_t>(a)) == fw.table(RANDOM_SEED_TABLE_GUID))
                kinds.insert("seed");
            else if (b.type == EFI_LOADER_DATA && b.size < 4096)
                kinds.insert("pool");
            else
                kinds.insert("other");
        }
        return kinds;
    }
};

TEST_P(StubFlow, PeEntryBootsWithNokaslr)
{
    sev_mode_blocks.clear();
    const outcome o = boot_pe(u"console=ttyS0 nokaslr");
    ASSERT_TRUE(o.entered) << screen();
    boot_params *bp = o.rsi;
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(sev_mode_blocks, std::vector<boot_params *>{bp}) << "the SEV set-up runs once, with the block";
    EXPECT_EQ(current_boot_params, bp);
    // The block: the preset fields and what the flow writes, nothing else.
    EXPECT_EQ(bp->hdr.type_of_loader, 0x21);
    EXPECT_EQ(bp->hdr.root_flags, 1);
    EXPECT_EQ(bp->hdr.vid_mode, 0xffff);
    EXPECT_EQ(bp->hdr.initrd_addr_max, 0x7fffffffu);
    EXPECT_EQ(bp->hdr.kernel_alignment, 0u);
    EXPECT_EQ(bp->hdr.init_size, 0u);
    EXPECT_EQ(bp->hdr.setup_data, 0u);
    EXPECT_EQ(bp->hdr.loadflags, 0);  // nokaslr: bit 1 left as it was
    EXPECT_EQ(bp->hdr.ramdisk_image, 0u);
    EXPECT_EQ(bp->secure_boot, 2);  // no SecureBoot variable: disabled
    EXPECT_EQ(cmdline_of(bp), "console=ttyS0 nokaslr");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&bp->efi_info.efi_loader_signature), 4),
              fw.call_form() == fake_uefi::form::native64 ? "EL64" : "EL32");
    EXPECT_EQ(bp->alt_mem_k, 0x8000u);
    EXPECT_GT(bp->e820_entries, 0);
    // Fixed placement: the first slot at 16 MiB, the virtual base 16 MiB.
    EXPECT_EQ(extraction().output, 16 * MiB);
    EXPECT_EQ(extraction().virtual_base, 0x1000000u);
    // The entry lies at a fixed distance from the physical placement, so it moves with the output
    // address and not with the virtual base.
    EXPECT_EQ(o.entry, 16 * MiB + 0x1234);
    EXPECT_EQ(fw.live_pages.at(16 * MiB).size, 0x4000000u);
    EXPECT_EQ(fw.live_pages.at(16 * MiB).type, EFI_LOADER_CODE);
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_EQ(loaded_image_ptr, fw.loaded_image());
    // The clear also wipes loaded_image_ptr, as the handover test shows, so on 64-bit firmware it
    // has to come before the pointer checked above is stored.
    EXPECT_EQ(zero_area_clears, fw.call_form() == fake_uefi::form::native64 ? 1u : 0u);
    // "pool" is the command line. No RNG protocol is installed, so there is no seed; the map
    // snapshot of the slot search and the other temporary blocks have been released.
    EXPECT_EQ(live(), (std::multiset<std::string>{"block", "pool", "kernel", "memory map"}));
    EXPECT_EQ(screen(), "");
    EXPECT_EQ(fw.bad_frees, 0u);
}

TEST_P(StubFlow, RandomisedPlacement)
{
    fw.add_rng();
    fw.memory_map.push_back({EFI_CONVENTIONAL_MEMORY, 0, 0x100000000ull, 0, 0x100000, EFI_MEMORY_WB});
    std::set<u64> physical, virtual_bases;
    for (int i = 0; i < 4; i++) {
        reset_firmware_path();
        fw.boot_services_exited = false;
        fw.reset_calls();
        fw.live_pages.clear();
        fw.live_pool.clear();
        const outcome o = boot_pe(u"console=ttyS0");
        ASSERT_TRUE(o.entered) << screen();
        // Bit 1 tells the kernel that its address was randomised; with nokaslr it stays clear.
        EXPECT_EQ(o.rsi->hdr.loadflags & 0x02, 0x02);
        const u64 vb = extraction().virtual_base;
        EXPECT_EQ(vb % (2 * MiB), 0u);
        EXPECT_GE(vb, 0x1000000u);
        // The whole kernel has to end at or below 1 GiB, the upper end of its virtual range, so
        // the span counts too.
        EXPECT_LE(vb + kernel_memory_span, 0x40000000u);
        physical.insert(extraction().output);
        virtual_bases.insert(vb);
        EXPECT_EQ(live().count("seed"), 1u);
    }
    EXPECT_GT(physical.size(), 1u);
    EXPECT_GT(virtual_bases.size(), 1u);
}

TEST(StubArithmetic, VirtualBaseAndAllocationSize)
{
    // The allocation is the larger of the two, rounded up to 2 MiB: 0x3eda510 gives 0x4000000, and
    // with a decoded size of 0x100000 the span 0x3430000 decides and gives 0x3600000.
    kernel_memory_span = 0x3430000;
    decoded_size = 0x3EDA510;
    EXPECT_EQ(stub_allocation_size(), 0x4000000u);
    decoded_size = 0x100000;
    EXPECT_EQ(stub_allocation_size(), 0x3600000u);
    // The range left for the base is 0x40000000 - 0x1000000 - 0x3430000 = 0x3bbd0000. The expected
    // values are this range times the upper 32 seed bits, shifted down by 32, added to 0x1000000
    // and rounded down to 2 MiB. For 0x80000000 that is 0x1dde8000, then 0x1ede8000, then
    // 0x1ec00000. An upper half of 1 adds 0, so the base stays at its minimum.
    struct row {
        u64 seed, base;
    } rows[] = {
        {0, 0x1000000},
        {0xffffffff, 0x1000000},  // only the upper half counts
        {0x8000000000000000ull, 0x1ec00000},
        {0xffffffff00000000ull, 0x3ca00000},
        {0x0000000100000000ull, 0x1000000},
    };
    for (const auto &r : rows)
        EXPECT_EQ(virtual_base_from_seed(r.seed), r.base) << std::hex << r.seed;
}

TEST(StubKeywords, FirstOccurrenceAtAWordStart)
{
    // The search goes keyword by keyword and looks only at the first place where each occurs. In
    // "xmem=1 mem=2" the first mem= is inside a word, so the later one is not found. In "memmap=1G
    // mem=2G" the answer is mem=, although memmap= stands first in the line. A tab starts a word
    // as a space does.
    struct row {
        const char *cmdline;
        const char *found;
    } rows[] = {
        {"xmem=4G", nullptr},
        {"xmem=1 mem=2", nullptr},
        {"\tmem=2G", "mem="},
        {"mem=2G", "mem="},
        {"memmap=1G mem=2G", "mem="},
        {"memmap=1G", "memmap="},
        {"hugepagesz=2M hugepages=4", "hugepages="},
        {"efi_fake_mem=1G@4G:0x40000", "efi_fake_mem="},
        {"quiet", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const auto &r : rows) {
        const char *got = find_kaslr_disabling_keyword(r.cmdline);
        EXPECT_STREQ(got, r.found) << (r.cmdline ? r.cmdline : "(null)");
        if (got) {
            // The result is a pointer into the keyword table, not into the command line, so the
            // caller can print it with no text after it.
            EXPECT_GE(got, &kaslr_disabling_keywords[0][0]);
        }
    }
    // Four keywords of 14 bytes each: the longest, efi_fake_mem=, has 13 characters and a
    // terminator.
    EXPECT_EQ(sizeof(kaslr_disabling_keywords), 56u);
}

// A keyword keeps the physical placement fixed; the virtual base still varies.
TEST_P(StubFlow, KeywordAndOldAmiFirmwareFixThePhysicalPlacement)
{
    struct row {
        const char *name;
        std::u16string vendor;
        u32 revision;
        std::u16string options;
        std::string messages;
    };
    // The firmware check comes before the keyword search: the second row also has mem=2G, but only
    // the firmware message appears. Revision 0x20000 is 2.0 and still counts as old, 0x20001 does
    // not. The firmware message is debug text, so its row needs efi=debug to show it.
    const row rows[] = {
        {"mem=", u"Example Firmware", 0x20046, u"mem=2G",
         "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\n"},
        {"old AMI", u"American Megatrends", 0x20000, u"efi=debug mem=2G",
         "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n"},
        {"newer AMI", u"American Megatrends", 0x20001, u"hugepages=4",
         "EFI stub: hugepages= detected on the kernel command line - disabling physical KASLR\n"},
    };
    fw.add_rng();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset_firmware_path();
        // efi=debug in the second row raises the level, which must not carry over into the third.
        firmware_set_log_level(LOG_LEVEL_DEFAULT);
        fw.boot_services_exited = false;
        fw.live_pages.clear();
        fw.live_pool.clear();
        fw.output.clear();
        const u64 vendor = reinterpret_cast<uintptr_t>(fw.low_text(r.vendor));
        fw.st64.fw_vendor = vendor;
        fw.st32->fw_vendor = static_cast<u32>(vendor);
        fw.st64.hdr.revision = r.revision;
        fw.st32->hdr.revision = r.revision;
        const outcome o = boot_pe(r.options);
        ASSERT_TRUE(o.entered);
        EXPECT_EQ(screen(), r.messages);
        EXPECT_EQ(extraction().output, 16 * MiB);  // the first slot
        EXPECT_EQ(o.rsi->hdr.loadflags & 0x02, 0x02);
    }
}

// Every way the flow gives up: its messages, the status the firmware gets, and
// what stays allocated (the block and the command line, which the kernel's
// block refers to, and tables already handed over).
TEST_P(StubFlow, FailureRows)
{
    struct row {
        const char *name;
        std::function<void(fake_uefi &)> script;
        std::string messages;
        efi_status_t status;
        std::multiset<std::string> left;
    };
    const std::vector<efi_memory_desc_t> tiny = {{EFI_CONVENTIONAL_MEMORY, 0, 0x1000000, 0, 0x100, 0}};
    char size_text[32];
    std::snprintf(size_text, sizeof(size_text), "0x%llx", static_cast<unsigned long long>(stub_allocation_size()));
    const std::string no_room = std::string("EFI stub: WARNING: Failed to allocate ") + size_text +
                                " bytes for the kernel\n";
    // The call numbers follow the order of the flow: AllocatePages 1 is the block and 2 the
    // kernel; AllocatePool 1 is the command line and 2 belongs to the options step; GetMemoryMap 1
    // and 2 serve the slot search, so 3 is the first at the exit. A new allocation earlier in the
    // flow shifts the numbers of the rows after it.
    const row rows[] = {
        {"loaded image missing",
         [](fake_uefi &f) { f.remove_protocol(fake_uefi::IMAGE_HANDLE, LOADED_IMAGE_PROTOCOL_GUID); },
         "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n", EFI_UNSUPPORTED, {}},
        {"no page for the block", [](fake_uefi &f) { f.fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES); },
         "", EFI_OUT_OF_RESOURCES, {}},
        {"no command line", [](fake_uefi &f) { f.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES); }, "",
         EFI_OUT_OF_RESOURCES, {}},
        {"options rejected", [](fake_uefi &f) { f.fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES); },
         std::string("EFI stub: ERROR: Failed to parse options\n") + FAILED, EFI_OUT_OF_RESOURCES,
         {"block", "pool"}},
        {"no slot", [&](fake_uefi &f) { f.memory_map = tiny; }, no_room + DECOMPRESS + FAILED, EFI_NOT_FOUND,
         {"block", "pool"}},
        {"slot refused", [](fake_uefi &f) { f.fail_call("AllocatePages", 2, EFI_OUT_OF_RESOURCES); },
         no_room + DECOMPRESS + FAILED, EFI_OUT_OF_RESOURCES, {"block", "pool"}},
        {"decoder error",
         [](fake_uefi &) {
             extraction().behaviour = [](decompress_error_callback error) {
                 error("Out of memory");
                 return ~0ull;
             };
         },
         std::string("EFI stub: WARNING: Decompression failed: Out of memory\n") + DECOMPRESS + FAILED,
         EFI_LOAD_ERROR, {"block", "pool"}},
        {"payload is no ELF file",
         [](fake_uefi &) {
             // Does not come back to its caller: during extraction a fatal error is led back into
             // the flow through fatal_error_redirect, so the firmware gets a status instead of a
             // halted machine.
             extraction().behaviour = [](decompress_error_callback) -> u64 {
                 fatal_error_halt("Kernel is not a valid ELF file");
             };
         },
         std::string("EFI stub: ERROR: Kernel is not a valid ELF file\n") + DECOMPRESS + FAILED, EFI_LOAD_ERROR,
         {"block", "pool"}},
        {"relocation error keeps its own line end",
         [](fake_uefi &) {
             extraction().behaviour = [](decompress_error_callback) -> u64 {
                 fatal_error_halt("Relocation lists run past the start of the kernel\n");
             };
         },
         std::string("EFI stub: ERROR: Relocation lists run past the start of the kernel\n") + DECOMPRESS + FAILED,
         EFI_LOAD_ERROR, {"block", "pool"}},
        {"memory map unreadable at the exit", [](fake_uefi &f) { f.fail_call("GetMemoryMap", 3, EFI_DEVICE_ERROR); },
         std::string("EFI stub: ERROR: exit_boot() failed!\n") + FAILED, EFI_DEVICE_ERROR, {"block", "pool"}},
        {"exit refused", [](fake_uefi &f) { f.fail_call("ExitBootServices", 1, EFI_DEVICE_ERROR); },
         std::string("EFI stub: ERROR: exit_boot() failed!\n") + FAILED, EFI_DEVICE_ERROR,
         {"block", "pool", "memory map"}},
        {"stale key twice",
         [](fake_uefi &f) {
             // An invalid parameter means the map key is stale, so the flow reads the map again
             // and retries once; the second refusal is final.
             f.fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
             f.fail_call("ExitBootServices", 2, EFI_INVALID_PARAMETER);
         },
         std::string("EFI stub: ERROR: exit_boot() failed!\n") + FAILED, EFI_INVALID_PARAMETER,
         {"block", "pool", "memory map"}},
        // An SNP guest with features the image cannot handle leaves at once,
        // without the closing failure message.
        {"unsupported SNP features",
         [](fake_uefi &) {
             stub_sev_status = 0xc;
             stub_unhandled_snp_bits = 0x8;
         },
         "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x8\n", EFI_UNSUPPORTED, {"block", "pool"}},
        // The placed pages stay: part of them may have changed attributes.
        {"code protection refused",
         [](fake_uefi &f) {
             f.add_memory_attribute_protocol();
             f.fail_call("ClearMemoryAttributes", 1, EFI_ACCESS_DENIED);
         },
         std::string("EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\n") + DECOMPRESS + FAILED,
         EFI_ACCESS_DENIED, {"block", "pool", "kernel"}},
    };
    const std::vector<efi_memory_desc_t> default_map = fw.memory_map;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset_firmware_path();
        extraction() = {};
        fw.reset_calls();
        fw.live_pages.clear();
        fw.live_pool.clear();
        // The entry of an earlier row would let live() compare with a block that is gone.
        fw.install_table(MEMORY_MAP_TABLE_GUID, nullptr);
        fw.output.clear();
        fw.install_protocol(fake_uefi::IMAGE_HANDLE, LOADED_IMAGE_PROTOCOL_GUID, fw.loaded_image64,
                            fw.loaded_image32);
        fw.memory_map = default_map;
        stub_sev_status = stub_unhandled_snp_bits = 0;
        r.script(fw);
        const outcome o = boot_pe(u"console=ttyS0 nokaslr");
        // Reset right after the boot and before the assertion, which leaves the test when it fails
        // and would hand the values on to later code.
        stub_sev_status = stub_unhandled_snp_bits = 0;
        ASSERT_TRUE(o.exited) << screen();
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(screen(), r.messages);
        EXPECT_EQ(live(), r.left);
        EXPECT_EQ(fw.bad_frees, 0u);
        // Exit is a boot service, so the stub can use it only as long as boot services are up.
        EXPECT_FALSE(fw.boot_services_exited);
        EXPECT_EQ(fatal_error_redirect, nullptr);
    }
}

// The block the PE entry builds holds the six preset fields and nothing else;
// the options step fails here, before the flow writes anything into it.
TEST_P(StubFlow, BuiltBlockHoldsExactlyThePresetFields)
{
    fw.fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
    const outcome o = boot_pe(u"quiet");
    ASSERT_TRUE(o.exited);
    ASSERT_NE(current_boot_params, nullptr);
    std::vector<u8> got(reinterpret_cast<const u8 *>(current_boot_params),
                        reinterpret_cast<const u8 *>(current_boot_params) + 4096);
    boot_params want;
    // memset clears padding too, which the byte-by-byte comparison below includes.
    memset(&want, 0, sizeof(want));
    want.hdr.type_of_loader = 0x21;
    want.hdr.root_flags = 1;
    want.hdr.vid_mode = 0xffff;
    want.hdr.initrd_addr_max = 0x7fffffff;
    // The address is not known beforehand, so it is taken from the block; the text behind it is
    // checked separately below.
    want.hdr.cmd_line_ptr = current_boot_params->hdr.cmd_line_ptr;
    want.ext_cmd_line_ptr = current_boot_params->ext_cmd_line_ptr;
    EXPECT_EQ(got, std::vector<u8>(reinterpret_cast<const u8 *>(&want), reinterpret_cast<const u8 *>(&want) + 4096));
    EXPECT_EQ(cmdline_of(current_boot_params), "quiet");
    EXPECT_EQ(fw.live_pages.at(reinterpret_cast<uintptr_t>(current_boot_params)).type, EFI_LOADER_DATA);
}

// Nothing can be called through a table that is not one: the entry returns.
TEST_P(StubFlow, WrongSystemTableSignatureReturnsInvalidParameter)
{
    if (fw.call_form() == fake_uefi::form::native64)
        fw.st64.hdr.signature ^= 1;
    else
        fw.st32->hdr.signature ^= 1;
    const outcome pe = boot([&] { return firmware_image_entry(fw.image_handle(), system_table_ptr); });
    EXPECT_TRUE(pe.returned);
    EXPECT_EQ(pe.status, EFI_INVALID_PARAMETER);
    boot_params block{};
    const outcome handover = boot([&] { return handover_entry_64(fw.image_handle(), system_table_ptr, &block); });
    EXPECT_TRUE(handover.returned);
    EXPECT_EQ(handover.status, EFI_INVALID_PARAMETER);
    // The signature is checked before the first service call; not even Exit is used, so returning
    // is the only way to report the error.
    EXPECT_TRUE(fw.calls.empty());
    EXPECT_EQ(fw.live_blocks(), 0u);
}

// The 64-bit handover entry is for 64-bit firmware only.
using StubHandover = StubFlow;

TEST_P(StubHandover, KeepsTheLoadersBlock)
{
    static char cmdline[] = "root=/dev/vda nokaslr";
    auto *bp = static_cast<boot_params *>(fw.low_alloc(sizeof(boot_params)));
    bp->hdr.cmd_line_ptr = static_cast<u32>(reinterpret_cast<uintptr_t>(cmdline));
    bp->ext_cmd_line_ptr = static_cast<u32>(reinterpret_cast<uintptr_t>(cmdline) >> 32);
    bp->hdr.type_of_loader = 0x72;
    bp->hdr.ramdisk_image = 0x5000000;
    bp->hdr.ramdisk_size = 0x1000;
    // With no SecureBoot variable a fresh probe would give 2, as in the PE test, so the 3 below
    // shows that the loader's value is kept.
    bp->secure_boot = 3;
    bp->hdr.loadflags = 0x81;
    loaded_image_ptr = reinterpret_cast<void *>(1);  // cleared with the zero-initialised area
    const outcome o = boot([&] { return handover_entry_64(fw.image_handle(), system_table_ptr, bp); });
    ASSERT_TRUE(o.entered) << screen();
    EXPECT_EQ(o.rsi, bp);
    EXPECT_EQ(zero_area_clears, 1u);
    EXPECT_EQ(loaded_image_ptr, nullptr);
    EXPECT_EQ(bp->hdr.type_of_loader, 0x72);
    EXPECT_EQ(bp->hdr.ramdisk_image, 0x5000000u);
    EXPECT_EQ(bp->hdr.ramdisk_size, 0x1000u);
    EXPECT_EQ(bp->secure_boot, 3);
    EXPECT_EQ(bp->hdr.loadflags, 0x81);
    EXPECT_EQ(stub_option_flags.nokaslr, 1);
    // This entry does not look for the loaded image, which is why the cleared pointer above stays
    // null.
    EXPECT_EQ(fw.count("HandleProtocol"), 0u);
}

// A loader's list that loops is walked to where it loops; the flow says so
// once, while the firmware's console is there, and boots on.
TEST_P(StubHandover, ALoopingLoaderListIsToldOnce)
{
    static char cmdline[] = "nokaslr";
    // Global record of a cut list; emptied before the boot so that the report is about this list,
    // and again at the end for later tests.
    setup_data_list_cut = {};
    auto *bp = static_cast<boot_params *>(fw.low_alloc(sizeof(boot_params)));
    bp->hdr.cmd_line_ptr = static_cast<u32>(reinterpret_cast<uintptr_t>(cmdline));
    bp->ext_cmd_line_ptr = static_cast<u32>(reinterpret_cast<uintptr_t>(cmdline) >> 32);
    auto *record = static_cast<setup_data *>(fw.low_alloc(sizeof(setup_data), 8));
    const u64 at = reinterpret_cast<uintptr_t>(record);
    *record = {at, 0x1234, 0};
    bp->hdr.setup_data = at;

    const outcome o = boot([&] { return handover_entry_64(fw.image_handle(), system_table_ptr, bp); });

    ASSERT_TRUE(o.entered) << screen();
    char want[96];
    std::snprintf(want, sizeof(want), "EFI stub: WARNING: setup_data list cut: record 0x%llx appears twice\n",
                  static_cast<unsigned long long>(at));
    const std::string text = screen();
    EXPECT_NE(text.find(want), std::string::npos) << text;
    EXPECT_EQ(text.find("list cut"), text.rfind("list cut")) << "said once";
    EXPECT_EQ(bp->hdr.setup_data, at);
    setup_data_list_cut = {};
}

TEST_P(StubFlow, DxeServicesAndMemoryAttributeProtocol)
{
    struct row {
        u64 signature;
        bool kept;
        std::string messages;
    } rows[] = {{DXE_SERVICES_SIGNATURE, true, ""},
                {0x1234, false, "EFI stub: WARNING: Ignoring DXE services table: invalid signature\n"}};
    fw.add_memory_attribute_protocol();
    for (const auto &r : rows) {
        reset_firmware_path();
        fw.boot_services_exited = false;
        fw.live_pages.clear();
        fw.live_pool.clear();
        fw.output.clear();
        auto *table = static_cast<efi_table_hdr_t *>(fw.low_alloc(sizeof(efi_table_hdr_t)));
        table->signature = r.signature;
        fw.install_table(DXE_SERVICES_TABLE_GUID, table);
        const outcome o = boot_pe(u"nokaslr");
        ASSERT_TRUE(o.entered);
        EXPECT_EQ(dxe_services_ptr, r.kept ? table : nullptr);
        EXPECT_NE(memory_attribute_ptr, nullptr);
        EXPECT_EQ(screen(), r.messages);
        // The kernel's code span becomes read-only and executable.
        using change = fake_uefi::attribute_change;
        // Write access goes before execution is allowed, so the code is at no time writable and
        // executable at once.
        EXPECT_EQ(fw.attribute_changes,
                  (std::vector<change>{{"SetMemoryAttributes", 16 * MiB, kernel_code_span, EFI_MEMORY_RO},
                                       {"ClearMemoryAttributes", 16 * MiB, kernel_code_span, EFI_MEMORY_XP}}));
        fw.attribute_changes.clear();
    }
}

TEST_P(StubFlow, InitialRamDiskReachesTheBlockOrFailsTheBoot)
{
    std::vector<uint8_t> data(6000);
    // 13 is odd, so the pattern repeats only after 256 bytes and a copy shifted by less would
    // show.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 13);
    fw.add_initrd_device(data);
    outcome o = boot_pe(u"nokaslr");
    ASSERT_TRUE(o.entered) << screen();
    const auto *record = static_cast<const orvek_efi_initrd *>(fw.table(ORVEK_EFI_INITRD_MEDIA_GUID));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(o.rsi->hdr.ramdisk_image, static_cast<u32>(record->base));
    EXPECT_EQ(o.rsi->ext_ramdisk_image, static_cast<u32>(record->base >> 32));
    EXPECT_EQ(o.rsi->hdr.ramdisk_size, 6000u);
    EXPECT_EQ(o.rsi->ext_ramdisk_size, 0u);
    EXPECT_EQ(memcmp(reinterpret_cast<const void *>(static_cast<uintptr_t>(record->base)), data.data(), 6000), 0);
    EXPECT_EQ(fw.bad_frees, 0u);
}

TEST_P(StubFlow, SecureBootStateMemoryOverwriteAndEventLogReachTheKernel)
{
    fw.set_variable_value(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {1});
    fw.set_variable_value(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID, 7, {0});
    fw.add_tcg2();
    auto *log = static_cast<u8 *>(fw.low_alloc(64));
    memset(log, 0, 64);
    // Start and last entry are the same address, so the log holds a single event. Being all zero,
    // that event has no data and is just its 32-byte header: two u32 fields, a 20-byte digest and
    // a u32 length.
    fw.event_logs = {{1, {EFI_SUCCESS, reinterpret_cast<uintptr_t>(log), reinterpret_cast<uintptr_t>(log)}}};
    const outcome o = boot_pe(u"nokaslr");
    ASSERT_TRUE(o.entered) << screen();
    EXPECT_EQ(o.rsi->secure_boot, 3);
    // Set to 1, it asks the firmware to clear memory at the next reset.
    EXPECT_EQ(fw.find_variable(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID)->data,
              std::vector<uint8_t>({1}));
    const auto *record = static_cast<const orvek_efi_tpm_eventlog *>(fw.table(TPM_EVENT_LOG_TABLE_GUID));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->size, 32u);
    EXPECT_EQ(screen(), "EFI stub: UEFI Secure Boot is enabled.\n");
}

TEST_P(StubFlow, InitialRamDiskFailureEndsTheBoot)
{
    fw.add_initrd_device(std::vector<uint8_t>(100, 1));
    // The first call asks for the size, the second loads the data.
    fw.fail_call("LoadFile", 2, EFI_DEVICE_ERROR);
    const outcome o = boot_pe(u"nokaslr");
    ASSERT_TRUE(o.exited) << screen();
    EXPECT_EQ(o.status, EFI_LOAD_ERROR);
    // The printed status is EFI_LOAD_ERROR, the error bit 63 plus 1, not the EFI_DEVICE_ERROR the
    // firmware gave.
    EXPECT_EQ(screen(), std::string("EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\n") + FAILED);
}

BOTH_CALL_FORMS(StubFlow);
INSTANTIATE_TEST_SUITE_P(CallForms, StubHandover, ::testing::Values(fake_uefi::form::native64), form_name);

}  // namespace
