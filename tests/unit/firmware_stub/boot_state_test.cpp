/*
 * Checks query_secure_boot_state, request_memory_overwrite and install_measurement_log_table
 * against variables, event logs and configuration tables held by the fake firmware. For the log
 * tests, log_builder assembles the bytes, place copies them into low memory, and fw.event_logs
 * hands their address and that of the last event to the code under test. The installed record is
 * then found through install and its log read with log_of. Rows share one fake, so they first
 * remove what an earlier row left and would otherwise be mistaken for a new result.
 */
#include <cstring>
#include <string>
#include <vector>

#include "boot/efi_protocols.h"
#include "firmware/security/boot_state.h"
#include "tests/unit/firmware_stub/stub_support.h"

namespace {

using SecureBootState = stub_test;
using MemoryOverwrite = stub_test;
using EventLog = stub_test;

constexpr const char *ENABLED = "EFI stub: UEFI Secure Boot is enabled.\n";
constexpr const char *UNKNOWN = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";
constexpr const char *NO_MEMORY = "EFI stub: ERROR: Unable to allocate memory for event log\n";

TEST_P(SecureBootState, StateFromTheVariables)
{
    struct var {
        const char16_t *name;
        bool shim;
        uint32_t attributes;
        std::vector<uint8_t> data;
    };
    // Attributes 6 and 7 differ in the non-volatile bit. MokSBStateRT turns the state off when it
    // is volatile, holds 1 and is stored under shim's own GUID; with any of these missing,
    // SecureBoot decides. A SecureBoot value of two bytes counts as a failed query, not as a 1.
    struct row {
        const char *name;
        std::vector<var> vars;
        efi_secureboot_mode state;
        const char *message;
    } rows[] = {
        {"no variable", {}, efi_secureboot_mode_disabled, ""},
        {"on, no setup mode", {{u"SecureBoot", false, 6, {1}}}, efi_secureboot_mode_enabled, ENABLED},
        {"off", {{u"SecureBoot", false, 6, {0}}}, efi_secureboot_mode_disabled, ""},
        {"setup mode", {{u"SecureBoot", false, 6, {1}}, {u"SetupMode", false, 6, {1}}},
         efi_secureboot_mode_disabled, ""},
        {"volatile shim state 1",
         {{u"SecureBoot", false, 6, {1}}, {u"SetupMode", false, 6, {0}}, {u"MokSBStateRT", true, 6, {1}}},
         efi_secureboot_mode_disabled, ""},
        {"non-volatile shim state 1",
         {{u"SecureBoot", false, 6, {1}}, {u"SetupMode", false, 6, {0}}, {u"MokSBStateRT", true, 7, {1}}},
         efi_secureboot_mode_enabled, ENABLED},
        {"volatile shim state 0", {{u"SecureBoot", false, 6, {1}}, {u"MokSBStateRT", true, 6, {0}}},
         efi_secureboot_mode_enabled, ENABLED},
        {"shim state under another vendor", {{u"SecureBoot", false, 6, {1}}, {u"MokSBStateRT", false, 6, {1}}},
         efi_secureboot_mode_enabled, ENABLED},
        {"two-byte SecureBoot", {{u"SecureBoot", false, 6, {1, 0}}}, efi_secureboot_mode_unknown, UNKNOWN},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fw.variables.clear();
        fw.output.clear();
        for (const auto &v : r.vars)
            fw.set_variable_value(v.name, v.shim ? SHIM_LOCK_GUID : EFI_GLOBAL_VARIABLE_GUID, v.attributes, v.data);
        // Starts at a state that no row expects, so a result that was not assigned would show.
        efi_secureboot_mode state = efi_secureboot_mode_unset;
        run([&] { state = query_secure_boot_state(); });
        EXPECT_EQ(state, r.state);
        EXPECT_EQ(screen(), r.message);
    }
    // A firmware failure other than absence is an unknown state.
    fw.variables.clear();
    fw.output.clear();
    // The rows above have already called GetVariable; restarting the record makes the next call
    // number 1 for the scripted failure.
    fw.reset_calls();
    fw.fail_call("GetVariable", 1, EFI_DEVICE_ERROR);
    efi_secureboot_mode state = efi_secureboot_mode_unset;
    run([&] { state = query_secure_boot_state(); });
    EXPECT_EQ(state, efi_secureboot_mode_unknown);
    EXPECT_EQ(screen(), UNKNOWN);
}

TEST_P(MemoryOverwrite, SetOnlyWhenTheFirmwareHasTheVariable)
{
    const std::u16string name = u"MemoryOverwriteRequestControl";
    run([&] { request_memory_overwrite(); });
    // An absent variable means the firmware does not offer the feature, so none may be created.
    EXPECT_EQ(fw.count("SetVariable"), 0u);
    EXPECT_EQ(fw.find_variable(name, MEMORY_ONLY_RESET_CONTROL_GUID), nullptr);

    // EFI_SUCCESS is zero and here means that no failure is scripted. With EFI_DEVICE_ERROR the
    // probe fails although the variable exists, and the request is still made: of the outcomes
    // tried here, absence alone holds it back.
    for (efi_status_t probe_failure : {EFI_SUCCESS, EFI_DEVICE_ERROR}) {
        SCOPED_TRACE(probe_failure);
        fw.reset_calls();
        // Starts with the value 0 and attributes 7; the request has to change the value to 1 and
        // keep the attributes.
        fw.set_variable_value(name, MEMORY_ONLY_RESET_CONTROL_GUID, 7, {0});
        if (probe_failure)
            fw.fail_call("GetVariable", 1, probe_failure);
        run([&] { request_memory_overwrite(); });
        const auto *v = fw.find_variable(name, MEMORY_ONLY_RESET_CONTROL_GUID);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->data, std::vector<uint8_t>({1}));
        EXPECT_EQ(v->attributes, 7u);
        // Refusal is ignored.
        fw.fail_call("SetVariable", 2, EFI_WRITE_PROTECTED);
        run([&] { request_memory_overwrite(); });
        EXPECT_EQ(screen(), "");
    }
}

// Event logs in firmware memory, built event by event.
class log_builder {
public:
    // Starts the log with the Spec ID event, which lists each digest algorithm with its size; the
    // events after it can be sized only with that list. The event itself has the TCG 1.2 layout
    // even in a crypto-agile log. By default the list holds algorithm 4 with 20 bytes and 0xb with
    // 32.
    explicit log_builder(bool spec_id = true, std::vector<std::pair<uint16_t, uint16_t>> algs = {{4, 20}, {0xb, 32}})
        : algs_(std::move(algs))
    {
        std::vector<uint8_t> body(16);
        // Fifteen letters and the terminator fill the 16-byte signature. The "02" variant leaves
        // everything else well formed, so the signature alone disqualifies the event.
        memcpy(body.data(), spec_id ? "Spec ID Event03" : "Spec ID Event02", 16);
        put(body, uint32_t{0});
        body.push_back(0);
        body.push_back(2);
        body.push_back(0);
        body.push_back(2);
        put(body, static_cast<uint32_t>(algs_.size()));
        for (auto [id, size] : algs_) {
            put(body, id);
            put(body, size);
        }
        body.push_back(0);
        add_v1(0, EV_NO_ACTION, body);
    }
    // A TCG 1.2 event.
    size_t add_v1(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data)
    {
        // The event's offset is returned because firmware reports a log by its start and the start
        // of its last event; tests add the offset to the address from place.
        const size_t at = bytes.size();
        put(bytes, pcr);
        put(bytes, type);
        // Room for the single 20-byte digest of this format, which makes the part before the data
        // 4 + 4 + 20 + 4 = 32 bytes.
        bytes.insert(bytes.end(), 20, 0);
        put(bytes, static_cast<uint32_t>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return at;
    }
    // A crypto-agile event with a digest per listed algorithm.
    size_t add_v2(uint32_t type, size_t data_size, std::vector<uint16_t> digest_algs = {4, 0xb})
    {
        return add_v2_to(bytes, type, data_size, digest_algs);
    }
    // Writes to a given buffer so that the final events table can be filled with the same event
    // layout. An event takes 12 bytes for register, type and digest count, 2 plus the digest size
    // for each algorithm, 4 for the data size, and the data.
    size_t add_v2_to(std::vector<uint8_t> &to, uint32_t type, size_t data_size, std::vector<uint16_t> digest_algs)
    {
        const size_t at = to.size();
        put(to, uint32_t{7});
        put(to, type);
        put(to, static_cast<uint32_t>(digest_algs.size()));
        for (uint16_t id : digest_algs) {
            put(to, id);
            // Used for an algorithm that the Spec ID event does not list: the digest bytes are
            // present, but a reader of the log has no size for them.
            uint16_t size = 48;
            for (auto [a, s] : algs_)
                if (a == id)
                    size = s;
            to.insert(to.end(), size, 0xd1);
        }
        put(to, static_cast<uint32_t>(data_size));
        for (size_t i = 0; i < data_size; i++)
            to.push_back(static_cast<uint8_t>(i));
        return at;
    }
    // Appends the value's bytes as they lie in memory, so the type decides the field's width. Call
    // sites cast sizes to uint32_t because a size_t would write eight bytes and shift all that
    // follows.
    template <typename T>
    static void put(std::vector<uint8_t> &v, T x)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(&x);
        v.insert(v.end(), p, p + sizeof(x));
    }
    std::vector<uint8_t> bytes;

private:
    // Pairs of algorithm id and digest size, shared by the Spec ID event and the digests so that
    // the two agree.
    std::vector<std::pair<uint16_t, uint16_t>> algs_;
};

class EventLogTest : public stub_test {
protected:
    // Copies the bytes into low memory, within reach of both call forms, and returns the address
    // as the integer that the fake's answers hold.
    uint64_t place(const std::vector<uint8_t> &b)
    {
        void *p = fw.low_alloc(b.size() + 16);
        memcpy(p, b.data(), b.size());
        return reinterpret_cast<uintptr_t>(p);
    }
    // Returns whatever record is registered after the run, or null. A record from an earlier run
    // would be found as well, so tests that call this repeatedly remove the old table first.
    const orvek_efi_tpm_eventlog *install()
    {
        run([&] { install_measurement_log_table(); });
        return static_cast<const orvek_efi_tpm_eventlog *>(fw.table(TPM_EVENT_LOG_TABLE_GUID));
    }
    // Copies out r->size bytes, starting sizeof(*r) past the record's address.
    static std::vector<uint8_t> log_of(const orvek_efi_tpm_eventlog *r)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(r) + sizeof(*r);
        return {p, p + r->size};
    }
};

TEST_P(EventLogTest, CopiesTheLogInEitherFormat)
{
    fw.add_tcg2();
    log_builder v2;
    v2.add_v2(1, 10);
    // Firmware gives the start of the last event, not the end of the log, so copying the whole log
    // requires working out this event's size.
    const size_t last2 = v2.add_v2(0xd, 33);
    const uint64_t at2 = place(v2.bytes);
    log_builder v1;  // its first event is TCG 1.2 shaped as well
    const size_t last1 = v1.add_v1(4, 5, std::vector<uint8_t>(17, 9));
    const uint64_t at1 = place(v1.bytes);

    // Answers are keyed by log format and hold the status, the log's address and the address of
    // the last event. Format 2 is preferred; format 1 is used when 2 gives no answer or a zero
    // address. A format 2 log with a zero last event is valid but empty, so there is no falling
    // back.
    struct row {
        const char *name;
        std::map<uint32_t, fake_uefi::event_log_answer> answers;
        uint8_t version;
        std::vector<uint8_t> log;
    } rows[] = {
        {"crypto-agile", {{2, {EFI_SUCCESS, at2, at2 + last2}}, {1, {EFI_SUCCESS, at1, at1 + last1}}}, 2, v2.bytes},
        {"only TCG 1.2", {{1, {EFI_SUCCESS, at1, at1 + last1}}}, 1, v1.bytes},
        {"crypto-agile answers without a log",
         {{2, {EFI_SUCCESS, 0, 0}}, {1, {EFI_SUCCESS, at1, at1 + last1}}}, 1, v1.bytes},
        {"empty crypto-agile log", {{2, {EFI_SUCCESS, at2, 0}}}, 2, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fw.install_table(TPM_EVENT_LOG_TABLE_GUID, nullptr);
        // Forgets the earlier row's blocks, so the lookup below can find only a record allocated
        // in this row.
        fw.live_pool.clear();
        fw.event_logs = r.answers;
        const auto *record = install();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->version, r.version);
        EXPECT_EQ(record->final_events_preboot_size, 0u);
        EXPECT_EQ(log_of(record), r.log);
        const auto &block = fw.live_pool.at(reinterpret_cast<uintptr_t>(record));
        // This memory type is kept by the operating system until it has finished with the tables,
        // so the record outlives the boot services.
        EXPECT_EQ(block.type, EFI_ACPI_RECLAIM_MEMORY);
        // The block holds the log and 12 bytes for the record in front of it.
        EXPECT_EQ(block.size, r.log.size() + 12);
        EXPECT_EQ(screen(), "");
    }
}

TEST_P(EventLogTest, EventsThatCannotBeSizedAreLeftOut)
{
    fw.add_tcg2();
    // The rows vary what is needed to size the last event: a valid Spec ID event, a known
    // algorithm, as many digests as the header lists (two here), and an event that is not blank in
    // both type and size.
    struct row {
        const char *name;
        log_builder log;
        std::vector<uint16_t> last_algs;
        uint32_t last_type;
        size_t last_size;
    } rows[] = {
        {"first event is no Spec ID event", log_builder(false), {4, 0xb}, 1, 8},
        {"algorithm missing from the list", log_builder(), {4, 0x12}, 1, 8},
        {"digest count differs", log_builder(), {4}, 1, 8},
        {"no type and no data", log_builder(), {4, 0xb}, 0, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        fw.install_table(TPM_EVENT_LOG_TABLE_GUID, nullptr);
        // A well-formed event comes before the bad one and must survive in the copy.
        r.log.add_v2(1, 4);
        const size_t last = r.log.add_v2(r.last_type, r.last_size, r.last_algs);
        const uint64_t at = place(r.log.bytes);
        fw.event_logs = {{2, {EFI_SUCCESS, at, at + last}}};
        const auto *record = install();
        ASSERT_NE(record, nullptr);
        // The size equals the last event's offset, so the copy ends where that event begins.
        EXPECT_EQ(record->size, last);
    }
}

TEST_P(EventLogTest, FinalEventsCountedAtCopyTime)
{
    fw.add_tcg2();
    log_builder log;
    const size_t last = log.add_v2(1, 3);
    const uint64_t at = place(log.bytes);
    fw.event_logs = {{2, {EFI_SUCCESS, at, at + last}}, {1, {EFI_SUCCESS, at, at}}};

    // A sizable event takes 12 + (2 + 20) + (2 + 32) + 4 + 5 = 77 bytes, so two make 154. In the
    // third row the good event after the bad one adds nothing, leaving 77. The first row has an
    // event in the table but a count of 0, which shows that the count decides. 0xffffffff is -1 as
    // a signed 32-bit number and gives 0.
    struct row {
        const char *name;
        uint64_t nr_events;
        std::vector<std::vector<uint16_t>> events;  // digest algorithms of each
        uint32_t expected;
    } rows[] = {
        {"none", 0, {{4, 0xb}}, 0},
        {"two sizable", 2, {{4, 0xb}, {4, 0xb}}, 2 * (12 + 2 + 20 + 2 + 32 + 4 + 5)},
        // The second cannot be sized: it counts 0, and is measured again.
        {"second unsizable", 3, {{4, 0xb}, {4, 0x99}, {4, 0xb}}, 12 + 2 + 20 + 2 + 32 + 4 + 5},
        {"negative count", 0xffffffffull, {{4, 0xb}}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The table starts with an 8-byte version and an 8-byte event count; the events follow
        // from offset 16.
        std::vector<uint8_t> table(16);
        memcpy(table.data() + 8, &r.nr_events, 8);
        for (const auto &algs : r.events)
            log.add_v2_to(table, 1, 5, algs);
        fw.install_table(TPM_EVENT_LOG_TABLE_GUID, nullptr);
        fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, reinterpret_cast<void *>(static_cast<uintptr_t>(place(table))));
        const auto *record = install();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->final_events_preboot_size, r.expected);
    }
    // A TCG 1.2 log does not look at the table.
    fw.event_logs.erase(2);
    fw.install_table(TPM_EVENT_LOG_TABLE_GUID, nullptr);
    const auto *record = install();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->version, 1);
    EXPECT_EQ(record->final_events_preboot_size, 0u);
}

// Removes one obstacle after another: first no protocol, then no log, then no memory, then a
// refused table. No step may leave a table installed, which is why install can be trusted to
// return null without clearing anything in between.
TEST_P(EventLogTest, WithoutTpmLogOrMemoryThereIsNoTable)
{
    log_builder log;
    const uint64_t at = place(log.bytes);
    // No TCG2 protocol.
    EXPECT_EQ(install(), nullptr);
    fw.add_tcg2();
    // Neither format answers.
    fw.event_logs = {{2, {EFI_UNSUPPORTED, 0, 0}}};
    EXPECT_EQ(install(), nullptr);
    EXPECT_EQ(screen(), "");
    // The record cannot be allocated: a message.
    fw.event_logs = {{2, {EFI_SUCCESS, at, at}}};
    fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install(), nullptr);
    EXPECT_EQ(screen(), NO_MEMORY);
    // The table cannot be installed: the record goes, silently.
    fw.output.clear();
    fw.reset_calls();
    fw.fail_call("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install(), nullptr);
    // No live block and no bad free together mean that the record was released, and released
    // properly.
    EXPECT_EQ(fw.live_pool.size(), 0u);
    EXPECT_EQ(fw.bad_frees, 0u);
    EXPECT_EQ(screen(), "");
    // A last entry before the log's start describes no log.
    fw.event_logs = {{1, {EFI_SUCCESS, at + 4096, at}}};
    EXPECT_EQ(install(), nullptr);
    EXPECT_EQ(screen(), NO_MEMORY);
}

BOTH_CALL_FORMS(SecureBootState);
BOTH_CALL_FORMS(MemoryOverwrite);
BOTH_CALL_FORMS(EventLogTest);

}  // namespace
