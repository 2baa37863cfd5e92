// Shared state reset and helpers of the placement tests: one fake physical
// arena from address 0, a boot parameter block inside it, a command line, and the
// serial console on so that warnings can be read back.
#pragma once

#include <cstring>
#include <string>

#include "extract/cmdline.h"
#include "placement_state.h"

// Where things sit in the arena.
constexpr uint64_t BLOCK_AT = 0x7000;      // the boot parameter block
constexpr uint64_t CMDLINE_AT = 0x9000;    // the command line
constexpr uint64_t SCRATCH_AT = 0x10000;   // records and tables tests build
constexpr uint64_t ARENA_SIZE = 0x200000;  // 2 MiB: low memory and the BIOS area

class PlacementTest : public ::testing::Test {
public:
    boot_params *bp = nullptr;

    void SetUp() override
    {
        reset_placement_state();
        machine().map_arena(0, ARENA_SIZE);
        bp = reinterpret_cast<boot_params *>(mem(BLOCK_AT));
        current_boot_params = bp;
        serial_console_on();
    }
    void TearDown() override { current_boot_params = nullptr; }

public:
    uint8_t *mem(uint64_t at) { return machine().arena.data() + at; }
    template <typename T> void poke(uint64_t at, T v) { std::memcpy(mem(at), &v, sizeof(T)); }
    void poke_bytes(uint64_t at, const void *p, size_t n) { std::memcpy(mem(at), p, n); }

    void cmdline(const std::string &s)
    {
        poke_bytes(CMDLINE_AT, s.c_str(), s.size() + 1);
        bp->hdr.cmd_line_ptr = CMDLINE_AT;
        bp->ext_cmd_line_ptr = 0;
    }
    // Every warning printed so far, each framed as the console frames it.
    std::string printed() const { return bytes_out(0x3f8); }
};

// A warning as the serial console shows it: blank lines around it, every line
// feed preceded by a carriage return.
inline std::string framed(const std::string &m)
{
    std::string s = "\n\n" + m + "\n\n", out;
    for (char c : s) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}
