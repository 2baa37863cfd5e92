/*
 * Gives command-line tools one way to fail, to read and write whole files and to answer bad
 * arguments. Failures raised through fail travel as exceptions up to run_tool, which turns them
 * into a message and an exit status. Output goes in two steps, write_temporary and then
 * rename_temporary, which agree on the temporary's name through temporary_of. Each of the two
 * removes its own temporary on failure once it exists, so write_files cleans up only the other
 * files of the set.
 */
#include "tool_support.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tools {

void fail(const std::string &message)
{
    throw tool_error(message);
}

std::string hex(uint64_t value)
{
    // The longest result is "0x" plus 16 digits and the terminator, 19 bytes.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
    return buf;
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot open " + path);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        fail("cannot read " + path);
    return bytes;
}

std::string printable(const std::string &name)
{
    std::string out;
    for (const char c : name) {
        // Without the unsigned cast a negative char would be sign-extended and print as eight hex
        // digits instead of two.
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too (as \x5c), so a literal "\x0a" in a name cannot be confused
        // with an escaped line feed.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", byte);
            out += buf;
        }
    }
    return out;
}

namespace {

std::string temporary_of(const std::string &path)
{
    // The suffix keeps the temporary in the target's own folder, so the rename does not cross file
    // systems.
    return path + ".tmp";
}

void write_temporary(const std::string &path, const char *data, size_t size)
{
    const std::string tmp = temporary_of(path);
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out)
        fail("cannot create " + tmp);
    out.write(data, static_cast<std::streamsize>(size));
    // Closing flushes the buffered bytes, so an error that shows up only then, such as a full
    // disk, is still caught by the test below.
    out.close();
    if (!out) {
        std::remove(tmp.c_str());
        fail("cannot write " + tmp);
    }
}

void rename_temporary(const std::string &path)
{
    const std::string tmp = temporary_of(path);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        fail("cannot rename " + tmp + " to " + path);
    }
}

}  // namespace

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    write_temporary(path, reinterpret_cast<const char *>(bytes.data()), bytes.size());
    rename_temporary(path);
}

void write_file(const std::string &path, const std::string &text)
{
    write_temporary(path, text.data(), text.size());
    rename_temporary(path);
}

void write_files(const std::vector<output_file> &files)
{
    // Counts the temporaries that are complete. If the third write fails it is 2, and the handler
    // removes the first two; write_temporary has dealt with the third.
    size_t written = 0;
    try {
        for (; written < files.size(); written++)
            write_temporary(files[written].path, files[written].bytes.data(), files[written].bytes.size());
    } catch (const tool_error &) {
        for (size_t i = 0; i < written; i++)
            std::remove(temporary_of(files[i].path).c_str());
        throw;
    }
    // A rename fails only when the target's folder cannot take it; the
    // outputs usually share one folder, so the first failure stops them all.
    for (size_t i = 0; i < files.size(); i++) {
        try {
            rename_temporary(files[i].path);
        } catch (const tool_error &) {
            // With three files and a failed second rename, the first is already at its target and
            // is removed there, the second's temporary went in rename_temporary, and the third's
            // is removed below.
            for (size_t j = 0; j < i; j++)
                std::remove(files[j].path.c_str());
            for (size_t j = i + 1; j < files.size(); j++)
                std::remove(temporary_of(files[j].path).c_str());
            throw;
        }
    }
}

int run_tool(const char *tool_name, int (*body)(int, char **), int argc, char **argv)
{
    try {
        return body(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: error: %s\n", tool_name, e.what());
        return 1;
    }
}

bool help_requested(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "--help") == 0)
            return true;
    return false;
}

int print_help(const char *usage)
{
    std::fputs(usage, stdout);
    return 0;
}

int usage_error(const char *usage, const std::string &reason)
{
    if (!reason.empty())
        std::fprintf(stderr, "%s\n", reason.c_str());
    std::fputs(usage, stderr);
    return exit_usage;
}

int check_operands(const char *tool_name, const char *usage, int argc, char **argv, int operands)
{
    // Help comes before the operand count, so "--help" works with too few or too many arguments.
    if (help_requested(argc, argv))
        return print_help(usage);
    // argc also counts the program name: two operands mean argc 3.
    if (argc != operands + 1)
        return usage_error(usage);
    for (int i = 1; i < argc; i++)
        if (argv[i][0] == '-')
            return usage_error(usage, std::string(tool_name) + ": unknown option " + argv[i]);
    // -1 cannot be mistaken for the statuses returned above, which are 0 for help and 2 for a
    // usage error.
    return -1;
}

}  // namespace tools
