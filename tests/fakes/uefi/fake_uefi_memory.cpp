// The fake's memory services (pages, pool, memory map, exit from boot services),
// configuration tables, protocol look-up and the RNG, TCG2 and loaded-image
// protocols. Pages and pool blocks are real host memory below 4 GiB (so the
// 32-bit form can reach them), except pages at a chosen address: those stand
// for physical memory of the scripted map and have nothing behind them.
#include <sys/mman.h>

#include <cstring>

#include "tests/fakes/uefi/fake_uefi.h"
#include "tests/fakes/uefi/fake_uefi_internal.h"

using fake_uefi_detail::as_u64;

namespace {

// Keeps the books of a small simulated firmware: memory, configuration tables, protocols,
// variables, random bytes and TPM measurements. bind_memory wires the 64-bit thunks and 32-bit
// slots to shared methods and sets up the default state; release_memory unmaps what is still
// allocated. Services called by the program go through enter and leave, while helpers such as
// install_table and set_variable_value change the same state without logging a call. Successful
// allocations and frees advance map_key, so the program must call GetMemoryMap and then
// ExitBootServices with no allocation or free in between.
constexpr size_t TABLE_CAPACITY = 64;
constexpr uint8_t POOL_FILL = 0xaf;  // what fresh pool memory holds
constexpr uint8_t DESCRIPTOR_TAIL_FILL = 0x5a;  // bytes past the 40 a descriptor has

uint64_t words64(const uint32_t *w) { return w[0] | (static_cast<uint64_t>(w[1]) << 32); }

// The low mapping lets a 32-bit caller hold the address. Failure is a fault of the test host, not
// an EFI status, so it throws.
void *map_low_pages(size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED)
        throw fake_uefi_fault{"cannot map memory below 4 GiB"};
    return p;
}

// Rounds up to whole 4 KiB pages: 1 gives 4096, 4096 stays, 4097 gives 8192 and 0 stays 0.
size_t page_round(uint64_t bytes) { return static_cast<size_t>((bytes + 4095) & ~uint64_t{4095}); }

// 64-bit thunks.
efi_status_t EFIAPI allocate_pages_64(efi_allocate_type_t t, efi_memory_type_t m, u64 n, efi_physical_addr_t *a)
{
    return fake_uefi::current().allocate_pages(t, m, n, as_u64(a));
}
efi_status_t EFIAPI free_pages_64(efi_physical_addr_t a, u64 n) { return fake_uefi::current().free_pages(a, n); }
efi_status_t EFIAPI get_memory_map_64(u64 *size, efi_memory_desc_t *map, u64 *key, u64 *dsize, u32 *ver)
{
    return fake_uefi::current().get_memory_map(as_u64(size), as_u64(map), as_u64(key), as_u64(dsize), as_u64(ver));
}
efi_status_t EFIAPI allocate_pool_64(efi_memory_type_t t, u64 size, void **buf)
{
    return fake_uefi::current().allocate_pool(t, size, as_u64(buf));
}
efi_status_t EFIAPI free_pool_64(void *buf) { return fake_uefi::current().free_pool(as_u64(buf)); }
efi_status_t EFIAPI install_configuration_table_64(efi_guid_t *g, void *t)
{
    return fake_uefi::current().install_configuration_table(as_u64(g), as_u64(t));
}
efi_status_t EFIAPI handle_protocol_64(efi_handle_t h, efi_guid_t *g, void **i)
{
    return fake_uefi::current().handle_protocol(as_u64(h), as_u64(g), as_u64(i));
}
efi_status_t EFIAPI locate_protocol_64(efi_guid_t *g, void *r, void **i)
{
    return fake_uefi::current().locate_protocol(as_u64(g), as_u64(r), as_u64(i));
}
efi_status_t EFIAPI exit_boot_services_64(efi_handle_t h, u64 key)
{
    return fake_uefi::current().exit_boot_services(as_u64(h), key);
}
efi_status_t EFIAPI exit_64(efi_handle_t h, efi_status_t s, u64 n, efi_char16_t *d)
{
    return fake_uefi::current().exit(as_u64(h), s, n, as_u64(d));
}
efi_status_t EFIAPI get_rng_64(efi_rng_protocol_t *self, efi_guid_t *alg, u64 size, u8 *buf)
{
    return fake_uefi::current().get_rng(as_u64(self), as_u64(alg), size, as_u64(buf));
}
efi_status_t EFIAPI hash_log_extend_event_64(efi_tcg2_protocol_t *self, u64 flags, efi_physical_addr_t a,
                                             u64 size, void *event)
{
    return fake_uefi::current().hash_log_extend_event(as_u64(self), flags, a, size, as_u64(event));
}

efi_status_t EFIAPI get_event_log_64(efi_tcg2_protocol_t *self, u32 format, u64 *location, u64 *last,
                                     efi_boolean_t *truncated)
{
    return fake_uefi::current().get_event_log(as_u64(self), format, as_u64(location), as_u64(last),
                                              as_u64(truncated));
}

efi_status_t EFIAPI get_variable_64(efi_char16_t *name, efi_guid_t *guid, u32 *attributes, u64 *size, void *data)
{
    return fake_uefi::current().get_variable(as_u64(name), as_u64(guid), as_u64(attributes), as_u64(size),
                                             as_u64(data));
}
efi_status_t EFIAPI set_variable_64(efi_char16_t *name, efi_guid_t *guid, u32 attributes, u64 size, void *data)
{
    return fake_uefi::current().set_variable(as_u64(name), as_u64(guid), attributes, size, as_u64(data));
}

// Turns a GUID into a map key from its raw 16 bytes. The explicit length matters, since a GUID may
// contain zero bytes that would end a C string early.
std::string guid_key(const efi_guid_t &g) { return std::string(reinterpret_cast<const char *>(&g), sizeof(g)); }

}  // namespace

void fake_uefi::bind_memory()
{
    rt64.get_variable = get_variable_64;
    rt64.set_variable = set_variable_64;
    rt32->slot[RT_GET_VARIABLE] = add_function_32("GetVariable", [this](const uint32_t *w) {
        return get_variable(w[0], w[1], w[2], w[3], w[4]);
    });
    rt32->slot[RT_SET_VARIABLE] = add_function_32("SetVariable", [this](const uint32_t *w) {
        return set_variable(w[0], w[1], w[2], w[3], w[4]);
    });

    bs64.allocate_pages = allocate_pages_64;
    bs64.free_pages = free_pages_64;
    bs64.get_memory_map = get_memory_map_64;
    bs64.allocate_pool = allocate_pool_64;
    bs64.free_pool = free_pool_64;
    bs64.install_configuration_table = install_configuration_table_64;
    bs64.handle_protocol = handle_protocol_64;
    bs64.locate_protocol = locate_protocol_64;
    bs64.exit_boot_services = exit_boot_services_64;
    bs64.exit = exit_64;

    auto &slot = bs32->slot;
    slot[BS_ALLOCATE_PAGES] = add_function_32("AllocatePages", [this](const uint32_t *w) {
        return allocate_pages(w[0], w[1], w[2], w[3]);
    });
    // The physical address is 64 bits in either form and fills words 0 and 1, which puts the page
    // count in word 2.
    slot[BS_FREE_PAGES] = add_function_32(
        "FreePages", [this](const uint32_t *w) { return free_pages(words64(w), w[2]); });
    slot[BS_GET_MEMORY_MAP] = add_function_32("GetMemoryMap", [this](const uint32_t *w) {
        return get_memory_map(w[0], w[1], w[2], w[3], w[4]);
    });
    slot[BS_ALLOCATE_POOL] = add_function_32(
        "AllocatePool", [this](const uint32_t *w) { return allocate_pool(w[0], w[1], w[2]); });
    slot[BS_FREE_POOL] = add_function_32("FreePool", [this](const uint32_t *w) { return free_pool(w[0]); });
    slot[BS_INSTALL_CONFIGURATION_TABLE] = add_function_32(
        "InstallConfigurationTable",
        [this](const uint32_t *w) { return install_configuration_table(w[0], w[1]); });
    slot[BS_HANDLE_PROTOCOL] = add_function_32(
        "HandleProtocol", [this](const uint32_t *w) { return handle_protocol(w[0], w[1], w[2]); });
    slot[BS_LOCATE_PROTOCOL] = add_function_32(
        "LocateProtocol", [this](const uint32_t *w) { return locate_protocol(w[0], w[1], w[2]); });
    slot[BS_EXIT_BOOT_SERVICES] = add_function_32(
        "ExitBootServices", [this](const uint32_t *w) { return exit_boot_services(w[0], w[1]); });
    slot[BS_EXIT] = add_function_32("Exit", [this](const uint32_t *w) {
        // The bridge's rule: bit 31 of a 32-bit status is the error bit.
        const efi_status_t wide = (static_cast<uint64_t>(w[1] & 0x80000000u) << 32) | (w[1] & 0x7fffffffu);
        // For example, 0x80000005 has been widened to 0x8000000000000005, so `exits` holds the
        // same value whichever form the program ran in.
        return exit(w[0], wide, w[2], w[3]);
    });

    // The arrays have a fixed capacity because their addresses are published once, just below;
    // sync_tables rewrites them in place and the program's pointers stay valid.
    tables64_ = static_cast<efi_config_table_64_t *>(low_alloc(sizeof(efi_config_table_64_t) * TABLE_CAPACITY));
    tables32_ = static_cast<efi_config_table_32_t *>(low_alloc(sizeof(efi_config_table_32_t) * TABLE_CAPACITY));
    st64.tables = as_u64(tables64_);
    st32->tables = static_cast<uint32_t>(as_u64(tables32_));

    loaded_image64 = static_cast<efi_loaded_image_64_t *>(low_alloc(sizeof(efi_loaded_image_64_t)));
    loaded_image32 = static_cast<efi_loaded_image_32_t *>(low_alloc(sizeof(efi_loaded_image_32_t)));
    // Each form of the loaded image points to the system table of its own width.
    loaded_image64->system_table = as_u64(&st64);
    loaded_image32->system_table = static_cast<uint32_t>(as_u64(st32));
    install_protocol(IMAGE_HANDLE, LOADED_IMAGE_PROTOCOL_GUID, loaded_image64, loaded_image32);

    // A small machine: low memory, the firmware's own data, and conventional
    // memory from 16 MiB to 1 GiB.
    memory_map = {
        {EFI_CONVENTIONAL_MEMORY, 0, 0x0, 0, 0xa0, EFI_MEMORY_WB},
        {EFI_BOOT_SERVICES_DATA, 0, 0x100000, 0, 0xf00, EFI_MEMORY_WB},
        {EFI_CONVENTIONAL_MEMORY, 0, 0x1000000, 0, 0x3f000, EFI_MEMORY_WB},
        {EFI_ACPI_RECLAIM_MEMORY, 0, 0x40000000, 0, 0x10, EFI_MEMORY_WB},
        {EFI_MEMORY_MAPPED_IO, 0, 0xfec00000, 0, 0x1, EFI_MEMORY_UC},
    };
}

void fake_uefi::release_memory()
{
    // Pages at a chosen address have no mapping of the fake's behind them, so only backed ones are
    // unmapped. Pool blocks are always backed.
    for (auto &[address, b] : live_pages)
        if (b.backed)
            munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), page_round(b.size));
    for (auto &[address, b] : live_pool)
        munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), page_round(b.size));
    live_pages.clear();
    live_pool.clear();
}

// Tells whether the whole range lies inside one live, backed block. Sizes are the requested ones,
// not the page-rounded ones, so a range running past a 100-byte pool block is refused even though
// its page is mapped.
bool fake_uefi::backed_range(uint64_t address, size_t size) const
{
    for (const auto *blocks : {&live_pages, &live_pool}) {
        // upper_bound finds the first block starting after the address, so the one before it is
        // the only candidate. With a block at 0x1000 of size 0x2000, 16 bytes at 0x2ff0 fit
        // exactly and 17 do not.
        auto it = blocks->upper_bound(address);
        if (it == blocks->begin())
            continue;
        --it;
        if (it->second.backed && address + size <= it->first + it->second.size)
            return true;
    }
    return false;
}

// `address` points to a 64-bit in-out value in both forms: the wanted address or upper limit on
// entry, the result on success. EFI_ALLOCATE_ADDRESS only books a range of the scripted map; the
// other types return real host memory.
efi_status_t fake_uefi::allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t address)
{
    // The log holds the address asked for (or the limit) as a fifth argument.
    uint64_t *where = address ? static_cast<uint64_t *>(arg_ptr(address, 8)) : nullptr;
    efi_status_t s;
    if (enter("AllocatePages", {type, memory_type, pages, address, where ? *where : 0}, &s))
        return s;
    if (address == 0 || pages == 0 || type > EFI_ALLOCATE_ADDRESS)
        return leave(EFI_INVALID_PARAMETER);
    const uint64_t bytes = pages * 4096;
    if (type == EFI_ALLOCATE_ADDRESS) {
        const uint64_t at = *where;
        if (at & 4095)
            return leave(EFI_INVALID_PARAMETER);
        bool inside = false;
        // The range must fit in a single conventional descriptor. In the default map the large one
        // ends at 0x40000000, so one page at 0x3ffff000 is accepted and two are not.
        for (const auto &d : memory_map)
            if (d.type == EFI_CONVENTIONAL_MEMORY && at >= d.phys_addr &&
                at + bytes <= d.phys_addr + d.num_pages * 4096)
                inside = true;
        // Half-open ranges may touch but not overlap: with two pages booked at 0x1000000, a
        // request at 0x1002000 passes and one at 0x1001000 fails. Backed blocks are skipped, since
        // their host addresses are not part of the scripted map.
        for (const auto &[a, b] : live_pages)
            if (!b.backed && at < a + b.size && a < at + bytes)
                inside = false;
        if (!inside)
            return leave(EFI_NOT_FOUND);
        // memory_map itself is left as scripted; the booking exists only in live_pages, where the
        // overlap test above finds it.
        live_pages[at] = {bytes, memory_type, false};
    } else {
        void *p = map_low_pages(page_round(bytes));
        const uint64_t at = as_u64(p);
        // The host chooses the address, so the limit can only be checked afterwards, against the
        // last byte of the block. There is no second try lower down.
        if (type == EFI_ALLOCATE_MAX_ADDRESS && at + bytes - 1 > *where) {
            munmap(p, page_round(bytes));
            return leave(EFI_NOT_FOUND);
        }
        // A non-zero fill exposes code that expects fresh memory to be cleared.
        memset(p, POOL_FILL, page_round(bytes));
        live_pages[at] = {bytes, memory_type, true};
        *where = at;
    }
    map_key++;
    return leave(EFI_SUCCESS);
}

efi_status_t fake_uefi::free_pages(uint64_t address, uint64_t pages)
{
    efi_status_t s;
    if (enter("FreePages", {address, pages}, &s))
        return s;
    auto it = live_pages.find(address);
    // A free must name the start of an allocation and its full page count. Anything else, a second
    // free included, is counted in bad_frees and changes neither the allocations nor map_key.
    if (it == live_pages.end() || it->second.size != pages * 4096) {
        bad_frees++;
        return leave(EFI_NOT_FOUND);
    }
    if (it->second.backed)
        munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), page_round(it->second.size));
    live_pages.erase(it);
    map_key++;
    return leave(EFI_SUCCESS);
}

// Follows the usual two-step use: a first call with a small or null buffer learns the size, a
// second one fetches the map. The key is written only on success, so a size query does not give a
// usable key.
efi_status_t fake_uefi::get_memory_map(uint64_t size_ptr, uint64_t buffer, uint64_t key_ptr,
                                       uint64_t desc_size_ptr, uint64_t version_ptr)
{
    efi_status_t s;
    if (enter("GetMemoryMap", {size_ptr, buffer, key_ptr, desc_size_ptr, version_ptr}, &s))
        return s;
    // Runs before the map is read, so a change the hook makes to memory_map or map_key already
    // shows in this answer.
    if (before_get_memory_map)
        before_get_memory_map();
    if (!size_ptr || !desc_size_ptr || !version_ptr || !key_ptr)
        return leave(EFI_INVALID_PARAMETER);
    const uint64_t needed = memory_map.size() * descriptor_size;
    // Read before the size is overwritten below, as the same field carries the caller's capacity
    // in and the needed size out.
    const uint64_t given = load_uintn(size_ptr);
    store_uintn(desc_size_ptr, descriptor_size);
    // The version is 32 bits in both forms, unlike the native-width fields around it.
    memcpy(arg_ptr(version_ptr, 4), &descriptor_version, 4);
    store_uintn(size_ptr, needed);
    if (given < needed || !buffer)
        return leave(EFI_BUFFER_TOO_SMALL);
    uint8_t *out = static_cast<uint8_t *>(arg_ptr(buffer, needed));
    for (size_t i = 0; i < memory_map.size(); i++) {
        // Entries are descriptor_size apart, which must be at least the size of efi_memory_desc_t.
        // The filled tail makes a caller that steps by its own structure size read junk: with a
        // step of 48, entry 1 starts at byte 48, not 40.
        memset(out + i * descriptor_size, DESCRIPTOR_TAIL_FILL, descriptor_size);
        memcpy(out + i * descriptor_size, &memory_map[i], sizeof(efi_memory_desc_t));
    }
    store_uintn(key_ptr, map_key);
    return leave(EFI_SUCCESS);
}

efi_status_t fake_uefi::allocate_pool(uint32_t type, uint64_t size, uint64_t buffer_ptr)
{
    efi_status_t s;
    if (enter("AllocatePool", {type, size, buffer_ptr}, &s))
        return s;
    if (!buffer_ptr)
        return leave(EFI_INVALID_PARAMETER);
    // Each block gets a mapping of its own. A zero size counts as 1, because mmap refuses an empty
    // mapping and the caller still needs a distinct address to free.
    void *p = map_low_pages(page_round(size ? size : 1));
    memset(p, POOL_FILL, page_round(size ? size : 1));
    // Keeps the requested size, not the rounded one; backed_range and the copy in free_pool rely
    // on it.
    live_pool[as_u64(p)] = {size ? size : 1, type, true};
    store_uintn(buffer_ptr, as_u64(p));
    map_key++;
    return leave(EFI_SUCCESS);
}

efi_status_t fake_uefi::free_pool(uint64_t buffer)
{
    efi_status_t s;
    if (enter("FreePool", {buffer}, &s))
        return s;
    auto it = live_pool.find(buffer);
    // A null pointer, an address inside a block or a second free all miss the map and count as bad
    // frees.
    if (it == live_pool.end()) {
        bad_frees++;
        return leave(EFI_INVALID_PARAMETER);
    }
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(buffer));
    // The contents are saved before the mapping goes, so a test can look at what the program left
    // in the block. After the munmap, a late access to the block no longer finds this memory.
    freed_pool.emplace_back(bytes, bytes + it->second.size);
    munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(buffer)), page_round(it->second.size));
    live_pool.erase(it);
    map_key++;
    return leave(EFI_SUCCESS);
}

// ---- Configuration tables

void fake_uefi::sync_tables()
{
    // Checked before anything is written, since the published arrays cannot grow: 64 tables fit, a
    // 65th faults.
    if (config_.size() > TABLE_CAPACITY)
        throw fake_uefi_fault{"too many configuration tables"};
    // Rewrites the entries from the start, because an erase shifts the later ones. Old entries
    // past the end are not cleared; the counts below exclude them.
    for (size_t i = 0; i < config_.size(); i++) {
        tables64_[i] = {config_[i].first, config_[i].second};
        tables32_[i] = {config_[i].first, static_cast<uint32_t>(config_[i].second)};
    }
    st64.nr_tables = static_cast<uint32_t>(config_.size());
    st32->nr_tables = static_cast<uint32_t>(config_.size());
}

// The test's way to provide a table, with no logged call. An existing GUID gets the new address in
// place, so there are no duplicates and the order is kept.
void fake_uefi::install_table(const efi_guid_t &guid, void *table)
{
    for (auto &entry : config_)
        if (guid_equal(entry.first, guid)) {
            entry.second = as_u64(table);
            sync_tables();
            return;
        }
    config_.push_back({guid, as_u64(table)});
    sync_tables();
}

// Reads config_, the master list, so it gives the full address even where the 32-bit array holds a
// shortened one. Null means the GUID is not installed.
void *fake_uefi::table(const efi_guid_t &guid) const
{
    for (const auto &entry : config_)
        if (guid_equal(entry.first, guid))
            return reinterpret_cast<void *>(static_cast<uintptr_t>(entry.second));
    return nullptr;
}

size_t fake_uefi::table_count() const { return config_.size(); }

// One call covers three cases: a known GUID with an address is replaced, a known GUID with null is
// removed, and an unknown GUID is added unless the address is null, which gives EFI_NOT_FOUND.
efi_status_t fake_uefi::install_configuration_table(uint64_t guid, uint64_t table_address)
{
    efi_status_t s;
    if (enter("InstallConfigurationTable", {guid, table_address}, &s))
        return s;
    if (!guid)
        return leave(EFI_INVALID_PARAMETER);
    efi_guid_t g;
    memcpy(&g, arg_ptr(guid, sizeof(g)), sizeof(g));
    for (auto it = config_.begin(); it != config_.end(); ++it)
        if (guid_equal(it->first, g)) {
            if (table_address)
                it->second = table_address;
            else
                config_.erase(it);
            // Publishes the change before returning. The return is needed as well, because the
            // iterator is no longer valid after an erase.
            sync_tables();
            return leave(EFI_SUCCESS);
        }
    if (!table_address)
        return leave(EFI_NOT_FOUND);
    config_.push_back({g, table_address});
    sync_tables();
    return leave(EFI_SUCCESS);
}

// ---- Protocols

void fake_uefi::install_protocol(uint64_t handle, const efi_guid_t &guid, void *iface64, void *iface32)
{
    // Removing first keeps at most one entry per handle and GUID. A reinstalled protocol moves to
    // the end of the list, which can change the one locate_protocol finds first.
    remove_protocol(handle, guid);
    protocols_.push_back({handle, guid, iface64, iface32});
}

// Removing a protocol that is not installed does nothing.
void fake_uefi::remove_protocol(uint64_t handle, const efi_guid_t &guid)
{
    for (auto it = protocols_.begin(); it != protocols_.end(); ++it)
        if (it->handle == handle && guid_equal(it->guid, guid)) {
            protocols_.erase(it);
            return;
        }
}

efi_status_t fake_uefi::handle_protocol(uint64_t handle, uint64_t guid, uint64_t interface_ptr)
{
    efi_status_t s;
    if (enter("HandleProtocol", {handle, guid, interface_ptr}, &s))
        return s;
    if (!guid || !interface_ptr)
        return leave(EFI_INVALID_PARAMETER);
    efi_guid_t g;
    memcpy(&g, arg_ptr(guid, sizeof(g)), sizeof(g));
    for (const auto &p : protocols_)
        if (p.handle == handle && guid_equal(p.guid, g)) {
            // The caller gets the interface whose layout matches its own width; the other form
            // would have the wrong field sizes.
            store_uintn(interface_ptr, as_u64(in_32bit_call() ? p.iface32 : p.iface64));
            return leave(EFI_SUCCESS);
        }
    return leave(EFI_UNSUPPORTED);
}

// Looks on all handles and returns the first match in order of installation. The registration
// argument is only logged. A miss is EFI_NOT_FOUND here, but EFI_UNSUPPORTED in handle_protocol,
// where the handle is given.
efi_status_t fake_uefi::locate_protocol(uint64_t guid, uint64_t registration, uint64_t interface_ptr)
{
    efi_status_t s;
    if (enter("LocateProtocol", {guid, registration, interface_ptr}, &s))
        return s;
    if (!guid || !interface_ptr)
        return leave(EFI_INVALID_PARAMETER);
    efi_guid_t g;
    memcpy(&g, arg_ptr(guid, sizeof(g)), sizeof(g));
    for (const auto &p : protocols_)
        if (guid_equal(p.guid, g)) {
            store_uintn(interface_ptr, as_u64(in_32bit_call() ? p.iface32 : p.iface64));
            return leave(EFI_SUCCESS);
        }
    return leave(EFI_NOT_FOUND);
}

void fake_uefi::set_load_options(const void *bytes, uint32_t size)
{
    // The copy lives in low memory so that the 32-bit image can point to it and the caller's
    // buffer need not outlive the call. Size 0 with a non-null source still yields a non-null
    // pointer.
    void *copy = bytes ? low_alloc(size ? size : 1) : nullptr;
    if (copy)
        memcpy(copy, bytes, size);
    loaded_image64->load_options = as_u64(copy);
    loaded_image64->load_options_size = size;
    loaded_image32->load_options = static_cast<uint32_t>(as_u64(copy));
    loaded_image32->load_options_size = size;
}

void fake_uefi::set_load_options(const std::u16string &text)
{
    // The size is in bytes and has no terminator counted in: two characters give 4.
    set_load_options(text.data(), static_cast<uint32_t>(text.size() * 2));
}

void *fake_uefi::loaded_image() const
{
    return form_ == form::native64 ? static_cast<void *>(loaded_image64) : static_cast<void *>(loaded_image32);
}

// ---- Leaving

efi_status_t fake_uefi::exit_boot_services(uint64_t handle, uint64_t key)
{
    efi_status_t s;
    if (enter("ExitBootServices", {handle, key}, &s))
        return s;
    // A 32-bit caller can only have received the low half of the key, so only that half is
    // compared: a map_key of 0x100000002 matches 2.
    if (handle != IMAGE_HANDLE || key != (in_32bit_call() ? static_cast<uint32_t>(map_key) : map_key))
        return leave(EFI_INVALID_PARAMETER);
    leave(EFI_SUCCESS);
    // Reached only with the right handle and a current key; a refused call leaves boot services
    // running, so the program can fetch the map again and retry.
    boot_services_exited = true;
    return EFI_SUCCESS;
}

// Apart from a status supplied by enter, this does not return: it throws fake_uefi_exit, so the
// code after the program's Exit call does not run. The call is closed and the status recorded
// first, as nothing after the throw would execute.
efi_status_t fake_uefi::exit(uint64_t handle, efi_status_t status, uint64_t size, uint64_t data)
{
    efi_status_t s;
    if (enter("Exit", {handle, status, size, data}, &s))
        return s;
    leave(EFI_SUCCESS);
    exits.push_back(status);
    throw fake_uefi_exit{status};
}

// ---- Variables

void fake_uefi::set_variable_value(const std::u16string &name, const efi_guid_t &guid, uint32_t attributes,
                                   std::vector<uint8_t> data)
{
    // A variable is identified by name and GUID together, so the same name under two GUIDs makes
    // two variables. An existing one is replaced, attributes included.
    variables[{name, guid_key(guid)}] = {attributes, std::move(data)};
}

// The pointer leads into the stored map, so it must not be used after the variable is erased.
const fake_uefi::variable *fake_uefi::find_variable(const std::u16string &name, const efi_guid_t &guid) const
{
    auto it = variables.find({name, guid_key(guid)});
    return it == variables.end() ? nullptr : &it->second;
}

namespace {

// Reads a zero-terminated UTF-16 name one unit at a time, so arg_ptr is not asked for memory past
// the terminator. memcpy avoids relying on the address being aligned.
std::u16string read_name(fake_uefi &fw, uint64_t address)
{
    std::u16string name;
    for (uint64_t at = address;; at += 2) {
        char16_t c;
        memcpy(&c, fw.arg_ptr(at, 2), 2);
        if (!c)
            return name;
        name += c;
    }
}

}  // namespace

efi_status_t fake_uefi::get_variable(uint64_t name, uint64_t guid, uint64_t attributes_ptr, uint64_t size_ptr,
                                     uint64_t data)
{
    efi_status_t s;
    if (enter("GetVariable", {name, guid, attributes_ptr, size_ptr, data}, &s))
        return s;
    if (!name || !guid || !size_ptr)
        return leave(EFI_INVALID_PARAMETER);
    efi_guid_t g;
    memcpy(&g, arg_ptr(guid, sizeof(g)), sizeof(g));
    const variable *v = find_variable(read_name(*this, name), g);
    if (!v)
        return leave(EFI_NOT_FOUND);
    // Taken before the next line replaces it with the real size. A caller with too small a buffer
    // therefore learns how much to allocate: 4 bytes offered for a 10-byte value returns 10 and
    // EFI_BUFFER_TOO_SMALL.
    const uint64_t given = load_uintn(size_ptr);
    store_uintn(size_ptr, v->data.size());
    if (given < v->data.size() || !data)
        return leave(EFI_BUFFER_TOO_SMALL);
    // An empty value has nothing to copy, so arg_ptr is not asked for a zero-length range.
    if (!v->data.empty())
        memcpy(arg_ptr(data, v->data.size()), v->data.data(), v->data.size());
    if (attributes_ptr)
        memcpy(arg_ptr(attributes_ptr, 4), &v->attributes, 4);
    return leave(EFI_SUCCESS);
}

efi_status_t fake_uefi::set_variable(uint64_t name, uint64_t guid, uint32_t attributes, uint64_t size,
                                     uint64_t data)
{
    efi_status_t s;
    if (enter("SetVariable", {name, guid, attributes, size, data}, &s))
        return s;
    if (!name || !guid || (size && !data))
        return leave(EFI_INVALID_PARAMETER);
    efi_guid_t g;
    memcpy(&g, arg_ptr(guid, sizeof(g)), sizeof(g));
    const std::u16string n = read_name(*this, name);
    // A zero size or zero attributes means delete, whatever the other one holds; deleting a
    // variable that does not exist gives EFI_NOT_FOUND.
    if (size == 0 || attributes == 0) {
        const bool existed = variables.erase({n, guid_key(g)}) != 0;
        return leave(existed ? EFI_SUCCESS : EFI_NOT_FOUND);
    }
    // The bytes are copied into the fake, so the program may reuse its buffer afterwards.
    const uint8_t *bytes = static_cast<const uint8_t *>(arg_ptr(data, size));
    set_variable_value(n, g, attributes, std::vector<uint8_t>(bytes, bytes + size));
    return leave(EFI_SUCCESS);
}

// ---- RNG and TCG2

void fake_uefi::add_rng()
{
    rng64_.get_info = nullptr;
    rng64_.get_rng = get_rng_64;
    // The 32-bit interface is built once and reused if add_rng runs again; install_protocol then
    // replaces the earlier entry on the same handle.
    if (!rng32_) {
        rng32_ = static_cast<efi_rng_protocol_32_t *>(low_alloc(sizeof(efi_rng_protocol_32_t)));
        rng32_->get_rng = add_function_32("GetRNG", [this](const uint32_t *w) {
            return get_rng(w[0], w[1], w[2], w[3]);
        });
    }
    install_protocol(0xc0de2000, EFI_RNG_PROTOCOL_GUID, &rng64_, rng32_);
}

efi_status_t fake_uefi::get_rng(uint64_t self, uint64_t algorithm, uint64_t size, uint64_t buffer)
{
    efi_status_t s;
    if (enter("GetRNG", {self, algorithm, size, buffer}, &s))
        return s;
    bool raw = false;
    if (algorithm) {
        efi_guid_t g;
        memcpy(&g, arg_ptr(algorithm, sizeof(g)), sizeof(g));
        if (!guid_equal(g, EFI_RNG_ALGORITHM_RAW))
            return leave(EFI_UNSUPPORTED);
        raw = true;
    }
    // Notes for each request with a supported algorithm whether it asked for raw output, before
    // the refusal below, so a test can see a raw attempt followed by a fallback to the default.
    rng_raw_requests.push_back(raw);
    if (raw && rng_raw_unsupported)
        return leave(EFI_UNSUPPORTED);
    uint8_t *out = static_cast<uint8_t *>(arg_ptr(buffer, size));
    // Each byte is the top 8 bits of the next generator state. The sequence depends only on
    // rng_state and carries on across calls: from state 0 the first byte is 0x14.
    for (uint64_t i = 0; i < size; i++) {
        rng_state = rng_state * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = static_cast<uint8_t>(rng_state >> 56);
    }
    return leave(EFI_SUCCESS);
}

void fake_uefi::add_tcg2()
{
    tcg64_.hash_log_extend_event = hash_log_extend_event_64;
    tcg64_.get_event_log = get_event_log_64;
    if (!tcg32_) {
        tcg32_ = static_cast<efi_tcg2_protocol_32_t *>(low_alloc(sizeof(efi_tcg2_protocol_32_t)));
        tcg32_->get_event_log = add_function_32("GetEventLog", [this](const uint32_t *w) {
            return get_event_log(w[0], w[1], w[2], w[3], w[4]);
        });
        // Three 64-bit values follow the 32-bit `self`, so flags take words 1 and 2, the address 3
        // and 4, the size 5 and 6, and the event pointer is word 7.
        tcg32_->hash_log_extend_event = add_function_32("HashLogExtendEvent", [this](const uint32_t *w) {
            return hash_log_extend_event(w[0], words64(w + 1), words64(w + 3), words64(w + 5), w[7]);
        });
    }
    install_protocol(0xc0de3000, EFI_TCG2_PROTOCOL_GUID, &tcg64_, tcg32_);
}

efi_status_t fake_uefi::get_event_log(uint64_t self, uint32_t format, uint64_t location_ptr, uint64_t last_ptr,
                                      uint64_t truncated_ptr)
{
    efi_status_t s;
    if (enter("GetEventLog", {self, format, location_ptr, last_ptr, truncated_ptr}, &s))
        return s;
    if (!location_ptr || !last_ptr || !truncated_ptr)
        return leave(EFI_INVALID_PARAMETER);
    // A format the test has not scripted is treated as an unsupported one.
    auto it = event_logs.find(format);
    if (it == event_logs.end())
        return leave(EFI_INVALID_PARAMETER);
    // EFI_PHYSICAL_ADDRESS locations: 64 bits in either form.
    memcpy(arg_ptr(location_ptr, 8), &it->second.location, 8);
    memcpy(arg_ptr(last_ptr, 8), &it->second.last, 8);
    *static_cast<uint8_t *>(arg_ptr(truncated_ptr, 1)) = 0;
    // The scripted status comes last, so even a scripted failure has its outputs filled in.
    return leave(it->second.status);
}

// Records a measurement instead of hashing it. Data and event are copied during the call, so later
// changes to the program's buffers do not alter what a test sees in `measured`.
efi_status_t fake_uefi::hash_log_extend_event(uint64_t self, uint64_t flags, uint64_t address,
                                              uint64_t size, uint64_t event)
{
    efi_status_t s;
    if (enter("HashLogExtendEvent", {self, flags, address, size, event}, &s))
        return s;
    if (!event)
        return leave(EFI_INVALID_PARAMETER);
    measured_event m{flags, address, size, {}, {}};
    const uint8_t *data = static_cast<const uint8_t *>(arg_ptr(address, size));
    m.data.assign(data, data + size);
    uint32_t event_size;
    // The event begins with its own total size, the size field included. That field is read first,
    // through memcpy in case it is unaligned, to learn how many bytes to copy from the start of
    // the event.
    memcpy(&event_size, arg_ptr(event, 4), 4);
    const uint8_t *e = static_cast<const uint8_t *>(arg_ptr(event, event_size));
    m.event.assign(e, e + event_size);
    measured.push_back(std::move(m));
    return leave(EFI_SUCCESS);
}
