// Small helpers shared by the host build tools: one error type, checked
// arithmetic on values read from input files, whole-file reads and writes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

// Every failure of a tool is a tool_error; main() prints it and exits with 1.
class tool_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string &message);

[[nodiscard]] inline uint64_t checked_add(uint64_t a, uint64_t b, const char *what)
{
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r))
        fail(std::string("arithmetic overflow computing ") + what);
    return r;
}

[[nodiscard]] inline uint64_t checked_mul(uint64_t a, uint64_t b, const char *what)
{
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        fail(std::string("arithmetic overflow computing ") + what);
    return r;
}

std::string hex(uint64_t value);

[[nodiscard]] std::vector<uint8_t> read_file(const std::string &path);

// Writes through a temporary file renamed over the target, so a failed run
// never leaves a half-written output behind for the build to pick up.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
void write_file(const std::string &path, const std::string &text);

// Runs body; a tool_error (or any other exception) becomes "TOOL: error: ..."
// on stderr and exit code 1.
int run_tool(const char *tool_name, int (*body)(int, char **), int argc, char **argv);

}  // namespace tools
