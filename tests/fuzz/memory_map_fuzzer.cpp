// The exit from boot services and the conversion of the final memory map into
// the memory table, through the fake firmware in both call forms, with maps
// that change between reads, stale map keys and failing services.
//
// After a successful exit the table (the block's 128 entries and the extension
// record at the end of the setup_data list) is the conversion of the map that
// ended boot services, as the rules merge and type it, with the entries that
// did not fit counted as left out; efi_info describes that map; nothing is
// written past the extension's size. After a failure boot services still run,
// the extension is given back, and a published snapshot is still allocated.
//
// Input: a settings byte, the descriptor size, the map, the change and the
// failures to script.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/efi_protocols.h"
#include "firmware/flow/memory_map.h"
#include "firmware/flow/options.h"
#include "firmware_fuzz_support.h"
#include "fuzz_support.h"

namespace {

constexpr uint8_t POOL_FILL = 0xaf;  // what the fake's fresh pool memory holds

struct entry {
    uint64_t addr, size;
    uint32_t type;
};

bool model_type(uint32_t firmware_type, uint64_t attribute, bool soft_reserve, uint32_t *type)
{
    switch (firmware_type) {
    case 0: case 5: case 6: case 11: case 12: case 13:
        *type = E820_TYPE_RESERVED;
        return true;
    case 1: case 2: case 3: case 4: case 7:
        *type = (attribute & 0x40000) && soft_reserve ? E820_TYPE_SOFT_RESERVED : E820_TYPE_RAM;
        return true;
    case 8:
        *type = E820_TYPE_UNUSABLE;
        return true;
    case 9:
        *type = E820_TYPE_ACPI;
        return true;
    case 10:
        *type = E820_TYPE_NVS;
        return true;
    case 14:
        *type = E820_TYPE_PMEM;
        return true;
    default:
        return false;
    }
}

efi_memory_desc_t descriptor(fuzz_input &in, uint64_t *cursor)
{
    efi_memory_desc_t d{};
    const uint8_t kind = in.u8();
    d.type = kind < 0xf0 ? kind % 15 : in.u32();
    const uint8_t shape = in.u8();
    // Mostly each where the last one ended, so that runs merge.
    if (shape & 0x80)
        *cursor = in.u64();
    else if (shape & 0x40)
        *cursor += static_cast<uint64_t>(in.u16()) << 12;
    d.phys_addr = *cursor;
    d.num_pages = shape & 0x20 ? in.u64() : 1 + in.u8();
    d.attribute = shape & 0x10 ? 0x40000 | 0xf : 0xf;
    *cursor += d.num_pages * 4096;
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const uint8_t settings = in.u8();
    const bool bridge = settings & 1;
    reset_firmware_path_state();
    stub_option_flags.nosoftreserve = (settings >> 1) & 1;
    stub_option_flags.disable_early_pci_dma = (settings >> 2) & 1;
    const bool stale_once = settings & 0x08;
    const bool stale_twice = stale_once && (settings & 0x10);

    fake_uefi fw(bridge ? fake_uefi::form::bridge32 : fake_uefi::form::native64);
    static const uint64_t strides[] = {40, 48, 56, 64, 80, 48, 48, 1000};
    fw.descriptor_size = strides[in.u8() % 8];
    uint64_t cursor = 0;
    const unsigned count = in.u8() % 2 ? in.u8() % 200 : in.u8() % 24;
    for (unsigned i = 0; i < count; i++)
        fw.memory_map.push_back(descriptor(in, &cursor));

    // A change of the map at the nth GetMemoryMap call: descriptors added,
    // or the last ones removed, or one retyped.
    const unsigned change_at = in.u8() % 6;
    const uint8_t change = in.u8();
    std::vector<efi_memory_desc_t> added;
    for (unsigned i = change % 16; i; i--)
        added.push_back(descriptor(in, &cursor));
    auto change_map = [&] {
        if (change & 0x40) {
            for (unsigned i = change % 16; i && !fw.memory_map.empty(); i--)
                fw.memory_map.pop_back();
        } else if (change & 0x20 && !fw.memory_map.empty()) {
            fw.memory_map[change % fw.memory_map.size()].type = (change >> 2) % 16;
        } else {
            fw.memory_map.insert(fw.memory_map.end(), added.begin(), added.end());
        }
    };
    unsigned reads = 0;
    uint64_t first_count = 0;  // what the first read reports: it sizes the extension
    fw.before_get_memory_map = [&] {
        ++reads;
        if (reads == change_at) {
            change_map();
            fw.map_key++;
        }
        if (reads == 1)
            first_count = fw.memory_map.size();
    };

    if (stale_once)
        fw.fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
    if (stale_twice)
        fw.fail_call("ExitBootServices", 2, EFI_INVALID_PARAMETER);
    static const char *const services[] = {"AllocatePool", "GetMemoryMap", "InstallConfigurationTable",
                                           "ExitBootServices", "FreePool"};
    const uint8_t failure = in.u8();
    if (failure >= 0xc0)
        fw.fail_call(services[failure % 5], 1 + (failure >> 3) % 4, (failure & 4) ? EFI_OUT_OF_RESOURCES
                                                                                  : EFI_DEVICE_ERROR);

    // The block, with a setup_data record already on its list.
    auto bp = std::make_unique<boot_params>();
    std::memset(bp.get(), 0, sizeof(boot_params));
    setup_data earlier{};
    if (settings & 0x20)
        bp->hdr.setup_data = reinterpret_cast<uintptr_t>(&earlier);

    const size_t pool_before = fw.live_pool.size();
    efi_status_t status = EFI_SUCCESS;
    run_in_firmware(fw, [&] { status = exit_boot(bp.get(), fw.image_handle()); });

    const void *published = fw.table(MEMORY_MAP_TABLE_GUID);
    if (status != EFI_SUCCESS) {
        FUZZ_CHECK(!fw.boot_services_exited, "failed with %#llx after leaving boot services",
                   (unsigned long long)status);
        FUZZ_CHECK(fw.bad_frees == 0, "%u bad frees", fw.bad_frees);
        if (published)
            FUZZ_CHECK(fw.live_pool.count(reinterpret_cast<uintptr_t>(published)),
                       "the published snapshot is no longer allocated");
        // A FreePool that the script made fail may leave its block behind.
        const bool free_failed = failure >= 0xc0 && failure % 5 == 4;
        if (!free_failed)
            FUZZ_CHECK(fw.live_pool.size() == pool_before + (published ? 1 : 0),
                       "%zu pool blocks left by a failed exit (published snapshot: %d)",
                       fw.live_pool.size() - pool_before, published != nullptr);
        return 0;
    }
    FUZZ_CHECK(fw.boot_services_exited, "success without leaving boot services");
    FUZZ_CHECK(published, "no published snapshot");
    const auto *snapshot = static_cast<const memory_map_snapshot *>(published);

    // efi_info names the map that ended boot services.
    const efi_info &info = bp->efi_info;
    const uint64_t desc_size = fw.descriptor_size;
    const uint64_t map_bytes = fw.memory_map.size() * desc_size;
    FUZZ_CHECK(std::memcmp(&info.efi_loader_signature, bridge ? "EL32" : "EL64", 4) == 0, "loader signature");
    FUZZ_CHECK(info.efi_memdesc_size == desc_size && info.efi_memmap_size == static_cast<uint32_t>(map_bytes),
               "efi_info says %u bytes of %u-byte descriptors; the map has %llu of %llu", info.efi_memmap_size,
               info.efi_memdesc_size, (unsigned long long)map_bytes, (unsigned long long)desc_size);
    const uint64_t descriptors = (static_cast<uint64_t>(info.efi_memmap_hi) << 32) | info.efi_memmap;
    FUZZ_CHECK(descriptors == reinterpret_cast<uintptr_t>(snapshot + 1),
               "efi_info does not point at the snapshot");
    FUZZ_CHECK(bp->alt_mem_k == 0x8000, "alt_mem_k %#x", bp->alt_mem_k);

    // The conversion by the rules, with the room the first count sized.
    const uint64_t room = first_count + 8 > 128 ? first_count + 8 : 128;
    std::vector<entry> want;
    long prev = -1;
    uint32_t lost = 0;
    for (const efi_memory_desc_t &d : fw.memory_map) {
        uint32_t type;
        if (!model_type(d.type, d.attribute, !stub_option_flags.nosoftreserve, &type))
            continue;
        const uint64_t bytes = d.num_pages * 4096;
        if (prev >= 0 && want[prev].type == type && want[prev].addr + want[prev].size == d.phys_addr) {
            want[prev].size += bytes;
            continue;
        }
        if (want.size() < room) {
            want.push_back({d.phys_addr, bytes, type});
            prev = static_cast<long>(want.size() - 1);
        } else {
            lost++;
            prev = -1;
        }
    }
    FUZZ_CHECK(memory_map_entries_dropped == lost, "%u entries left out, the rules leave out %u",
               memory_map_entries_dropped, lost);
    const size_t in_block = want.size() < 128 ? want.size() : 128;
    FUZZ_CHECK(bp->e820_entries == in_block, "%u entries in the block, the rules give %zu", bp->e820_entries,
               in_block);
    for (size_t i = 0; i < in_block; i++) {
        const boot_e820_entry &e = bp->e820_table[i];
        FUZZ_CHECK(e.addr == want[i].addr && e.size == want[i].size && e.type == want[i].type,
                   "entry %zu is {%#llx, %#llx, %u}, the rules give {%#llx, %#llx, %u}", i,
                   (unsigned long long)e.addr, (unsigned long long)e.size, e.type, (unsigned long long)want[i].addr,
                   (unsigned long long)want[i].size, want[i].type);
    }

    // The extension: last on the setup_data list, with the entries past 128.
    const setup_data *last = nullptr;
    size_t records = 0;
    for (uint64_t at = bp->hdr.setup_data; at; at = reinterpret_cast<const setup_data *>(at)->next) {
        last = reinterpret_cast<const setup_data *>(at);
        FUZZ_CHECK(++records <= 2, "a setup_data list of more than two records");
    }
    const size_t extension_blocks = first_count + 8 > 128 ? 1 : 0;
    FUZZ_CHECK(fw.live_pool.size() == pool_before + 1 + extension_blocks, "%zu pool blocks after the exit",
               fw.live_pool.size() - pool_before);
    if (want.size() <= 128) {
        FUZZ_CHECK(records == ((settings & 0x20) ? 1u : 0u), "an extension linked for %zu entries", want.size());
        return 0;
    }
    FUZZ_CHECK(last && last != &earlier && last->type == SETUP_DATA_MEMORY_TABLE_EXT &&
                   last->len == (want.size() - 128) * 20,
               "no extension record of %zu entries at the end of the list", want.size() - 128);
    const auto *ext = reinterpret_cast<const boot_e820_entry *>(last->data);
    for (size_t i = 128; i < want.size(); i++)
        FUZZ_CHECK(ext[i - 128].addr == want[i].addr && ext[i - 128].size == want[i].size &&
                       ext[i - 128].type == want[i].type,
                   "extension entry %zu differs from the rules", i);
    const auto block = fw.live_pool.find(reinterpret_cast<uintptr_t>(last));
    FUZZ_CHECK(block != fw.live_pool.end(), "the extension is not a pool block");
    const uint64_t asked = (first_count + 8 - 128) * 20 + 16;
    FUZZ_CHECK(block->second.size == asked, "extension of %llu bytes, the rules ask %llu",
               (unsigned long long)block->second.size, (unsigned long long)asked);
    const auto *bytes = reinterpret_cast<const uint8_t *>(last);
    for (uint64_t i = 16 + (want.size() - 128) * 20; i < ((asked + 4095) & ~4095ull); i++)
        FUZZ_CHECK(bytes[i] == POOL_FILL, "byte %llu of the %llu-byte extension was written",
                   (unsigned long long)i, (unsigned long long)asked);
    return 0;
}
