/*
 * Stands in for UEFI firmware inside the test process, with its tables in two forms: 64-bit ones
 * holding real function pointers, and 32-bit ones in low memory holding tokens. The constructor
 * builds both forms, starting each service as a logged refusal, then runs the bind steps and
 * points the global system table at the chosen form. A 32-bit call enters through
 * call_32bit_firmware, and dispatch_32 finds the handler by token and runs it in 32-bit mode,
 * which changes how arguments are checked and sized. Services log themselves through enter and
 * leave, where a test's scripted failure can replace the result. Only one instance can exist at a
 * time, because the entry points find it through a global.
 */
#include "tests/fakes/uefi/fake_uefi.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdarg>
#include <cstring>

#include "firmware/services/firmware_call.h"
#include "tests/fakes/uefi/fake_uefi_internal.h"

using namespace fake_uefi_detail;

// Indexed by the BS_ slot numbers, so the order must follow them. The Reserved entry keeps the
// later names in step, and a name left out at the end would be a null pointer, not a compile
// error.
const char *const boot_service_names[BS_SLOT_COUNT] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool",
    "FreePool", "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent",
    "CheckEvent", "InstallProtocolInterface", "ReinstallProtocolInterface",
    "UninstallProtocolInterface", "HandleProtocol", "Reserved", "RegisterProtocolNotify",
    "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage", "StartImage",
    "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol",
    "CloseProtocol", "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer",
    "LocateProtocol", "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32", "CopyMem", "SetMem", "CreateEventEx",
};

const char *const runtime_service_names[RT_SLOT_COUNT] = {
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap",
    "ConvertPointer", "GetVariable", "GetNextVariableName", "SetVariable",
    "GetNextHighMonotonicCount", "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities",
    "QueryVariableInfo",
};

namespace {

// The prefix on Reset keeps the console output's calls apart from the input's, as the call counts
// and scripted failures are keyed by name alone.
const char *const con_out_names[] = {"ConOut.Reset", "OutputString", "TestString", "QueryMode",
                                     "SetMode", "SetAttribute", "ClearScreen",
                                     "SetCursorPosition", "EnableCursor"};
const char *const con_in_names[] = {"ConIn.Reset", "ReadKeyStroke"};

// Set for the lifetime of the one instance; call_32bit_firmware is a free function and has no
// other way to reach the object.
fake_uefi *installed = nullptr;

constexpr size_t LOW_ARENA = 4 << 20;
constexpr size_t LOW_STACK = 1 << 20;
// At 16 bytes a token this leaves room for 4096 functions.
constexpr uint32_t FUNCTION_AREA = 64 << 10;  // the first part of the arena: function tokens

// Throws instead of returning an address that a 32-bit table field would cut short.
void *map_low(size_t size)
{
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED || reinterpret_cast<uintptr_t>(p) + size > (uint64_t{1} << 32))
        throw fake_uefi_fault{"cannot map memory below 4 GiB"};
    return p;
}

efi_table_hdr_t header(uint64_t signature, uint32_t size)
{
    // The revision is 0x00020046, UEFI 2.70 with the major number in the upper half. The CRC field
    // stays 0.
    return efi_table_hdr_t{signature, (2u << 16) | 70u, size, 0, 0};
}

}  // namespace

// The slot is not range-checked and must belong to the table. Any table number other than the
// first three is taken as console input, which has only two names.
const char *fake_uefi_detail::service_name(unsigned table, unsigned slot)
{
    switch (table) {
    case BOOT_SERVICES: return boot_service_names[slot];
    case RUNTIME_SERVICES: return runtime_service_names[slot];
    case CON_OUT: return con_out_names[slot];
    default: return con_in_names[slot];
    }
}

fake_uefi &fake_uefi::current()
{
    if (!installed)
        throw fake_uefi_fault{"firmware call with no fake firmware installed"};
    return *installed;
}

fake_uefi::fake_uefi(form f) : form_(f)
{
    if (installed)
        throw fake_uefi_fault{"a fake firmware is already installed"};
    low_size_ = LOW_ARENA;
    low_ = static_cast<uint8_t *>(map_low(low_size_));
    memset(low_, 0xcc, FUNCTION_AREA);  // what a stray jump to a token would find
    // Allocation starts behind the token area, so low_alloc never hands out an address that is
    // also a function token.
    low_used_ = FUNCTION_AREA;
    installed = this;

    // The order matters: the 32-bit system table reuses the vendor string that the 64-bit step
    // places in low memory. Both forms are built whichever one is selected.
    build_tables_64();
    build_tables_32();
    bind_console();
    bind_events();
    bind_memory();
    bind_devices();
    bind_storage();

    // Kept so that the destructor can put back what was there before this fake.
    saved_system_table_ = system_table_ptr;
    saved_native_ = firmware_bridge_state.native_firmware;
    if (form_ == form::native64) {
        system_table_ptr = &st64;
        firmware_bridge_state.native_firmware = 1;
    } else {
        system_table_ptr = st32;
        firmware_bridge_state.native_firmware = 0;
        // The cast loses nothing, because st32 comes from the arena below 4 GiB.
        firmware_bridge_state.system_table = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(st32));
    }
}

fake_uefi::~fake_uefi()
{
    system_table_ptr = saved_system_table_;
    firmware_bridge_state.native_firmware = saved_native_;
    firmware_bridge_state.system_table = 0;
    // Both releases run while the arena is still mapped and this object is still the installed
    // one.
    release_memory();
    release_open_files();
    munmap(low_, low_size_);
    installed = nullptr;
}

// Fills each slot with its own instantiation of unsupported_64. A plain function pointer carries
// no state, so the table and slot numbers are template arguments, and the member's type supplies
// the signature.
void fake_uefi::build_tables_64()
{
#define FILL(member, slot) bs64.member = unsupported_64<BOOT_SERVICES, slot, decltype(bs64.member)>::call;
    FILL(raise_tpl, BS_RAISE_TPL)
    FILL(restore_tpl, BS_RESTORE_TPL)
    FILL(allocate_pages, BS_ALLOCATE_PAGES)
    FILL(free_pages, BS_FREE_PAGES)
    FILL(get_memory_map, BS_GET_MEMORY_MAP)
    FILL(allocate_pool, BS_ALLOCATE_POOL)
    FILL(free_pool, BS_FREE_POOL)
    FILL(create_event, BS_CREATE_EVENT)
    FILL(set_timer, BS_SET_TIMER)
    FILL(wait_for_event, BS_WAIT_FOR_EVENT)
    FILL(signal_event, BS_SIGNAL_EVENT)
    FILL(close_event, BS_CLOSE_EVENT)
    FILL(check_event, BS_CHECK_EVENT)
    FILL(install_protocol_interface, BS_INSTALL_PROTOCOL_INTERFACE)
    FILL(reinstall_protocol_interface, BS_REINSTALL_PROTOCOL_INTERFACE)
    FILL(uninstall_protocol_interface, BS_UNINSTALL_PROTOCOL_INTERFACE)
    FILL(handle_protocol, BS_HANDLE_PROTOCOL)
    FILL(register_protocol_notify, BS_REGISTER_PROTOCOL_NOTIFY)
    FILL(locate_handle, BS_LOCATE_HANDLE)
    FILL(locate_device_path, BS_LOCATE_DEVICE_PATH)
    FILL(install_configuration_table, BS_INSTALL_CONFIGURATION_TABLE)
    FILL(load_image, BS_LOAD_IMAGE)
    FILL(start_image, BS_START_IMAGE)
    FILL(exit, BS_EXIT)
    FILL(unload_image, BS_UNLOAD_IMAGE)
    FILL(exit_boot_services, BS_EXIT_BOOT_SERVICES)
    FILL(get_next_monotonic_count, BS_GET_NEXT_MONOTONIC_COUNT)
    FILL(stall, BS_STALL)
    FILL(set_watchdog_timer, BS_SET_WATCHDOG_TIMER)
    FILL(connect_controller, BS_CONNECT_CONTROLLER)
    FILL(disconnect_controller, BS_DISCONNECT_CONTROLLER)
    FILL(open_protocol, BS_OPEN_PROTOCOL)
    FILL(close_protocol, BS_CLOSE_PROTOCOL)
    FILL(open_protocol_information, BS_OPEN_PROTOCOL_INFORMATION)
    FILL(protocols_per_handle, BS_PROTOCOLS_PER_HANDLE)
    FILL(locate_handle_buffer, BS_LOCATE_HANDLE_BUFFER)
    FILL(locate_protocol, BS_LOCATE_PROTOCOL)
    FILL(install_multiple_protocol_interfaces, BS_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)
    FILL(uninstall_multiple_protocol_interfaces, BS_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)
    FILL(calculate_crc32, BS_CALCULATE_CRC32)
    FILL(copy_mem, BS_COPY_MEM)
    FILL(set_mem, BS_SET_MEM)
    FILL(create_event_ex, BS_CREATE_EVENT_EX)
#undef FILL
    bs64.hdr = header(EFI_BOOT_SERVICES_SIGNATURE, sizeof(bs64));

#define FILL(member, slot) rt64.member = unsupported_64<RUNTIME_SERVICES, slot, decltype(rt64.member)>::call;
    FILL(get_time, RT_GET_TIME)
    FILL(set_time, RT_SET_TIME)
    FILL(get_wakeup_time, RT_GET_WAKEUP_TIME)
    FILL(set_wakeup_time, RT_SET_WAKEUP_TIME)
    FILL(set_virtual_address_map, RT_SET_VIRTUAL_ADDRESS_MAP)
    FILL(convert_pointer, RT_CONVERT_POINTER)
    FILL(get_variable, RT_GET_VARIABLE)
    FILL(get_next_variable_name, RT_GET_NEXT_VARIABLE_NAME)
    FILL(set_variable, RT_SET_VARIABLE)
    FILL(get_next_high_mono_count, RT_GET_NEXT_HIGH_MONO_COUNT)
    FILL(reset_system, RT_RESET_SYSTEM)
    FILL(update_capsule, RT_UPDATE_CAPSULE)
    FILL(query_capsule_capabilities, RT_QUERY_CAPSULE_CAPABILITIES)
    FILL(query_variable_info, RT_QUERY_VARIABLE_INFO)
#undef FILL
    rt64.hdr = header(EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(rt64));

// The literal slot numbers index con_out_names, so the two lists must stay in the same order.
#define FILL(member, slot) con_out64.member = unsupported_64<CON_OUT, slot, decltype(con_out64.member)>::call;
    FILL(reset, 0)
    FILL(output_string, 1)
    FILL(test_string, 2)
    FILL(query_mode, 3)
    FILL(set_mode, 4)
    FILL(set_attribute, 5)
    FILL(clear_screen, 6)
    FILL(set_cursor_position, 7)
    FILL(enable_cursor, 8)
#undef FILL
    con_out_mode = {1, 0, 0x07, 0, 0, 1};
    con_out64.mode = &con_out_mode;
    con_in64.reset = unsupported_64<CON_IN, 0, decltype(con_in64.reset)>::call;
    con_in64.read_key_stroke = unsupported_64<CON_IN, 1, decltype(con_in64.read_key_stroke)>::call;

    st64.hdr = header(EFI_SYSTEM_TABLE_SIGNATURE, sizeof(st64));
    st64.fw_vendor = reinterpret_cast<uintptr_t>(low_text(u"Fake firmware"));
    st64.fw_revision = 0x10000;
    // The handles are made-up values that fit in 32 bits, and the 32-bit table repeats them, so a
    // handle compares equal in either form.
    st64.con_in_handle = reinterpret_cast<efi_handle_t>(uintptr_t{0xc0de0010});
    st64.con_in = &con_in64;
    st64.con_out_handle = reinterpret_cast<efi_handle_t>(uintptr_t{0xc0de0020});
    st64.con_out = &con_out64;
    st64.std_err_handle = st64.con_out_handle;
    st64.std_err = &con_out64;
    st64.runtime = &rt64;
    st64.boottime = &bs64;
    st64.nr_tables = 0;
    st64.tables = 0;
}

void fake_uefi::build_tables_32()
{
    st32 = static_cast<efi_system_table_32_t *>(low_alloc(sizeof(*st32)));
    bs32 = static_cast<efi_boot_services_32_t *>(low_alloc(sizeof(*bs32)));
    rt32 = static_cast<efi_runtime_services_32_t *>(low_alloc(sizeof(*rt32)));
    con_out32 = static_cast<efi_simple_text_output_protocol_32_t *>(low_alloc(sizeof(*con_out32)));
    con_in32 = static_cast<efi_simple_text_input_protocol_32_t *>(low_alloc(sizeof(*con_in32)));
    // The 32-bit table needs a mode block it can address, so it gets its own copy in the arena;
    // later changes to con_out_mode do not show here.
    auto *mode = static_cast<efi_simple_text_output_mode_t *>(low_alloc(sizeof(con_out_mode)));
    *mode = {1, 0, 0x07, 0, 0, 1};
    // Lossless only for objects in the arena, which is why each table above is allocated there.
    auto addr = [](const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };

    bs32->hdr = header(EFI_BOOT_SERVICES_SIGNATURE, sizeof(*bs32));
    for (unsigned i = 0; i < BS_SLOT_COUNT; i++) {
        // The slot stays 0, since low_alloc clears what it returns.
        if (i == BS_RESERVED)
            continue;
        const char *name = boot_service_names[i];
        // The name is captured by value because each handler outlives its loop pass. Only the
        // first four argument words go into the log, whatever the service takes.
        bs32->slot[i] = add_function_32(name, [this, name](const uint32_t *w) {
            return unsupported(name, {w[0], w[1], w[2], w[3]});
        });
    }
    rt32->hdr = header(EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(*rt32));
    for (unsigned i = 0; i < RT_SLOT_COUNT; i++) {
        const char *name = runtime_service_names[i];
        rt32->slot[i] = add_function_32(name, [this, name](const uint32_t *w) {
            return unsupported(name, {w[0], w[1], w[2], w[3]});
        });
    }
    // Treats the nine consecutive 32-bit fields from reset onwards as an array. This relies on the
    // structure having them in the order of con_out_names, without gaps.
    uint32_t *out_slots = &con_out32->reset;
    for (unsigned i = 0; i < 9; i++) {
        const char *name = con_out_names[i];
        out_slots[i] = add_function_32(name, [this, name](const uint32_t *w) {
            return unsupported(name, {w[0], w[1], w[2], w[3]});
        });
    }
    con_out32->mode = addr(mode);
    for (unsigned i = 0; i < 2; i++) {
        const char *name = con_in_names[i];
        (&con_in32->reset)[i] = add_function_32(name, [this, name](const uint32_t *w) {
            return unsupported(name, {w[0], w[1], w[2], w[3]});
        });
    }

    // The configuration table count and pointer are not set here; they read as 0 from low_alloc,
    // matching the 64-bit table.
    st32->hdr = header(EFI_SYSTEM_TABLE_SIGNATURE, sizeof(*st32));
    st32->fw_vendor = static_cast<uint32_t>(st64.fw_vendor);
    st32->fw_revision = 0x10000;
    st32->con_in_handle = 0xc0de0010;
    st32->con_in = addr(con_in32);
    st32->con_out_handle = 0xc0de0020;
    st32->con_out = addr(con_out32);
    st32->std_err_handle = st32->con_out_handle;
    st32->std_err = st32->con_out;
    st32->runtime = addr(rt32);
    st32->boottime = addr(bs32);
}

// ---- Call log and failures

bool fake_uefi::enter(const char *service, std::vector<uint64_t> args, efi_status_t *status)
{
    // Such a call throws before it is logged, so it appears in neither the log nor the counts.
    if (boot_services_exited)
        throw fake_uefi_fault{std::string("firmware call after ExitBootServices: ") + service};
    // The success status is provisional; leave replaces it with the real one.
    calls.push_back({service, std::move(args), EFI_SUCCESS, in_32bit_});
    // Counting starts at 1 for each name. After fail_call("AllocatePool", 2, s) the first call
    // runs normally, the second gets s and the third runs normally again.
    const unsigned n = ++seen_[service];
    auto it = failures_.find(service);
    if (it != failures_.end()) {
        auto f = it->second.find(n);
        if (f != it->second.end()) {
            *status = leave(f->second);
            // True means the call is finished and its status logged: the service must return that
            // status without doing its work.
            return true;
        }
    }
    return false;
}

efi_status_t fake_uefi::leave(efi_status_t status)
{
    // Writes to the newest log entry, so a service has to leave before another one is entered.
    calls.back().status = status;
    return status;
}

efi_status_t fake_uefi::unsupported(const char *service, std::vector<uint64_t> args)
{
    efi_status_t s;
    // A scripted failure takes precedence, so a test can give an unsupported service a different
    // status.
    if (enter(service, std::move(args), &s))
        return s;
    return leave(EFI_UNSUPPORTED);
}

size_t fake_uefi::count(const std::string &service) const
{
    size_t n = 0;
    // Counts calls that were made to fail as well, since enter logs them before it looks for a
    // failure.
    for (const auto &c : calls)
        n += c.service == service;
    return n;
}

std::vector<std::string> fake_uefi::call_names() const
{
    std::vector<std::string> v;
    for (const auto &c : calls)
        v.push_back(c.service);
    return v;
}

void fake_uefi::fail_call(const std::string &service, unsigned nth, efi_status_t status)
{
    // The number counts from construction or the last reset_calls, not from this moment. Zero
    // never matches, and a second status for the same call replaces the first.
    failures_[service][nth] = status;
}

void fake_uefi::reset_calls()
{
    // Clears the numbering and the pending failures along with the log, so failures must be
    // scripted after the reset.
    calls.clear();
    seen_.clear();
    failures_.clear();
}

// ---- Memory below 4 GiB

void *fake_uefi::low_alloc(size_t size, size_t align)
{
    // Rounds up to the alignment, which must be a power of two: with 0x10005 bytes used and an
    // alignment of 16 the block starts at 0x10010. The arena itself is page-aligned, so the
    // address is aligned too, up to the page size. Nothing is ever given back singly.
    size_t at = (low_used_ + align - 1) & ~(align - 1);
    if (at + size > low_size_)
        throw fake_uefi_fault{"fake firmware's low memory is exhausted"};
    low_used_ = at + size;
    memset(low_ + at, 0, size);
    return low_ + at;
}

char16_t *fake_uefi::low_text(const std::u16string &text)
{
    // The extra character is the terminator: the 13 characters of "Fake firmware" take 28 bytes.
    auto *p = static_cast<char16_t *>(low_alloc((text.size() + 1) * 2, 2));
    memcpy(p, text.c_str(), (text.size() + 1) * 2);
    return p;
}

void *fake_uefi::arg_ptr(uint64_t address, size_t size)
{
    // Null passes through in either mode, so a service with an optional pointer has to test the
    // result itself. 64-bit callers get no range check.
    if (!in_32bit_ || address == 0)
        return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
    const uint64_t arena = reinterpret_cast<uintptr_t>(low_);
    // The token area is left out, so a function token passed as a data pointer is refused.
    const bool in_arena = address >= arena + FUNCTION_AREA && address + size <= arena + low_size_;
    // low_stack_ is 0 unless run_below_4g is active, which makes this test false outside it.
    const bool in_stack = low_stack_ && address >= low_stack_ && address + size <= low_stack_ + low_stack_size_;
    if (!in_arena && !in_stack && !backed_range(address, size))
        throw fake_uefi_fault{"32-bit firmware handed an address it cannot reach in " + (calls.empty() ? std::string("?") : calls.back().service) + ": " +
                              std::to_string(address)};
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

void fake_uefi::store_uintn(uint64_t address, uint64_t value)
{
    // The caller's variable is 4 bytes wide in 32-bit mode; storing 8 would overwrite whatever
    // lies next to it. The upper half of the value is dropped.
    if (in_32bit_) {
        const uint32_t v = static_cast<uint32_t>(value);
        memcpy(arg_ptr(address, 4), &v, 4);
    } else {
        memcpy(arg_ptr(address, 8), &value, 8);
    }
}

uint64_t fake_uefi::load_uintn(uint64_t address)
{
    if (in_32bit_) {
        uint32_t v;
        memcpy(&v, arg_ptr(address, 4), 4);
        // Widened without sign extension, so 0xFFFFFFFF stays 4294967295.
        return v;
    }
    uint64_t v;
    memcpy(&v, arg_ptr(address, 8), 8);
    return v;
}

// Runs fn on a thread whose stack lies below 4 GiB and waits for it. Code under test passes
// pointers to its locals, and on an ordinary stack arg_ptr would refuse them in 32-bit mode.
void fake_uefi::run_below_4g(const std::function<void()> &fn)
{
    void *stack = map_low(LOW_STACK);
    // Set before the thread starts, because fn may make firmware calls at once.
    low_stack_ = reinterpret_cast<uintptr_t>(stack);
    low_stack_size_ = LOW_STACK;
    struct job {
        const std::function<void()> *fn;
        std::exception_ptr error;
    } j{&fn, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, LOW_STACK);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void *arg) -> void * {
            auto *jb = static_cast<job *>(arg);
            try {
                (*jb->fn)();
            } catch (...) {
                // An exception must not escape the thread function, which would end the process;
                // it is carried over and rethrown in the calling thread after the join.
                jb->error = std::current_exception();
            }
            return nullptr;
        },
        &j);
    pthread_attr_destroy(&attr);
    if (rc == 0)
        pthread_join(thread, nullptr);
    // Forgotten before the unmapping, so arg_ptr stops accepting addresses on a stack that is
    // gone.
    low_stack_ = 0;
    low_stack_size_ = 0;
    munmap(stack, LOW_STACK);
    // Both errors are raised only after the cleanup, so neither path leaves the stack mapped.
    if (rc != 0)
        throw fake_uefi_fault{"cannot start a thread on a stack below 4 GiB"};
    if (j.error)
        std::rethrow_exception(j.error);
}

// ---- The 32-bit form

uint32_t fake_uefi::add_function_32(const std::string &name, handler32 handler)
{
    // Index 4095 is the last one accepted; its token lies at offset 65520, the final 16 bytes of
    // the area.
    if (next_function_ * 16 >= FUNCTION_AREA)
        throw fake_uefi_fault{"too many 32-bit functions"};
    // The address serves as a lookup key and no code is placed there; dispatch_32 maps it back to
    // the handler.
    const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(low_)) + 16 * next_function_++;
    functions_32_[address] = {name, std::move(handler)};
    return address;
}

efi_status_t fake_uefi::dispatch_32(uint32_t function, const uint32_t *words)
{
    // Only an exact token matches; an address inside a token's 16 bytes is treated as no function.
    auto it = functions_32_.find(function);
    if (it == functions_32_.end())
        throw fake_uefi_fault{"32-bit call to " + std::to_string(function) + ", which is no firmware function"};
    // The previous mode is saved, not assumed to be 64-bit, so a handler that dispatches another
    // 32-bit call is still in 32-bit mode afterwards.
    const bool outer = in_32bit_;
    in_32bit_ = true;
    efi_status_t wide;
    try {
        wide = it->second.second(words);
    } catch (...) {
        // Restored on this path too, or a test that catches the fault would go on with a fake
        // stuck in 32-bit mode.
        in_32bit_ = outer;
        throw;
    }
    in_32bit_ = outer;
    // What 32-bit firmware returns, then what the bridge makes of it: bit 31
    // moves to bit 63.
    const uint32_t status = static_cast<uint32_t>(wide) | static_cast<uint32_t>(wide >> 32);
    // EFI_INVALID_PARAMETER, 0x8000000000000002, folds to 0x80000002 and comes back as
    // 0x8000000000000002, so callers can compare with the 64-bit constants. Success stays 0.
    return (static_cast<uint64_t>(status & 0x80000000u) << 32) | (status & 0x7fffffffu);
}

// Has C linkage and no object argument, so it works on the installed instance and throws when
// there is none.
extern "C" efi_status_t call_32bit_firmware(uint32_t function, ...)
{
    fake_uefi &fw = fake_uefi::current();
    // Catches code that takes the 32-bit path although the bridge state says the firmware is
    // native.
    if (firmware_bridge_state.native_firmware)
        throw fake_uefi_fault{"call_32bit_firmware used while the firmware is 64-bit"};
    uint32_t words[8];
    va_list args;
    va_start(args, function);
    for (auto &w : words)
        w = va_arg(args, uint32_t);
    va_end(args);
    return fw.dispatch_32(function, words);
}
