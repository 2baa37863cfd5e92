/*
 * Runs four command-line tools over one table of argument lists and checks how each answers a help
 * request or a malformed command line. Each row goes through the same steps: old output files are
 * removed, the tool runs with its two streams apart, and the exit code, both streams and the
 * output paths are checked. The expected exit code also selects the stream that must carry the
 * usage text.
 */
#include <gtest/gtest.h>

#include "tool_test_support.h"

namespace {

using namespace tool_test;

struct usage_case {
    const char *tool;
    std::string arguments;
    int exit_code;  // 0: usage on stdout; 2: usage on stderr
};

// "--help" prints the usage text on standard output and succeeds; wrong
// arguments print it on standard error, exit with 2 and write nothing.
TEST(ToolUsage, HelpGoesToStandardOutputAndWrongArgumentsToStandardErrorWithTwo)
{
    // Rows that name an output derive it from this path, so one set of suffixes is enough to clear
    // and check them.
    const std::string out = std::string(TEST_SCRATCH_DIR) + "/usage.out";
    const std::string k = TOOLS_FIXTURE_GOOD, r = FIXTURE_RELOCS_BIN;
    const usage_case cases[] = {
        {BOOT_RELOCS_TOOL, "--help", 0},
        {BOOT_RELOCS_TOOL, k + " --help", 0},
        {BOOT_RELOCS_TOOL, "", 2},
        {BOOT_RELOCS_TOOL, k, 2},
        {BOOT_RELOCS_TOOL, k + " " + out + " extra", 2},
        {BOOT_RELOCS_TOOL, "--lists " + k + " " + out, 2},
        {BOOT_RELOCS_TOOL, "-x " + out, 2},
        {BOOT_PAYLOAD_TOOL, "--help", 0},
        {BOOT_PAYLOAD_TOOL, "--kernel " + k + " --help", 0},
        {BOOT_PAYLOAD_TOOL, "", 2},
        {BOOT_PAYLOAD_TOOL, "--kernel", 2},
        {BOOT_PAYLOAD_TOOL, "--kernel " + k + " --relocs " + r + " --payload " + out + " --header " + out + ".h", 2},
        {BOOT_PAYLOAD_TOOL, "--kernel " + k + " --relocs " + r + " --payload " + out + " --header " + out +
                                ".h --ldscript " + out + ".ld --bogus 1", 2},
        {BOOT_PAYLOAD_TOOL, "--kernel " + k + " --kernel " + k + " --relocs " + r + " --payload " + out +
                                " --header " + out + ".h --ldscript " + out + ".ld", 2},
        {BOOT_PAYLOAD_TOOL, k, 2},
        {MODPOST_TOOL, "--help", 0},
        {MODPOST_TOOL, "", 2},
        {MODPOST_TOOL, "--name dummy --release 1.0 --output " + out, 2},
        {MODPOST_TOOL, "--name dummy --release 1.0 --output " + out + " --bogus x.o", 2},
        {MODPOST_TOOL, "--name dummy --release 1.0 --output " + out + " a.o b.o", 2},
        {MODSIGN_TOOL, "--help", 0},
        {MODSIGN_TOOL, "", 2},
        {MODSIGN_TOOL, "key.pem cert.pem in", 2},
        {MODSIGN_TOOL, "key.pem cert.pem in " + out + " extra", 2},
        {MODSIGN_TOOL, "-k key.pem in " + out, 2},
    };
    for (const usage_case &c : cases) {
        // The directory part is cut off, as the usage line names the bare tool. Without a slash,
        // rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
        const std::string tool = std::string(c.tool).substr(std::string(c.tool).rfind('/') + 1);
        SCOPED_TRACE(tool + " " + c.arguments);
        // A file left by an earlier row or run would otherwise be taken for output of this one.
        for (const char *suffix : {"", ".tmp", ".h", ".ld", ".h.tmp", ".ld.tmp"})
            std::remove((out + suffix).c_str());
        const split_result res = run_split(std::string(c.tool) + " " + c.arguments);
        EXPECT_EQ(res.exit_code, c.exit_code);
        const std::string &usage_stream = c.exit_code == 0 ? res.out : res.err;
        const std::string &other_stream = c.exit_code == 0 ? res.err : res.out;
        // The space after the name makes it match in full, not as the start of a longer name.
        EXPECT_NE(usage_stream.find("usage: " + tool + " "), std::string::npos) << usage_stream;
        EXPECT_TRUE(other_stream.empty()) << other_stream;
        EXPECT_EQ(usage_stream.find("error"), std::string::npos) << usage_stream;
        for (const char *suffix : {"", ".tmp", ".h", ".ld"})
            EXPECT_FALSE(file_exists(out + suffix)) << suffix;
    }
}

}  // namespace
