#include "boot/efi_protocols.h"
#include "confidential/sev.h"
#include "confidential/sev_vc.h"
#include "extract/extract.h"
#include "firmware/devices/graphics.h"
#include "firmware/devices/initrd.h"
#include "firmware/devices/pci_devices.h"
#include "firmware/flow/code_protection.h"
#include "firmware/flow/memory_map.h"
#include "firmware/flow/options.h"
#include "firmware/flow/paging.h"
#include "firmware/flow/random.h"
#include "firmware/flow/stub.h"
#include "firmware/security/boot_state.h"
#include "firmware/services/boot_services.h"
#include "firmware/services/console.h"
#include "firmware/services/helpers.h"
#include "lib/libc.h"
#include "lib/parse.h"
#include "lib/setup_data_walk.h"

extern "C" u64 kaslr_get_random_long(const char *purpose);

void *loaded_image_ptr;
void *dxe_services_ptr;
void *memory_attribute_ptr;
const char *kaslr_keyword_found;

const char kaslr_disabling_keywords[4][14] = {"mem=", "memmap=", "efi_fake_mem=", "hugepages="};

namespace {

constexpr u64 VIRTUAL_BASE_DEFAULT = 0x1000000;
constexpr u64 VIRTUAL_RANGE_END = 0x3F000000;
constexpr u64 PLACEMENT_ALIGN = 0x200000;
constexpr u64 LOWEST_PLACEMENT = 0x1000000;
constexpr u8 LOADFLAGS_RANDOMIZED = 0x02;
constexpr u32 AMI_FIRMWARE_OLD_REVISION = 0x20000;

const efi_char16_t ami_vendor[20] = {'A', 'm', 'e', 'r', 'i', 'c', 'a', 'n', ' ', 'M',
                                     'e', 'g', 'a', 't', 'r', 'e', 'n', 'd', 's', 0};

// What the fatal redirect needs to undo and report: the flow's handle and the
// placement while it is allocated.
efi_handle_t stub_handle;
u64 placed_address, placed_size;

bool vendor_is(const efi_char16_t *expected, size_t bytes)
{
    const efi_char16_t *vendor = firmware_vendor();
    return vendor && memcmp(vendor, expected, bytes) == 0;
}

[[noreturn]] void fail(efi_handle_t handle, efi_status_t status, const char *message)
{
    if (message)
        firmware_log(message);
    firmware_log(FW_LOG_ERROR "ERROR: efi_stub_entry() failed!\n");
    exit_to_firmware(handle, status);
}

constexpr const char *DECOMPRESS_FAILED = FW_LOG_ERROR "ERROR: Failed to decompress kernel\n";

// The extraction stopped on a payload it cannot place (ELF, alignment or
// relocation error). Boot services still work, so say why and give the firmware
// its control back instead of halting without a word.
[[noreturn]] void firmware_path_fatal(const char *message)
{
    fatal_error_redirect = nullptr;
    const size_t n = strlen(message);
    firmware_log(FW_LOG_ERROR "ERROR: %s%s", message, n && message[n - 1] == '\n' ? "" : "\n");
    free_pages_for_size(placed_size, placed_address);
    placed_size = 0;
    fail(stub_handle, EFI_LOAD_ERROR, DECOMPRESS_FAILED);
}

}  // namespace

const char *find_kaslr_disabling_keyword(const char *cmdline)
{
    if (!cmdline)
        return nullptr;
    for (const auto &keyword : kaslr_disabling_keywords) {
        const char *at = strstr(cmdline, keyword);
        if (at && (at == cmdline || ctype_is_space(at[-1])))
            return keyword;
    }
    return nullptr;
}

u64 virtual_base_from_seed(u64 seed)
{
    const u64 range = VIRTUAL_RANGE_END - kernel_memory_span;
    const u64 base = VIRTUAL_BASE_DEFAULT + ((range * (seed >> 32)) >> 32);
    return base & ~(PLACEMENT_ALIGN - 1);
}

u64 stub_allocation_size()
{
    const u64 larger = decoded_size > kernel_memory_span ? decoded_size : kernel_memory_span;
    return (larger + PLACEMENT_ALIGN - 1) & ~(PLACEMENT_ALIGN - 1);
}

void report_decompression_error(const char *message)
{
    firmware_log(FW_LOG_WARNING "WARNING: Decompression failed: %s\n", message);
}

void exit_to_firmware(efi_handle_t handle, efi_status_t status)
{
    (void)firmware_exit(handle, status);
    machine_halt_forever();
}

efi_status_t efi_stub_entry(efi_handle_t handle, void *system_table, boot_params *bp)
{
    current_boot_params = bp;
    system_table_ptr = system_table;
    stub_handle = handle;

    // Nothing may be called through a table that is not one, Exit included.
    if (!system_table || static_cast<efi_table_hdr_t *>(system_table)->signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;

    // An SNP guest with features this image cannot handle leaves at once, with
    // nothing allocated yet (reading the status costs a plain guest one CPUID).
    if (u64 unhandled = unhandled_snp_feature_bits(read_sev_status())) {
        firmware_log(FW_LOG_ERROR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
                     static_cast<unsigned long long>(unhandled));
        exit_to_firmware(handle, EFI_UNSUPPORTED);
    }

    dxe_services_ptr = find_config_table(DXE_SERVICES_TABLE_GUID);
    if (dxe_services_ptr &&
        static_cast<efi_table_hdr_t *>(dxe_services_ptr)->signature != DXE_SERVICES_SIGNATURE) {
        firmware_log(FW_LOG_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
        dxe_services_ptr = nullptr;
    }

    (void)firmware_locate_protocol(&MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory_attribute_ptr);

    efi_status_t status = efi_setup_5level_paging();
    if (status != EFI_SUCCESS)
        fail(handle, status, FW_LOG_ERROR "ERROR: efi_setup_5level_paging() failed!\n");

    const u64 cmdline_address = (static_cast<u64>(bp->ext_cmd_line_ptr) << 32) | bp->hdr.cmd_line_ptr;
    const char *cmdline = reinterpret_cast<const char *>(static_cast<uintptr_t>(cmdline_address));
    kaslr_keyword_found = find_kaslr_disabling_keyword(cmdline);

    status = scan_firmware_path_options(cmdline);
    if (status != EFI_SUCCESS)
        fail(handle, status, FW_LOG_ERROR "ERROR: Failed to parse options\n");

    const u64 allocation_size = stub_allocation_size();
    u64 virtual_base = VIRTUAL_BASE_DEFAULT;
    u64 seed = 0;
    if (!stub_option_flags.nokaslr) {
        (void)firmware_random_bytes(sizeof(seed), reinterpret_cast<u8 *>(&seed));
        seed ^= kaslr_get_random_long("EFI");
        virtual_base = virtual_base_from_seed(seed);
        if (firmware_table_revision() <= AMI_FIRMWARE_OLD_REVISION && vendor_is(ami_vendor, sizeof(ami_vendor))) {
            firmware_log(FW_LOG_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
            seed &= ~0xffffffffull;
        } else if (kaslr_keyword_found) {
            firmware_log(FW_LOG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                         kaslr_keyword_found);
            seed &= ~0xffffffffull;
        }
        bp->hdr.loadflags |= LOADFLAGS_RANDOMIZED;
    }

    u64 load_address = 0;
    status = allocate_random_slot(allocation_size, PLACEMENT_ALIGN, &load_address,
                                  static_cast<u32>(seed), EFI_LOADER_CODE, LOWEST_PLACEMENT,
                                  firmware_is_native() ? ~0ull : 0xffffffffull);
    if (status != EFI_SUCCESS) {
        // The placement's own message says nothing of the size: say it first.
        firmware_log(FW_LOG_WARNING "WARNING: Failed to allocate 0x%llx bytes for the kernel\n",
                     static_cast<unsigned long long>(allocation_size));
        fail(handle, status, DECOMPRESS_FAILED);
    }

    placed_address = load_address;
    placed_size = allocation_size;
    fatal_error_redirect = firmware_path_fatal;
    const u64 entry_offset = unpack_and_relocate_kernel(load_address, virtual_base, report_decompression_error);
    fatal_error_redirect = nullptr;
    if (entry_offset == ~0ull) {
        free_pages_for_size(allocation_size, load_address);
        fail(handle, EFI_LOAD_ERROR, DECOMPRESS_FAILED);
    }
    placed_size = 0;

    // The placed pages stay allocated when the protection fails: the firmware
    // may already have changed the attributes of part of them.
    status = protect_code_range(load_address, kernel_code_span);
    if (status != EFI_SUCCESS)
        fail(handle, status, DECOMPRESS_FAILED);

    // Without an initial RAM disk the loader's ramdisk fields stay.
    orvek_efi_initrd *initrd = nullptr;
    status = load_initial_ramdisk(loaded_image_ptr, bp->hdr.initrd_addr_max, ~0ull, &initrd);
    if (status != EFI_SUCCESS)
        fail(handle, status, nullptr);
    if (initrd && initrd->size) {
        bp->hdr.ramdisk_image = static_cast<u32>(initrd->base);
        bp->ext_ramdisk_image = static_cast<u32>(initrd->base >> 32);
        bp->hdr.ramdisk_size = static_cast<u32>(initrd->size);
        bp->ext_ramdisk_size = static_cast<u32>(initrd->size >> 32);
    }

    // A state the loader recorded stays.
    if (bp->secure_boot == efi_secureboot_mode_unset)
        bp->secure_boot = query_secure_boot_state();
    request_memory_overwrite();
    (void)install_random_seed_table();
    install_measurement_log_table();

    // The screen is described only when a graphics protocol says how.
    set_up_screen(&bp->screen_info);

    collect_option_roms(bp);
    collect_device_properties(bp);  // Apple firmware only

    // A loader's setup_data list that is cut is said while there is a console
    // (the walk of the memory-map step comes after it).
    (void)last_setup_data_record(bp);
    char cut[SETUP_DATA_CUT_MESSAGE_SIZE];
    if (const char *message = setup_data_cut_message(cut, sizeof(cut)))
        firmware_log(FW_LOG_WARNING "WARNING: %s\n", message);

    status = exit_boot(bp, handle);
    if (status != EFI_SUCCESS) {
        // Boot services still work: the placed kernel goes back with the rest.
        free_pages_for_size(allocation_size, load_address);
        fail(handle, status, FW_LOG_ERROR "ERROR: exit_boot() failed!\n");
    }

    // Boot services are gone: the encrypted-guest set-up runs here, through
    // the MSR protocol alone (no GHCB on this path), before the paging-level
    // switch.
    establish_sev_mode(bp);
    switch_paging_levels();
    stub_enter_kernel(load_address + entry_offset, bp);
}
