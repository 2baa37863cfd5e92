// The fake firmware itself: a fake that answers wrongly hides faults from every
// test built on it.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/services/firmware_call.h"
#include "firmware/services/services.h"
#include "tests/fakes/uefi/fake_uefi.h"

namespace {

// Constructing a fake points the global system_table_ptr and firmware_bridge_state at it, and
// destroying it resets them. The inner blocks end one fake before the next begins, so two never
// compete for the globals, and the last two checks see the state after destruction.
TEST(FakeUefi, InstallsItselfInEitherForm)
{
    {
        fake_uefi fw;
        EXPECT_EQ(system_table_ptr, &fw.st64);
        EXPECT_EQ(firmware_bridge_state.native_firmware, 1);
        EXPECT_EQ(fw.st64.hdr.signature, EFI_SYSTEM_TABLE_SIGNATURE);
    }
    {
        fake_uefi fw(fake_uefi::form::bridge32);
        EXPECT_EQ(system_table_ptr, fw.st32);
        EXPECT_EQ(firmware_bridge_state.native_firmware, 0);
        EXPECT_EQ(fw.st32->hdr.signature, EFI_SYSTEM_TABLE_SIGNATURE);
        // 32-bit tables store addresses as 32-bit words, so the tables they refer to must lie
        // below 4 GiB.
        for (uintptr_t a : {reinterpret_cast<uintptr_t>(fw.st32), uintptr_t{fw.st32->boottime},
                            uintptr_t{fw.st32->con_out}, uintptr_t{fw.st32->con_in}})
            EXPECT_LT(a, uint64_t{1} << 32);
    }
    EXPECT_EQ(system_table_ptr, nullptr);
    EXPECT_EQ(firmware_bridge_state.native_firmware, 1);
}

// Every slot holds a function: later code may call any service and gets a
// recorded EFI_UNSUPPORTED from one nobody has implemented.
TEST(FakeUefi, EveryBootServiceSlotIsFilled)
{
    fake_uefi fw;
    void *slots64[BS_SLOT_COUNT];
    // Reads the table as a plain array of pointers after its header, so this relies on the
    // services following the header without gaps, in the order of the BS_ slot numbers.
    memcpy(slots64, reinterpret_cast<const char *>(&fw.bs64) + sizeof(efi_table_hdr_t), sizeof(slots64));
    for (unsigned i = 0; i < BS_SLOT_COUNT; i++) {
        SCOPED_TRACE(boot_service_names[i]);
        // Comparing the two conditions checks both directions: the reserved slot must be empty and
        // the others must not be.
        EXPECT_EQ(slots64[i] == nullptr, i == BS_RESERVED);
        EXPECT_EQ(fw.bs32->slot[i] == 0, i == BS_RESERVED);
    }
    void *rt[RT_SLOT_COUNT];
    memcpy(rt, reinterpret_cast<const char *>(&fw.rt64) + sizeof(efi_table_hdr_t), sizeof(rt));
    for (unsigned i = 0; i < RT_SLOT_COUNT; i++) {
        EXPECT_NE(rt[i], nullptr);
        EXPECT_NE(fw.rt32->slot[i], 0u);
    }

    // The variable serves as a recognisable address, which has to turn up in the recorded
    // arguments even though the service does nothing with it.
    u64 count = 0;
    EXPECT_EQ(fw.bs64.get_next_monotonic_count(&count), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.bs64.install_multiple_protocol_interfaces(nullptr, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.rt64.get_time(nullptr, nullptr), EFI_UNSUPPORTED);
    ASSERT_EQ(fw.calls.size(), 3u);
    EXPECT_EQ(fw.calls[0].service, "GetNextMonotonicCount");
    EXPECT_EQ(fw.calls[0].args, (std::vector<uint64_t>{reinterpret_cast<uintptr_t>(&count)}));
    EXPECT_EQ(fw.calls[1].service, "InstallMultipleProtocolInterfaces");
    EXPECT_EQ(fw.calls[2].service, "GetTime");
}

TEST(FakeUefi, ThirtyTwoBitCallsGoThroughTheBridge)
{
    fake_uefi fw(fake_uefi::form::bridge32);
    // Calling through the slot's 32-bit address shows that an unimplemented service is recorded in
    // this form too, marked as having come through the bridge.
    EXPECT_EQ(call_firmware_32(fw.bs32->slot[BS_UNLOAD_IMAGE], 0x1000), EFI_UNSUPPORTED);
    ASSERT_EQ(fw.calls.size(), 1u);
    EXPECT_EQ(fw.calls[0].service, "UnloadImage");
    EXPECT_TRUE(fw.calls[0].via_32bit);

    // The bridge widens a 32-bit status: bit 31 moves to bit 63.
    const struct {
        uint32_t firmware;
        efi_status_t seen;
    } statuses[] = {{0x80000005, 0x8000000000000005}, {0x00000001, 1}, {0, 0}, {0x8000000e, EFI_NOT_FOUND}};
    // Widening lets callers compare with the same 64-bit constants in both forms: 0x8000000e
    // arrives as EFI_NOT_FOUND, while the value 1 has bit 31 clear and stays 1.
    for (const auto &s : statuses) {
        const uint32_t fn = fw.add_function_32("Probe", [&](const uint32_t *) { return efi_status_t{s.firmware}; });
        EXPECT_EQ(call_firmware_32(fn), s.seen);
    }
    // Arguments arrive as the words the caller passed, unused ones 0.
    std::vector<uint32_t> got;
    // The function copies the eight words out during the call, so they can be compared after it
    // has returned.
    const uint32_t fn = fw.add_function_32("Args", [&](const uint32_t *w) {
        got.assign(w, w + 8);
        return efi_status_t{0};
    });
    // A 64-bit value takes two words, the low one first: 0x300000004 is passed as 4 and then 3.
    call_firmware_32(fn, 1, 2, low_word(0x300000004ull), high_word(0x300000004ull));
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 4, 3, 0, 0, 0, 0}));

    EXPECT_THROW(call_firmware_32(0x1234), fake_uefi_fault) << "no function at that address";
}

TEST(FakeUefi, ThirtyTwoBitFirmwareReachesOnlyLowMemory)
{
    fake_uefi fw(fake_uefi::form::bridge32);
    const std::u16string high = u"above 4 GiB";
    // Keeps the low 32 bits of the string's address. The test depends on the string's storage
    // lying above 4 GiB, so that the shortened address no longer leads to it and the fake throws
    // instead of reading elsewhere.
    const uint32_t truncated = firmware_word(high.c_str());
    EXPECT_THROW(call_firmware_32(fw.con_out32->output_string, fw.st32->con_out, truncated), fake_uefi_fault);
    char16_t *low = fw.low_text(u"below");
    EXPECT_EQ(call_firmware_32(fw.con_out32->output_string, fw.st32->con_out, firmware_word(low)), EFI_SUCCESS);
    EXPECT_EQ(fw.screen(), u"below");
}

// 32-bit firmware writes 32-bit results: the upper half of a 64-bit location
// is left as it was.
TEST(FakeUefi, ThirtyTwoBitResultsAreFourBytes)
{
    fake_uefi fw(fake_uefi::form::bridge32);
    // The upper half is filled with a pattern beforehand; an eight-byte write of the event handle
    // would wipe it out.
    auto *event = static_cast<uint64_t *>(fw.low_alloc(8));
    *event = 0xdeadbeef00000000ull;
    EXPECT_EQ(call_firmware_32(fw.bs32->slot[BS_CREATE_EVENT], EVT_TIMER, 0, 0, 0, firmware_word(event)),
              EFI_SUCCESS);
    EXPECT_EQ(*event >> 32, 0xdeadbeefu);
    EXPECT_NE(static_cast<uint32_t>(*event), 0u);
}

TEST(FakeUefi, ScriptedFailureHitsOnlyTheNthCall)
{
    fake_uefi fw;
    // The count is per service name, so the three CreateEvent calls below do not use it up.
    fw.fail_call("CloseEvent", 2, EFI_DEVICE_ERROR);
    efi_event_t e[3];
    for (auto &x : e)
        ASSERT_EQ(fw.bs64.create_event(EVT_TIMER, 0, nullptr, nullptr, &x), EFI_SUCCESS);
    EXPECT_EQ(fw.open_events(), 3u);
    EXPECT_EQ(fw.bs64.close_event(e[0]), EFI_SUCCESS);
    EXPECT_EQ(fw.bs64.close_event(e[1]), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.bs64.close_event(e[2]), EFI_SUCCESS);
    // Three events were opened and two closed; e[1] is still open because a scripted failure
    // returns its status without doing the service's work.
    EXPECT_EQ(fw.open_events(), 1u) << "the failed call did nothing";
    EXPECT_EQ(fw.calls.back().status, EFI_SUCCESS);
    // The last three records are the three closes, so the one before the last is the failed close
    // of e[1].
    EXPECT_EQ(fw.calls[fw.calls.size() - 2].status, EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.bs64.close_event(e[0]), EFI_INVALID_PARAMETER) << "closed twice";
}

// Follows one fake clock, counted in units of 100 nanoseconds, through polling, stalling and
// waiting. The steps depend on each other: the times expected further down follow from the timers
// set and the stall made before them.
TEST(FakeUefi, TimersAndWaits)
{
    fake_uefi fw;
    efi_event_t timer = nullptr, periodic = nullptr;
    ASSERT_EQ(fw.bs64.create_event(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    ASSERT_EQ(fw.bs64.create_event(EVT_TIMER, 0, nullptr, nullptr, &periodic), EFI_SUCCESS);
    EXPECT_EQ(fw.bs64.check_event(timer), EFI_NOT_READY);
    ASSERT_EQ(fw.bs64.set_timer(timer, TimerRelative, 100), EFI_SUCCESS);
    ASSERT_EQ(fw.bs64.set_timer(periodic, TimerPeriodic, 30), EFI_SUCCESS);
    EXPECT_EQ(fw.bs64.check_event(timer), EFI_NOT_READY);
    EXPECT_EQ(fw.bs64.stall(5), EFI_SUCCESS);  // 50 units
    // The clock stands at 50, past the periodic timer's first expiry at 30 but short of the
    // one-shot timer's 100.
    EXPECT_EQ(fw.bs64.check_event(periodic), EFI_SUCCESS);
    EXPECT_EQ(fw.bs64.check_event(periodic), EFI_NOT_READY) << "checking clears the signal";

    efi_event_t list[2] = {timer, periodic};
    // Starts at a value that is no valid position in the list, so a wait that failed to store its
    // result would show.
    uint64_t index = 9;
    // Waiting moves the clock to the next expiry. From 50 that is the periodic timer at 60, then
    // again at 90; the third wait lists just the one-shot timer and so runs to 100.
    EXPECT_EQ(fw.bs64.wait_for_event(2, list, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(fw.now, 60u);
    EXPECT_EQ(fw.bs64.wait_for_event(2, list, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(fw.now, 90u);
    EXPECT_EQ(fw.bs64.wait_for_event(1, list, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(fw.now, 100u);
    // Nothing could end this wait, so the fake throws where real firmware would hang.
    EXPECT_THROW(fw.bs64.wait_for_event(1, list, &index), fake_uefi_fault) << "one-shot timer spent";

    // The keyboard's event is not a timer, so it cannot be armed as one.
    EXPECT_EQ(fw.bs64.set_timer(fw.con_in64.wait_for_key, TimerRelative, 1), EFI_INVALID_PARAMETER);
    efi_event_t bogus = reinterpret_cast<efi_event_t>(uintptr_t{0x42});
    EXPECT_EQ(fw.bs64.wait_for_event(1, &bogus, &index), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.bs64.close_event(timer), EFI_SUCCESS);
    EXPECT_EQ(fw.bs64.close_event(periodic), EFI_SUCCESS);
    // The count leaves out the console's own key event, which exists as long as the fake does.
    EXPECT_EQ(fw.open_events(), 0u);
}

TEST(FakeUefi, KeysArriveInTime)
{
    fake_uefi fw;
    // The pair is scan code and character, followed by the arrival time on the fake clock: the
    // first key is ready at once, the second at 500.
    fw.press_key({0, u'a'}, 0);
    fw.press_key({0x17, 0}, 500);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(fw.con_in64.read_key_stroke(&fw.con_in64, &key), EFI_SUCCESS);
    EXPECT_EQ(key.unicode_char, u'a');
    // Reading does not wait or move the clock, so the second key is not there yet.
    EXPECT_EQ(fw.con_in64.read_key_stroke(&fw.con_in64, &key), EFI_NOT_READY);
    EXPECT_EQ(fw.con_in64.read_key_stroke(nullptr, &key), EFI_INVALID_PARAMETER) << "wrong protocol instance";
    efi_event_t wait_key = fw.con_in64.wait_for_key;
    uint64_t index = 7;
    // The wait moves the clock straight to the key's arrival; the key stays queued until
    // ReadKeyStroke takes it.
    EXPECT_EQ(fw.bs64.wait_for_event(1, &wait_key, &index), EFI_SUCCESS);
    EXPECT_EQ(fw.now, 500u);
    EXPECT_EQ(fw.con_in64.read_key_stroke(&fw.con_in64, &key), EFI_SUCCESS);
    EXPECT_EQ(key.scan_code, 0x17);
    EXPECT_THROW(fw.bs64.wait_for_event(1, &wait_key, &index), fake_uefi_fault) << "no key will ever come";
}

}  // namespace
