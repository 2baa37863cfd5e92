// The confidential-computing blob: finding and judging it, installing the
// copy of its CPUID table, and mapping both into the identity map under SNP.
#include "boot/machine.h"
#include "extract/firmware_tables.h"
#include "confidential/sev.h"
#include "extract/extract.h"
#include "extract/ident_map.h"
#include "extract/setup_data_reach.h"
#include "lib/libc.h"

#define INITIALISED_DATA __attribute__((section(".data.confidential")))

extern "C" {
INITIALISED_DATA snp_cpuid_table copied_cpuid_table = {};
INITIALISED_DATA u32 standard_leaf_max = 0;
INITIALISED_DATA u32 hypervisor_leaf_max = 0;
INITIALISED_DATA u32 extended_leaf_max = 0;
INITIALISED_DATA u64 accepted_cc_blob = 0;
}

namespace {

constexpr efi_guid_t CC_BLOB_TABLE_GUID = {
    0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};

constexpr u32 CPUID_PAGE_MIN_LEN = 0x1000;

u64 find_cc_blob(const boot_params *bp)
{
    u64 table = 0;
    u32 count = 0;
    if (firmware_config_table_span(bp, &table, &count) == 0 && table != 0) {
        u64 blob = search_config_table(bp, table, count, CC_BLOB_TABLE_GUID);
        if (blob)
            return blob;
    }
    setup_data_walk records = physical_setup_data_walk(bp->hdr.setup_data);
    for (setup_data_record r; records.next(&r);) {
        if (r.type == SETUP_DATA_CC_BLOB)
            return static_cast<const cc_setup_data *>(phys_to_virt(r.address))->cc_blob_address;
    }
    return 0;
}

}  // namespace

extern "C" {

bool snp_init(struct boot_params *bp)
{
    if (!bp)
        return false;
    u64 blob_pa = find_cc_blob(bp);
    if (!blob_pa)
        return false;

    const auto *blob = static_cast<const cc_blob_sev_info *>(phys_to_virt(blob_pa));
    if (blob->magic != CC_BLOB_SEV_HDR_MAGIC)
        sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
    if (blob->cpuid_phys == 0 || blob->cpuid_len < CPUID_PAGE_MIN_LEN)
        sev_es_terminate(SEV_TERM_SET_IMAGE, GHCB_TERM_CPUID);
    const auto *table = static_cast<const snp_cpuid_table *>(phys_to_virt(blob->cpuid_phys));
    if (table->count == 0 || table->count > SNP_CPUID_COUNT_MAX)
        sev_es_terminate(SEV_TERM_SET_IMAGE, GHCB_TERM_CPUID);

    memcpy(&copied_cpuid_table, table, sizeof(copied_cpuid_table));

    for (u32 i = 0; i < copied_cpuid_table.count; i++) {
        const snp_cpuid_fn &fn = copied_cpuid_table.fn[i];
        if (fn.eax_in == 0)
            standard_leaf_max = fn.eax;
        else if (fn.eax_in == 0x40000000)
            hypervisor_leaf_max = fn.eax;
        else if (fn.eax_in == 0x80000000)
            extended_leaf_max = fn.eax;
    }

    accepted_cc_blob = blob_pa;
    // A blob above 4 GiB cannot be named in the 32-bit field: leave it 0 rather
    // than point the kernel proper at the wrong place; it finds such a blob in
    // the firmware's configuration table itself.
    bp->cc_blob_address = blob_pa >> 32 ? 0 : static_cast<u32>(blob_pa);
    return true;
}

u64 map_snp_pages_then_check(u64 table)
{
    // Without an accepted blob there is nothing of it to map; address 0 is no
    // blob.
    if ((sev_status_word & SEV_STATUS_SNP_ACTIVE) && accepted_cc_blob) {
        u64 blob_pa = accepted_cc_blob;
        add_identity_range(blob_pa, blob_pa + sizeof(cc_blob_sev_info));
        const auto *blob = static_cast<const cc_blob_sev_info *>(phys_to_virt(blob_pa));
        u64 end = blob->cpuid_phys + blob->cpuid_len;
        if (end < blob->cpuid_phys)
            end = ~0ull;
        add_identity_range(blob->cpuid_phys, end);
    }
    return verify_encryption_bit(table);
}

}  // extern "C"
