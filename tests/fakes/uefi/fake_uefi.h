// A fake UEFI firmware for host tests. The firmware-path code runs unchanged
// against it: the 64-bit system table, boot and runtime services and console
// protocols live in host memory with ms_abi functions; the 32-bit tables live
// below 4 GiB (MAP_32BIT) and their function addresses are tokens that the host
// call_32bit_firmware dispatches. Every service call is logged, any call can be
// scripted to fail, and every boot-service slot is filled: a service nobody has
// implemented yet records the call and answers EFI_UNSUPPORTED.
//
// Extending it: implement a service once as a member taking u64 arguments, then
// bind it in both forms with bind_boot_service (see fake_uefi_events.cpp). Use
// arg_ptr for pointer arguments and store_uintn for UINTN/handle outputs so the
// 32-bit form reads and writes 32-bit values.
#pragma once

#include <cstdint>
#include <array>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot/efi.h"
#include "boot/efi_device_protocols.h"
#include "boot/efi_protocols.h"

// Raised for firmware misuse a real firmware would hang or crash on (a wait that
// can never end, a call through a 32-bit address that is no function, a pointer
// handed to 32-bit firmware that does not lie below 4 GiB).
struct fake_uefi_fault {
    std::string what;
};

// Thrown by Exit: the image handed control back to the firmware.
struct fake_uefi_exit {
    efi_status_t status;
};

struct fake_uefi_call {
    std::string service;
    std::vector<uint64_t> args;
    efi_status_t status = EFI_SUCCESS;
    bool via_32bit = false;
};

class fake_uefi {
public:
    enum class form { native64, bridge32 };

    // Builds the tables and installs them: system_table_ptr and native_firmware
    // point at this firmware until it is destroyed. One at a time.
    explicit fake_uefi(form f = form::native64);
    ~fake_uefi();
    fake_uefi(const fake_uefi &) = delete;
    fake_uefi &operator=(const fake_uefi &) = delete;

    static fake_uefi &current();
    form call_form() const { return form_; }

    // The tables (both are always built; the installed one follows the form).
    efi_system_table_64_t st64{};
    efi_boot_services_t bs64{};
    efi_runtime_services_t rt64{};
    efi_simple_text_output_protocol_t con_out64{};
    efi_simple_text_input_protocol_t con_in64{};
    efi_simple_text_output_mode_t con_out_mode{};
    efi_system_table_32_t *st32 = nullptr;
    efi_boot_services_32_t *bs32 = nullptr;
    efi_runtime_services_32_t *rt32 = nullptr;
    efi_simple_text_output_protocol_32_t *con_out32 = nullptr;
    efi_simple_text_input_protocol_32_t *con_in32 = nullptr;

    // ---- Call log and scripted failures
    std::vector<fake_uefi_call> calls;
    size_t count(const std::string &service) const;
    std::vector<std::string> call_names() const;
    // The nth call (from 1) of the service returns status and does nothing else.
    void fail_call(const std::string &service, unsigned nth, efi_status_t status);
    // Forgets the log, the per-service counts and the scripted failures.
    void reset_calls();

    // ---- Console
    std::vector<std::u16string> output;  // the text of each accepted OutputString call
    std::u16string screen() const;        // all of it
    void remove_con_out();
    void remove_con_in();
    // A key that becomes available at the given time (100 ns units).
    void press_key(EFI_INPUT_KEY key, uint64_t at = 0);
    size_t keys_left() const { return keys_.size(); }

    // ---- Time and events
    uint64_t now = 0;  // 100 ns units; advanced by waits and Stall
    size_t open_events() const;  // created and not yet closed

    // ---- Memory below 4 GiB for the 32-bit form (tables, test buffers)
    void *low_alloc(size_t size, size_t align = 16);
    char16_t *low_text(const std::u16string &text);
    // Runs fn on a thread whose stack lies below 4 GiB, as the firmware's stack
    // does on the 32-bit road; exceptions come back to the caller.
    void run_below_4g(const std::function<void()> &fn);

    // ---- Building blocks for service implementations
    // Logs the call; true (with *status) when a scripted failure is due.
    bool enter(const char *service, std::vector<uint64_t> args, efi_status_t *status);
    efi_status_t leave(efi_status_t status);
    // A pointer argument; in the 32-bit form it must lie in memory below 4 GiB
    // that the test set up.
    void *arg_ptr(uint64_t address, size_t size);
    // Writes a UINTN, pointer or handle result: 8 bytes, or 4 in the 32-bit form.
    void store_uintn(uint64_t address, uint64_t value);
    uint64_t load_uintn(uint64_t address);
    bool in_32bit_call() const { return in_32bit_; }

    using handler32 = std::function<efi_status_t(const uint32_t *words)>;
    // A 32-bit function address that call_32bit_firmware dispatches to handler.
    uint32_t add_function_32(const std::string &name, handler32 handler);
    efi_status_t dispatch_32(uint32_t function, const uint32_t *words);

    // Implemented services (u64 arguments, shared by both forms).
    efi_status_t output_string(uint64_t self, uint64_t text);
    efi_status_t read_key_stroke(uint64_t self, uint64_t key);
    efi_status_t create_event(uint32_t type, uint64_t tpl, uint64_t notify, uint64_t context,
                              uint64_t event_out);
    efi_status_t set_timer(uint64_t event, uint32_t type, uint64_t trigger);
    efi_status_t wait_for_event(uint64_t count, uint64_t list, uint64_t index_out);
    efi_status_t signal_event(uint64_t event);
    efi_status_t check_event(uint64_t event);
    efi_status_t close_event(uint64_t event);
    efi_status_t stall(uint64_t usec);
    uint64_t raise_tpl(uint64_t tpl);
    void restore_tpl(uint64_t tpl);

    // Record of an unimplemented service call.
    efi_status_t unsupported(const char *service, std::vector<uint64_t> args);

    // ---- Memory: pages and pool with live-block tracking (fake_uefi_memory.cpp)
    struct block {
        uint64_t size = 0;  // bytes
        uint32_t type = 0;  // memory type
        bool backed = false;  // host memory behind it (pages at a chosen address have none)
    };
    std::map<uint64_t, block> live_pages, live_pool;  // by address
    size_t live_blocks() const { return live_pages.size() + live_pool.size(); }
    unsigned bad_frees = 0;  // FreePages/FreePool of something not allocated
    std::vector<std::vector<uint8_t>> freed_pool;  // the bytes of each block at FreePool
    // What GetMemoryMap reports, descriptor_size bytes apart. The key changes with
    // every page or pool allocation and release.
    std::vector<efi_memory_desc_t> memory_map;
    uint64_t descriptor_size = 48;
    uint32_t descriptor_version = 1;
    uint64_t map_key = 0x1000;
    std::function<void()> before_get_memory_map;  // runs at the start of each call
    // Pages at a chosen address must lie in conventional memory of the map.
    bool boot_services_exited = false;  // any call after a successful exit is a fault

    // ---- Configuration tables
    void install_table(const efi_guid_t &guid, void *table);
    void *table(const efi_guid_t &guid) const;
    size_t table_count() const;

    // ---- Protocols: a handle's instance in both layouts
    void install_protocol(uint64_t handle, const efi_guid_t &guid, void *iface64, void *iface32);
    void remove_protocol(uint64_t handle, const efi_guid_t &guid);
    static constexpr uint64_t IMAGE_HANDLE = 0xc0de1000;
    efi_handle_t image_handle() const { return reinterpret_cast<efi_handle_t>(uintptr_t{IMAGE_HANDLE}); }
    // The image's loaded-image protocol (installed on IMAGE_HANDLE).
    efi_loaded_image_64_t *loaded_image64 = nullptr;
    efi_loaded_image_32_t *loaded_image32 = nullptr;
    void set_load_options(const void *bytes, uint32_t size);
    void set_load_options(const std::u16string &text);  // without its NUL
    void *loaded_image() const;  // in the installed form

    // RNG protocol (absent until add_rng)
    void add_rng();
    bool rng_raw_unsupported = false;
    uint64_t rng_state = 0x0123456789abcdefull;
    std::vector<bool> rng_raw_requests;  // per GetRNG: raw algorithm asked?
    // TCG2 protocol (absent until add_tcg2)
    void add_tcg2();
    struct measured_event {
        uint64_t flags, address, size;
        std::vector<uint8_t> data, event;
    };
    std::vector<measured_event> measured;
    // What GetEventLog answers, by format; a format not listed is refused.
    struct event_log_answer {
        efi_status_t status = EFI_SUCCESS;
        uint64_t location = 0, last = 0;
    };
    std::map<uint32_t, event_log_answer> event_logs;
    // Variables (runtime services): by name and vendor GUID.
    struct variable {
        uint32_t attributes = 0;
        std::vector<uint8_t> data;
    };
    std::map<std::pair<std::u16string, std::string>, variable> variables;
    void set_variable_value(const std::u16string &name, const efi_guid_t &guid, uint32_t attributes,
                            std::vector<uint8_t> data);
    const variable *find_variable(const std::u16string &name, const efi_guid_t &guid) const;

    // Exit
    std::vector<efi_status_t> exits;

    // ---- Storage (fake_uefi_storage.cpp)
    // A device path on a handle, for LocateDevicePath: a path matches when it
    // starts with these bytes (the handle's path without its end node).
    void add_device_path(uint64_t handle, const efi_guid_t &protocol, std::vector<uint8_t> path);
    // A load-file-2 device on the initrd vendor media path holding these bytes.
    static constexpr uint64_t INITRD_DEVICE_HANDLE = 0xc0de4000;
    void add_initrd_device(std::vector<uint8_t> contents);
    std::vector<uint8_t> initrd_contents;
    uint64_t initrd_short_by = 0;  // the load delivers this many bytes fewer
    uint64_t initrd_long_by = 0;   // the load reports this many bytes more than it wrote
    // A simple file system on the image's device handle (64-bit form only).
    static constexpr uint64_t VOLUME_HANDLE = 0xc0de5000;
    void add_file(const std::u16string &path, std::vector<uint8_t> contents);
    std::map<std::u16string, std::vector<uint8_t>> files;
    std::vector<std::u16string> opened;  // each Open's name
    std::vector<uint64_t> read_requests;  // each Read's size
    uint64_t read_limit = ~0ull;  // a Read delivers at most this many bytes
    size_t open_files() const;  // opened and not yet closed, the root included


    // ---- Graphics (fake_uefi_graphics.cpp)
    struct gop_device {
        uint64_t handle = 0;
        std::vector<efi_graphics_output_mode_info_t> modes;
        uint32_t current = 0;
        uint64_t frame_buffer_base = 0;
        std::vector<uint32_t> set_modes;  // each SetMode's number
        efi_status_t set_mode_status = EFI_SUCCESS;
        efi_graphics_output_protocol_t p64{};
        efi_graphics_output_protocol_32_t *p32 = nullptr;
        efi_graphics_output_protocol_mode_t mode64{};
        efi_graphics_output_protocol_mode_32_t *mode32 = nullptr;
        efi_graphics_output_mode_info_t *info = nullptr;  // the current mode's, below 4 GiB
        void sync();
    };
    // A GOP device on a handle of its own; with console_out the handle also
    // carries EFI_CONSOLE_OUT_DEVICE_GUID.
    gop_device &add_gop(std::vector<efi_graphics_output_mode_info_t> modes, uint32_t current,
                        uint64_t frame_buffer_base, bool console_out = false);
    std::deque<gop_device> gops;
    struct uga_device {
        uint64_t handle = 0;
        uint32_t width = 0, height = 0;
        efi_status_t status = EFI_SUCCESS;
        efi_uga_draw_protocol_t p64{};
        efi_uga_draw_protocol_32_t *p32 = nullptr;
    };
    uga_device &add_uga(uint32_t width, uint32_t height, bool pci_io, efi_status_t status = EFI_SUCCESS);
    std::deque<uga_device> ugas;
    efi_status_t gop_query_mode(uint64_t self, uint32_t mode, uint64_t size_ptr, uint64_t info_ptr);
    efi_status_t gop_set_mode(uint64_t self, uint32_t mode);
    efi_status_t uga_get_mode(uint64_t self, uint64_t w, uint64_t h, uint64_t depth, uint64_t refresh);
    uint64_t next_device_handle = 0xc0de8000;

    efi_status_t locate_device_path(uint64_t protocol, uint64_t path_ptr, uint64_t device_ptr);
    efi_status_t load_file2(uint64_t self, uint64_t path, uint32_t boot_policy, uint64_t size_ptr,
                            uint64_t buffer);
    // ---- Memory attributes and PCI devices (fake_uefi_devices.cpp)
    // Every attribute change through the memory-attribute protocol
    // ("SetMemoryAttributes", "ClearMemoryAttributes") or the DXE services
    // ("SetMemorySpaceAttributes"), in order.
    struct attribute_change {
        std::string service;
        uint64_t base, length, attributes;
        bool operator==(const attribute_change &o) const
        {
            return service == o.service && base == o.base && length == o.length && attributes == o.attributes;
        }
    };
    std::vector<attribute_change> attribute_changes;
    void add_memory_attribute_protocol();  // absent until then
    // The DXE services table (absent until then); GetMemorySpaceDescriptor answers
    // with the entry of gcd_space that holds the address, EFI_NOT_FOUND else.
    void add_dxe_services();
    std::vector<efi_gcd_memory_space_descriptor_t> gcd_space;
    efi_dxe_services_table_t dxe64{};
    efi_dxe_services_table_32_t *dxe32 = nullptr;

    // A PCI function behind a handle with the PCI I/O protocol.
    struct pci_function {
        uint64_t handle = 0;
        uint64_t segment = 0, bus = 0, device = 0, function = 0;
        std::array<uint16_t, 128> config{};  // 16-bit words of configuration space
        uint64_t rom_size = 0;
        void *rom_image = nullptr;  // below 4 GiB
        bool location_fails = false, write_fails = false;
        std::vector<uint32_t> failing_reads;  // offsets
        std::vector<std::pair<uint32_t, uint16_t>> writes;
        unsigned disconnects = 0;
        efi_pci_io_protocol_t io64{};
        efi_pci_io_protocol_32_t *io32 = nullptr;
    };
    std::deque<pci_function> pci;  // stable addresses
    // A function with vendor, device, class and command words and, when rom is
    // not empty, a ROM image of those bytes.
    pci_function &add_pci_function(uint64_t bus, uint64_t device, uint64_t function, uint16_t vendor,
                                   uint16_t devid, uint16_t class_word, uint16_t command,
                                   const std::vector<uint8_t> &rom = {});
    std::vector<uint64_t> disconnected;  // DisconnectController's handles in order

    // The device-properties protocol (absent until then) and its blob.
    void add_device_properties(uint64_t version, std::vector<uint8_t> blob);
    std::vector<uint8_t> properties_blob;
    std::function<void()> before_properties_copy;  // runs when get_all is about to copy
    efi_device_properties_protocol_t properties64{};
    efi_device_properties_protocol_32_t *properties32 = nullptr;

    efi_status_t locate_handle(uint32_t search, uint64_t guid, uint64_t key, uint64_t size_ptr, uint64_t buffer);
    efi_status_t disconnect_controller(uint64_t controller, uint64_t driver, uint64_t child);
    efi_status_t memory_attributes(const char *service, uint64_t self, uint64_t base, uint64_t length,
                                   uint64_t attributes);
    efi_status_t get_memory_space_descriptor(uint64_t base, uint64_t descriptor);
    efi_status_t set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes);
    efi_status_t pci_config(bool write, uint64_t self, uint32_t width, uint32_t offset, uint64_t count,
                            uint64_t buffer);
    efi_status_t pci_get_location(uint64_t self, uint64_t segment, uint64_t bus, uint64_t device,
                                  uint64_t function);
    efi_status_t properties_get_all(uint64_t self, uint64_t buffer, uint64_t size_ptr);
    pci_function *pci_by_instance(uint64_t self);

    // Implemented services
    efi_status_t allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t address);
    efi_status_t free_pages(uint64_t address, uint64_t pages);
    efi_status_t get_memory_map(uint64_t size_ptr, uint64_t buffer, uint64_t key_ptr,
                                uint64_t desc_size_ptr, uint64_t version_ptr);
    efi_status_t allocate_pool(uint32_t type, uint64_t size, uint64_t buffer_ptr);
    efi_status_t free_pool(uint64_t buffer);
    efi_status_t install_configuration_table(uint64_t guid, uint64_t table);
    efi_status_t handle_protocol(uint64_t handle, uint64_t guid, uint64_t interface_ptr);
    efi_status_t locate_protocol(uint64_t guid, uint64_t registration, uint64_t interface_ptr);
    efi_status_t exit_boot_services(uint64_t handle, uint64_t key);
    efi_status_t exit(uint64_t handle, efi_status_t status, uint64_t size, uint64_t data);
    efi_status_t get_variable(uint64_t name, uint64_t guid, uint64_t attributes_ptr, uint64_t size_ptr,
                              uint64_t data);
    efi_status_t set_variable(uint64_t name, uint64_t guid, uint32_t attributes, uint64_t size, uint64_t data);
    efi_status_t get_rng(uint64_t self, uint64_t algorithm, uint64_t size, uint64_t buffer);
    efi_status_t hash_log_extend_event(uint64_t self, uint64_t flags, uint64_t address,
                                       uint64_t size, uint64_t event);
    efi_status_t get_event_log(uint64_t self, uint32_t format, uint64_t location_ptr, uint64_t last_ptr,
                               uint64_t truncated_ptr);

    efi_status_t con_out_status = EFI_SUCCESS;  // what an accepted OutputString returns
    uint64_t tpl = TPL_APPLICATION;

private:
    struct event_record {
        uint32_t type = 0;
        uint64_t notify = 0, context = 0;
        bool open = true, signaled = false, armed = false, wait_for_key = false;
        uint64_t trigger_at = 0, period = 0;
    };
    struct key_record {
        EFI_INPUT_KEY key;
        uint64_t at;
    };

    void build_tables_64();
    void build_tables_32();
    void bind_console();
    void bind_events();
    void bind_memory();
    void bind_storage();
    void release_open_files();
    void bind_devices();
    efi_memory_attribute_protocol_t memattr64_{};
    efi_memory_attribute_protocol_32_t *memattr32_ = nullptr;
    void release_memory();
    bool backed_range(uint64_t address, size_t size) const;
    void sync_tables();
    struct protocol_record {
        uint64_t handle;
        efi_guid_t guid;
        void *iface64, *iface32;
    };
    std::vector<protocol_record> protocols_;
    struct device_path_record {
        uint64_t handle;
        efi_guid_t protocol;
        std::vector<uint8_t> path;
    };
    std::vector<device_path_record> device_paths_;
    efi_load_file2_protocol_t load_file64_{};
    efi_load_file2_protocol_32_t *load_file32_ = nullptr;
    efi_simple_file_system_protocol_t volume64_{};
public:
    struct open_file;  // fake_uefi_storage.cpp
private:
    std::vector<open_file *> open_files_;
    friend struct fake_file_ops;
    efi_config_table_64_t *tables64_ = nullptr;
    efi_config_table_32_t *tables32_ = nullptr;
    std::vector<std::pair<efi_guid_t, uint64_t>> config_;
    efi_rng_protocol_t rng64_{};
    efi_rng_protocol_32_t *rng32_ = nullptr;
    efi_tcg2_protocol_t tcg64_{};
    efi_tcg2_protocol_32_t *tcg32_ = nullptr;
    event_record *find_event(uint64_t handle);
    bool key_ready() const;
    void refresh(event_record &e);

    form form_;
    bool in_32bit_ = false;
    std::map<std::string, std::map<unsigned, efi_status_t>> failures_;
    std::map<std::string, unsigned> seen_;
    std::deque<key_record> keys_;
    std::map<uint64_t, event_record> events_;
    uint64_t next_event_ = 0;
    uint64_t wait_for_key_event_ = 0;

    uint8_t *low_ = nullptr;
    size_t low_size_ = 0, low_used_ = 0;
    std::map<uint32_t, std::pair<std::string, handler32>> functions_32_;
    uint32_t next_function_ = 0;
    uintptr_t low_stack_ = 0;
    size_t low_stack_size_ = 0;

    void *saved_system_table_ = nullptr;
    uint8_t saved_native_ = 1;
};

// Published names of the boot-service slots, for the call log.
extern const char *const boot_service_names[BS_SLOT_COUNT];
extern const char *const runtime_service_names[RT_SLOT_COUNT];
