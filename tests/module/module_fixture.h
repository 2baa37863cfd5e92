// Shared helpers of the module tests: the built files, re-signing with the
// build's key, a small ELF section finder for crafting altered files, and a
// fixture that starts every test on a fresh simulated host.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_sim.h"

using bytes = std::vector<unsigned char>;

bytes read_file(const std::string &path);
const bytes &module_file();          // the signed module as built
const bytes &unsigned_module_file(); // the same before its signature
bytes resign(const bytes &content);  // content with a fresh signature of the build's key

struct elf_section {
    int index = -1;
    size_t header_offset = 0; // of its section header in the file
    size_t offset = 0;
    size_t size = 0;
    unsigned type = 0;
    unsigned link = 0;
    unsigned info = 0;
};
elf_section find_section(const bytes &elf, const std::string &name);
elf_section section_at(const bytes &elf, int index);

// Offset of `needle` inside [from, from + len) of haystack; SIZE_MAX when absent.
size_t find_bytes(const bytes &haystack, size_t from, size_t len, const std::string &needle);

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    int load(const std::string &args = "", std::string *message = nullptr);
    // Nothing registered, allocated, mapped or held.
    void expect_nothing_left();
};
