// Bad module files: each is refused with a message that says why, and nothing of
// it stays loaded, mapped or registered.

#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include <host/module_format.h>

#include "module_fixture.h"

namespace {

// Builds module files that are each damaged in one way and checks that the loader refuses them
// with the expected error and message, leaving nothing behind. Damage to the signature goes
// through split and with_trailer, which take the good file apart and join it again with another
// trailer. Damage to the ELF contents goes through altered, which edits the unsigned file and
// signs the result, so the signature check passes and a later check has to object. The last test
// keeps the file intact and changes the certificate it is checked against instead.
void put_be32(unsigned char *p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

// Signed file split into its parts.
struct signed_parts {
    bytes content, cms;
};
// Works backwards from the end, where the file holds the content, the CMS block, a 12-byte record
// and a 28-byte marker. Bytes 8 to 11 of the record are the CMS length, most significant byte
// first: 00 00 02 A0 gives 672. The file must have a complete trailer, since the length is used as
// it stands.
signed_parts split(const bytes &f)
{
    size_t tail = 28 + 12;
    const unsigned char *ms = f.data() + f.size() - tail;
    size_t len = size_t(ms[8]) << 24 | size_t(ms[9]) << 16 | size_t(ms[10]) << 8 | ms[11];
    size_t content = f.size() - tail - len;
    return {bytes(f.begin(), f.begin() + long(content)),
            bytes(f.begin() + long(content), f.begin() + long(content + len))};
}

// The length written to the record is a separate argument, not cms.size(), so a caller can make
// the two disagree. Record fields other than the type and the length stay zero.
bytes with_trailer(const bytes &content, const bytes &cms, u32 sig_len, u8 id_type = PKEY_ID_PKCS7)
{
    bytes out = content;
    out.insert(out.end(), cms.begin(), cms.end());
    module_signature ms{};
    ms.id_type = id_type;
    put_be32(ms.sig_len, sig_len);
    auto *r = reinterpret_cast<const unsigned char *>(&ms);
    out.insert(out.end(), r, r + sizeof ms);
    out.insert(out.end(), MODULE_SIG_STRING, MODULE_SIG_STRING + MODULE_SIG_STRING_LEN);
    return out;
}

// The unsigned file with one change, signed again with the build's key: only
// the loader's later checks can refuse it.
bytes altered(const std::function<void(bytes &)> &change)
{
    bytes f = unsigned_module_file();
    change(f);
    return resign(f);
}

// Both strings must have the same length, because the section headers hold fixed file offsets and
// a longer or shorter text would shift everything behind it. A failed assertion returns only from
// this helper; the caller goes on with an unchanged file.
void replace_in_section(bytes &f, const char *section, const std::string &from, const std::string &to)
{
    ASSERT_EQ(from.size(), to.size());
    elf_section s = find_section(f, section);
    size_t at = find_bytes(f, s.offset, s.size, from);
    ASSERT_NE(at, SIZE_MAX) << from << " in " << section;
    std::memcpy(f.data() + at, to.data(), to.size());
}

void patch_version_crc(bytes &f, const char *symbol, u64 crc)
{
    elf_section v = find_section(f, "__versions");
    // Entries are 64 bytes each, an 8-byte CRC followed by the symbol's name, so the third entry
    // starts at 128 and its name at 136. Only the CRC is overwritten.
    for (size_t off = 0; off < v.size; off += 64)
        if (std::strcmp(reinterpret_cast<const char *>(f.data() + v.offset + off + 8), symbol) == 0) {
            std::memcpy(f.data() + v.offset + off, &crc, 8);
            return;
        }
    FAIL() << symbol << " not in __versions";
}

// Index of a symbol in the file's symbol table.
u64 symbol_index(const bytes &f, const char *name)
{
    elf_section symtab = find_section(f, ".symtab");
    // The symbol table's link field gives the index of the string table that its st_name offsets
    // refer to, so the names are looked up there and not in a section found by name.
    elf_section strtab = section_at(f, int(symtab.link));
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= symtab.size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym s;
        std::memcpy(&s, f.data() + symtab.offset + off, sizeof s);
        if (std::strcmp(reinterpret_cast<const char *>(f.data() + strtab.offset + s.st_name), name) == 0)
            return off / sizeof(Elf64_Sym);
    }
    ADD_FAILURE() << name << " not in the symbol table";
    return 0;
}

// Points the relocation at `offset` of `section` at another symbol.
void retarget(bytes &f, const char *rela_section, u64 offset, const char *symbol)
{
    elf_section r = find_section(f, rela_section);
    for (size_t off = 0; off + sizeof(Elf64_Rela) <= r.size; off += sizeof(Elf64_Rela)) {
        Elf64_Rela rel;
        std::memcpy(&rel, f.data() + r.offset + off, sizeof rel);
        if (rel.r_offset != offset)
            continue;
        // Only the symbol half of r_info changes; the relocation type is kept, so the loader still
        // handles the entry as before. The addend is cleared to make the result the start of the
        // new symbol and not some distance into it.
        rel.r_info = ELF64_R_INFO(symbol_index(f, symbol), ELF64_R_TYPE(rel.r_info));
        rel.r_addend = 0;
        std::memcpy(f.data() + r.offset + off, &rel, sizeof rel);
        return;
    }
    ADD_FAILURE() << "no relocation at " << offset << " in " << rela_section;
}

class ModuleRefusal : public ModuleTest {};

TEST_F(ModuleRefusal, BadFilesAreRefusedAndLeaveNothing)
{
    const bytes &good = module_file();
    signed_parts parts = split(good);
    // make is called inside the loop, after the host is reset, so each file is built just before
    // it is loaded. The lambdas capture good and parts by reference, and both outlive the loop.
    // message needs to be only a part of the loader's text.
    struct bad_file {
        const char *what;
        std::function<bytes()> make;
        int err;
        const char *message;
    } cases[] = {
        {"a flipped byte in the code",
         [&] {
             bytes f = good;
             // The trailer is left as it was, so the signature is still found and parsed, but it
             // no longer matches the content it covers.
             f[find_section(f, ".text").offset + 5] ^= 0x01;
             return f;
         },
         -EKEYREJECTED, "signature verification failed"},
        {"a flipped byte in the module information",
         [&] {
             bytes f = good;
             elf_section mi = find_section(f, ".modinfo");
             f[mi.offset + mi.size - 3] ^= 0x20;
             return f;
         },
         -EKEYREJECTED, "signature verification failed"},
        {"a flipped byte in the signature value",
         [&] {
             bytes cms = parts.cms;
             cms[cms.size() - 1] ^= 0x80;
             return with_trailer(parts.content, cms, u32(cms.size()));
         },
         -EKEYREJECTED, "signature verification failed"},
        {"no trailer at all", [&] { return unsigned_module_file(); }, -ENOKEY, "not signed"},
        {"the marker cut short", [&] { return bytes(good.begin(), good.end() - 1); }, -ENOKEY, "not signed"},
        {"only the marker",
         [&] {
             bytes f = parts.content;
             f.insert(f.end(), MODULE_SIG_STRING, MODULE_SIG_STRING + MODULE_SIG_STRING_LEN);
             // Thirty bytes are the 28-byte marker and two bytes of content. The marker is
             // recognised, yet two bytes cannot hold the 12-byte record that belongs in front of
             // it.
             return bytes(f.end() - 30, f.end());
         },
         -EBADMSG, "no room for its record"},
        {"a signature longer than the file", [&] { return with_trailer(parts.content, parts.cms, 0x10000000); },
         -EBADMSG, "truncated"},
        {"a zero-length signature", [&] { return with_trailer(parts.content, {}, 0); }, -EBADMSG, "truncated"},
        {"the signature block cut short",
         [&] {
             // The record states the shortened length, so the trailer agrees with the file and the
             // length check passes. The fault shows only when the DER is parsed, since its outer
             // length now runs 16 bytes past the data.
             bytes cms(parts.cms.begin(), parts.cms.end() - 16);
             return with_trailer(parts.content, cms, u32(cms.size()));
         },
         -EBADMSG, "well-formed DER CMS"},
        {"a digest set that names a digest the host does not know",
         [&] {
             // The first SHA-256 identifier is the SignedData's digest set; the
             // signer's own identifier, which the loader checks, stays.
             bytes cms = parts.cms;
             const std::string sha256("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
             size_t at = find_bytes(cms, 0, cms.size(), sha256);
             EXPECT_NE(at, SIZE_MAX);
             // Changing the last byte of the identifier keeps its length, so the CMS block is
             // still well-formed DER and gets past the parser.
             if (at != SIZE_MAX)
                 cms[at + sha256.size() - 1] = 0x7f;
             return with_trailer(parts.content, cms, u32(cms.size()));
         },
         -EKEYREJECTED, "signature verification failed"},
        {"a signature record of another kind", [&] { return with_trailer(parts.content, parts.cms, u32(parts.cms.size()), 1); },
         -ENOPKG, "not PKCS#7"},
        {"a signed file that is not ELF", [&] { return resign(bytes(200, 'x')); }, -ENOEXEC, "not an ELF file"},
        {"a wrong version magic",
         [&] {
             return altered([](bytes &f) {
                 std::string magic = std::string("vermagic=") + MODULE_HOST_RELEASE;
                 std::string other = magic;
                 // Index 9 is the first character after "vermagic=". It becomes 9, or 8 if it was
                 // 9 already, so the text differs whatever release the host has, at the same
                 // length.
                 other[9] = other[9] == '9' ? '8' : '9';
                 replace_in_section(f, ".modinfo", magic, other);
             });
         },
         -ENOEXEC, "version magic"},
        {"a __versions CRC that differs",
         [&] { return altered([](bytes &f) { patch_version_crc(f, "consume_skb", 0x12345678); }); }, -ENOEXEC,
         "disagrees about version of symbol consume_skb"},
        {"a module_layout CRC that differs",
         [&] { return altered([](bytes &f) { patch_version_crc(f, "module_layout", 1); }); }, -ENOEXEC,
         "disagrees about version of symbol module_layout"},
        {"an import without a version",
         [&] { return altered([](bytes &f) { replace_in_section(f, "__versions", "free_netdev", "free_netdeX"); }); },
         -ENOEXEC, "no symbol version for free_netdev"},
        {"an import the host does not export",
         [&] { return altered([](bytes &f) { replace_in_section(f, ".strtab", "strscpy", "strscpz"); }); }, -ENOENT,
         "Unknown symbol strscpz"},
        {"a section outside the file",
         [&] {
             return altered([](bytes &f) {
                 elf_section t = find_section(f, ".text");
                 // An offset of 2^40 bytes, one tebibyte, is far past the end of the file. It goes
                 // into the section's header, not its data, hence header_offset.
                 u64 far = u64(1) << 40;
                 std::memcpy(f.data() + t.header_offset + offsetof(Elf64_Shdr, sh_offset), &far, 8);
             });
         },
         -ENOEXEC, "lies outside the file"},
        {"a relocation outside its section",
         [&] {
             return altered([](bytes &f) {
                 elf_section r = find_section(f, ".rela.text");
                 // This is 16 below 2^64. Added to a base address it would wrap round to 16 bytes
                 // before that base, so the offset itself has to be compared with the section's
                 // size.
                 u64 far = 0xFFFFFFFFFFFFFFF0ull;
                 std::memcpy(f.data() + r.offset + offsetof(Elf64_Rela, r_offset), &far, 8);
             });
         },
         -ENOEXEC, "outside its section"},
        {"a relocation of an unknown type",
         [&] {
             return altered([](bytes &f) {
                 elf_section r = find_section(f, ".rela.text");
                 u64 info;
                 std::memcpy(&info, f.data() + r.offset + offsetof(Elf64_Rela, r_info), 8);
                 // The symbol is kept and only the type is replaced, so the refusal can come from
                 // nothing but the type.
                 info = ELF64_R_INFO(ELF64_R_SYM(info), R_X86_64_GOTPCREL);
                 std::memcpy(f.data() + r.offset + offsetof(Elf64_Rela, r_info), &info, 8);
             });
         },
         -ENOEXEC, "unknown relocation type"},
        {"a parameter whose operations are not the host's",
         [&] { return altered([](bytes &f) { retarget(f, ".rela__param", offsetof(kernel_param, ops), "dummy_link_ops"); }); },
         -ENOEXEC, "malformed parameter record"},
        {"a parameter whose value lies outside the module's data",
         [&] { return altered([](bytes &f) { retarget(f, ".rela__param", offsetof(kernel_param, arg), "dummy_netdev_ops"); }); },
         -ENOEXEC, "malformed parameter record"},
        {"an entry point outside the module's code",
         [&] {
             return altered([](bytes &f) {
                 // The init pointer is filled in by a relocation, so the entry is retargeted
                 // instead of the bytes in the record being edited. dummy_link_ops is a data
                 // object, which puts the entry point outside the code.
                 retarget(f, ".rela.gnu.linkonce.this_module", offsetof(module, init), "dummy_link_ops");
             });
         },
         -ENOEXEC, "entry points outside its code"},
        {"a module record of another size",
         [&] {
             return altered([](bytes &f) {
                 elf_section m = find_section(f, ".gnu.linkonce.this_module");
                 // The expected message names 888 bytes, so the intact record has to be 896. If
                 // the layout of the module record changes, that text must change with it.
                 u64 size = m.size - 8;
                 std::memcpy(f.data() + m.header_offset + offsetof(Elf64_Shdr, sh_size), &size, 8);
             });
         },
         -ENOEXEC, "module record has 888 bytes"},
    };
    for (const bad_file &c : cases) {
        SCOPED_TRACE(c.what);
        hostsim::reset();
        bytes f = c.make();
        std::string message;
        EXPECT_EQ(hostsim::load_module(f, "numdummies=2", &message), c.err);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        expect_nothing_left();
        // The load asks for two devices, so any run of the module's init would show up as an
        // allocation here.
        EXPECT_EQ(hostsim::call_count(hostsim::fault_point::alloc_netdev), 0) << "no module code ran";
        EXPECT_TRUE(hostsim::events().empty());
    }
    // And the good file still loads.
    std::string message;
    // There is no reset between the last refusal and this load, so it also shows that a refused
    // file does not block a good one.
    EXPECT_EQ(hostsim::load_module(good, "", &message), 0) << message;
}

TEST_F(ModuleRefusal, SignatureMustComeFromTheConfiguredCertificate)
{
    // The process id in the name keeps test runs that happen at the same time out of each other's
    // files.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("dummy-other-key-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    std::string cmd = "openssl req -new -x509 -newkey rsa:2048 -sha256 -nodes -days 1 -subj /CN=other/ -keyout " +
                      key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    std::string message;
    // The file is intact and properly signed, but by a key that does not belong to this
    // certificate. That must give the same error as a damaged signature.
    hostsim::set_module_certificate(cert);
    EXPECT_EQ(hostsim::load_module(module_file(), "", &message), -EKEYREJECTED);
    EXPECT_NE(message.find("signature verification failed"), std::string::npos) << message;
    expect_nothing_left();

    // A certificate that cannot be read is reported as a missing key, not as a rejected signature,
    // so the two causes can be told apart.
    hostsim::set_module_certificate((dir / "missing.pem").string());
    EXPECT_EQ(hostsim::load_module(module_file(), "", &message), -ENOKEY);
    EXPECT_NE(message.find("cannot read the signing certificate"), std::string::npos) << message;
    expect_nothing_left();
    std::filesystem::remove_all(dir);
}

} // namespace
