/*
 * Backs the SEV fixture: page-attribute calls are logged and answered from pages(), and the two
 * expect helpers run a callback up to its fake_halt and hand back what the guest left behind.
 * expect_terminate decodes the request the fake hypervisor recorded, while expect_fatal returns
 * the text stored by the redirect that reset_all installs. The message and the termination word
 * outlive a single call, so reset_all has to run before each new case.
 */
#include "sev_fixture.h"

#include "extract/cpu_features.h"

#include "extract/console.h"

extern "C" void (*fatal_error_redirect)(const char *message);

std::string fatal_text;

page_changes &pages()
{
    static page_changes p;
    return p;
}

extern "C" {
int mark_page_unencrypted(u64 a)
{
    pages().log.push_back("unencrypted " + std::to_string(a));
    return pages().unencrypted_rc;
}
int mark_page_encrypted(u64 a)
{
    pages().log.push_back("encrypted " + std::to_string(a));
    return pages().encrypted_rc;
}
int mark_page_not_present(u64 a)
{
    pages().log.push_back("not present " + std::to_string(a));
    return pages().not_present_rc;
}
}

void SevTest::reset_all(uint64_t status)
{
    reset_sev_guest(status);
    memory_encryption_mask = 0;
    sev_status_word = 0;
    negotiated_ghcb_version = 0;
    encryption_probe_value = 0;
    active_ghcb = nullptr;
    accepted_cc_blob = 0;
    cpu_feature_record = {};  // the feature probe runs again against this test's processor
    std::memset(&copied_cpuid_table, 0, sizeof(copied_cpuid_table));
    standard_leaf_max = hypervisor_leaf_max = extended_leaf_max = 0;
    pages() = page_changes{};
    fatal_text.clear();
    fatal_error_redirect = [](const char *m) { fatal_text = m; };
}

void SevTest::TearDown()
{
    fatal_error_redirect = nullptr;
    reset_machine();
}

guest_termination expect_terminate(const std::function<void()> &f)
{
    try {
        f();
    } catch (const fake_halt &) {
        // The set sits in bits 12 to 15 and the reason in bits 16 to 23, so 0x51100 gives set 1,
        // reason 5.
        if (uint64_t t = hypervisor().termination)
            return {static_cast<unsigned>((t >> 12) & 0xF), static_cast<unsigned>((t >> 16) & 0xFF)};
    }
    ADD_FAILURE() << "no termination request";
    return {99, 99};
}

std::string expect_fatal(const std::function<void()> &f)
{
    try {
        f();
    } catch (const fake_halt &) {
        return fatal_text;
    }
    ADD_FAILURE() << "no fatal stop";
    return {};
}
