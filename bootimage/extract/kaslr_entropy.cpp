// The boot entropy source both boot paths draw placement randomness from: it
// folds build- and boot-specific data, a hardware random value and the
// time-stamp counter (or the interval timer) into one scrambled 64-bit value.
// Not a cryptographic generator; no state, no failure.
#include "boot/boot_params.h"
#include "boot/machine.h"
#include "extract/console.h"
#include "extract/cpu_features.h"
#include "extract/extract.h"
#include "lib/libc.h"

// Identifies the build; only whole 8-byte words of it (NUL included) are mixed.
// Host tests rewrite it for their vectors.
extern "C" BUILD_CONSTANT char kaslr_build_identification[155];
BUILD_CONSTANT char kaslr_build_identification[155] =
    "Orvek boot image 1.0 (builder@buildhost) (x86_64 C++20 freestanding, g++ 12 / "
    "GNU ld) release build #1 made from the source tree by the image's own builds";

namespace {

constexpr int RDRAND_ATTEMPTS = 10;
constexpr u8 TIMER_READ_BACK = 0xc2;  // latch count and status of channel 0
constexpr u8 TIMER_NULL_COUNT = 0x40;
constexpr u16 TIMER_COMMAND_PORT = 0x43;
constexpr u16 TIMER_CHANNEL0_PORT = 0x40;
// The timer loads its count within one input-clock period of being programmed;
// a timer that never reports a loaded count does not stop the boot.
constexpr int TIMER_READ_LIMIT = 1000;
constexpr u64 FOLD_MULTIPLIER = 0x5D6008CBF3848DD3ull;

u64 rotate_xor(u64 h, u64 word) { return ((h >> 7) | (h << 57)) ^ word; }

u64 mix_words(u64 h, const void *data, size_t bytes)
{
    const u8 *p = static_cast<const u8 *>(data);
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
        u64 word;
        memcpy(&word, p + i, 8);
        h = rotate_xor(h, word);
    }
    return h;
}

// The boot-protocol path reaches ports through the slots its console filled; the
// firmware path never fills them and uses the port instructions directly.
u8 timer_read(u16 port)
{
    if (io_port_access_table.read_byte)
        return io_port_access_table.read_byte(port);
    return machine_inb(port);
}

void timer_write(u8 value, u16 port)
{
    if (io_port_access_table.write_byte)
        io_port_access_table.write_byte(value, port);
    else
        machine_outb(value, port);
}

u16 read_interval_timer()
{
    u8 status, low, high;
    int tries = 0;
    do {
        timer_write(TIMER_READ_BACK, TIMER_COMMAND_PORT);
        status = timer_read(TIMER_CHANNEL0_PORT);
        low = timer_read(TIMER_CHANNEL0_PORT);
        high = timer_read(TIMER_CHANNEL0_PORT);
    } while ((status & TIMER_NULL_COUNT) && ++tries < TIMER_READ_LIMIT);
    return static_cast<u16>((high << 8) | low);
}

}  // namespace

extern "C" u64 kaslr_get_random_long(const char *purpose)
{
    (void)purpose;
    u64 h = 0;
    h = mix_words(h, kaslr_build_identification, sizeof(kaslr_build_identification));
    if (current_boot_params)
        h = mix_words(h, current_boot_params, sizeof(boot_params));

    bool mixed = false;
    if (cpu_feature_present(X86_FEATURE_RDRAND)) {
        for (int i = 0; i < RDRAND_ATTEMPTS; i++) {
            u64 value;
            if (machine_rdrand(&value)) {
                h ^= value;
                mixed = true;
                break;
            }
        }
    }
    if (cpu_feature_present(X86_FEATURE_TSC)) {
        h ^= machine_rdtsc();
        mixed = true;
    }
    if (!mixed)
        h ^= read_interval_timer();

    const unsigned __int128 product = static_cast<unsigned __int128>(h) * FOLD_MULTIPLIER;
    return static_cast<u64>(product) + static_cast<u64>(product >> 64);
}
