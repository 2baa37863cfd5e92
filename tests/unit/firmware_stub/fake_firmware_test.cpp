// The fake firmware's memory, map, exit and variable services: a fake that
// answers wrongly hides faults from every test built on it.
#include <cstring>

#include "firmware/services/boot_services.h"
#include "tests/unit/firmware_stub/stub_support.h"

namespace {

using FakeFirmware = stub_test;

// Other tests judge leaks by live_pages, live_pool and bad_frees, so this one checks that
// bookkeeping directly: two allocations move the key by 2, and two refused frees give bad_frees 2.
TEST_P(FakeFirmware, PagesAndPoolAreTrackedAndChangeTheKey)
{
    // Out parameters come from low_alloc instead of the stack because the 32-bit call form can
    // pass only addresses that fit in 32 bits.
    u64 *address = static_cast<u64 *>(fw.low_alloc(8, 8));
    void **pool = static_cast<void **>(fw.low_alloc(8, 8));
    const u64 key = fw.map_key;
    run([&] {
        *address = ~0ull;
        // With this allocation type the address is input and output: it goes in as the highest
        // acceptable address, here no limit, and comes back as the base. Two pages of 4096 bytes
        // give the 8192 checked below. An ASSERT inside the lambda leaves only the lambda, and the
        // test body goes on.
        ASSERT_EQ(firmware_allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, 2, address), EFI_SUCCESS);
        ASSERT_EQ(firmware_allocate_pool(EFI_LOADER_DATA, 100, pool), EFI_SUCCESS);
    });
    EXPECT_EQ(fw.live_pages.at(*address).size, 8192u);
    EXPECT_EQ(fw.live_pool.at(reinterpret_cast<uintptr_t>(*pool)).size, 100u);
    EXPECT_EQ(static_cast<u8 *>(*pool)[99], 0xaf);  // fresh pool is not zeroed
    EXPECT_EQ(fw.map_key, key + 2);
    run([&] {
        // Two pages were allocated, so freeing one is refused. The block stays live, which is why
        // the next call with the right count still succeeds.
        EXPECT_EQ(firmware_free_pages(*address, 1), EFI_NOT_FOUND);  // wrong size
        EXPECT_EQ(firmware_free_pages(*address, 2), EFI_SUCCESS);
        EXPECT_EQ(firmware_free_pool(*pool), EFI_SUCCESS);
        EXPECT_EQ(firmware_free_pool(*pool), EFI_INVALID_PARAMETER);  // twice
    });
    EXPECT_EQ(fw.bad_frees, 2u);
    EXPECT_EQ(fw.live_blocks(), 0u);

    // Pages at a chosen address must lie in free conventional memory.
    run([&] {
        *address = 0x1000000;
        // Sixteen pages cover 0x1000000 up to 0x100ffff.
        EXPECT_EQ(firmware_allocate_pages(EFI_ALLOCATE_ADDRESS, EFI_LOADER_CODE, 16, address), EFI_SUCCESS);
        *address = 0x1008000;
        // 0x1008000 lies in the middle of the block just taken, so the overlap alone must refuse
        // it.
        EXPECT_EQ(firmware_allocate_pages(EFI_ALLOCATE_ADDRESS, EFI_LOADER_CODE, 16, address), EFI_NOT_FOUND);
        *address = 0x100000;  // firmware data
        EXPECT_EQ(firmware_allocate_pages(EFI_ALLOCATE_ADDRESS, EFI_LOADER_CODE, 1, address), EFI_NOT_FOUND);
    });
}

TEST_P(FakeFirmware, MemoryMapAndExit)
{
    // Holds every output of the map call in one low block. The buffer has room for eight
    // descriptors of 48 bytes, more than the five the fake reports.
    struct out {
        u64 size, key, desc_size;
        u32 version;
        u8 buffer[48 * 8];
    };
    out *o = static_cast<out *>(fw.low_alloc(sizeof(out), 8));
    efi_status_t status = 0;
    run([&] {
        // Size 0 with no buffer asks for the needed size, which comes back as 5 * 48 = 240.
        o->size = 0;
        status = firmware_get_memory_map(&o->size, nullptr, &o->key, &o->desc_size, &o->version);
    });
    EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(o->size, 5u * 48);
    EXPECT_EQ(o->desc_size, 48u);
    run([&] {
        // The size is also an input, so it must be set to the buffer's capacity before the real
        // call.
        o->size = sizeof(o->buffer);
        status = firmware_get_memory_map(&o->size, o->buffer, &o->key, &o->desc_size, &o->version);
    });
    ASSERT_EQ(status, EFI_SUCCESS);
    // A 32-bit caller receives only the low half of the key, so the comparison narrows the fake's
    // key in the same way.
    EXPECT_EQ(o->key, fw.call_form() == fake_uefi::form::bridge32 ? static_cast<u32>(fw.map_key) : fw.map_key);
    efi_memory_desc_t second;
    // The second descriptor starts at the reported stride of 48, not at sizeof, which is 40.
    // Stepping by the structure size would land in the filler bytes checked below.
    memcpy(&second, o->buffer + 48, sizeof(second));
    EXPECT_EQ(second.phys_addr, 0x100000u);
    EXPECT_EQ(o->buffer[47], 0x5a);  // the bytes past a descriptor's 40

    run([&] {
        // A stale key is refused without ending boot services, so the retry with the right key can
        // still succeed.
        EXPECT_EQ(firmware_exit_boot_services(fw.image_handle(), o->key + 1), EFI_INVALID_PARAMETER);
        EXPECT_EQ(firmware_exit_boot_services(fw.image_handle(), o->key), EFI_SUCCESS);
    });
    EXPECT_TRUE(fw.boot_services_exited);
    // Any call after the exit is a fault the test sees.
    bool faulted = false;
    try {
        // The fault leaves run as a C++ exception, so it is caught out here and the call's own
        // result is never looked at.
        firmware_test::run([&] { (void)firmware_free_pool(nullptr); });
    } catch (const fake_uefi_fault &) {
        faulted = true;
    }
    EXPECT_TRUE(faulted);
    // The exit is taken back by hand, because a firmware call made while the flag stands counts as
    // a fault.
    fw.boot_services_exited = false;
}

TEST_P(FakeFirmware, ConfigurationTablesAndVariables)
{
    static const efi_guid_t guid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    void *table = fw.low_alloc(16);
    run([&] {
        EXPECT_EQ(firmware_install_configuration_table(&guid, table), EFI_SUCCESS);
        // Installing the same GUID again replaces its entry instead of adding a second one, so the
        // count stays 1.
        EXPECT_EQ(firmware_install_configuration_table(&guid, table), EFI_SUCCESS);
    });
    EXPECT_EQ(fw.table_count(), 1u);
    EXPECT_EQ(fw.table(guid), table);
    run([&] {
        // A null table removes the entry. The second removal finds nothing and must say so.
        EXPECT_EQ(firmware_install_configuration_table(&guid, nullptr), EFI_SUCCESS);
        EXPECT_EQ(firmware_install_configuration_table(&guid, nullptr), EFI_NOT_FOUND);
    });
    EXPECT_EQ(fw.table_count(), 0u);

    fw.set_variable_value(u"SecureBoot", guid, 6, {1});
    const fake_uefi::variable *v = fw.find_variable(u"SecureBoot", guid);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, std::vector<u8>{1});
    // The name array has 11 units: ten letters and the terminator, which the memcpy of
    // sizeof(a->name) brings along.
    struct args {
        char16_t name[11];
        efi_guid_t guid;
        u32 attributes;
        u64 size;
        u8 data[4];
    };
    args *a = static_cast<args *>(fw.low_alloc(sizeof(args), 8));
    memcpy(a->name, u"SecureBoot", sizeof(a->name));
    a->guid = guid;
    a->size = 0;
    // Only the 32-bit form has a slot address to call; 0 sends get down the native path.
    const u32 rt = fw.call_form() == fake_uefi::form::bridge32 ? fw.rt32->slot[RT_GET_VARIABLE] : 0;
    efi_status_t status = 0;
    // Run twice without touching size in between: the first call has size 0 and is told 1, and
    // that 1 is then the capacity of the second call.
    auto get = [&] {
        if (rt)
            status = call_firmware_32(rt, firmware_word(a->name), firmware_word(&a->guid),
                                      firmware_word(&a->attributes), firmware_word(&a->size), firmware_word(a->data));
        else
            status = fw.rt64.get_variable(reinterpret_cast<efi_char16_t *>(a->name), &a->guid, &a->attributes, &a->size,
                                          a->data);
    };
    run(get);
    EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(a->size, 1u);
    run(get);
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(a->data[0], 1);
    EXPECT_EQ(a->attributes, 6u);
}

TEST_P(FakeFirmware, HandleListsDevicePathsAndGraphicsModes)
{
    // The UGA device sits between the two GOP devices, so a handle search that ignored the
    // protocol would report three handles instead of two.
    fw.add_gop({{}, {}}, 1, 0x1234);
    fw.add_uga(10, 20, false);
    fw.add_gop({{}}, 0, 0x5678);
    const u64 width = fw.call_form() == fake_uefi::form::native64 ? 8 : 4;
    auto *size = static_cast<u64 *>(fw.low_alloc(8, 8));
    auto *buffer = static_cast<u8 *>(fw.low_alloc(64, 8));
    run([&] {
        // The size first; then the handles at the firmware's width.
        *size = 0;
        EXPECT_EQ(firmware_locate_handle(ByProtocol, &GRAPHICS_OUTPUT_PROTOCOL_GUID, size, nullptr),
                  EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(*size, 2 * width);
        memset(buffer, 0xff, 64);
        EXPECT_EQ(firmware_locate_handle(ByProtocol, &GRAPHICS_OUTPUT_PROTOCOL_GUID, size,
                                         reinterpret_cast<efi_handle_t *>(buffer)),
                  EFI_SUCCESS);
        // Starts at zero because the 32-bit form copies only four bytes into it, and the upper
        // half must be zero for the comparison.
        u64 second = 0;
        memcpy(&second, buffer + width, width);
        EXPECT_EQ(second, fw.gops[1].handle);
        *size = 0;
        EXPECT_EQ(firmware_locate_handle(ByProtocol, &EFI_RNG_PROTOCOL_GUID, size, nullptr), EFI_NOT_FOUND);

        // A GOP's QueryMode hands out a pool block; SetMode moves the mode record.
        void *gop = nullptr;
        ASSERT_EQ(firmware_handle_protocol(reinterpret_cast<efi_handle_t>(static_cast<uintptr_t>(fw.gops[0].handle)),
                                           &GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop),
                  EFI_SUCCESS);
        efi_graphics_output_mode_info_t *info = nullptr;
        EXPECT_EQ(firmware_gop_query_mode(gop, 0, &info), EFI_SUCCESS);
        EXPECT_EQ(fw.live_pool.size(), 1u);
        EXPECT_EQ(firmware_free_pool(info), EFI_SUCCESS);
        // The device has modes 0 and 1, so 2 is the first number out of range.
        EXPECT_EQ(firmware_gop_query_mode(gop, 2, &info), EFI_INVALID_PARAMETER);
        EXPECT_EQ(firmware_gop_set_mode(gop, 0), EFI_SUCCESS);
    });
    // The mode moved from 1 to 0, and both the 64-bit and the 32-bit record must show it,
    // whichever call form is running.
    EXPECT_EQ(fw.gops[0].mode64.mode, 0u);
    EXPECT_EQ(fw.gops[0].mode32->mode, 0u);
    EXPECT_EQ(fw.count("AllocatePool"), 0u);  // the firmware's own block

    // LocateDevicePath finds the device whose path starts the given one and
    // moves the path past it.
    fw.add_initrd_device({1, 2, 3});
    // The path is a 20-byte vendor node, 4 bytes of header and 16 of GUID, followed by a 4-byte
    // end node. A match therefore leaves p 20 bytes further on, at the end node.
    auto *path = static_cast<initrd_vendor_media_path *>(fw.low_alloc(sizeof(initrd_vendor_media_path)));
    *path = initrd_vendor_media_path{4, 3, 20, ORVEK_EFI_INITRD_MEDIA_GUID, 0x7f, 0xff, 4};
    run([&] {
        const void *p = path;
        efi_handle_t device = nullptr;
        EXPECT_EQ(firmware_locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &p, &device), EFI_SUCCESS);
        EXPECT_EQ(p, reinterpret_cast<u8 *>(path) + 20);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(device), fake_uefi::INITRD_DEVICE_HANDLE);
        path->vendor_guid.data1 ^= 1;
        // The successful call moved p, so it must go back to the start; otherwise the second
        // lookup would not see the changed GUID.
        p = path;
        EXPECT_EQ(firmware_locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &p, &device), EFI_NOT_FOUND);
    });
}

BOTH_CALL_FORMS(FakeFirmware);

}  // namespace
