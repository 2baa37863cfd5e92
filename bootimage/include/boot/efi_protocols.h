// UEFI protocols, configuration-table GUIDs and records that the firmware boot
// path reads or hands to the kernel proper, in their 64-bit and 32-bit layouts.
// Declarations only; no logic.
#pragma once

#include "boot/efi.h"

// ---- GUIDs -------------------------------------------------------------------

constexpr efi_guid_t LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid_t DXE_SERVICES_TABLE_GUID = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
constexpr efi_guid_t MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
constexpr efi_guid_t GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr efi_guid_t MEMORY_MAP_TABLE_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
constexpr efi_guid_t EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// Passed as the algorithm argument of get_rng to ask for raw entropy rather than the output of a
// generator.
constexpr efi_guid_t EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
constexpr efi_guid_t RANDOM_SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr efi_guid_t EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};

// Two eight-byte words a side, compared in place: no call to a comparison
// routine, whatever the code is optimised for.
inline bool guid_equal(const efi_guid_t &a, const efi_guid_t &b)
{
    // The two-word copies below cover exactly 16 bytes; with another size they would miss part of
    // the GUID or read past it.
    static_assert(sizeof(efi_guid_t) == 16);
    u64 x[2], y[2];
    // Copying avoids casting to u64 pointers, which would assume eight-byte alignment and break
    // the aliasing rules.
    __builtin_memcpy(x, &a, sizeof x);
    __builtin_memcpy(y, &b, sizeof y);
    // Both halves must match. EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID and EFI_FILE_INFO_ID, for one,
    // have the same last eight bytes and differ only in the first half.
    return x[0] == y[0] && x[1] == y[1];
}

// Read as a little-endian u64: the lowest byte, 0x44, is the 'D' that comes first in memory.
constexpr u64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;  // "DXE_SERV"

// ---- Loaded-image protocol ---------------------------------------------------

struct efi_loaded_image_64_t {
    u32 revision;
    // Fills the gap before the first eight-byte field, which must start at offset 8.
    u32 pad;
    u64 parent_handle;
    u64 system_table;
    u64 device_handle;
    u64 file_path;
    u64 reserved;
    // A length in bytes, not in UTF-16 characters: options of 20 characters take 40 bytes.
    u32 load_options_size;
    u32 pad2;
    u64 load_options;
    u64 image_base;
    u64 image_size;
    u32 image_code_type;
    u32 image_data_type;
    u64 unload;
};
static_assert(offsetof(efi_loaded_image_64_t, load_options_size) == 0x30);
static_assert(offsetof(efi_loaded_image_64_t, load_options) == 0x38);
static_assert(offsetof(efi_loaded_image_64_t, image_base) == 0x40);
static_assert(sizeof(efi_loaded_image_64_t) == 0x60);

// Nine u32 fields end at 0x24, so the pad is what brings image_size to 0x28. Pointers and handles
// are four bytes here, which is why load_options is at 0x1c rather than 0x38.
struct efi_loaded_image_32_t {
    u32 revision;
    u32 parent_handle;
    u32 system_table;
    u32 device_handle;
    u32 file_path;
    u32 reserved;
    u32 load_options_size;
    u32 load_options;
    u32 image_base;
    u32 pad;  // ImageSize is a UINT64, naturally aligned
    u64 image_size;
    u32 image_code_type;
    u32 image_data_type;
    u32 unload;
};
static_assert(offsetof(efi_loaded_image_32_t, load_options_size) == 0x18);
static_assert(offsetof(efi_loaded_image_32_t, load_options) == 0x1c);
static_assert(offsetof(efi_loaded_image_32_t, image_size) == 0x28);

// ---- RNG protocol --------------------------------------------------------------

struct efi_rng_protocol_t {
    // list_size is in bytes, so the number of algorithms is list_size / 16.
    efi_status_t(EFIAPI *get_info)(efi_rng_protocol_t *self, u64 *list_size, efi_guid_t *list);
    // A null algorithm asks for the firmware's default one. The size is in bytes and the call can
    // fail, so the buffer counts as filled only on success.
    efi_status_t(EFIAPI *get_rng)(efi_rng_protocol_t *self, efi_guid_t *algorithm, u64 size,
                                  u8 *buffer);
};
static_assert(offsetof(efi_rng_protocol_t, get_rng) == 8);

struct efi_rng_protocol_32_t {
    u32 get_info;
    u32 get_rng;
};
static_assert(sizeof(efi_rng_protocol_32_t) == 8);

// ---- TCG2 protocol ---------------------------------------------------------------

struct efi_tcg2_protocol_t {
    efi_status_t(EFIAPI *get_capability)(efi_tcg2_protocol_t *self, void *capability);
    // last_entry is the address where the last event starts, not where the log ends. The log's
    // length therefore needs the size of that last event added to last_entry - location.
    efi_status_t(EFIAPI *get_event_log)(efi_tcg2_protocol_t *self, u32 format, u64 *location,
                                        u64 *last_entry, efi_boolean_t *truncated);
    // flags, data and data_size are 64-bit on 32-bit firmware too, so each takes two stack slots
    // in a 32-bit call.
    efi_status_t(EFIAPI *hash_log_extend_event)(efi_tcg2_protocol_t *self, u64 flags,
                                                efi_physical_addr_t data, u64 data_size,
                                                void *event);
    void *submit_command;
    void *get_active_pcr_banks;
    void *set_active_pcr_banks;
    void *get_result_of_set_active_pcr_banks;
};
static_assert(offsetof(efi_tcg2_protocol_t, hash_log_extend_event) == 16);
static_assert(sizeof(efi_tcg2_protocol_t) == 56);

// The same order with four-byte slots: hash_log_extend_event is the third, at 8 instead of 16.
struct efi_tcg2_protocol_32_t {
    u32 get_capability;
    u32 get_event_log;
    u32 hash_log_extend_event;
    u32 submit_command;
    u32 get_active_pcr_banks;
    u32 set_active_pcr_banks;
    u32 get_result_of_set_active_pcr_banks;
};
static_assert(offsetof(efi_tcg2_protocol_32_t, hash_log_extend_event) == 8);

// The event record HashLogExtendEvent takes, with a tagged-event body. Packed:
// the header starts at offset 4 and is 14 bytes long.
struct BOOT_PACKED efi_tcg2_tagged_event_t {
    // Counts this 26-byte structure and the tagged data after it: 8 bytes of data make 34.
    u32 size;         // whole record
    // Covers header_size to event_type: 4 + 2 + 4 + 4 = 14. The tag fields that follow belong to
    // the event body and are not counted.
    u32 header_size;  // 14
    u16 header_version;
    // At offset 10 only because the record is packed; natural alignment would move it to 12 and
    // shift the rest.
    u32 pcr_index;
    u32 event_type;
    u32 tagged_event_id;
    u32 tagged_event_data_size;
    // taggedEventData follows
};
static_assert(offsetof(efi_tcg2_tagged_event_t, header_size) == 4);
static_assert(offsetof(efi_tcg2_tagged_event_t, header_version) == 8);
static_assert(offsetof(efi_tcg2_tagged_event_t, pcr_index) == 10);
static_assert(offsetof(efi_tcg2_tagged_event_t, event_type) == 14);
static_assert(offsetof(efi_tcg2_tagged_event_t, tagged_event_id) == 18);
static_assert(offsetof(efi_tcg2_tagged_event_t, tagged_event_data_size) == 22);
static_assert(sizeof(efi_tcg2_tagged_event_t) == 26);

constexpr u32 EFI_TCG2_EVENT_HEADER_SIZE = 14;
constexpr u16 EFI_TCG2_EVENT_HEADER_VERSION = 1;
// The event type for a body that starts with a tag ID and a data length, as the last two fields of
// efi_tcg2_tagged_event_t do.
constexpr u32 EV_EVENT_TAG = 6;

// ---- Memory-map snapshot (handed to the kernel proper) ---------------------------

struct memory_map_snapshot {
    u64 map_size;
    // The stride between descriptors is set by the firmware and may exceed the size of the
    // descriptor structure. Step by this value, never by sizeof.
    u64 desc_size;
    u32 desc_version;
    u32 pad;
    // Identifies the state of the map at the time of the snapshot. ExitBootServices refuses a
    // stale key, so a change to the map after this calls for a new snapshot.
    u64 map_key;
    // The room for descriptors, which may be more than is in use. The number of entries comes from
    // map_size: 4800 bytes at a stride of 48 are 100 entries.
    u64 buff_size;
    // buff_size bytes of descriptors follow, desc_size bytes apart
};
static_assert(offsetof(memory_map_snapshot, desc_size) == 8);
static_assert(offsetof(memory_map_snapshot, desc_version) == 16);
static_assert(offsetof(memory_map_snapshot, map_key) == 24);
static_assert(offsetof(memory_map_snapshot, buff_size) == 32);
static_assert(sizeof(memory_map_snapshot) == 40);

// m + 1 steps over the 40-byte header, so the descriptors must lie in the same allocation directly
// behind it. As 40 is a multiple of 8, they keep the header's eight-byte alignment.
inline u8 *snapshot_descriptors(memory_map_snapshot *m) { return reinterpret_cast<u8 *>(m + 1); }

// ---- Random-seed configuration table ------------------------------------------------

struct orvek_efi_random_seed {
    // Leaves out these four bytes themselves: a 32-byte seed needs a 36-byte table.
    u32 size;
    // size bytes of seed follow
};
static_assert(sizeof(orvek_efi_random_seed) == 4);

// ---- Boot-manager load option ---------------------------------------------------------

// EFI_LOAD_OPTION: Attributes (u32), FilePathListLength (u16), then the
// NUL-terminated UTF-16 Description, the device path list and OptionalData.
constexpr u32 LOAD_OPTION_HEADER_SIZE = 6;
// Bits 0, 3 and 8 to 12. An attribute word with another bit set has a value outside this mask.
constexpr u32 LOAD_OPTION_KNOWN_ATTRIBUTES = 0x1F09;

// ---- Initial RAM disk: load-file-2 device, file system, published record -------

constexpr efi_guid_t ORVEK_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
constexpr efi_guid_t EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
constexpr efi_guid_t EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid_t EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// A vendor media node followed by the end node.
struct BOOT_PACKED initrd_vendor_media_path {
    u8 vendor_type;
    u8 vendor_subtype;
    // A node's length includes its own four-byte header: 4 + 16 = 20 here, and 4 for the end node.
    // Code that walks the path adds this length to reach the next node.
    u16 vendor_length;
    efi_guid_t vendor_guid;
    u8 end_type;
    u8 end_subtype;
    u16 end_length;
};
static_assert(offsetof(initrd_vendor_media_path, vendor_guid) == 4);
static_assert(offsetof(initrd_vendor_media_path, end_type) == 20);
static_assert(offsetof(initrd_vendor_media_path, end_length) == 22);
static_assert(sizeof(initrd_vendor_media_path) == 24);

constexpr u8 DEVICE_PATH_MEDIA = 4;
constexpr u8 DEVICE_PATH_MEDIA_VENDOR = 3;
constexpr u8 DEVICE_PATH_END = 0x7f;
// Ends the whole path, not just one instance of a multi-instance path.
constexpr u8 DEVICE_PATH_END_ENTIRE = 0xff;

struct efi_load_file2_protocol_t {
    // Called twice as a rule: a null buffer makes the firmware report the needed size with a
    // buffer-too-small status, and the second call loads into a buffer of that size. boot_policy
    // must be false for this protocol.
    efi_status_t(EFIAPI *load_file)(efi_load_file2_protocol_t *self, void *file_path,
                                    efi_boolean_t boot_policy, u64 *buffer_size, void *buffer);
};
struct efi_load_file2_protocol_32_t {
    u32 load_file;
};

struct efi_file_protocol_t {
    u64 revision;
    // The name is resolved relative to self, so a root handle from open_volume is the usual start.
    // A handle opened here is released with close.
    efi_status_t(EFIAPI *open)(efi_file_protocol_t *self, efi_file_protocol_t **new_handle,
                               efi_char16_t *file_name, u64 open_mode, u64 attributes);
    efi_status_t(EFIAPI *close)(efi_file_protocol_t *self);
    void *delete_file;
    // buffer_size holds the capacity on entry and the bytes read on return. It can come back
    // smaller than asked, and zero at the end of the file, so a loader must check it as well as
    // the status.
    efi_status_t(EFIAPI *read)(efi_file_protocol_t *self, u64 *buffer_size, void *buffer);
    void *write;
    void *get_position;
    void *set_position;
    efi_status_t(EFIAPI *get_info)(efi_file_protocol_t *self, efi_guid_t *information_type,
                                   u64 *buffer_size, void *buffer);
    void *set_info;
    void *flush;
};
static_assert(offsetof(efi_file_protocol_t, open) == 8);
static_assert(offsetof(efi_file_protocol_t, read) == 32);
static_assert(offsetof(efi_file_protocol_t, get_info) == 64);

struct efi_simple_file_system_protocol_t {
    u64 revision;
    // Yields the volume's root directory as a file handle, which is closed like other handles.
    efi_status_t(EFIAPI *open_volume)(efi_simple_file_system_protocol_t *self,
                                      efi_file_protocol_t **root);
};
static_assert(offsetof(efi_simple_file_system_protocol_t, open_volume) == 8);

constexpr u64 EFI_FILE_MODE_READ = 1;
// 80 bytes of fixed fields plus 256 two-byte characters, the terminator included: 80 + 512 = 592.
constexpr u64 EFI_FILE_INFO_BUFFER_SIZE = 592;  // EFI_FILE_INFO with a 255-character name
// The file's length follows the record's own u64 size field, so it can be read from the buffer
// without declaring the whole record.
constexpr u64 EFI_FILE_INFO_FILE_SIZE_OFFSET = 8;

// Where the initial RAM disk lies, for the kernel proper.
struct orvek_efi_initrd {
    // Both fields are u64 for either firmware width, so one layout serves both.
    u64 base;
    u64 size;
};
static_assert(offsetof(orvek_efi_initrd, size) == 8);
static_assert(sizeof(orvek_efi_initrd) == 16);

// ---- Variables: Secure Boot state and the memory-overwrite request ---------------

constexpr efi_guid_t EFI_GLOBAL_VARIABLE_GUID = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
constexpr efi_guid_t SHIM_LOCK_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
constexpr efi_guid_t MEMORY_ONLY_RESET_CONTROL_GUID = {
    0xe20939be, 0x32d4, 0x41be, {0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29}};

// The three attribute bits are combined with OR; all of them together give 0x7. Runtime access is
// valid only along with boot-service access.
constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

enum efi_secureboot_mode : u8 {
    // Zero, so a zero-filled field reads as not yet determined, which stays distinct from unknown.
    efi_secureboot_mode_unset = 0,
    efi_secureboot_mode_unknown = 1,
    efi_secureboot_mode_disabled = 2,
    efi_secureboot_mode_enabled = 3,
};

// ---- TPM event log -----------------------------------------------------------------

constexpr efi_guid_t TPM_EVENT_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr efi_guid_t EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
// In this format the first record is still a tcg_pcr_event, and the ones after it start with
// tcg_pcr_event2_head. A parser must treat the first one separately.
constexpr u32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;
// Marks an informational event that is not extended into a PCR; the first record of a TCG 2 log
// has this type.
constexpr u32 EV_NO_ACTION = 3;

// The kernel proper's copy of the event log; `size` bytes of log follow.
struct BOOT_PACKED orvek_efi_tpm_eventlog {
    // The length of the log alone, without this header.
    u32 size;
    u32 final_events_preboot_size;
    // Packing ends the structure at 9 bytes instead of 12, so the log starts at the odd offset 9
    // and its fields may be unaligned.
    u8 version;
};
static_assert(offsetof(orvek_efi_tpm_eventlog, final_events_preboot_size) == 4);
static_assert(offsetof(orvek_efi_tpm_eventlog, version) == 8);
static_assert(sizeof(orvek_efi_tpm_eventlog) == 9);
constexpr u32 TPM_EVENTLOG_RECORD_SLACK = 12;  // allocated beyond the log's size

struct BOOT_PACKED tcg_pcr_event {
    u32 pcr_idx;
    u32 event_type;
    u8 digest[20];
    // The next record starts at 32 + event_size. With 37 bytes of data that is 69, so records
    // cannot be assumed to be aligned.
    u32 event_size;
    // event_size bytes of event data follow
};
static_assert(offsetof(tcg_pcr_event, event_size) == 0x1c);
static_assert(sizeof(tcg_pcr_event) == 0x20);

struct BOOT_PACKED tcg_pcr_event2_head {
    u32 pcr_idx;
    u32 event_type;
    // The digests vary in length, so the event size has no fixed offset. With one SHA-1 and one
    // SHA-256 digest it lies at 12 + (2 + 20) + (2 + 32) = 68, and the data at 72.
    u32 count;
    // count digests {u16 algorithm, digest bytes}, u32 event size, event data
};
static_assert(sizeof(tcg_pcr_event2_head) == 0xc);

struct BOOT_PACKED tcg_efi_specid_event_head {
    u8 signature[16];
    u32 platform_class;
    u8 spec_version_minor;
    u8 spec_version_major;
    u8 spec_errata;
    u8 uintn_size;
    // The algorithm list starts at 28 and takes 4 * num_algs bytes. The count comes from the log,
    // so check it against event_size before walking the list.
    u32 num_algs;
    // num_algs tcg_efi_specid_event_algs follow
};
static_assert(offsetof(tcg_efi_specid_event_head, platform_class) == 0x10);
static_assert(offsetof(tcg_efi_specid_event_head, num_algs) == 0x18);
static_assert(sizeof(tcg_efi_specid_event_head) == 0x1c);

struct BOOT_PACKED tcg_efi_specid_event_algs {
    u16 alg_id;
    // Gives the digest length for alg_id, so the digests of a tcg_pcr_event2_head record can be
    // stepped over even for an unfamiliar algorithm.
    u16 digest_size;
};
static_assert(sizeof(tcg_efi_specid_event_algs) == 4);

struct efi_tcg2_final_events_table {
    u64 version;
    // Events differ in length, so the end of the table is found only by walking this many records
    // from offset 16.
    u64 nr_events;
    // events follow
};
static_assert(sizeof(efi_tcg2_final_events_table) == 0x10);

// ---- Graphics output and UGA draw --------------------------------------------------

constexpr efi_guid_t EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr efi_guid_t UGA_DRAW_PROTOCOL_GUID = {
    0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};

enum efi_graphics_pixel_format : s32 {
    PIXEL_RGB_RESERVED_8BIT_PER_COLOR = 0,
    PIXEL_BGR_RESERVED_8BIT_PER_COLOR = 1,
    // The only format for which the masks in pixel_information are meaningful.
    PIXEL_BIT_MASK = 2,
    // No linear frame buffer is available in this format; drawing goes through the firmware's blt,
    // which is gone after ExitBootServices.
    PIXEL_BLT_ONLY = 3,
};

struct efi_pixel_bitmask_t {
    u32 red_mask;
    u32 green_mask;
    u32 blue_mask;
    u32 reserved_mask;
};

struct efi_graphics_output_mode_info_t {
    u32 version;
    u32 horizontal_resolution;
    u32 vertical_resolution;
    s32 pixel_format;
    efi_pixel_bitmask_t pixel_information;
    // The stride in pixels, which may exceed the visible width. A 1366-pixel line with a stride of
    // 1376 at four bytes a pixel takes 5504 bytes.
    u32 pixels_per_scan_line;
};
static_assert(offsetof(efi_graphics_output_mode_info_t, pixel_format) == 12);
static_assert(offsetof(efi_graphics_output_mode_info_t, pixels_per_scan_line) == 32);
// Each field is four bytes and none is a pointer, so 32-bit and 64-bit firmware share this one
// layout.
static_assert(sizeof(efi_graphics_output_mode_info_t) == 36);

struct efi_graphics_output_protocol_mode_t {
    u32 max_mode;
    u32 mode;
    u64 info;  // efi_graphics_output_mode_info_t *
    u64 size_of_info;
    efi_physical_addr_t frame_buffer_base;
    u64 frame_buffer_size;
};
static_assert(offsetof(efi_graphics_output_protocol_mode_t, info) == 8);
static_assert(offsetof(efi_graphics_output_protocol_mode_t, frame_buffer_base) == 24);
static_assert(sizeof(efi_graphics_output_protocol_mode_t) == 40);

// Four u32 fields end at 16, so the base needs no gap before it. The base stays 64-bit even on
// 32-bit firmware, while the frame buffer size does not.
struct efi_graphics_output_protocol_mode_32_t {
    u32 max_mode;
    u32 mode;
    u32 info;
    u32 size_of_info;
    u64 frame_buffer_base;
    u32 frame_buffer_size;
    u32 pad;
};
static_assert(offsetof(efi_graphics_output_protocol_mode_32_t, frame_buffer_base) == 16);
static_assert(offsetof(efi_graphics_output_protocol_mode_32_t, frame_buffer_size) == 24);

struct efi_graphics_output_protocol_t {
    // The firmware allocates the record returned through info; the caller frees it with FreePool.
    efi_status_t(EFIAPI *query_mode)(efi_graphics_output_protocol_t *self, u32 mode, u64 *size_of_info,
                                     efi_graphics_output_mode_info_t **info);
    efi_status_t(EFIAPI *set_mode)(efi_graphics_output_protocol_t *self, u32 mode);
    void *blt;
    // Points at the current mode, so its state is read from memory without a call.
    efi_graphics_output_protocol_mode_t *mode;
};
static_assert(offsetof(efi_graphics_output_protocol_t, mode) == 24);

struct efi_graphics_output_protocol_32_t {
    u32 query_mode;
    u32 set_mode;
    u32 blt;
    u32 mode;  // efi_graphics_output_protocol_mode_32_t
};
static_assert(offsetof(efi_graphics_output_protocol_32_t, mode) == 12);

struct efi_uga_draw_protocol_t {
    // Reports size, depth and refresh rate but no frame buffer address. The outputs are u32 in
    // both widths.
    efi_status_t(EFIAPI *get_mode)(efi_uga_draw_protocol_t *self, u32 *width, u32 *height, u32 *depth,
                                   u32 *refresh);
    void *set_mode;
    void *blt;
};
struct efi_uga_draw_protocol_32_t {
    u32 get_mode;
    u32 set_mode;
    u32 blt;
};

constexpr u8 VIDEO_TYPE_EFI = 0x70;
constexpr u32 VIDEO_CAPABILITY_SKIP_QUIRKS = 1u << 0;
// Says that the frame buffer base has a meaningful upper half. A base of 0x4000000000 would read
// as 0 if only its low 32 bits were used.
constexpr u32 VIDEO_CAPABILITY_64BIT_BASE = 1u << 1;
