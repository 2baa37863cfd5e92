#include "tests/unit/firmware_stub/stub_support.h"

#include <cstring>

#include "firmware/flow/load_options.h"
#include "firmware/flow/memory_map.h"
#include "firmware/flow/options.h"
#include "firmware/flow/paging.h"

extern "C" {
struct boot_params *current_boot_params;
// The link symbols of the payload come from the extraction stage's hosted
// definitions (bootextract_host).

void (*fatal_error_redirect)(const char *message);

// The extraction's fatal stop: on the firmware path the redirect takes over.
[[noreturn]] void fatal_error_halt(const char *message)
{
    if (fatal_error_redirect)
        fatal_error_redirect(message);
    throw fake_halt{message};
}

void stub_enter_kernel(u64 entry, boot_params *bp) { throw kernel_entered{entry, bp}; }

// The encrypted-guest set-up: recorded, nothing more (the guest is plain).
void establish_sev_mode(boot_params *bp) { sev_mode_blocks.push_back(bp); }

// The SEV status and the unhandled-feature filter, scripted by a test.
u64 read_sev_status() { return stub_sev_status; }
u64 unhandled_snp_feature_bits(u64 status) { return status == stub_sev_status ? stub_unhandled_snp_bits : 0; }

void clear_zero_initialised_area()
{
    zero_area_clears++;
    reset_firmware_path();
}
}

u64 stub_sev_status;
u64 stub_unhandled_snp_bits;
unsigned zero_area_clears;
std::vector<boot_params *> sev_mode_blocks;

fake_extraction &extraction()
{
    static fake_extraction e;
    return e;
}

u64 unpack_and_relocate_kernel(u64 output, u64 virtual_base, decompress_error_callback error)
{
    fake_extraction &e = extraction();
    e.calls++;
    e.output = output;
    e.virtual_base = virtual_base;
    if (e.behaviour)
        return e.behaviour(error);
    return 0x1234;
}

void reset_firmware_path()
{
    current_boot_params = nullptr;
    loaded_image_ptr = nullptr;
    dxe_services_ptr = nullptr;
    memory_attribute_ptr = nullptr;
    kaslr_keyword_found = nullptr;
    fatal_error_redirect = nullptr;
    memset(&stub_option_flags, 0, sizeof(stub_option_flags));
    memset(&framebuffer_request, 0, sizeof(framebuffer_request));
    memset(load_option_warned, 0, sizeof(load_option_warned));
    memory_map_entries_dropped = 0;
    paging_trampoline_copy = 0;
}

std::string ascii(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s)
        if (c != u'\r')
            out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}
