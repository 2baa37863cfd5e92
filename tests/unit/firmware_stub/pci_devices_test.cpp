// Bus-master quiescing, option-ROM records and the device-properties record.
#include <cstring>
#include <string>
#include <vector>

#include "firmware/devices/pci_devices.h"
#include "firmware/flow/options.h"
#include "tests/unit/firmware_stub/stub_support.h"

namespace {

using bytes = std::vector<u8>;

// Fixture for running one step of the stub at a time against fake firmware. Its boot_params block
// comes from low_alloc, so the same address serves both the 64-bit and the 32-bit call form.
class PciDevices : public stub_test {
protected:
    void SetUp() override
    {
        stub_test::SetUp();
        machine().set_cpuid(0, 0, {1, 0, 0, 0});
        bp = static_cast<boot_params *>(fw.low_alloc(sizeof(boot_params)));
    }
    void call(const std::function<void()> &fn) { run(fn); }
    // Both system tables get the same address, since a test may run with either call form. The
    // text must lie below 4 GiB: the 32-bit table keeps only the lower half of the address.
    void set_vendor(const std::u16string &vendor)
    {
        const u64 v = reinterpret_cast<uintptr_t>(fw.low_text(vendor));
        fw.st64.fw_vendor = v;
        fw.st32->fw_vendor = static_cast<u32>(v);
    }
    // Replaces only the size and the pointer that the two PCI I/O protocol copies report;
    // f.rom_image itself stays. A test can so pair a real image with a false size, or a size with
    // a null image.
    void set_rom(fake_uefi::pci_function &f, u64 size, void *image)
    {
        f.io64.romsize = size;
        f.io64.romimage = image;
        f.io32->romsize = size;
        f.io32->romimage = static_cast<u32>(reinterpret_cast<uintptr_t>(image));
    }
    // The setup_data list as (address, kind, len).
    std::vector<const setup_data *> records() const
    {
        std::vector<const setup_data *> list;
        // Stops at a zero link or after 16 records, so a looping list fails a size check instead
        // of hanging the test: a record that links to itself gives 16 entries.
        for (u64 at = bp->hdr.setup_data; at && list.size() < 16;) {
            const auto *sd = reinterpret_cast<const setup_data *>(static_cast<uintptr_t>(at));
            list.push_back(sd);
            at = sd->next;
        }
        return list;
    }
    boot_params *bp = nullptr;
};

// Drivers leave every function off the root bus but display controllers; then
// every bridge with bus mastering on has it switched off.
TEST_P(PciDevices, QuiescingDetachesDriversThenStopsBridges)
{
    // The references are held while further functions are added, so the container behind fw.pci
    // must not move its elements. This function has bus mastering on (bit 2 of command 0x0007) but
    // sits on bus 0, so its driver stays attached.
    auto &root_nic = fw.add_pci_function(0, 2, 0, 0x8086, 0x100e, 0x0200, 0x0007);
    auto &display = fw.add_pci_function(1, 0, 0, 0x1234, 0x1111, 0x0300, 0x0007);
    auto &nic = fw.add_pci_function(1, 1, 0, 0x8086, 0x10d3, 0x0200, 0x0007);
    auto &root_bridge = fw.add_pci_function(0, 0x1c, 0, 0x8086, 0x2918, 0x0604, 0x0107);
    // On bus 2, so it loses its driver like nic, but command 0x0003 has the bus-master bit clear
    // and the bridge pass has nothing to write.
    auto &quiet_bridge = fw.add_pci_function(2, 0, 0, 0x8086, 0x2918, 0x0604, 0x0003);
    auto &unlocated = fw.add_pci_function(3, 0, 0, 0x8086, 0x10d3, 0x0200, 0x0007);
    // Without a location the bus is unknown, and without a class a display controller cannot be
    // told apart, so this function and the next are left attached.
    unlocated.location_fails = true;
    auto &unreadable = fw.add_pci_function(3, 1, 0, 0x8086, 0x10d3, 0x0200, 0x0007);
    unreadable.failing_reads = {PCI_CLASS_DEVICE};
    call([] { quiesce_pci_dma(); });

    EXPECT_EQ(fw.disconnected, (std::vector<u64>{nic.handle, quiet_bridge.handle}));
    EXPECT_EQ(root_nic.disconnects + display.disconnects + unlocated.disconnects + unreadable.disconnects, 0u);
    // Only the bus-master bit goes: 0x0107 without 0x0004 is 0x0103, and the other command bits
    // are written back as read.
    EXPECT_EQ(root_bridge.writes, (std::vector<std::pair<u32, u16>>{{PCI_COMMAND, 0x0103}}));
    EXPECT_TRUE(quiet_bridge.writes.empty());
    EXPECT_TRUE(nic.writes.empty());
    // The bridge pass starts after the last disconnection.
    const auto names = fw.call_names();
    // names.size() stands for "not found", so that only the first write is kept, while
    // last_disconnect moves on with each later call.
    size_t last_disconnect = 0, first_write = names.size();
    for (size_t i = 0; i < names.size(); i++) {
        if (names[i] == "DisconnectController")
            last_disconnect = i;
        if (names[i] == "Pci.Write" && first_write == names.size())
            first_write = i;
    }
    EXPECT_LT(last_disconnect, first_write);
    EXPECT_EQ(screen(), "");
    EXPECT_EQ(fw.live_blocks(), 0u);
    EXPECT_EQ(fw.bad_frees, 0u);
}

TEST_P(PciDevices, QuiescingReportsProblemsAndGoesOn)
{
    // Used by two rows: LocateHandle is called first for the buffer size and again to fill the
    // buffer, and a failure of either call gives the same line.
    const std::string locate = "EFI stub: ERROR: Failed to locate PCI I/O handles'\n";
    // failing and nth name the service call that the fake refuses. pool_allocations counts
    // attempts, not blocks: it is 1 in the row whose only AllocatePool call fails, and 0 where the
    // first search ends the work.
    struct row {
        const char *name;
        bool functions;
        const char *failing;
        unsigned nth;
        efi_status_t status;
        std::string messages;
        size_t pool_allocations;
    } rows[] = {
        {"no PCI handles", false, nullptr, 0, 0, "", 0},
        {"search refused", true, "LocateHandle", 1, EFI_DEVICE_ERROR, locate, 0},
        {"no buffer", true, "AllocatePool", 1, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n", 1},
        {"second search refused", true, "LocateHandle", 2, EFI_DEVICE_ERROR, locate, 1},
        {"first bridge refuses the write", true, "Pci.Write", 1, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to disable PCI busmastering\n", 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fw.reset_calls();
        fw.output.clear();
        // The handles are read from fw.pci, so the protocols have to go before the list is
        // cleared; otherwise the old handles would still be found in the next row.
        for (auto &f : fw.pci)
            fw.remove_protocol(f.handle, PCI_IO_PROTOCOL_GUID);
        fw.pci.clear();
        if (r.functions) {
            fw.add_pci_function(0, 0x1c, 0, 0x8086, 0x2918, 0x0604, 0x0007);
            fw.add_pci_function(0, 0x1d, 0, 0x8086, 0x2918, 0x0604, 0x0007);
        }
        if (r.failing)
            fw.fail_call(r.failing, r.nth, r.status);
        call([] { quiesce_pci_dma(); });
        EXPECT_EQ(screen(), r.messages);
        EXPECT_EQ(fw.count("AllocatePool"), r.pool_allocations);
        EXPECT_EQ(fw.live_blocks(), 0u);
        // writes holds accepted writes only: the refused one leaves the first bridge's list empty,
        // and the second bridge is still dealt with.
        if (r.failing && std::string(r.failing) == "Pci.Write") {
            EXPECT_TRUE(fw.pci[0].writes.empty());
            EXPECT_EQ(fw.pci[1].writes.size(), 1u);
        }
    }
}

TEST_P(PciDevices, OptionRomsBecomeRecordsInHandleOrder)
{
    // A record the loader supplied stays first.
    auto *loader_record = static_cast<setup_data *>(fw.low_alloc(sizeof(setup_data) + 4, 8));
    loader_record->type = 0x1234;
    loader_record->len = 4;
    bp->hdr.setup_data = reinterpret_cast<uintptr_t>(loader_record);

    // Of the eight functions added here, just this one and second have what a record needs: an
    // image of acceptable size, a location, and readable vendor and device IDs.
    auto &first = fw.add_pci_function(0, 3, 0, 0x8086, 0x100e, 0x0200, 0x7, {0x55, 0xaa, 0x01});
    first.segment = 0;
    fw.add_pci_function(0, 4, 0, 0x1af4, 0x1000, 0x0200, 0x7);  // no ROM
    auto &huge = fw.add_pci_function(0, 5, 0, 0x1af4, 0x1000, 0x0200, 0x7, {1});
    set_rom(huge, OPTION_ROM_SIZE_LIMIT + 1, huge.rom_image);
    auto &null_image = fw.add_pci_function(0, 6, 0, 0x1af4, 0x1000, 0x0200, 0x7, {1});
    set_rom(null_image, 1, nullptr);
    auto &unlocated = fw.add_pci_function(0, 7, 0, 0x1af4, 0x1000, 0x0200, 0x7, {1, 2});
    unlocated.location_fails = true;
    // Device 0x1f and function 7 are the highest a PCI address can hold, and segment, bus, device
    // and function all differ, so swapped fields would show.
    auto &second = fw.add_pci_function(1, 0x1f, 7, 0x10ec, 0x8139, 0x0200, 0x7, {9, 8, 7, 6, 5});
    second.segment = 2;
    auto &no_vendor = fw.add_pci_function(0, 8, 0, 0x1af4, 0x1000, 0x0200, 0x7, {1});
    no_vendor.failing_reads = {PCI_VENDOR_ID};
    auto &no_devid = fw.add_pci_function(0, 9, 0, 0x1af4, 0x1000, 0x0200, 0x7, {1});
    no_devid.failing_reads = {PCI_DEVICE_ID};

    call([&] { collect_option_roms(bp); });

    const auto list = records();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], loader_record);
    struct want {
        const fake_uefi::pci_function *f;
        u16 vendor, devid;
        bytes rom;
    } wants[] = {{&first, 0x8086, 0x100e, {0x55, 0xaa, 0x01}}, {&second, 0x10ec, 0x8139, {9, 8, 7, 6, 5}}};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const auto *rom = reinterpret_cast<const pci_setup_rom *>(list[i + 1]);
        const want &w = wants[i];
        EXPECT_EQ(rom->type, SETUP_DATA_PCI_ROM);
        // len leaves out the setup_data header: 48 bytes of fields stand before romdata, so the
        // 3-byte image gives 51 and the 5-byte image 53.
        EXPECT_EQ(rom->len, w.rom.size() + 48);
        EXPECT_EQ(rom->vendor, w.vendor);
        EXPECT_EQ(rom->devid, w.devid);
        EXPECT_EQ(rom->reserved, 0u);
        EXPECT_EQ(rom->pcilen, w.rom.size());
        EXPECT_EQ(rom->segment, w.f->segment);
        EXPECT_EQ(rom->bus, w.f->bus);
        EXPECT_EQ(rom->device, w.f->device);
        EXPECT_EQ(rom->function, w.f->function);
        EXPECT_EQ(bytes(rom->romdata, rom->romdata + w.rom.size()), w.rom);
        EXPECT_EQ(fw.live_pool.count(reinterpret_cast<uintptr_t>(rom)), 1u);
    }
    EXPECT_EQ(list[2]->next, 0u);
    EXPECT_EQ(screen(), "EFI stub: ERROR: Failed to read rom->vendor\n"
                        "EFI stub: ERROR: Failed to read rom->devid\n");
    // Only the two records stay; the dropped ones and the handle buffer went back.
    EXPECT_EQ(fw.live_pool.size(), 2u);
    EXPECT_EQ(fw.bad_frees, 0u);
}

// A loader's list that loops (or leaves the processor's reach) gets the records
// where a walk of it ends: in place of the link that cut it.
TEST_P(PciDevices, OptionRomsGoWhereACutLoaderListEnds)
{
    struct row {
        const char *name;
        bool self_loop;
        u64 second_next;  // 0: back to the first record
    } rows[] = {
        {"loop of two", false, 0},
        {"self-loop", true, 0},
        {"non-canonical next", false, 0x8000000000000000ull},
    };
    fw.add_pci_function(0, 3, 0, 0x8086, 0x100e, 0x0200, 0x7, {0x55, 0xaa, 0x01});
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        auto *first = static_cast<setup_data *>(fw.low_alloc(sizeof(setup_data), 8));
        auto *second = static_cast<setup_data *>(fw.low_alloc(sizeof(setup_data), 8));
        *first = {0, 0x1234, 0};
        *second = {0, 0x1235, 0};
        const u64 first_at = reinterpret_cast<uintptr_t>(first);
        bp->hdr.setup_data = first_at;
        if (r.self_loop) {
            first->next = first_at;
        } else {
            first->next = reinterpret_cast<uintptr_t>(second);
            // The third row's link has only bit 63 set. On x86-64 the upper bits must copy the
            // highest address bit in use, so the walk must not follow it.
            second->next = r.second_next ? r.second_next : first_at;
        }

        call([&] { collect_option_roms(bp); });

        // The record whose link cut the walk: first when it points to itself, otherwise second,
        // whose link leads back to first or out of reach.
        setup_data *last = r.self_loop ? first : second;
        ASSERT_NE(last->next, 0u);
        const auto *rom = reinterpret_cast<const pci_setup_rom *>(static_cast<uintptr_t>(last->next));
        EXPECT_EQ(rom->type, SETUP_DATA_PCI_ROM);
        EXPECT_EQ(rom->next, 0u);
        EXPECT_EQ(bp->hdr.setup_data, first_at);
    }
}

TEST_P(PciDevices, OptionRomAllocationFailures)
{
    fw.add_pci_function(0, 3, 0, 0x8086, 0x100e, 0x0200, 0x7, {1, 2, 3});
    fw.add_pci_function(0, 4, 0, 0x8086, 0x100e, 0x0200, 0x7, {4, 5});
    struct row {
        const char *name;
        unsigned failing_pool;
        std::string messages;
        size_t records;
    } rows[] = {
        {"no handle buffer", 1, "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n", 0},
        {"no room for the first ROM", 2, "EFI stub: ERROR: Failed to allocate memory for 'rom'\n", 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fw.reset_calls();
        fw.output.clear();
        fw.live_pool.clear();
        bp->hdr.setup_data = 0;
        // The first pool block is the handle buffer, the second the record for the 3-byte ROM. If
        // that one fails, the next function still gets its record, which is why the one left has
        // pcilen 2.
        fw.fail_call("AllocatePool", r.failing_pool, EFI_OUT_OF_RESOURCES);
        call([&] { collect_option_roms(bp); });
        EXPECT_EQ(screen(), r.messages);
        EXPECT_EQ(records().size(), r.records);
        EXPECT_EQ(fw.live_pool.size(), r.records);
        if (r.records) {
            EXPECT_EQ(reinterpret_cast<const pci_setup_rom *>(records()[0])->pcilen, 2u);
        }
    }
}

TEST_P(PciDevices, DevicePropertiesRecord)
{
    const bytes blob = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02};
    const bytes grown = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // script runs after the standard set-up and may override it. allocations counts attempts,
    // refused ones included; lookups is 0 where the vendor check ends the work before the protocol
    // is looked for.
    struct row {
        const char *name;
        std::u16string vendor;
        u64 version;
        bytes blob;
        std::function<void(fake_uefi &)> script;
        bytes record;  // empty: no record
        std::string messages;
        size_t lookups, allocations;
    } rows[] = {
        {"Apple firmware", u"Apple", 0x10000, blob, nullptr, blob, "", 1, 1},
        {"a vendor that only begins with Apple", u"Apple Inc.", 0x10000, blob, nullptr, {}, "", 0, 0},
        {"another version", u"Apple", 0x20000, blob, nullptr, {}, "EFI stub: ERROR: Unsupported properties proto version\n",
         1, 0},
        {"no properties", u"Apple", 0x10000, {}, nullptr, {}, "", 1, 0},
        {"the blob grows before the copy", u"Apple", 0x10000, blob,
         [&](fake_uefi &f) {
             // Runs between the size query and the copy. The buffer for 6 bytes is then too small
             // for 10, so it is released and a second one allocated: two allocations, one of them
             // live at the end.
             f.before_properties_copy = [&f, &grown] {
                 f.properties_blob = grown;
                 // Has to come last: clearing the hook can destroy the closure that is running,
                 // and its captured references with it.
                 f.before_properties_copy = nullptr;
             };
         },
         grown, "", 1, 2},
        // A firmware that asks again for no more room would be asked for ever.
        {"too small without a larger size", u"Apple", 0x10000, blob,
         [](fake_uefi &f) { f.fail_call("GetAllProperties", 2, EFI_BUFFER_TOO_SMALL); }, {}, "", 1, 1},
        {"no room", u"Apple", 0x10000, blob, [](fake_uefi &f) { f.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
         {}, "EFI stub: ERROR: Failed to allocate memory for 'properties'\n", 1, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fw.reset_calls();
        fw.output.clear();
        fw.live_pool.clear();
        fw.before_properties_copy = nullptr;
        bp->hdr.setup_data = 0;
        set_vendor(r.vendor);
        // The protocol is installed for the wrong vendor too, so zero lookups there come from the
        // vendor check and not from a missing protocol.
        fw.add_device_properties(r.version, r.blob);
        if (r.script)
            r.script(fw);
        call([&] { collect_device_properties(bp); });
        EXPECT_EQ(screen(), r.messages);
        EXPECT_EQ(fw.count("LocateProtocol"), r.lookups);
        EXPECT_EQ(fw.count("AllocatePool"), r.allocations);
        const auto list = records();
        if (r.record.empty()) {
            EXPECT_TRUE(list.empty());
            EXPECT_EQ(fw.live_pool.size(), 0u);
            continue;
        }
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]->type, SETUP_DATA_DEVICE_PROPERTIES);
        EXPECT_EQ(list[0]->len, r.record.size());
        EXPECT_EQ(list[0]->next, 0u);
        EXPECT_EQ(bytes(list[0]->data, list[0]->data + list[0]->len), r.record);
        EXPECT_EQ(fw.live_pool.size(), 1u);
    }
    EXPECT_EQ(fw.bad_frees, 0u);
}

// In the flow: ROM records reach the block, and quiescing runs before the exit
// only when asked for.
TEST_P(PciDevices, FlowCollectsRomsAndQuiescesOnRequest)
{
    // Bus 1, because quiescing would leave a network card on bus 0 attached.
    auto &nic = fw.add_pci_function(1, 0, 0, 0x8086, 0x100e, 0x0200, 0x7, {0x55, 0xaa});
    for (const char *options : {"nokaslr", "nokaslr efi=disable_early_pci_dma"}) {
        SCOPED_TRACE(options);
        reset_firmware_path();
        fw.reset_calls();
        fw.boot_services_exited = false;
        fw.disconnected.clear();
        fw.live_pages.clear();
        fw.live_pool.clear();
        const bool quiesce = std::string(options).find("disable") != std::string::npos;
        static char cmdline[64];
        strcpy(cmdline, options);
        // Clears hdr.setup_data as well, or the record of the first round would still be in the
        // list and the count of 1 below would fail.
        memset(bp, 0, sizeof(*bp));
        bp->hdr.cmd_line_ptr = static_cast<u32>(reinterpret_cast<uintptr_t>(cmdline));
        bp->ext_cmd_line_ptr = static_cast<u32>(reinterpret_cast<uintptr_t>(cmdline) >> 32);
        bool entered = false;
        run([&] {
            // The stub does not come back when it succeeds, so the fakes throw where the kernel
            // would start, on Exit and on a halt. If the entry simply returned, entered would stay
            // false and the assertion below would fail.
            try {
                efi_stub_entry(fw.image_handle(), system_table_ptr, bp);
            } catch (const kernel_entered &) {
                entered = true;
            } catch (const fake_uefi_exit &e) {
                ADD_FAILURE() << "exit " << std::hex << e.status;
            } catch (const fake_halt &h) {
                ADD_FAILURE() << "halt " << h.reason;
            }
        });
        ASSERT_TRUE(entered) << screen();
        const auto list = records();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]->type, SETUP_DATA_PCI_ROM);
        EXPECT_EQ(fw.disconnected, quiesce ? std::vector<u64>{nic.handle} : std::vector<u64>{});
        if (quiesce) {
            // Before the final memory map is read.
            const auto names = fw.call_names();
            // Detaching drivers can free memory and so change the map, and ExitBootServices takes
            // only the key of the current map. The last GetMemoryMap call therefore has to follow
            // the last disconnection.
            size_t disconnect = 0, last_map = 0;
            for (size_t i = 0; i < names.size(); i++) {
                if (names[i] == "DisconnectController")
                    disconnect = i;
                if (names[i] == "GetMemoryMap")
                    last_map = i;
            }
            EXPECT_LT(disconnect, last_map);
        }
    }
}

BOTH_CALL_FORMS(PciDevices);

}  // namespace
