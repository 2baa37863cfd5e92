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
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot/efi.h"

// Raised for firmware misuse a real firmware would hang or crash on (a wait that
// can never end, a call through a 32-bit address that is no function, a pointer
// handed to 32-bit firmware that does not lie below 4 GiB).
struct fake_uefi_fault {
    std::string what;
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
