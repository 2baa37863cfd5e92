// Runs firmware-path code against the fake firmware in either call form. In the
// 32-bit form the code runs on a stack below 4 GiB, as on the real 32-bit road.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "firmware/services/console.h"
#include "tests/fakes/uefi/fake_uefi.h"

class firmware_test : public ::testing::TestWithParam<fake_uefi::form> {
protected:
    void SetUp() override { firmware_set_log_level(LOG_LEVEL_DEFAULT); }
    void TearDown() override { firmware_set_log_level(LOG_LEVEL_DEFAULT); }

    void run(const std::function<void()> &fn)
    {
        if (fw.call_form() == fake_uefi::form::bridge32)
            fw.run_below_4g(fn);
        else
            fn();
    }

    fake_uefi fw{GetParam()};
};

inline std::string form_name(const ::testing::TestParamInfo<fake_uefi::form> &info)
{
    return info.param == fake_uefi::form::native64 ? "Native64" : "Bridge32";
}

#define BOTH_CALL_FORMS(suite)                                                             \
    INSTANTIATE_TEST_SUITE_P(CallForms, suite,                                             \
                             ::testing::Values(fake_uefi::form::native64, fake_uefi::form::bridge32), \
                             form_name)

inline std::u16string units(std::initializer_list<char16_t> u) { return std::u16string(u); }
