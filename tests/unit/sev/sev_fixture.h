// Shared set-up of the SEV tests: a fresh fake guest and hypervisor, the
// support's words back at their load values, fatal stops caught with their text.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "sev_hypervisor_fake.h"
#include "confidential/sev.h"

// What the single-page attribute changes answer in these tests, and what they
// were asked.
struct page_changes {
    int unencrypted_rc = 0, encrypted_rc = 0, not_present_rc = 0;
    std::vector<std::string> log;
};
page_changes &pages();

// The text the last fatal stop printed.
extern std::string fatal_text;

class SevTest : public ::testing::Test {
protected:
    void SetUp() override { reset_all(0); }
    void TearDown() override;
    void reset_all(uint64_t status);
};

// The set and reason of a termination request.
struct guest_termination {
    unsigned set, reason;
};
// Runs `f`, which must end the guest with a termination request (the guest then
// halts); returns it.
guest_termination expect_terminate(const std::function<void()> &f);
// Runs `f`, which must stop through fatal_error_halt; returns the message.
std::string expect_fatal(const std::function<void()> &f);
