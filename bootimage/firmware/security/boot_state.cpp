/*
 * Combines firmware variables into one Secure Boot verdict, sets a variable that asks for memory
 * to be wiped, and republishes the TPM event log as a configuration table. The variable reads go
 * through read_firmware_variable, while the log comes from the TCG2 protocol. The firmware reports
 * only where the last log entry starts, so install_measurement_log_table sizes that entry itself,
 * using crypto_agile_event_length for the newer format. The log copy must run before
 * ExitBootServices, because it locates a protocol and allocates pool.
 */
#include "firmware/security/boot_state.h"

#include "firmware/services/boot_services.h"
#include "firmware/services/console.h"
#include "firmware/services/helpers.h"
#include "lib/libc.h"

namespace {

const efi_char16_t secure_boot_name[] = {'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0};
const efi_char16_t setup_mode_name[] = {'S', 'e', 't', 'u', 'p', 'M', 'o', 'd', 'e', 0};
const efi_char16_t mok_state_name[] = {'M', 'o', 'k', 'S', 'B', 'S', 't', 'a', 't', 'e', 'R', 'T', 0};
const efi_char16_t overwrite_name[] = {'M', 'e', 'm', 'o', 'r', 'y', 'O', 'v', 'e', 'r', 'w', 'r', 'i', 't', 'e',
                                       'R', 'e', 'q', 'u', 'e', 's', 't', 'C', 'o', 'n', 't', 'r', 'o', 'l', 0};
// Fifteen characters and the NUL fill the array, so comparing sizeof bytes checks the terminator
// too.
const char spec_id_signature[16] = "Spec ID Event03";

// Log entries are packed back to back, so a field may sit at any address; copying the bytes avoids
// an unaligned access.
template <typename T>
T read_at(const u8 *p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

}  // namespace

efi_status_t read_firmware_variable(const efi_char16_t *name, const efi_guid_t *vendor, u32 *attributes,
                                    u64 *size, void *data)
{
    return firmware_get_variable(name, vendor, attributes, size, data);
}

efi_secureboot_mode query_secure_boot_state()
{
    u8 secure_boot = 0;
    u64 size = 1;
    efi_status_t status = read_firmware_variable(secure_boot_name, &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size,
                                                 &secure_boot);
    // A missing variable is a definite answer, while any other failure leaves the state unknown.
    if (status == EFI_NOT_FOUND)
        return efi_secureboot_mode_disabled;
    if (status != EFI_SUCCESS) {
        firmware_log(FW_LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return efi_secureboot_mode_unknown;
    }

    // Stays 0 when SetupMode cannot be read, so a failed read counts as not being in setup mode.
    u8 mode = 0;
    // GetVariable writes the actual length back, so size is set again before the next read.
    size = 1;
    (void)read_firmware_variable(setup_mode_name, &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &mode);
    if (secure_boot == 0 || mode == 1)
        return efi_secureboot_mode_disabled;

    // A volatile shim state of 1 means its own verification is off.
    u32 attributes = 0;
    size = 1;
    status = read_firmware_variable(mok_state_name, &SHIM_LOCK_GUID, &attributes, &size, &mode);
    if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mode == 1)
        return efi_secureboot_mode_disabled;

    firmware_log(FW_LOG_INFO "UEFI Secure Boot is enabled.\n");
    return efi_secureboot_mode_enabled;
}

void request_memory_overwrite()
{
    // A zero size with no buffer only probes: an existing variable answers with
    // EFI_BUFFER_TOO_SMALL, so the code stops on EFI_NOT_FOUND alone and not on every error.
    u64 size = 0;
    const efi_status_t status = read_firmware_variable(overwrite_name, &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr,
                                                       &size, nullptr);
    if (status == EFI_NOT_FOUND)
        return;
    const u8 request = 1;
    (void)firmware_set_variable(overwrite_name, &MEMORY_ONLY_RESET_CONTROL_GUID,
                                EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS,
                                sizeof(request), &request);
}

u64 crypto_agile_event_length(const u8 *event, const u8 *first)
{
    // The first event has the older fixed layout even in a crypto-agile log. Its body lists the
    // digest size of each algorithm, without which later events cannot be walked.
    const auto head = read_at<tcg_pcr_event>(first);
    static const u8 zero_digest[20] = {};
    if (head.pcr_idx != 0 || head.event_type != EV_NO_ACTION || memcmp(head.digest, zero_digest, 20) != 0)
        return 0;
    const u8 *spec = first + sizeof(tcg_pcr_event);
    if (memcmp(spec, spec_id_signature, sizeof(spec_id_signature)) != 0)
        return 0;
    const u32 algorithms = read_at<u32>(spec + offsetof(tcg_efi_specid_event_head, num_algs));
    const u8 *list = spec + sizeof(tcg_efi_specid_event_head);
    const u32 count = read_at<u32>(event + offsetof(tcg_pcr_event2_head, count));
    if (algorithms != count || count == 0)
        return 0;

    const u8 *at = event + sizeof(tcg_pcr_event2_head);
    // Each digest is a 2-byte algorithm id followed by as many bytes as the Spec ID list gives.
    // With digests of 20 and 32 bytes, at moves 22 + 34 = 56 bytes; the 4-byte size field and 10
    // bytes of event data then make 70 bytes after the head.
    for (u32 i = 0; i < count; i++) {
        const u16 algorithm = read_at<u16>(at);
        at += sizeof(u16);
        u32 j = 0;
        for (; j < algorithms; j++) {
            const auto entry = read_at<tcg_efi_specid_event_algs>(list + j * sizeof(tcg_efi_specid_event_algs));
            if (entry.alg_id == algorithm) {
                at += entry.digest_size;
                break;
            }
        }
        // An unlisted algorithm has an unknown digest size, so the position of the next field is
        // unknown too.
        if (j == algorithms)
            return 0;
    }
    const u32 event_size = read_at<u32>(at);
    at += sizeof(u32);
    if (event_size == 0 && read_at<u32>(event + offsetof(tcg_pcr_event2_head, event_type)) == 0)
        return 0;
    return static_cast<u64>(at - event) + event_size;
}

void install_measurement_log_table()
{
    void *tcg = nullptr;
    if (firmware_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, &tcg) != EFI_SUCCESS || !tcg)
        return;

    u64 location = 0, last = 0;
    efi_boolean_t truncated = 0;
    u8 version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    efi_status_t status = firmware_get_event_log(tcg, version, &location, &last, &truncated);
    if (status != EFI_SUCCESS || !location) {
        version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        // Clears whatever the failed first call may have stored before the older format is tried.
        location = last = 0;
        status = firmware_get_event_log(tcg, version, &location, &last, &truncated);
        if (status != EFI_SUCCESS || !location)
            return;
    }

    const u8 *log = reinterpret_cast<const u8 *>(static_cast<uintptr_t>(location));
    const u8 *last_entry = reinterpret_cast<const u8 *>(static_cast<uintptr_t>(last));
    u64 end = last;
    // A last entry of 0 means an empty log: log_size becomes 0 and a record without events is
    // still installed.
    if (last) {
        if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
            end = last + sizeof(tcg_pcr_event) + read_at<u32>(last_entry + offsetof(tcg_pcr_event, event_size));
        else
            end = last + crypto_agile_event_length(last_entry, log);
    }
    // A last entry before the log's start, or a log of 4 GiB or more, is no
    // log the record can describe.
    const u64 log_size = last ? end - location : 0;
    if (last && (end < location || log_size > 0xffffffffull - TPM_EVENTLOG_RECORD_SLACK)) {
        firmware_log(FW_LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    // ACPI reclaim memory, unlike loader or boot services data, is not treated as free once boot
    // services end, so the table stays readable for the kernel.
    void *pool = nullptr;
    if (firmware_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, log_size + TPM_EVENTLOG_RECORD_SLACK, &pool) != EFI_SUCCESS) {
        firmware_log(FW_LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    u64 final_size = 0;
    if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        const auto *table = static_cast<const efi_tcg2_final_events_table *>(
            find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
        if (table && table->nr_events) {
            const u8 *events = reinterpret_cast<const u8 *>(table + 1);
            const s32 n = static_cast<s32>(static_cast<u32>(table->nr_events));
            // Events lie back to back, so the running total is also the offset of the next one. An
            // event that cannot be sized adds 0, and the total stays at the events before it.
            for (s32 i = 0; i < n; i++)
                final_size += crypto_agile_event_length(events + final_size, log);
        }
    }

    memset(pool, 0, log_size + TPM_EVENTLOG_RECORD_SLACK);
    // The log follows the record directly, so TPM_EVENTLOG_RECORD_SLACK must be at least the size
    // of the record.
    auto *record = static_cast<orvek_efi_tpm_eventlog *>(pool);
    record->size = static_cast<u32>(log_size);
    record->final_events_preboot_size = static_cast<u32>(final_size);
    record->version = version;
    memcpy(static_cast<u8 *>(pool) + sizeof(orvek_efi_tpm_eventlog), log, log_size);

    // Once installed, the table refers to this block, so it is freed only on failure.
    if (firmware_install_configuration_table(&TPM_EVENT_LOG_TABLE_GUID, record) != EFI_SUCCESS)
        (void)firmware_free_pool(record);
}
