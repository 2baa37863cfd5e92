/*
 * Supplies the module tests with the built files as byte vectors, finds ELF sections by reading
 * the headers straight from those bytes, and wraps every ModuleTest in a host reset and a leak
 * check. find_section looks a name up in the section name table and leaves the filling of the
 * result to section_at. SetUp prepares the host, a test loads the module through load, and
 * TearDown unloads what is still loaded before it demands that nothing is left.
 */
#include "module_fixture.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "modsign.h"

bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const bytes &module_file()
{
    // Read at the first call and kept until the program ends, so callers may hold the reference.
    // If reading throws, the next call tries again.
    static const bytes b = read_file(DUMMY_MODULE_FILE);
    return b;
}

const bytes &unsigned_module_file()
{
    static const bytes b = read_file(DUMMY_UNSIGNED_MODULE_FILE);
    return b;
}

bytes resign(const bytes &content)
{
    return modsign::signed_module(content, DUMMY_SIGNING_KEY, DUMMY_SIGNING_CERT);
}

// Precondition: index is below e_shnum. Index 3, for example, is read 192 bytes after e_shoff, as
// a header takes 64 bytes.
elf_section section_at(const bytes &elf, int index)
{
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    Elf64_Shdr sh;
    size_t at = eh.e_shoff + size_t(index) * sizeof sh;
    std::memcpy(&sh, elf.data() + at, sizeof sh);
    elf_section s;
    s.index = index;
    s.header_offset = at;
    s.offset = sh.sh_offset;
    s.size = sh.sh_size;
    s.type = sh.sh_type;
    s.link = sh.sh_link;
    s.info = sh.sh_info;
    return s;
}

elf_section find_section(const bytes &elf, const std::string &name)
{
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    elf_section names = section_at(elf, eh.e_shstrndx);
    for (int i = 1; i < eh.e_shnum; i++) {
        Elf64_Shdr sh;
        std::memcpy(&sh, elf.data() + eh.e_shoff + size_t(i) * sizeof sh, sizeof sh);
        if (name == reinterpret_cast<const char *>(elf.data() + names.offset + sh.sh_name))
            return section_at(elf, i);
    }
    // An absent section has index -1 and size 0, which callers test for.
    return {};
}

size_t find_bytes(const bytes &haystack, size_t from, size_t len, const std::string &needle)
{
    // Offsets are absolute in haystack, and the whole needle must fit in the window: from 100,
    // length 10 and a needle of 4 make 106 the last start tried.
    for (size_t i = from; i + needle.size() <= from + len && i + needle.size() <= haystack.size(); i++)
        if (std::memcmp(haystack.data() + i, needle.data(), needle.size()) == 0)
            return i;
    return SIZE_MAX;
}

void ModuleTest::SetUp()
{
    hostsim::reset();
    hostsim::set_module_certificate(DUMMY_SIGNING_CERT);
    hostsim::set_host_release(MODULE_HOST_RELEASE);
}

void ModuleTest::TearDown()
{
    std::string message;
    // Tests may end with the module loaded. Unloading must come before the leak check, which also
    // demands that no module is loaded.
    if (hostsim::loaded_modules() > 0) {
        EXPECT_EQ(hostsim::unload_module("dummy", &message), 0) << message;
    }
    expect_nothing_left();
    for (const std::string &v : hostsim::violations())
        ADD_FAILURE() << "host rule broken: " << v;
}

int ModuleTest::load(const std::string &args, std::string *message)
{
    std::string local;
    return hostsim::load_module(module_file(), args, message ? message : &local);
}

void ModuleTest::expect_nothing_left()
{
    hostsim::live_counts c = hostsim::live();
    EXPECT_EQ(c.netdevs, 0u) << "devices still allocated";
    EXPECT_EQ(c.registered, 0u) << "devices still registered";
    EXPECT_EQ(c.percpu, 0u) << "per-processor areas still allocated";
    EXPECT_EQ(c.skbs, 0u) << "packets not released";
    EXPECT_EQ(c.kinds, 0u) << "link kinds still registered";
    EXPECT_FALSE(c.rtnl_held);
    EXPECT_FALSE(c.pernet_held);
    EXPECT_EQ(hostsim::loaded_modules(), 0u);
    EXPECT_EQ(hostsim::module_bytes_mapped(), 0u);
}
