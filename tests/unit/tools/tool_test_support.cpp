/*
 * Helpers that let the tool tests run programs and turn their output into plain data. Commands go
 * through the shell: run() merges standard error into the output, run_split() keeps it apart by
 * way of a temporary file. list_elf() builds its picture of an ELF file from readelf and nm, which
 * gives the tests a view independent of the tools they examine. The parsers throw
 * std::runtime_error on unreadable files, failed commands or malformed lists, so a broken setup
 * ends the test instead of yielding empty data.
 */
#include "tool_test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace tool_test {

// Runs a shell command line; its standard output, and its exit code (-1 when
// it did not exit) in *exit_code.
static std::string read_pipe(const std::string &command_line, int *exit_code)
{
    FILE *pipe = popen(command_line.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen failed: " + command_line);
    std::string out;
    char buf[4096];
    size_t n;
    // Reads to end of file before pclose, so a command with much output does not block on a full
    // pipe. Appending by length keeps zero bytes.
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    const int status = pclose(pipe);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

command_result run(const std::string &command)
{
    command_result r;
    // The redirection is appended to the text, so in a compound command it applies to the last
    // part only.
    r.output = read_pipe(command + " 2>&1", &r.exit_code);
    return r;
}

split_result run_split(const std::string &command)
{
    char err_path[] = "/tmp/tool_test_stderr.XXXXXX";
    // mkstemp fills in the X characters and creates the file, which gives parallel test runs
    // different names. The descriptor is closed because the shell opens the file again by name.
    const int fd = mkstemp(err_path);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    close(fd);
    split_result r;
    try {
        r.out = read_pipe(command + " 2>" + err_path, &r.exit_code);
    } catch (...) {
        // Removes the temporary file on the error path as well, then passes the exception on.
        unlink(err_path);
        throw;
    }
    std::ifstream in(err_path, std::ios::binary);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(err_path);
    return r;
}

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns the first section of that name, or nullptr. The pointer refers into sections and becomes
// invalid if that vector grows.
const section_info *elf_listing::section(const std::string &name) const
{
    for (const section_info &s : sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

static std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// For commands whose output is parsed: a missing or failing readelf or nm throws here with its
// message, rather than looking like a file without sections or symbols.
static std::string must_run(const std::string &command)
{
    const command_result r = run(command);
    if (r.exit_code != 0)
        throw std::runtime_error(command + " failed: " + r.output);
    return r.output;
}

elf_listing list_elf(const std::string &path)
{
    elf_listing e;
    // Captures index, name, type, address, offset, size and flags. Heading and legend lines do not
    // match and are skipped.
    const std::regex section_re(
        R"(^\s*\[\s*(\d+)\]\s+(\S*)\s+([A-Z_0-9]+)\s+([0-9a-f]{16})\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]{2}\s+([A-Za-z]*)\s+\d+\s+\d+\s+\d+$)");
    for (const std::string &line : lines_of(must_run("readelf -SW " + path))) {
        std::smatch m;
        if (!std::regex_match(line, m, section_re))
            continue;
        const size_t index = std::stoul(m[1]);
        // An entry's position must equal its ELF section index, because symbols refer to sections
        // by that number.
        if (e.sections.size() <= index)
            e.sections.resize(index + 1);
        section_info &s = e.sections[index];
        s.name = m[2];
        s.address = std::stoull(m[4], nullptr, 16);
        s.size = std::stoull(m[6], nullptr, 16);
        // The letter A in the flags marks a section that occupies memory at run time.
        s.alloc = m[7].str().find('A') != std::string::npos;
    }
    // Section 0 is the nameless null section; a type column taken for its name is dropped.
    if (!e.sections.empty() && e.sections[0].name == "NULL")
        e.sections[0].name.clear();

    const std::regex symbol_re(R"(^\s*(\d+):\s+([0-9a-f]+)\s+\d+\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*(.*)$)");
    bool in_symtab = false;
    for (const std::string &line : lines_of(must_run("readelf -sW " + path))) {
        if (line.find("Symbol table '") != std::string::npos) {
            // A file can also have a dynamic symbol table with its own numbering. Its entries
            // would overwrite those of .symtab, which the relocations index.
            in_symtab = line.find("'.symtab'") != std::string::npos;
            continue;
        }
        std::smatch m;
        if (!in_symtab || !std::regex_match(line, m, symbol_re))
            continue;
        const size_t index = std::stoul(m[1]);
        if (e.symbols.size() <= index)
            e.symbols.resize(index + 1);
        e.symbols[index] = {m[7], std::stoull(m[2], nullptr, 16), m[6], m[4]};
    }

    // Drops the .rela prefix, so .rela.text is recorded as .text, the section being relocated.
    const std::regex header_re(R"(^Relocation section '\.rela(\S+)' at offset)");
    const std::regex rela_re(R"(^([0-9a-f]{16})\s+([0-9a-f]{16})\s+(R_X86_64_\w+)\b.*$)");
    std::string current;
    for (const std::string &line : lines_of(must_run("readelf -rW " + path))) {
        std::smatch m;
        if (std::regex_search(line, m, header_re)) {
            current = m[1];
            continue;
        }
        if (std::regex_match(line, m, rela_re)) {
            // The upper 32 bits of the info word are the symbol index, the lower ones the type:
            // 0x0000000500000001 is type 1 against symbol 5.
            const uint64_t info = std::stoull(m[2], nullptr, 16);
            e.relocations.push_back(
                {current, std::stoull(m[1], nullptr, 16), m[3], static_cast<uint32_t>(info >> 32)});
        }
    }

    // Undefined symbols have no address column, do not match and stay out of the map. If a name
    // occurs twice, the later line wins.
    const std::regex nm_re(R"(^([0-9a-f]+) (\S) (\S+)$)");
    for (const std::string &line : lines_of(must_run("nm " + path))) {
        std::smatch m;
        if (std::regex_match(line, m, nm_re))
            e.nm[m[3]] = std::stoull(m[1], nullptr, 16);
    }

    const std::regex entry_re(R"(Entry point address:\s+0x([0-9a-f]+))");
    std::smatch m;
    const std::string header = must_run("readelf -hW " + path);
    if (std::regex_search(header, m, entry_re))
        e.entry = std::stoull(m[1], nullptr, 16);
    return e;
}

// Reads the block front to back, where a zero word opens each list. The words 0, A, 0, 0, B give
// list64 = {A}, an empty inverse32 and list32 = {B}. A nonzero word before the first zero, or any
// count of zeros other than three, throws.
lists parse_lists_forward(const std::vector<uint8_t> &block)
{
    if (block.size() % 4 != 0)
        throw std::runtime_error("list block is not whole words");
    std::vector<uint32_t> words;
    for (size_t i = 0; i < block.size(); i += 4)
        words.push_back(uint32_t(block[i]) | uint32_t(block[i + 1]) << 8 | uint32_t(block[i + 2]) << 16 |
                        uint32_t(block[i + 3]) << 24);
    lists out;
    std::vector<uint32_t> *current = nullptr;
    int zeros = 0;
    for (uint32_t w : words) {
        if (w == 0) {
            zeros++;
            if (zeros > 3)
                throw std::runtime_error("more than three zero words in the list block");
            // The number of zeros seen so far picks the list that the following words go to.
            current = zeros == 1 ? &out.list64 : zeros == 2 ? &out.inverse32 : &out.list32;
            continue;
        }
        if (!current)
            throw std::runtime_error("list block does not start with a zero word");
        current->push_back(w);
    }
    if (zeros != 3)
        throw std::runtime_error("list block does not hold three zero words");
    return out;
}

static std::map<std::string, uint64_t> parse_constants(const std::string &path, const std::regex &re)
{
    std::map<std::string, uint64_t> out;
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // The pattern leaves the 0x out of the second group, hence the explicit base 16. Lines
        // that do not match are skipped without an error.
        if (std::regex_search(line, m, re))
            out[m[1]] = std::stoull(m[2], nullptr, 16);
    }
    return out;
}

std::map<std::string, uint64_t> parse_header_constants(const std::string &path)
{
    // Takes lower-case hexadecimal values without a suffix: 0x10 matches, 0x10u does not, because
    // the word boundary must follow the digits. An include guard has no value and is passed over.
    return parse_constants(path, std::regex(R"(^#define\s+(\w+)\s+0x([0-9a-f]+)\b)"));
}

std::map<std::string, uint64_t> parse_ldscript_constants(const std::string &path)
{
    return parse_constants(path, std::regex(R"(^(\w+)\s*=\s*0x([0-9a-f]+);)"));
}

}  // namespace tool_test
