/*
 * Checks that kaslr_get_random_long returns a reproducible hash of the build identification, the
 * boot_params block and a hardware value. The fixture resets a fake machine and publishes a block
 * through current_boot_params; a test then picks the CPU features and scripts the rdrand, counter
 * or timer results before it makes the call. Most tests compare the result with model(), which
 * reads the same block, so they supply only the value expected from the hardware.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "extract/console.h"
#include "extract/cpu_features.h"
#include "extract/extract.h"
#include "tests/fakes/machine_fake.h"

extern "C" u64 kaslr_get_random_long(const char *purpose);
extern "C" const char kaslr_build_identification[155];

namespace {

// An independent model of the mixing: rotate right by 7 and XOR each whole
// word, then fold the 128-bit product.
u64 model(const boot_params *bp, u64 extra)
{
    u64 h = 0;
    auto mix = [&](const void *data, size_t bytes) {
        for (size_t i = 0; i + 8 <= bytes; i += 8) {
            u64 w;
            memcpy(&w, static_cast<const u8 *>(data) + i, 8);
            h = ((h >> 7) | (h << 57)) ^ w;
        }
    };
    // The loop takes whole words only: 155 bytes give 19 words, or 152 bytes, and the last three
    // bytes are left out. The 4096 bytes of the block give 512 words.
    mix(kaslr_build_identification, 155);
    mix(bp, 4096);
    h ^= extra;
    const unsigned __int128 p = static_cast<unsigned __int128>(h) * 0x5D6008CBF3848DD3ull;
    return static_cast<u64>(p) + static_cast<u64>(p >> 64);
}

class Entropy : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_machine();
        cpu_feature_record = {};
        io_port_access_table = {};
        bp = std::make_unique<boot_params>();
        memset(bp.get(), 0, sizeof(boot_params));
        bp->hdr.type_of_loader = 0x21;
        bp->e820_entries = 3;
        current_boot_params = bp.get();
        machine().set_cpuid(0, 0, {1, 0, 0, 0});
    }
    // The global pointer is cleared before the fixture frees the block it points to.
    void TearDown() override { current_boot_params = nullptr; }

    void features(bool rdrand, bool tsc)
    {
        machine().set_cpuid(1, 0, {0, 0, rdrand ? 1u << 30 : 0, tsc ? 1u << 4 : 0});
    }
    // A timer whose status byte reads `busy` times with the null-count bit first.
    void timer(u16 count, int busy = 0)
    {
        auto reads = std::make_shared<int>(0);
        machine().port_read = [count, busy, reads](uint16_t port) -> uint8_t {
            // A read of any port advances the sequence, so a poll must take three reads: status,
            // low byte, high byte. With timer(0xbeef, 2), reads 0 to 5 are two busy polls, read 6
            // returns status 0, and reads 7 and 8 return 0xef and 0xbe.
            const int n = (*reads)++;
            if (port != 0x40)
                return 0xff;
            const int cycle = n / 3, slot = n % 3;
            if (slot == 0)
                return cycle < busy ? 0x40 : 0x00;
            return slot == 1 ? static_cast<uint8_t>(count) : static_cast<uint8_t>(count >> 8);
        };
    }
    size_t timer_commands() const
    {
        size_t n = 0;
        for (const auto &a : machine().port_log)
            n += a.kind == port_access::OUT8 && a.port == 0x43 && a.value == 0xc2;
        return n;
    }

    std::unique_ptr<boot_params> bp;
};

TEST_F(Entropy, BothSourcesAreMixedIn)
{
    features(true, true);
    machine().rdrand_results = {{true, 0xfeedface12345678ull}};
    machine().tsc = 0x1122334455667788ull;
    const u64 tsc = machine().tsc;
    EXPECT_EQ(kaslr_get_random_long("EFI"), model(bp.get(), 0xfeedface12345678ull ^ tsc));
    EXPECT_EQ(machine().rdrand_calls, 1u);
    EXPECT_EQ(timer_commands(), 0u);
}

TEST_F(Entropy, FailingRdrandStillMixesTheCounter)
{
    features(true, true);
    // Twelve failures are queued but ten calls are expected, so the retry limit ends the loop and
    // not an empty queue.
    machine().rdrand_results.assign(12, {false, 0});
    machine().tsc = 0x99;
    EXPECT_EQ(kaslr_get_random_long("Physical"), model(bp.get(), 0x99));
    EXPECT_EQ(machine().rdrand_calls, 10u);
    EXPECT_EQ(timer_commands(), 0u);
}

TEST_F(Entropy, RdrandAloneNeedsNoTimer)
{
    features(true, false);
    machine().rdrand_results = {{false, 0}, {true, 0x5555}};
    EXPECT_EQ(kaslr_get_random_long("Virtual"), model(bp.get(), 0x5555));
    EXPECT_EQ(timer_commands(), 0u);
}

TEST_F(Entropy, TimerFallbackIsDeterministic)
{
    features(false, false);
    timer(0xbeef, 2);
    const u64 first = kaslr_get_random_long("EFI");
    EXPECT_EQ(first, model(bp.get(), 0xbeef));
    EXPECT_EQ(timer_commands(), 3u);  // twice busy, then a loaded count
    timer(0xbeef);
    EXPECT_EQ(kaslr_get_random_long("EFI"), first);
    // Any byte of the block changes the value.
    bp->hdr.cmd_line_ptr ^= 0x100;
    timer(0xbeef);
    EXPECT_NE(kaslr_get_random_long("EFI"), first);
}

// A timer that never reports a loaded count does not hang the boot.
TEST_F(Entropy, StuckTimerIsBounded)
{
    features(false, false);
    // The timer stays busy for far more polls than the limit, so the call can end only by giving
    // up.
    timer(0x1234, 1 << 30);
    (void)kaslr_get_random_long("EFI");
    EXPECT_EQ(timer_commands(), 1000u);
}

}  // namespace
