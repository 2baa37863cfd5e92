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

// A name read from an input file (section, symbol), fit to print inside a
// one-line message: bytes outside printable ASCII and the backslash are
// written as \xNN, so a name holding a line feed cannot split the message.
[[nodiscard]] std::string printable(const std::string &name);

[[nodiscard]] std::vector<uint8_t> read_file(const std::string &path);

// Writes through a temporary file renamed over the target, so a failed run
// never leaves a half-written output behind for the build to pick up.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
void write_file(const std::string &path, const std::string &text);

// Several outputs of one run: every file is written to its temporary first
// and renamed only when all were written, so a failed write leaves none of
// them behind.
struct output_file {
    std::string path;
    std::string bytes;
};
void write_files(const std::vector<output_file> &files);

// Runs body; a tool_error (or any other exception) becomes "TOOL: error: ..."
// on stderr and exit code 1.
int run_tool(const char *tool_name, int (*body)(int, char **), int argc, char **argv);

// Command-line conventions of the tools: "--help" anywhere prints the usage
// text on standard output and exits 0; wrong arguments print the reason (if
// any) and the usage on standard error and exit 2.
inline constexpr int exit_usage = 2;
[[nodiscard]] bool help_requested(int argc, char **argv);
int print_help(const char *usage);
int usage_error(const char *usage, const std::string &reason = std::string());
// For a tool that takes exactly `operands` operands and no option: -1 when the
// arguments are just that, else the status to exit with, after the help or the
// usage error (an argument starting with '-' is an unknown option).
[[nodiscard]] int check_operands(const char *tool_name, const char *usage, int argc, char **argv, int operands);

}  // namespace tools
