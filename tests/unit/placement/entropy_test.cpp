#include <gtest/gtest.h>

#include <memory>

#include "placement_fixture.h"

extern "C" u64 kaslr_get_random_long(const char *purpose);
extern "C" char kaslr_build_identification[155];

namespace {

// Values worked out apart from the code (rotate right by 7 and XOR each whole
// word, XOR the sources, fold the 128-bit product with 0x5D6008CBF3848DD3).
constexpr uint64_t ZERO_INPUTS_TSC_1 = 0x5D6008CBF3848DD3ull;
constexpr uint64_t ZERO_INPUTS_TSC_ALL_ONES = 0xFFFFFFFFFFFFFFFFull;  // the fold's carry edge
constexpr uint64_t FIXED_RDRAND_AND_TSC = 0x1e05c050f15dac00ull;       // RDRAND 0x0123456789abcdef, TSC 0x1000
constexpr uint64_t FIXED_TIMER_BEEF = 0x79c728215e47d5f8ull;           // timer count 0xbeef
constexpr uint64_t FIXED_NOTHING_MIXED = 0x65950754ff7ae849ull;        // RDRAND failing, no TSC, count 0

class Entropy : public PlacementTest {
protected:
    char saved[155];

    void SetUp() override
    {
        PlacementTest::SetUp();
        std::memcpy(saved, kaslr_build_identification, sizeof(saved));
        machine().set_cpuid(0, 0, {1, 0, 0, 0});
    }
    void TearDown() override
    {
        std::memcpy(kaslr_build_identification, saved, sizeof(saved));
        PlacementTest::TearDown();
    }

    void zero_inputs()
    {
        std::memset(kaslr_build_identification, 0, sizeof(saved));
        std::memset(bp, 0, sizeof(boot_params));
    }
    // The fixed build text and block the vectors were worked out for.
    void fixed_inputs()
    {
        std::string text = "Test build identification: ";
        while (text.size() < 154)
            text += "0123456789";
        text.resize(154);
        std::memcpy(kaslr_build_identification, text.c_str(), 155);
        std::memset(bp, 0, sizeof(boot_params));
        mem(BLOCK_AT)[0x210] = 0x21;
        mem(BLOCK_AT)[0x1e8] = 3;
        poke<uint32_t>(BLOCK_AT + 0x228, 0x12345);
        mem(BLOCK_AT)[4095] = 0x80;
    }
    void features(bool rdrand, bool tsc)
    {
        cpu_feature_record = {};
        machine().set_cpuid(1, 0, {0, 0, rdrand ? 1u << 30 : 0, tsc ? 1u << 4 : 0});
    }
    // Channel 0 reading back `busy` times with its null-count bit, then `count`.
    void timer(uint16_t count, int busy = 0)
    {
        auto reads = std::make_shared<int>(0);
        machine().port_read = [count, busy, reads](uint16_t port) -> uint8_t {
            if (port != 0x40)
                return 0xff;
            const int n = (*reads)++, cycle = n / 3, slot = n % 3;
            if (slot == 0)
                return cycle < busy ? 0x40 : 0x00;
            return slot == 1 ? static_cast<uint8_t>(count) : static_cast<uint8_t>(count >> 8);
        };
    }
    size_t timer_reads() const
    {
        size_t n = 0;
        for (const auto &a : machine().port_log)
            n += a.kind == port_access::OUT8 && a.port == 0x43 && a.value == 0xc2;
        return n;
    }
};

TEST_F(Entropy, GoldenVectors)
{
    zero_inputs();
    features(false, true);
    machine().tsc = 1;
    EXPECT_EQ(kaslr_get_random_long("Physical"), ZERO_INPUTS_TSC_1);
    machine().tsc = ~0ull;
    EXPECT_EQ(kaslr_get_random_long("Physical"), ZERO_INPUTS_TSC_ALL_ONES);

    fixed_inputs();
    features(true, true);
    machine().rdrand_results = {{true, 0x0123456789abcdefull}};
    machine().tsc = 0x1000;
    EXPECT_EQ(kaslr_get_random_long("Virtual"), FIXED_RDRAND_AND_TSC);

    fixed_inputs();
    features(false, false);
    timer(0xbeef, 2);
    EXPECT_EQ(kaslr_get_random_long("EFI"), FIXED_TIMER_BEEF);
}

// Which sources are read, and how often RDRAND is tried, for each processor shape.
TEST_F(Entropy, SourceTable)
{
    struct row {
        const char *name;
        bool rdrand, tsc;
        std::vector<std::pair<bool, uint64_t>> rdrand_results;
        size_t rdrand_calls, timer_reads;
    };
    const row rows[] = {
        {"RDRAND ok, TSC", true, true, {{true, 1}}, 1, 0},
        {"RDRAND ok after failures, no TSC", true, false, {{false, 0}, {false, 0}, {true, 1}}, 3, 0},
        {"RDRAND failing ten times, TSC", true, true, std::vector<std::pair<bool, uint64_t>>(12, {false, 0}), 10, 0},
        {"RDRAND failing ten times, no TSC", true, false, std::vector<std::pair<bool, uint64_t>>(12, {false, 0}), 10, 1},
        {"no RDRAND, TSC", false, true, {{true, 1}}, 0, 0},
        {"no RDRAND, no TSC", false, false, {{true, 1}}, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset_placement_state();
        machine().map_arena(0, ARENA_SIZE);
        machine().set_cpuid(0, 0, {1, 0, 0, 0});
        features(r.rdrand, r.tsc);
        machine().rdrand_results = r.rdrand_results;
        timer(0);
        (void)kaslr_get_random_long("Physical");
        EXPECT_EQ(machine().rdrand_calls, r.rdrand_calls);
        EXPECT_EQ(timer_reads(), r.timer_reads);
    }
}

TEST_F(Entropy, TenFailuresAddNothingAndTheSameInputsGiveTheSameValue)
{
    fixed_inputs();
    features(true, false);
    machine().rdrand_results.assign(10, {false, 0});
    timer(0);
    EXPECT_EQ(kaslr_get_random_long("Physical"), FIXED_NOTHING_MIXED);
    machine().rdrand_calls = 0;
    timer(0);
    EXPECT_EQ(kaslr_get_random_long("Virtual"), FIXED_NOTHING_MIXED);
}

TEST_F(Entropy, EveryMixedByteCounts)
{
    fixed_inputs();
    features(false, true);
    machine().tsc = 7;
    const uint64_t base = kaslr_get_random_long("Physical");
    for (size_t at : {size_t{0}, size_t{0x228}, size_t{4095}}) {
        mem(BLOCK_AT)[at] ^= 1;
        EXPECT_NE(kaslr_get_random_long("Physical"), base) << "block byte " << at;
        mem(BLOCK_AT)[at] ^= 1;
    }
    for (size_t at : {size_t{0}, size_t{151}}) {
        kaslr_build_identification[at] ^= 1;
        EXPECT_NE(kaslr_get_random_long("Physical"), base) << "text byte " << at;
        kaslr_build_identification[at] ^= 1;
    }
    // The last two characters and the NUL fill no whole word.
    for (size_t at : {size_t{152}, size_t{153}, size_t{154}}) {
        kaslr_build_identification[at] ^= 1;
        EXPECT_EQ(kaslr_get_random_long("Physical"), base) << "text byte " << at;
        kaslr_build_identification[at] ^= 1;
    }
}

// A machine without the interval timer (its ports read all ones, so the null
// count never clears) and with neither RDRAND nor a TSC still gets a value.
TEST_F(Entropy, MissingTimerDoesNotHang)
{
    features(false, false);
    machine().port_read = [](uint16_t) { return uint8_t{0xff}; };
    (void)kaslr_get_random_long("Physical");
    EXPECT_EQ(timer_reads(), 1000u);
}

// The boot-protocol path reaches the timer through the console's port slots;
// the firmware path never fills them and the routine uses the ports directly.
TEST_F(Entropy, TimerPortsOnBothPaths)
{
    features(false, false);
    struct slot_log {
        static std::vector<port_access> &log()
        {
            static std::vector<port_access> l;
            return l;
        }
        static u8 read(u16 port)
        {
            log().push_back({port_access::IN8, port, 0});
            return 0;
        }
        static void write(u8 v, u16 port) { log().push_back({port_access::OUT8, port, v}); }
    };
    slot_log::log().clear();
    io_port_access_table = {slot_log::read, slot_log::write, nullptr};
    (void)kaslr_get_random_long("Physical");
    const std::vector<port_access> expected = {
        {port_access::OUT8, 0x43, 0xc2}, {port_access::IN8, 0x40, 0}, {port_access::IN8, 0x40, 0},
        {port_access::IN8, 0x40, 0}};
    EXPECT_EQ(slot_log::log(), expected);
    EXPECT_TRUE(machine().port_log.empty());

    io_port_access_table = {};
    timer(0x1234);
    (void)kaslr_get_random_long("EFI");
    EXPECT_EQ(timer_reads(), 1u);
    EXPECT_EQ(machine().port_log.size(), 4u);
}

}  // namespace
