// Executable sections of ELF64 x86-64 files and of static archives of them, for
// walking real machine code in the decoder's tests and benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct code_section {
    std::string name; // file[:member]:section
    std::vector<uint8_t> bytes;
};

// Appends every executable PROGBITS section of the file at path (an ELF64
// little-endian x86-64 object, executable or shared object, or an ar archive of
// such objects). Returns false when the file cannot be read or is malformed;
// sections found before the fault stay appended.
bool read_code_sections(const std::string &path, std::vector<code_section> &out);
