#include <gtest/gtest.h>

#include <vector>

#include "rm_test_util.h"

namespace {

// An 8042 and a system control port in front of the fake's A20 line.
struct a20_platform {
    enum kbc_kind { normal, always_ff, never_ready } kbc = normal;
    bool bios_works = false, kbc_works = false, fast_works = false;
    u8 port92 = 0x01;  // what port 0x92 reads (reset bit set, as a trap)
    bool expect_data = false;
    std::vector<u8> kbc_writes;
    std::vector<u8> port92_writes;

    void install()
    {
        rm().bios = [this](u8 n, bios_register_frame &r) {
            if (n == 0x15 && r.ax == 0x2401 && bios_works)
                rm().a20 = true;
        };
        rm().port_in = [this](u16 port) -> u8 {
            switch (port) {
            case 0x64:
                return kbc == always_ff ? 0xff : kbc == never_ready ? 0x02 : 0x00;
            case 0x60:
                return 0x00;
            case 0x92:
                return port92;
            default:
                return 0xff;
            }
        };
        rm().port_out = [this](u16 port, u32 v, int) {
            if (port == 0x64) {
                kbc_writes.push_back(static_cast<u8>(v));
                expect_data = v == 0xd1;
            } else if (port == 0x60) {
                kbc_writes.push_back(static_cast<u8>(v));
                if (expect_data && (v & 0x02) && kbc_works)
                    rm().a20 = true;
                expect_data = false;
            } else if (port == 0x92) {
                port92_writes.push_back(static_cast<u8>(v));
                if ((v & 0x02) && fast_works)
                    rm().a20 = true;
            }
        };
    }
};

unsigned count_reads(u16 port)
{
    unsigned n = 0;
    for (const auto &a : rm().port_log)
        if (!a.write && a.port == port)
            n++;
    return n;
}

class RealmodeA20 : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_realmode();
        fill_io_port_access_table();
        std::memcpy(rm().low.data() + 0x200, "\x78\x56\x34\x12", 4);
    }
    void TearDown() override
    {
        // The interrupt vector word is restored whatever happened.
        EXPECT_EQ(std::memcmp(rm().low.data() + 0x200, "\x78\x56\x34\x12", 4), 0);
    }
};

TEST_F(RealmodeA20, AlreadyOnTouchesNothing)
{
    a20_platform p;
    p.install();
    rm().a20 = true;
    EXPECT_EQ(enable_a20_gate(), 0);
    EXPECT_TRUE(rm().bios_log.empty());
    EXPECT_TRUE(rm().port_log.empty());
    EXPECT_EQ(rm().delay_writes, 1u);  // one try of the short test
}

TEST_F(RealmodeA20, BiosEnablesIt)
{
    a20_platform p;
    p.bios_works = true;
    p.install();
    EXPECT_EQ(enable_a20_gate(), 0);
    ASSERT_EQ(rm().bios_log.size(), 1u);
    EXPECT_EQ(rm().bios_log[0].vector, 0x15);
    EXPECT_FALSE(rm().bios_log[0].has_out);
    EXPECT_TRUE(rm().port_log.empty());
    EXPECT_EQ(rm().delay_writes, 32u + 1u);
}

TEST_F(RealmodeA20, KeyboardControllerEnablesIt)
{
    a20_platform p;
    p.kbc_works = true;
    p.install();
    EXPECT_EQ(enable_a20_gate(), 0);
    EXPECT_EQ(p.kbc_writes, (std::vector<u8>{0xd1, 0xdf, 0xff}));
    EXPECT_TRUE(p.port92_writes.empty());
}

TEST_F(RealmodeA20, NoControllerGoesStraightToTheFastGate)
{
    a20_platform p;
    p.kbc = a20_platform::always_ff;
    p.fast_works = true;
    p.install();
    EXPECT_EQ(enable_a20_gate(), 0);
    EXPECT_EQ(count_reads(0x64), 32u);
    EXPECT_TRUE(p.kbc_writes.empty());
    // Port 0x92 read as 0x01: the reset bit is never written back as 1.
    EXPECT_EQ(p.port92_writes, std::vector<u8>{0x02});
}

TEST_F(RealmodeA20, BusyControllerGivesUpAndTheFastGateIsUsed)
{
    a20_platform p;
    p.kbc = a20_platform::never_ready;
    p.fast_works = true;
    p.install();
    EXPECT_EQ(enable_a20_gate(), 0);
    EXPECT_EQ(count_reads(0x64), 100000u);
    EXPECT_TRUE(p.kbc_writes.empty());
    EXPECT_EQ(p.port92_writes, std::vector<u8>{0x02});
}

TEST_F(RealmodeA20, LateFastGateNeedsTheLongTest)
{
    // The fast gate opens only 5000 delays after it was written: far beyond a
    // short test, well inside the long one.
    a20_platform p;
    p.kbc = a20_platform::always_ff;
    p.install();
    bool armed = false;
    unsigned delays = 0, opened_after = 0;
    rm().port_out = [&](u16 port, u32 v, int) {
        if (port == 0x92 && (v & 2))
            armed = true;
        if (port == 0x80 && armed && ++delays == 5000) {
            rm().a20 = true;
            opened_after = delays;
        }
    };
    EXPECT_EQ(enable_a20_gate(), 0);
    EXPECT_EQ(opened_after, 5000u);
    EXPECT_EQ(rm().bios_log.size(), 1u);  // one pass was enough
}

TEST_F(RealmodeA20, NothingWorksFailsAfterEveryPass)
{
    a20_platform p;
    p.kbc = a20_platform::always_ff;
    p.install();
    // Full pass count; the long tests are cut so the scenario stays quick.
    EXPECT_EQ(enable_a20_gate_with(a20_limits{255, 32, 64, 100000, 32}), -1);
    EXPECT_EQ(rm().bios_log.size(), 255u);
    EXPECT_EQ(p.port92_writes.size(), 255u);
    EXPECT_EQ(count_reads(0x64), 255u * 32u);
    // Per pass: three short tests, the controller wait (31 reads of 0xFF with
    // their data reads, then the 32nd), and the long test after the fast gate.
    EXPECT_EQ(rm().delay_writes, 255u * (32u * 3 + 31u * 2 + 1 + 64u));
    EXPECT_EQ(count_reads(0x60), 255u * 31u);
}

TEST_F(RealmodeA20, TestResultAndWrap)
{
    EXPECT_EQ(a20_gate_test(32), 0);
    EXPECT_EQ(rm().delay_writes, 32u);
    rm().a20 = true;
    std::memcpy(rm().low.data() + 0x100200, "\x00\x00\x00\x00", 4);
    EXPECT_NE(a20_gate_test(32), 0);
}

}  // namespace
