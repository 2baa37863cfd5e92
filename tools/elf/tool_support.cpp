#include "tool_support.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace tools {

void fail(const std::string &message)
{
    throw tool_error(message);
}

std::string hex(uint64_t value)
{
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

static void write_bytes(const std::string &path, const char *data, size_t size)
{
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            fail("cannot create " + tmp);
        out.write(data, static_cast<std::streamsize>(size));
        out.close();
        if (!out) {
            std::remove(tmp.c_str());
            fail("cannot write " + tmp);
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        fail("cannot rename " + tmp + " to " + path);
    }
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    write_bytes(path, reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

void write_file(const std::string &path, const std::string &text)
{
    write_bytes(path, text.data(), text.size());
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

}  // namespace tools
