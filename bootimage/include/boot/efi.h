// UEFI records and services as the firmware path uses them, in both the 64-bit
// layouts (called directly) and the 32-bit layouts (reached through the 32-bit
// firmware bridge). Firmware ABI values are plain fixed-width integers: statuses
// are open u64 values (firmware returns codes no list here names), BOOLEAN is a
// byte where any non-zero value is true. Declarations only; no logic.
#pragma once

#include "boot/types.h"

// Under ms_abi the first four integer arguments go in rcx, rdx, r8 and r9, with 32 bytes of shadow
// space left by the caller. A System V build would use rdi, rsi, rdx and rcx instead, so a service
// pointer declared without this attribute would still compile but hand the firmware its arguments
// in the wrong registers.
#define EFIAPI __attribute__((ms_abi))

typedef u64 efi_status_t;
// A plain u16 rather than char16_t, which C++ treats as a distinct type: a u"..." literal does not
// convert to const efi_char16_t * without a cast.
typedef u16 efi_char16_t;
typedef u8 efi_boolean_t;
typedef u64 efi_physical_addr_t;
typedef u64 efi_virtual_addr_t;
typedef u64 efi_tpl_t;  // UINTN
typedef void *efi_handle_t;
typedef void *efi_event_t;

// ---- Status codes --------------------------------------------------------

constexpr efi_status_t EFI_ERROR_BIT = 1ull << 63;
// Puts a small code number under the 64-bit error bit: efi_error(14) is 0x800000000000000E, the
// value of EFI_NOT_FOUND.
constexpr efi_status_t efi_error(u64 code) { return EFI_ERROR_BIT | code; }
// Only bit 63 is tested, so success and the non-zero warnings both give false; compare with
// EFI_SUCCESS where a warning matters. A 32-bit firmware status carries its error flag in bit 31:
// 0x8000000E merely zero-extended to u64 would read as no error, so that flag has to be moved to
// bit 63 before this test.
constexpr bool efi_is_error(efi_status_t s) { return (s & EFI_ERROR_BIT) != 0; }

constexpr efi_status_t EFI_SUCCESS = 0;
constexpr efi_status_t EFI_LOAD_ERROR = efi_error(1);
constexpr efi_status_t EFI_INVALID_PARAMETER = efi_error(2);
constexpr efi_status_t EFI_UNSUPPORTED = efi_error(3);
constexpr efi_status_t EFI_BAD_BUFFER_SIZE = efi_error(4);
// Several services use this as the normal answer to a size query: the size argument comes back
// holding the bytes needed, and the caller retries with a larger buffer. It is error 5, not to be
// confused with the warning EFI_WARN_BUFFER_TOO_SMALL, which is plain 4.
constexpr efi_status_t EFI_BUFFER_TOO_SMALL = efi_error(5);
constexpr efi_status_t EFI_NOT_READY = efi_error(6);
constexpr efi_status_t EFI_DEVICE_ERROR = efi_error(7);
constexpr efi_status_t EFI_WRITE_PROTECTED = efi_error(8);
constexpr efi_status_t EFI_OUT_OF_RESOURCES = efi_error(9);
constexpr efi_status_t EFI_VOLUME_CORRUPTED = efi_error(10);
constexpr efi_status_t EFI_VOLUME_FULL = efi_error(11);
constexpr efi_status_t EFI_NO_MEDIA = efi_error(12);
constexpr efi_status_t EFI_MEDIA_CHANGED = efi_error(13);
constexpr efi_status_t EFI_NOT_FOUND = efi_error(14);
constexpr efi_status_t EFI_ACCESS_DENIED = efi_error(15);
constexpr efi_status_t EFI_NO_RESPONSE = efi_error(16);
constexpr efi_status_t EFI_NO_MAPPING = efi_error(17);
constexpr efi_status_t EFI_TIMEOUT = efi_error(18);
constexpr efi_status_t EFI_NOT_STARTED = efi_error(19);
constexpr efi_status_t EFI_ALREADY_STARTED = efi_error(20);
constexpr efi_status_t EFI_ABORTED = efi_error(21);
constexpr efi_status_t EFI_ICMP_ERROR = efi_error(22);
constexpr efi_status_t EFI_TFTP_ERROR = efi_error(23);
constexpr efi_status_t EFI_PROTOCOL_ERROR = efi_error(24);
constexpr efi_status_t EFI_INCOMPATIBLE_VERSION = efi_error(25);
constexpr efi_status_t EFI_SECURITY_VIOLATION = efi_error(26);
constexpr efi_status_t EFI_CRC_ERROR = efi_error(27);
constexpr efi_status_t EFI_END_OF_MEDIA = efi_error(28);
// The numbering jumps from 28 to 31 here, so a code cannot be worked out from its position in this
// list.
constexpr efi_status_t EFI_END_OF_FILE = efi_error(31);
constexpr efi_status_t EFI_INVALID_LANGUAGE = efi_error(32);
constexpr efi_status_t EFI_COMPROMISED_DATA = efi_error(33);

// Warnings reuse the low numbers without the error bit: 1 here is a warning, while efi_error(1) is
// EFI_LOAD_ERROR. Masking off the top bit before comparing would mix the two up.
constexpr efi_status_t EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr efi_status_t EFI_WARN_DELETE_FAILURE = 2;
constexpr efi_status_t EFI_WARN_WRITE_FAILURE = 3;
constexpr efi_status_t EFI_WARN_BUFFER_TOO_SMALL = 4;
constexpr efi_status_t EFI_WARN_STALE_DATA = 5;

// ---- Common records --------------------------------------------------------

struct efi_guid_t {
    // The first three fields are stored little-endian and data4 in plain byte order. A GUID whose
    // text starts 01234567- therefore begins in memory with 67 45 23 01, which matters when
    // comparing raw bytes with the printed form.
    u32 data1;
    u16 data2;
    u16 data3;
    u8 data4[8];
};
static_assert(sizeof(efi_guid_t) == 16);

struct efi_table_hdr_t {
    u64 signature;
    // The major version is in the high 16 bits and the minor in the low 16, with the minor counted
    // in tenths: UEFI 2.7 reads as (2 << 16) | 70, or 0x00020046. Compare whole values to test for
    // a minimum version.
    u32 revision;
    u32 headersize;
    // Computed over headersize bytes with this field taken as zero. Code that replaces a pointer
    // in a firmware table must zero the field, recompute the sum and store it, or the table no
    // longer verifies.
    u32 crc32;
    u32 reserved;
};
static_assert(sizeof(efi_table_hdr_t) == 24);

// Read as a little-endian u64, the lowest byte is the first character: 0x49 is 'I', then 0x42 'B'.
// Comparing the hdr.signature field with the number is therefore the same as comparing the eight
// text bytes.
constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
constexpr u64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"
constexpr u64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

struct EFI_INPUT_KEY {
    // A key arrives in one of two ways: printable keys set unicode_char and leave scan_code zero,
    // while arrows, function keys and the like set scan_code and leave unicode_char zero. Check
    // both before deciding that a key is unknown.
    u16 scan_code;
    efi_char16_t unicode_char;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

// Event types, task priorities and timer kinds.
constexpr u32 EVT_TIMER = 0x80000000;
constexpr u32 EVT_RUNTIME = 0x40000000;
constexpr u32 EVT_NOTIFY_WAIT = 0x00000100;
constexpr u32 EVT_NOTIFY_SIGNAL = 0x00000200;
// A complete event type, not a flag to combine: 0x201 already contains the EVT_NOTIFY_SIGNAL bit,
// 0x200. In the same way 0x60000202 below already contains EVT_RUNTIME and EVT_NOTIFY_SIGNAL.
constexpr u32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
constexpr u32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

// A larger number means a higher priority, and a notification runs only while the current level is
// below its own. Raising to TPL_HIGH_LEVEL holds off the timer interrupt too, so keep such
// stretches short and restore the level that raise_tpl returned.
constexpr efi_tpl_t TPL_APPLICATION = 4;
constexpr efi_tpl_t TPL_CALLBACK = 8;
constexpr efi_tpl_t TPL_NOTIFY = 16;
constexpr efi_tpl_t TPL_HIGH_LEVEL = 31;

typedef u32 efi_timer_delay_t;  // an enumeration: 4 bytes in both widths
constexpr efi_timer_delay_t TimerCancel = 0;
// Trigger times for set_timer are in units of 100 ns, so one second is 10,000,000. Periodic
// repeats at that interval and relative fires once after it; TimerCancel ignores the time.
constexpr efi_timer_delay_t TimerPeriodic = 1;
constexpr efi_timer_delay_t TimerRelative = 2;

// Allocation kinds and memory types (enumerations, 4 bytes).
typedef u32 efi_allocate_type_t;
// The kind decides how allocate_pages reads *memory on entry: ignored for any pages, the highest
// acceptable address for a maximum, and the exact start for a fixed address. On success the same
// variable receives the start of the block, so it must be set again before a retry.
constexpr efi_allocate_type_t EFI_ALLOCATE_ANY_PAGES = 0;
constexpr efi_allocate_type_t EFI_ALLOCATE_MAX_ADDRESS = 1;
constexpr efi_allocate_type_t EFI_ALLOCATE_ADDRESS = 2;

typedef u32 efi_memory_type_t;
constexpr efi_memory_type_t EFI_RESERVED_TYPE = 0;
constexpr efi_memory_type_t EFI_LOADER_CODE = 1;
constexpr efi_memory_type_t EFI_LOADER_DATA = 2;
// Boot services code and data belong to the firmware only until exit_boot_services succeeds; after
// that the system may reuse them, like loader memory and conventional memory. Runtime services
// regions and EFI_ACPI_MEMORY_NVS must stay untouched for as long as the system runs.
constexpr efi_memory_type_t EFI_BOOT_SERVICES_CODE = 3;
constexpr efi_memory_type_t EFI_BOOT_SERVICES_DATA = 4;
constexpr efi_memory_type_t EFI_RUNTIME_SERVICES_CODE = 5;
constexpr efi_memory_type_t EFI_RUNTIME_SERVICES_DATA = 6;
constexpr efi_memory_type_t EFI_CONVENTIONAL_MEMORY = 7;
constexpr efi_memory_type_t EFI_UNUSABLE_MEMORY = 8;
constexpr efi_memory_type_t EFI_ACPI_RECLAIM_MEMORY = 9;
constexpr efi_memory_type_t EFI_ACPI_MEMORY_NVS = 10;
constexpr efi_memory_type_t EFI_MEMORY_MAPPED_IO = 11;
constexpr efi_memory_type_t EFI_MEMORY_MAPPED_IO_PORT_SPACE = 12;
constexpr efi_memory_type_t EFI_PAL_CODE = 13;
constexpr efi_memory_type_t EFI_PERSISTENT_MEMORY = 14;
constexpr efi_memory_type_t EFI_UNACCEPTED_MEMORY = 15;

// One memory-map entry. Walk a map by the descriptor size the firmware reports,
// never by sizeof: firmware descriptors are often larger than this record.
struct efi_memory_desc_t {
    // Kept as a raw u32, because firmware and loaders may report types above the named list, such
    // as vendor-defined ranges. A switch on it needs a default that treats unknown types as not
    // usable.
    u32 type;
    // Named padding that puts phys_addr on an 8-byte boundary. Since the record holds no pointers,
    // its layout is the same for 32-bit and 64-bit firmware.
    u32 pad;
    u64 phys_addr;
    u64 virt_addr;
    // Counts 4 KiB pages whatever page size the processor uses: 0x100 pages cover 1 MiB. The end
    // of a region is phys_addr + (num_pages << 12), and it is exclusive.
    u64 num_pages;
    u64 attribute;
};
static_assert(sizeof(efi_memory_desc_t) == 40);
static_assert(offsetof(efi_memory_desc_t, phys_addr) == 8);
static_assert(offsetof(efi_memory_desc_t, num_pages) == 24);
static_assert(offsetof(efi_memory_desc_t, attribute) == 32);

// The cacheability bits from here to EFI_MEMORY_UCE say what a region supports, not how it is
// mapped now, so several may be set together, for example UC, WC, WT and WB as 0xF.
constexpr u64 EFI_MEMORY_UC = 0x1;
constexpr u64 EFI_MEMORY_WC = 0x2;
constexpr u64 EFI_MEMORY_WT = 0x4;
constexpr u64 EFI_MEMORY_WB = 0x8;
constexpr u64 EFI_MEMORY_UCE = 0x10;
constexpr u64 EFI_MEMORY_WP = 0x1000;
constexpr u64 EFI_MEMORY_RP = 0x2000;
constexpr u64 EFI_MEMORY_XP = 0x4000;
constexpr u64 EFI_MEMORY_NV = 0x8000;
constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr u64 EFI_MEMORY_RO = 0x20000;
constexpr u64 EFI_MEMORY_SP = 0x40000;
// Marks a region the runtime services still need after boot. It must be mapped, and given a
// virt_addr if set_virtual_address_map is to be called.
constexpr u64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// Interface kinds and search kinds (enumerations, 4 bytes).
typedef u32 efi_interface_type_t;
constexpr efi_interface_type_t EFI_NATIVE_INTERFACE = 0;
typedef u32 efi_locate_search_type_t;
// The search kind decides which arguments count: AllHandles ignores both the protocol and the key,
// ByRegisterNotify uses the key obtained from register_protocol_notify, and ByProtocol uses the
// protocol GUID.
constexpr efi_locate_search_type_t AllHandles = 0;
constexpr efi_locate_search_type_t ByRegisterNotify = 1;
constexpr efi_locate_search_type_t ByProtocol = 2;

typedef u32 efi_reset_type_t;

constexpr u32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
constexpr u32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
constexpr u32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
constexpr u32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
constexpr u32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
constexpr u32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

struct efi_device_path_protocol_t {
    u8 type;
    u8 sub_type;
    // A little-endian length that includes this 4-byte header, so {0x0c, 0x02} means 524 bytes.
    // Keeping it as two bytes gives the record an alignment of 1, since nodes are packed and may
    // start at an odd address. A walk adds this length to reach the next node, so a value below 4
    // must stop it, or it might never advance.
    u8 length[2];
};
static_assert(sizeof(efi_device_path_protocol_t) == 4);

struct efi_time_t {
    u16 year;
    u8 month;
    u8 day;
    u8 hour;
    u8 minute;
    u8 second;
    u8 pad1;
    u32 nanosecond;
    // Minutes from UTC in the range -1440 to 1440, or 2047 when the firmware does not know the
    // zone; test for 2047 before doing arithmetic.
    s16 time_zone;
    u8 daylight;
    u8 pad2;
};
static_assert(sizeof(efi_time_t) == 16);

struct efi_time_capabilities_t {
    u32 resolution;
    u32 accuracy;
    efi_boolean_t sets_to_zero;
};

struct efi_open_protocol_information_entry_t {
    efi_handle_t agent_handle;
    efi_handle_t controller_handle;
    u32 attributes;
    u32 open_count;
};
// Two 8-byte handles and two u32 fields make 24. With 4-byte pointers the size would be 16, so
// this check, like the pointer-based ones below, ties the header to a 64-bit build.
static_assert(sizeof(efi_open_protocol_information_entry_t) == 24);

struct efi_capsule_header_t;

typedef void(EFIAPI *efi_event_notify_t)(efi_event_t event, void *context);

// ---- Console protocols ----------------------------------------------------

struct efi_simple_text_output_mode_t {
    s32 max_mode;
    // Valid mode numbers run from 0 to max_mode - 1, but a number in that range can still be
    // refused by query_mode, so check its status while enumerating.
    s32 mode;
    s32 attribute;
    s32 cursor_column;
    s32 cursor_row;
    efi_boolean_t cursor_visible;
};
// Five s32 fields take 20 bytes, the flag one more, and padding to 4-byte alignment makes 24.
// Having no pointers, the record can be read as it stands through the mode address in either
// protocol layout.
static_assert(sizeof(efi_simple_text_output_mode_t) == 24);

struct efi_simple_text_output_protocol_t {
    efi_status_t(EFIAPI *reset)(efi_simple_text_output_protocol_t *self, efi_boolean_t extended);
    // Takes a null-terminated 16-bit string. A newline alone only moves down a row, so a line has
    // to end in carriage return and line feed to start at column 0.
    efi_status_t(EFIAPI *output_string)(efi_simple_text_output_protocol_t *self,
                                        const efi_char16_t *string);
    efi_status_t(EFIAPI *test_string)(efi_simple_text_output_protocol_t *self,
                                      const efi_char16_t *string);
    // The column and row outputs are UINTN: u64 here but only 4 bytes wide on 32-bit firmware. A
    // bridged call that passes a u64 address gets just the low half written, so the upper half
    // must be zero beforehand.
    efi_status_t(EFIAPI *query_mode)(efi_simple_text_output_protocol_t *self, u64 mode_number,
                                     u64 *columns, u64 *rows);
    efi_status_t(EFIAPI *set_mode)(efi_simple_text_output_protocol_t *self, u64 mode_number);
    efi_status_t(EFIAPI *set_attribute)(efi_simple_text_output_protocol_t *self, u64 attribute);
    efi_status_t(EFIAPI *clear_screen)(efi_simple_text_output_protocol_t *self);
    efi_status_t(EFIAPI *set_cursor_position)(efi_simple_text_output_protocol_t *self, u64 column,
                                              u64 row);
    efi_status_t(EFIAPI *enable_cursor)(efi_simple_text_output_protocol_t *self,
                                        efi_boolean_t visible);
    efi_simple_text_output_mode_t *mode;
};
static_assert(offsetof(efi_simple_text_output_protocol_t, output_string) == 8);
static_assert(offsetof(efi_simple_text_output_protocol_t, mode) == 72);
static_assert(sizeof(efi_simple_text_output_protocol_t) == 80);

struct efi_simple_text_input_protocol_t {
    efi_status_t(EFIAPI *reset)(efi_simple_text_input_protocol_t *self, efi_boolean_t extended);
    // Does not block: it returns EFI_NOT_READY when no key is pending. To wait, pass wait_for_key
    // to wait_for_event first, or poll it with check_event.
    efi_status_t(EFIAPI *read_key_stroke)(efi_simple_text_input_protocol_t *self,
                                          EFI_INPUT_KEY *key);
    efi_event_t wait_for_key;
};
static_assert(offsetof(efi_simple_text_input_protocol_t, read_key_stroke) == 8);
static_assert(offsetof(efi_simple_text_input_protocol_t, wait_for_key) == 16);
static_assert(sizeof(efi_simple_text_input_protocol_t) == 24);

// 32-bit layouts: every pointer, handle and event is a u32.
struct efi_simple_text_output_protocol_32_t {
    // These are addresses of 32-bit code, so they cannot be cast to the pointer types above and
    // called; they go to the bridge as numbers. Converting a u32 to a 64-bit pointer must
    // zero-extend, otherwise addresses from 2 GiB up would change.
    u32 reset;
    u32 output_string;
    u32 test_string;
    u32 query_mode;
    u32 set_mode;
    u32 set_attribute;
    u32 clear_screen;
    u32 set_cursor_position;
    u32 enable_cursor;
    u32 mode;
};
static_assert(offsetof(efi_simple_text_output_protocol_32_t, output_string) == 4);
static_assert(sizeof(efi_simple_text_output_protocol_32_t) == 40);

struct efi_simple_text_input_protocol_32_t {
    u32 reset;
    u32 read_key_stroke;
    u32 wait_for_key;
};
static_assert(offsetof(efi_simple_text_input_protocol_32_t, read_key_stroke) == 4);
static_assert(offsetof(efi_simple_text_input_protocol_32_t, wait_for_key) == 8);
static_assert(sizeof(efi_simple_text_input_protocol_32_t) == 12);

// ---- Boot services, in their published order --------------------------------

struct efi_boot_services_t {
    efi_table_hdr_t hdr;
    // Returns the previous level, which the caller keeps and passes to restore_tpl. The new level
    // must not be lower than the current one.
    efi_tpl_t(EFIAPI *raise_tpl)(efi_tpl_t new_tpl);
    void(EFIAPI *restore_tpl)(efi_tpl_t old_tpl);
    efi_status_t(EFIAPI *allocate_pages)(efi_allocate_type_t type, efi_memory_type_t memory_type,
                                         u64 pages, efi_physical_addr_t *memory);
    efi_status_t(EFIAPI *free_pages)(efi_physical_addr_t memory, u64 pages);
    // memory_map_size is in and out: too small a buffer gives EFI_BUFFER_TOO_SMALL and the size
    // needed. Allocating that buffer can itself add map entries, so leave room for a few more
    // descriptors. Step through the result by *descriptor_size, and keep *map_key for
    // exit_boot_services.
    efi_status_t(EFIAPI *get_memory_map)(u64 *memory_map_size, efi_memory_desc_t *memory_map,
                                         u64 *map_key, u64 *descriptor_size,
                                         u32 *descriptor_version);
    efi_status_t(EFIAPI *allocate_pool)(efi_memory_type_t pool_type, u64 size, void **buffer);
    efi_status_t(EFIAPI *free_pool)(void *buffer);
    efi_status_t(EFIAPI *create_event)(u32 type, efi_tpl_t notify_tpl,
                                       efi_event_notify_t notify_function, void *notify_context,
                                       efi_event_t *event);
    efi_status_t(EFIAPI *set_timer)(efi_event_t event, efi_timer_delay_t type, u64 trigger_time);
    // Blocks until one of the events is signalled and stores its array position in *index. It
    // works only at TPL_APPLICATION; at a higher level it returns EFI_UNSUPPORTED.
    efi_status_t(EFIAPI *wait_for_event)(u64 number_of_events, efi_event_t *event, u64 *index);
    efi_status_t(EFIAPI *signal_event)(efi_event_t event);
    efi_status_t(EFIAPI *close_event)(efi_event_t event);
    efi_status_t(EFIAPI *check_event)(efi_event_t event);
    efi_status_t(EFIAPI *install_protocol_interface)(efi_handle_t *handle, efi_guid_t *protocol,
                                                     efi_interface_type_t interface_type,
                                                     void *interface);
    efi_status_t(EFIAPI *reinstall_protocol_interface)(efi_handle_t handle, efi_guid_t *protocol,
                                                       void *old_interface, void *new_interface);
    efi_status_t(EFIAPI *uninstall_protocol_interface)(efi_handle_t handle, efi_guid_t *protocol,
                                                       void *interface);
    efi_status_t(EFIAPI *handle_protocol)(efi_handle_t handle, efi_guid_t *protocol,
                                          void **interface);
    // Holds the place of slot 17. Removing it would move each later service down by 8 bytes, so
    // that calls would land on the wrong function.
    void *reserved;
    efi_status_t(EFIAPI *register_protocol_notify)(efi_guid_t *protocol, efi_event_t event,
                                                   void **registration);
    // buffer_size counts bytes, not handles: divide by the handle size, 8 here and 4 on 32-bit
    // firmware, to get the count. locate_handle_buffer instead returns a count and a pool buffer
    // that the caller releases with free_pool.
    efi_status_t(EFIAPI *locate_handle)(efi_locate_search_type_t search_type,
                                        efi_guid_t *protocol, void *search_key, u64 *buffer_size,
                                        efi_handle_t *buffer);
    efi_status_t(EFIAPI *locate_device_path)(efi_guid_t *protocol,
                                             efi_device_path_protocol_t **device_path,
                                             efi_handle_t *device);
    // Adds a table under the GUID or replaces the one already there; a null table removes the
    // entry.
    efi_status_t(EFIAPI *install_configuration_table)(efi_guid_t *guid, void *table);
    efi_status_t(EFIAPI *load_image)(efi_boolean_t boot_policy, efi_handle_t parent_image_handle,
                                     efi_device_path_protocol_t *device_path, void *source_buffer,
                                     u64 source_size, efi_handle_t *image_handle);
    efi_status_t(EFIAPI *start_image)(efi_handle_t image_handle, u64 *exit_data_size,
                                      efi_char16_t **exit_data);
    efi_status_t(EFIAPI *exit)(efi_handle_t image_handle, efi_status_t exit_status,
                               u64 exit_data_size, efi_char16_t *exit_data);
    efi_status_t(EFIAPI *unload_image)(efi_handle_t image_handle);
    // Succeeds only if map_key matches the current memory map. Any allocation after get_memory_map
    // can make the key stale, which returns EFI_INVALID_PARAMETER; fetch the map again and retry.
    // Once it succeeds, neither boot services nor the console protocols may be called.
    efi_status_t(EFIAPI *exit_boot_services)(efi_handle_t image_handle, u64 map_key);
    efi_status_t(EFIAPI *get_next_monotonic_count)(u64 *count);
    efi_status_t(EFIAPI *stall)(u64 microseconds);
    // The timeout is in seconds, and zero turns the watchdog off.
    efi_status_t(EFIAPI *set_watchdog_timer)(u64 timeout, u64 watchdog_code, u64 data_size,
                                             efi_char16_t *watchdog_data);
    efi_status_t(EFIAPI *connect_controller)(efi_handle_t controller_handle,
                                             efi_handle_t *driver_image_handle,
                                             efi_device_path_protocol_t *remaining_device_path,
                                             efi_boolean_t recursive);
    efi_status_t(EFIAPI *disconnect_controller)(efi_handle_t controller_handle,
                                                efi_handle_t driver_image_handle,
                                                efi_handle_t child_handle);
    efi_status_t(EFIAPI *open_protocol)(efi_handle_t handle, efi_guid_t *protocol,
                                        void **interface, efi_handle_t agent_handle,
                                        efi_handle_t controller_handle, u32 attributes);
    efi_status_t(EFIAPI *close_protocol)(efi_handle_t handle, efi_guid_t *protocol,
                                         efi_handle_t agent_handle,
                                         efi_handle_t controller_handle);
    efi_status_t(EFIAPI *open_protocol_information)(
        efi_handle_t handle, efi_guid_t *protocol,
        efi_open_protocol_information_entry_t **entry_buffer, u64 *entry_count);
    efi_status_t(EFIAPI *protocols_per_handle)(efi_handle_t handle,
                                               efi_guid_t ***protocol_buffer,
                                               u64 *protocol_buffer_count);
    efi_status_t(EFIAPI *locate_handle_buffer)(efi_locate_search_type_t search_type,
                                               efi_guid_t *protocol, void *search_key,
                                               u64 *no_handles, efi_handle_t **buffer);
    efi_status_t(EFIAPI *locate_protocol)(efi_guid_t *protocol, void *registration,
                                          void **interface);
    // Variable argument lists: a handle, then (protocol, interface) pairs ending
    // with a null protocol.
    efi_status_t(EFIAPI *install_multiple_protocol_interfaces)(efi_handle_t *handle, ...);
    efi_status_t(EFIAPI *uninstall_multiple_protocol_interfaces)(efi_handle_t handle, ...);
    efi_status_t(EFIAPI *calculate_crc32)(void *data, u64 data_size, u32 *crc32);
    void(EFIAPI *copy_mem)(void *destination, const void *source, u64 length);
    void(EFIAPI *set_mem)(void *buffer, u64 size, u8 value);
    efi_status_t(EFIAPI *create_event_ex)(u32 type, efi_tpl_t notify_tpl,
                                          efi_event_notify_t notify_function,
                                          const void *notify_context,
                                          const efi_guid_t *event_group, efi_event_t *event);
};

// Slot numbers of the boot services, counted from the first function after the
// header; both layouts keep this order. The 64-bit offset is 24 + 8 * slot, the
// 32-bit one 24 + 4 * slot.
enum efi_boot_service_slot : u32 {
    BS_RAISE_TPL, BS_RESTORE_TPL, BS_ALLOCATE_PAGES, BS_FREE_PAGES, BS_GET_MEMORY_MAP,
    BS_ALLOCATE_POOL, BS_FREE_POOL, BS_CREATE_EVENT, BS_SET_TIMER, BS_WAIT_FOR_EVENT,
    BS_SIGNAL_EVENT, BS_CLOSE_EVENT, BS_CHECK_EVENT, BS_INSTALL_PROTOCOL_INTERFACE,
    BS_REINSTALL_PROTOCOL_INTERFACE, BS_UNINSTALL_PROTOCOL_INTERFACE, BS_HANDLE_PROTOCOL,
    BS_RESERVED, BS_REGISTER_PROTOCOL_NOTIFY, BS_LOCATE_HANDLE, BS_LOCATE_DEVICE_PATH,
    BS_INSTALL_CONFIGURATION_TABLE, BS_LOAD_IMAGE, BS_START_IMAGE, BS_EXIT, BS_UNLOAD_IMAGE,
    BS_EXIT_BOOT_SERVICES, BS_GET_NEXT_MONOTONIC_COUNT, BS_STALL, BS_SET_WATCHDOG_TIMER,
    BS_CONNECT_CONTROLLER, BS_DISCONNECT_CONTROLLER, BS_OPEN_PROTOCOL, BS_CLOSE_PROTOCOL,
    BS_OPEN_PROTOCOL_INFORMATION, BS_PROTOCOLS_PER_HANDLE, BS_LOCATE_HANDLE_BUFFER,
    BS_LOCATE_PROTOCOL, BS_INSTALL_MULTIPLE_PROTOCOL_INTERFACES,
    BS_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES, BS_CALCULATE_CRC32, BS_COPY_MEM, BS_SET_MEM,
    BS_CREATE_EVENT_EX,
    // Must stay last: it equals the number of slots, 44, and sizes both the 32-bit array and the
    // checks below.
    BS_SLOT_COUNT
};

// Compares a struct member with its slot number, so an entry added to only one of the two lists
// stops the build. Members without a check, such as start_image and exit, have to be kept in step
// by hand: swapping two neighbours of equal size changes no total.
#define EFI_BS_OFFSET_CHECK(member, slot) \
    static_assert(offsetof(efi_boot_services_t, member) == 24 + 8 * (slot))
EFI_BS_OFFSET_CHECK(raise_tpl, BS_RAISE_TPL);
EFI_BS_OFFSET_CHECK(allocate_pages, BS_ALLOCATE_PAGES);
EFI_BS_OFFSET_CHECK(get_memory_map, BS_GET_MEMORY_MAP);
EFI_BS_OFFSET_CHECK(allocate_pool, BS_ALLOCATE_POOL);
EFI_BS_OFFSET_CHECK(free_pool, BS_FREE_POOL);
EFI_BS_OFFSET_CHECK(create_event, BS_CREATE_EVENT);
EFI_BS_OFFSET_CHECK(set_timer, BS_SET_TIMER);
EFI_BS_OFFSET_CHECK(wait_for_event, BS_WAIT_FOR_EVENT);
EFI_BS_OFFSET_CHECK(close_event, BS_CLOSE_EVENT);
EFI_BS_OFFSET_CHECK(check_event, BS_CHECK_EVENT);
EFI_BS_OFFSET_CHECK(handle_protocol, BS_HANDLE_PROTOCOL);
EFI_BS_OFFSET_CHECK(reserved, BS_RESERVED);
EFI_BS_OFFSET_CHECK(locate_handle, BS_LOCATE_HANDLE);
EFI_BS_OFFSET_CHECK(install_configuration_table, BS_INSTALL_CONFIGURATION_TABLE);
EFI_BS_OFFSET_CHECK(load_image, BS_LOAD_IMAGE);
EFI_BS_OFFSET_CHECK(exit_boot_services, BS_EXIT_BOOT_SERVICES);
EFI_BS_OFFSET_CHECK(stall, BS_STALL);
EFI_BS_OFFSET_CHECK(open_protocol, BS_OPEN_PROTOCOL);
EFI_BS_OFFSET_CHECK(locate_handle_buffer, BS_LOCATE_HANDLE_BUFFER);
EFI_BS_OFFSET_CHECK(locate_protocol, BS_LOCATE_PROTOCOL);
EFI_BS_OFFSET_CHECK(calculate_crc32, BS_CALCULATE_CRC32);
EFI_BS_OFFSET_CHECK(set_mem, BS_SET_MEM);
EFI_BS_OFFSET_CHECK(create_event_ex, BS_CREATE_EVENT_EX);
#undef EFI_BS_OFFSET_CHECK
// Literal offsets pin the lists to the firmware ABI. If the struct and the enum both gained the
// same extra entry, the slot checks above would still agree, but these would not. Slot 4 gives 24
// + 32 = 0x38, and slot 26 gives 24 + 208 = 0xe8.
static_assert(offsetof(efi_boot_services_t, get_memory_map) == 0x38);
static_assert(offsetof(efi_boot_services_t, exit_boot_services) == 0xe8);
static_assert(sizeof(efi_boot_services_t) == 24 + 8 * BS_SLOT_COUNT);
static_assert(sizeof(efi_boot_services_t) == 376);

struct efi_boot_services_32_t {
    efi_table_hdr_t hdr;
    // For example, slot[BS_EXIT_BOOT_SERVICES] lies at 24 + 4 * 26 = 128, against 232 in the
    // 64-bit table.
    u32 slot[BS_SLOT_COUNT];  // indexed by efi_boot_service_slot
};
static_assert(offsetof(efi_boot_services_32_t, slot) == 24);
static_assert(sizeof(efi_boot_services_32_t) == 200);

// ---- Runtime services -------------------------------------------------------

struct efi_runtime_services_t {
    efi_table_hdr_t hdr;
    efi_status_t(EFIAPI *get_time)(efi_time_t *time, efi_time_capabilities_t *capabilities);
    efi_status_t(EFIAPI *set_time)(efi_time_t *time);
    efi_status_t(EFIAPI *get_wakeup_time)(efi_boolean_t *enabled, efi_boolean_t *pending,
                                          efi_time_t *time);
    efi_status_t(EFIAPI *set_wakeup_time)(efi_boolean_t enable, efi_time_t *time);
    // May be called only once, after exit_boot_services, while the old physical mappings are still
    // in place. The map passed in holds the runtime regions with virt_addr filled in, and
    // descriptor_size must be the stride the firmware reported.
    efi_status_t(EFIAPI *set_virtual_address_map)(u64 memory_map_size, u64 descriptor_size,
                                                  u32 descriptor_version,
                                                  efi_memory_desc_t *virtual_map);
    efi_status_t(EFIAPI *convert_pointer)(u64 debug_disposition, void **address);
    // data_size is in and out, in bytes: a buffer that is too small gives EFI_BUFFER_TOO_SMALL
    // with the size needed, so a first call with size 0 asks for the length.
    efi_status_t(EFIAPI *get_variable)(efi_char16_t *variable_name, efi_guid_t *vendor_guid,
                                       u32 *attributes, u64 *data_size, void *data);
    // Steps through the variables: start with an empty name, then pass back the name and GUID from
    // the previous call unchanged until EFI_NOT_FOUND. The name size is in bytes, including the
    // terminator.
    efi_status_t(EFIAPI *get_next_variable_name)(u64 *variable_name_size,
                                                 efi_char16_t *variable_name,
                                                 efi_guid_t *vendor_guid);
    efi_status_t(EFIAPI *set_variable)(efi_char16_t *variable_name, efi_guid_t *vendor_guid,
                                       u32 attributes, u64 data_size, void *data);
    efi_status_t(EFIAPI *get_next_high_mono_count)(u32 *high_count);
    // Returns no status, because a successful reset does not come back to the caller.
    void(EFIAPI *reset_system)(efi_reset_type_t reset_type, efi_status_t reset_status,
                               u64 data_size, void *reset_data);
    // This service and the two after it came with UEFI 2.0; check hdr.revision and hdr.headersize
    // before reading their slots on older firmware.
    efi_status_t(EFIAPI *update_capsule)(efi_capsule_header_t **capsule_header_array,
                                         u64 capsule_count, efi_physical_addr_t scatter_gather_list);
    efi_status_t(EFIAPI *query_capsule_capabilities)(efi_capsule_header_t **capsule_header_array,
                                                     u64 capsule_count, u64 *maximum_capsule_size,
                                                     efi_reset_type_t *reset_type);
    efi_status_t(EFIAPI *query_variable_info)(u32 attributes, u64 *maximum_variable_storage_size,
                                              u64 *remaining_variable_storage_size,
                                              u64 *maximum_variable_size);
};

enum efi_runtime_service_slot : u32 {
    RT_GET_TIME, RT_SET_TIME, RT_GET_WAKEUP_TIME, RT_SET_WAKEUP_TIME, RT_SET_VIRTUAL_ADDRESS_MAP,
    RT_CONVERT_POINTER, RT_GET_VARIABLE, RT_GET_NEXT_VARIABLE_NAME, RT_SET_VARIABLE,
    RT_GET_NEXT_HIGH_MONO_COUNT, RT_RESET_SYSTEM, RT_UPDATE_CAPSULE, RT_QUERY_CAPSULE_CAPABILITIES,
    RT_QUERY_VARIABLE_INFO,
    RT_SLOT_COUNT
};
// Ties member order to the slot numbers at selected points: RT_GET_VARIABLE is 6, so its offset is
// 24 + 48 = 72 here and 24 + 24 = 48 in the 32-bit table.
static_assert(offsetof(efi_runtime_services_t, get_variable) == 24 + 8 * RT_GET_VARIABLE);
static_assert(offsetof(efi_runtime_services_t, set_variable) == 24 + 8 * RT_SET_VARIABLE);
static_assert(offsetof(efi_runtime_services_t, reset_system) == 24 + 8 * RT_RESET_SYSTEM);
static_assert(offsetof(efi_runtime_services_t, query_variable_info) ==
              24 + 8 * RT_QUERY_VARIABLE_INFO);
static_assert(sizeof(efi_runtime_services_t) == 24 + 8 * RT_SLOT_COUNT);
static_assert(sizeof(efi_runtime_services_t) == 136);

struct efi_runtime_services_32_t {
    efi_table_hdr_t hdr;
    u32 slot[RT_SLOT_COUNT];  // indexed by efi_runtime_service_slot
};
static_assert(sizeof(efi_runtime_services_32_t) == 80);

// ---- Configuration tables and the system table -------------------------------

struct efi_config_table_64_t {
    efi_guid_t guid;
    u64 table;
};
static_assert(offsetof(efi_config_table_64_t, table) == 16);
static_assert(sizeof(efi_config_table_64_t) == 24);

struct efi_config_table_32_t {
    efi_guid_t guid;
    u32 table;
};
static_assert(offsetof(efi_config_table_32_t, table) == 16);
// The 32-bit entry has no tail padding, since its widest member is 4 bytes. Entry 3 starts at byte
// 60 here but at 72 in the 64-bit array, so a walk must pick the stride by firmware width.
static_assert(sizeof(efi_config_table_32_t) == 20);

struct efi_system_table_64_t {
    efi_table_hdr_t hdr;
    u64 fw_vendor;  // const efi_char16_t *
    u32 fw_revision;
    // Fills the gap between the 4-byte revision and the 8-byte handle. The compiler would leave
    // the same gap; naming it keeps the offsets visible.
    u32 pad;
    efi_handle_t con_in_handle;
    efi_simple_text_input_protocol_t *con_in;
    efi_handle_t con_out_handle;
    // After exit_boot_services the firmware clears the console fields and boottime, so code that
    // may run on both sides of that call must check them for null. The runtime pointer and the
    // configuration tables remain.
    efi_simple_text_output_protocol_t *con_out;
    efi_handle_t std_err_handle;
    efi_simple_text_output_protocol_t *std_err;
    efi_runtime_services_t *runtime;
    efi_boot_services_t *boottime;
    // The standard makes this count a UINTN, 8 bytes on 64-bit firmware. Reading the low half
    // works because the layout is little-endian and the count is small; pad2 covers the upper
    // half.
    u32 nr_tables;
    u32 pad2;
    u64 tables;  // efi_config_table_64_t[nr_tables]
};
static_assert(offsetof(efi_system_table_64_t, fw_vendor) == 0x18);
static_assert(offsetof(efi_system_table_64_t, fw_revision) == 0x20);
static_assert(offsetof(efi_system_table_64_t, con_in_handle) == 0x28);
static_assert(offsetof(efi_system_table_64_t, con_in) == 0x30);
static_assert(offsetof(efi_system_table_64_t, con_out_handle) == 0x38);
static_assert(offsetof(efi_system_table_64_t, con_out) == 0x40);
static_assert(offsetof(efi_system_table_64_t, std_err_handle) == 0x48);
static_assert(offsetof(efi_system_table_64_t, std_err) == 0x50);
static_assert(offsetof(efi_system_table_64_t, runtime) == 0x58);
static_assert(offsetof(efi_system_table_64_t, boottime) == 0x60);
static_assert(offsetof(efi_system_table_64_t, nr_tables) == 0x68);
static_assert(offsetof(efi_system_table_64_t, tables) == 0x70);
static_assert(sizeof(efi_system_table_64_t) == 0x78);

struct efi_system_table_32_t {
    efi_table_hdr_t hdr;
    u32 fw_vendor;
    u32 fw_revision;
    u32 con_in_handle;
    u32 con_in;
    u32 con_out_handle;
    u32 con_out;
    u32 std_err_handle;
    u32 std_err;
    u32 runtime;
    u32 boottime;
    u32 nr_tables;
    // At 0x44 rather than 0x70, because the pointers are half as wide and no padding is needed.
    // Choose the layout by firmware width before reading past fw_vendor, the last field that
    // starts at the same offset in both.
    u32 tables;  // efi_config_table_32_t[nr_tables]
};
static_assert(offsetof(efi_system_table_32_t, fw_vendor) == 0x18);
static_assert(offsetof(efi_system_table_32_t, fw_revision) == 0x1c);
static_assert(offsetof(efi_system_table_32_t, con_in) == 0x24);
static_assert(offsetof(efi_system_table_32_t, con_out) == 0x2c);
static_assert(offsetof(efi_system_table_32_t, runtime) == 0x38);
static_assert(offsetof(efi_system_table_32_t, boottime) == 0x3c);
static_assert(offsetof(efi_system_table_32_t, nr_tables) == 0x40);
static_assert(offsetof(efi_system_table_32_t, tables) == 0x44);
static_assert(sizeof(efi_system_table_32_t) == 0x48);
