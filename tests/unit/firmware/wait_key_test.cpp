/*
 * Runs wait_key_or_timeout on the fake's clock, with keys scheduled by press_key, and checks the
 * status, the key, the time of waking and the services called. The helper wait makes one such call
 * in the form under test. Time-outs are given in microseconds while fw.now counts 100-nanosecond
 * units, so expected times are ten times the argument.
 */
#include <climits>
#include <string>
#include <vector>

#include "tests/unit/firmware/fixture.h"

namespace {

using WaitKey = firmware_test;

struct outcome {
    efi_status_t status = 0;
    EFI_INPUT_KEY key{};
};

// Makes one call and copies out its results. The key lives in low memory because 32-bit firmware
// stores it through a 32-bit address, and it starts as 0xffff in both fields so that an untouched
// key can be told from a real one.
outcome wait(fake_uefi &fw, unsigned long usec)
{
    auto *key = static_cast<EFI_INPUT_KEY *>(fw.low_alloc(sizeof(EFI_INPUT_KEY)));
    *key = {0xffff, 0xffff};
    outcome o;
    if (fw.call_form() == fake_uefi::form::bridge32)
        fw.run_below_4g([&] { o.status = wait_key_or_timeout(usec, key); });
    else
        o.status = wait_key_or_timeout(usec, key);
    o.key = *key;
    return o;
}

TEST_P(WaitKey, KeyBeforeTheTimeOut)
{
    fw.press_key({0, u'y'}, 5000);
    const outcome o = wait(fw, 1000);
    EXPECT_EQ(o.status, EFI_SUCCESS);
    EXPECT_EQ(o.key.unicode_char, u'y');
    EXPECT_EQ(fw.now, 5000u) << "woke when the key came";
    EXPECT_EQ(fw.call_names(), (std::vector<std::string>{"CreateEvent", "SetTimer", "WaitForEvent",
                                                         "ReadKeyStroke", "CloseEvent"}));
    EXPECT_EQ(fw.calls[0].args[0], EVT_TIMER);
    EXPECT_EQ(fw.calls[1].args[1], TimerRelative);
    EXPECT_EQ(fw.calls[1].args[2], 10000u) << "100-nanosecond units";
    // Two events are waited on together, the keyboard's and the timer, so whichever comes first
    // ends the wait.
    EXPECT_EQ(fw.calls[2].args[0], 2u);
    EXPECT_EQ(fw.open_events(), 0u);
    EXPECT_EQ(fw.keys_left(), 0u);
}

TEST_P(WaitKey, NoKeyTimesOut)
{
    const outcome o = wait(fw, 2500);
    EXPECT_EQ(o.status, EFI_TIMEOUT);
    EXPECT_EQ(fw.now, 25000u);
    // When the timer ends the wait, the keyboard is not read at all.
    EXPECT_EQ(fw.count("ReadKeyStroke"), 0u);
    EXPECT_EQ(fw.open_events(), 0u);
}

TEST_P(WaitKey, KeyAfterTheTimeOutIsLeft)
{
    // The key is due at 30000, after the time-out at 25000, and must stay queued for a later
    // reader.
    fw.press_key({0, u'n'}, 30000);
    const outcome o = wait(fw, 2500);
    EXPECT_EQ(o.status, EFI_TIMEOUT);
    EXPECT_EQ(fw.keys_left(), 1u);
}

// A trigger time above 32 bits travels whole (two words on 32-bit firmware), and
// one that would overflow saturates instead of wrapping into a short wait.
TEST_P(WaitKey, LongTimeOuts)
{
    fw.press_key({0, u'k'}, 7);
    // 500000000 microseconds are 5000000000 units, more than 32 bits can hold (4294967295). The
    // scheduled key ends the wait early.
    EXPECT_EQ(wait(fw, 500000000ul).status, EFI_SUCCESS);
    EXPECT_EQ(fw.calls[1].args[2], 5000000000u);
    // Emptying the record makes SetTimer entry 1 again for the second wait.
    fw.calls.clear();
    fw.press_key({0, u'k'}, 9);
    EXPECT_EQ(wait(fw, ULONG_MAX).status, EFI_SUCCESS);
    // Ten times ULONG_MAX does not fit in 64 bits, so the largest value is used.
    EXPECT_EQ(fw.calls[1].args[2], UINT64_MAX);
}

TEST_P(WaitKey, NoConsoleInput)
{
    fw.remove_con_in();
    EXPECT_EQ(wait(fw, 1000).status, EFI_UNSUPPORTED);
    EXPECT_TRUE(fw.calls.empty()) << "no event is created";
}

// Every failing service: its status comes back and the timer is closed exactly
// once whenever it was created.
TEST_P(WaitKey, FailingServices)
{
    struct row {
        const char *service;
        efi_status_t status;
        std::vector<std::string> calls;
    };
    // Each list stops at the failing service, followed by CloseEvent if the timer exists; the
    // closing call's success must not replace the earlier error.
    const row rows[] = {
        {"CreateEvent", EFI_OUT_OF_RESOURCES, {"CreateEvent"}},
        {"SetTimer", EFI_INVALID_PARAMETER, {"CreateEvent", "SetTimer", "CloseEvent"}},
        {"WaitForEvent", EFI_UNSUPPORTED, {"CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent"}},
        {"ReadKeyStroke", EFI_DEVICE_ERROR,
         {"CreateEvent", "SetTimer", "WaitForEvent", "ReadKeyStroke", "CloseEvent"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.service);
        fw.reset_calls();
        // Due at 10, well before the time-out at 10000, so the last row gets as far as reading the
        // key.
        fw.press_key({0, u'z'}, 10);
        fw.fail_call(r.service, 1, r.status);
        EXPECT_EQ(wait(fw, 1000).status, r.status);
        EXPECT_EQ(fw.call_names(), r.calls);
        EXPECT_EQ(fw.open_events(), 0u);
    }
}

BOTH_CALL_FORMS(WaitKey);

}  // namespace
