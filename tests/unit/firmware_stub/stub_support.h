// What the firmware-path tests put in place of the image's other rooms: the
// extraction (scriptable), the build constants, the jump into the kernel proper
// and the clearing of the zero-initialised area, plus a fixture that resets the
// firmware path's state and converts the fake screen to text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "firmware/flow/stub.h"
#include "firmware/services/boot_services.h"
#include "firmware/services/console.h"
#include "tests/fakes/machine_fake.h"
#include "tests/unit/firmware/fixture.h"

extern "C" [[noreturn]] void fatal_error_halt(const char *message);

// Thrown by the host stub_enter_kernel.
struct kernel_entered {
    u64 entry;
    boot_params *rsi;
};

// The scripted extraction: by default it succeeds with entry offset 0x1234.
struct fake_extraction {
    unsigned calls = 0;
    u64 output = 0, virtual_base = 0;
    std::function<u64(decompress_error_callback)> behaviour;
};
fake_extraction &extraction();

// Zeroes every variable of the firmware path, as a fresh image has them.
void reset_firmware_path();
extern unsigned zero_area_clears;
// The blocks establish_sev_mode was called with, in order.
extern std::vector<boot_params *> sev_mode_blocks;
// What read_sev_status answers, and what the feature filter reports for it.
extern u64 stub_sev_status;
extern u64 stub_unhandled_snp_bits;

std::string ascii(const std::u16string &s);  // the fake screen as text, CR dropped

class stub_test : public firmware_test {
protected:
    void SetUp() override
    {
        firmware_test::SetUp();
        reset_machine();
        reset_firmware_path();
        zero_area_clears = 0;
        extraction() = {};
        decoded_size = 0x3EDA510;
        kernel_memory_span = 0x3430000;
        kernel_code_span = 0x1000000;
    }
    std::string screen() const { return ascii(fw.screen()); }
    // A firmware misuse the fake detects fails the test with its reason.
    void run(const std::function<void()> &fn)
    {
        try {
            firmware_test::run(fn);
        } catch (const fake_uefi_fault &f) {
            ADD_FAILURE() << "fake firmware fault: " << f.what;
        }
    }
};
