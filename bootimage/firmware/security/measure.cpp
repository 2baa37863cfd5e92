/*
 * Hashes a buffer into a PCR and logs it under one of two fixed tagged events. The row chosen by
 * event supplies the PCR, the tag and the description, which are packed into a temporary pool
 * record for the firmware call.
 */
#include "firmware/security/measure.h"

#include "boot/efi_protocols.h"
#include "firmware/services/boot_services.h"
#include "firmware/services/console.h"
#include "lib/libc.h"

const tagged_event_row tagged_event_table[2] = {
    {9, 0x8F3B22EC, 13, "Orvek initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

efi_status_t extend_pcr_with_buffer(u64 address, u64 size, int event)
{
    void *tcg = nullptr;
    (void)firmware_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, &tcg);
    if (!tcg)
        return EFI_UNSUPPORTED;

    // The index is not checked, so event must be 0 or 1.
    const tagged_event_row &row = tagged_event_table[event];
    // For the initrd row this is the header plus 13 bytes: 12 characters and the NUL.
    const u32 record_size = sizeof(efi_tcg2_tagged_event_t) + row.length;
    void *buffer = nullptr;
    efi_status_t status = firmware_allocate_pool(EFI_LOADER_DATA, record_size, &buffer);
    if (status == EFI_SUCCESS) {
        efi_tcg2_tagged_event_t header;
        header.size = record_size;
        header.header_size = EFI_TCG2_EVENT_HEADER_SIZE;
        header.header_version = EFI_TCG2_EVENT_HEADER_VERSION;
        header.pcr_index = row.pcr_index;
        header.event_type = EV_EVENT_TAG;
        header.tagged_event_id = row.tagged_event_id;
        header.tagged_event_data_size = row.length;
        u8 *record = static_cast<u8 *>(buffer);
        memcpy(record, &header, sizeof(header));
        memcpy(record + sizeof(header), row.description, row.length);
        // The firmware copies the event into its own log, so the record can be freed whatever the
        // status.
        status = firmware_hash_log_extend_event(tcg, 0, address, size, record);
        (void)firmware_free_pool(record);
    }
    if (status != EFI_SUCCESS)
        firmware_log(FW_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", event,
                     status);
    return status;
}
