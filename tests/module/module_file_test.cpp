// The module file as built: its metadata sections, its relocations, its notes,
// its signature, and the transmit path's machine code.

#include <elf.h>

#include <capstone/capstone.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <set>

#include <host/module_format.h>
#include <host/symvers.h>

#include "module_fixture.h"

namespace {

// The name is an owned copy and bind is already unpacked from st_info. In a relocatable file like
// this one, value is an offset into the section numbered `section`, not an address.
struct symbol {
    std::string name;
    int section;
    u64 value;
    u64 size;
    int bind;
};

// Keeps the table's own order, the null entry at index 0 included, because relocations_of uses the
// symbol number of a relocation as an index into this result. Leaving out or sorting entries would
// attach wrong names to relocations.
std::vector<symbol> symbols(const bytes &elf)
{
    elf_section symtab = find_section(elf, ".symtab");
    // The sh_link field of a symbol table holds the index of its string table, so the names come
    // from the right table whatever that section is called.
    elf_section strtab = section_at(elf, int(symtab.link));
    std::vector<symbol> out;
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= symtab.size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym s;
        // Records are copied out rather than read through a cast pointer, since an offset into a
        // byte vector promises no alignment for the ELF structures.
        std::memcpy(&s, elf.data() + symtab.offset + off, sizeof s);
        out.push_back({reinterpret_cast<const char *>(elf.data() + strtab.offset + s.st_name), s.st_shndx,
                       s.st_value, s.st_size, ELF64_ST_BIND(s.st_info)});
    }
    return out;
}

// The first match wins. The result points into syms, so the caller must keep that vector alive and
// unchanged while using it; an absent name gives nullptr.
const symbol *find_symbol(const std::vector<symbol> &syms, const std::string &name)
{
    for (const symbol &s : syms)
        if (s.name == name)
            return &s;
    return nullptr;
}

struct relocation {
    u32 type;
    std::string symbol;
    s64 addend;
};

// Relocations applied to a section, by offset; a relocation against a section
// symbol is named after the symbol that lies at its target.
std::map<u64, relocation> relocations_of(const bytes &elf, const std::string &section)
{
    elf_section target = find_section(elf, section);
    std::vector<symbol> syms = symbols(elf);
    std::map<u64, relocation> out;
    // Section 0 is the reserved null entry, so the walk starts at 1 and ends at e_shnum.
    for (int i = 1;; i++) {
        Elf64_Ehdr eh;
        std::memcpy(&eh, elf.data(), sizeof eh);
        if (i >= eh.e_shnum)
            break;
        elf_section rs = section_at(elf, i);
        // For a SHT_RELA section sh_info is the index of the section being patched, so the tables
        // are matched by that and not by name. An absent target keeps index -1 and the map comes
        // out empty.
        if (rs.type != SHT_RELA || int(rs.info) != target.index)
            continue;
        for (size_t off = 0; off + sizeof(Elf64_Rela) <= rs.size; off += sizeof(Elf64_Rela)) {
            Elf64_Rela r;
            std::memcpy(&r, elf.data() + rs.offset + off, sizeof r);
            const symbol &s = syms[ELF64_R_SYM(r.r_info)];
            std::string name = s.name;
            s64 addend = r.r_addend;
            // Section symbols have no name in the table, and the addend is then the offset of the
            // target in that section: addend 0x40 finds the named symbol of that section with
            // value 0x40. Symbols of size 0 are passed over, as they mark places rather than
            // objects. Without a match the name stays empty and the addend is kept.
            if (name.empty()) { // section symbol: find what it points at
                for (const symbol &d : syms)
                    if (!d.name.empty() && d.section == s.section && d.value == u64(r.r_addend) && d.size) {
                        name = d.name;
                        addend = 0;
                        break;
                    }
            }
            // The offset is the key, so a second relocation at the same place would replace the
            // first, and the map's size counts patched places.
            out[r.r_offset] = {u32(ELF64_R_TYPE(r.r_info)), name, addend};
        }
    }
    return out;
}

TEST(ModuleFile, ModinfoHasTheKeysInOrder)
{
    const bytes &f = unsigned_module_file();
    elf_section mi = find_section(f, ".modinfo");
    ASSERT_GE(mi.index, 0);
    std::vector<std::string> keys;
    // The section is a run of NUL-terminated strings. "license=GPL" has 11 characters, so the next
    // string starts 12 bytes on; an empty string is padding and moves the offset by one. The
    // strnlen bound keeps an unterminated last string inside the section.
    for (size_t off = 0; off < mi.size;) {
        const char *s = reinterpret_cast<const char *>(f.data() + mi.offset + off);
        size_t len = strnlen(s, mi.size - off);
        if (len)
            keys.emplace_back(s, len);
        off += len + 1;
    }
    // The vectors are compared whole, so a missing, extra, repeated or reordered key fails, and so
    // does a lost trailing space in vermagic.
    const std::vector<std::string> expected = {
        "alias=rtnl-link-dummy",
        "license=GPL",
        "parm=numdummies:Number of dummy pseudo devices",
        "parmtype=numdummies:int",
        "depends=",
        "retpoline=Y",
        "intree=Y",
        "name=dummy",
        std::string("vermagic=") + MODULE_HOST_RELEASE + " SMP preempt mod_unload modversions ",
    };
    EXPECT_EQ(keys, expected);
}

TEST(ModuleFile, ParameterRecordNamesTheHostsIntOperations)
{
    const bytes &f = unsigned_module_file();
    elf_section p = find_section(f, "__param");
    // Equality with one record's size also proves that the module has a single parameter.
    ASSERT_EQ(p.size, sizeof(kernel_param));
    kernel_param kp;
    std::memcpy(&kp, f.data() + p.offset, sizeof kp);
    EXPECT_EQ(kp.perm, 0);
    EXPECT_EQ(kp.level, -1);
    EXPECT_EQ(kp.flags, 0);
    auto rel = relocations_of(f, "__param");
    // The count has to be checked before the lookups below, because operator[] on a map inserts an
    // empty entry for a missing offset. Such an entry would then fail on its empty name and its
    // type 0.
    ASSERT_EQ(rel.size(), 4u);
    EXPECT_EQ(rel[offsetof(kernel_param, name)].symbol, "__param_str_numdummies");
    EXPECT_EQ(rel[offsetof(kernel_param, mod)].symbol, "__this_module");
    EXPECT_EQ(rel[offsetof(kernel_param, ops)].symbol, "param_ops_int");
    EXPECT_EQ(rel[offsetof(kernel_param, arg)].symbol, "numdummies");
    for (auto &r : rel)
        EXPECT_EQ(r.second.type, unsigned(R_X86_64_64));
    std::vector<symbol> syms = symbols(f);
    const symbol *def = find_symbol(syms, "numdummies");
    ASSERT_NE(def, nullptr);
    // The symbol's value is relative to its own section, so the section's file offset is added to
    // reach the stored initial value.
    elf_section data = section_at(f, def->section);
    int value;
    std::memcpy(&value, f.data() + data.offset + def->value, sizeof value);
    EXPECT_EQ(value, 1) << "the default";
}

TEST(ModuleFile, ModuleRecordHasNameInitAndExitOnly)
{
    const bytes &f = unsigned_module_file();
    elf_section m = find_section(f, ".gnu.linkonce.this_module");
    ASSERT_EQ(m.size, 896u);
    bytes record(f.begin() + long(m.offset), f.begin() + long(m.offset + m.size));
    // The whole record is compared with a zeroed one holding just the name, so a stray non-zero
    // byte in any other field fails. RELA relocations keep their addends in the relocation table,
    // which is why the init and exit pointers are still zero here.
    bytes expected(896, 0);
    // Five bytes are enough: the zero fill behind them supplies the NUL.
    std::memcpy(expected.data() + offsetof(module, name), "dummy", 5);
    EXPECT_EQ(record, expected) << "everything but the name is zero before relocation";
    auto rel = relocations_of(f, ".gnu.linkonce.this_module");
    ASSERT_EQ(rel.size(), 2u);
    EXPECT_EQ(rel[offsetof(module, init)].symbol, "init_module");
    EXPECT_EQ(rel[offsetof(module, exit)].symbol, "cleanup_module");

    // The entry points are aliases of the module's own functions.
    std::vector<symbol> syms = symbols(f);
    // An alias is a second symbol at the same section and offset, so equal places prove that both
    // names reach the same code; the bindings show which of the two is visible outside the module.
    for (auto [entry, local] : {std::pair{"init_module", "dummy_init_module"},
                                std::pair{"cleanup_module", "dummy_cleanup_module"}}) {
        const symbol *e = find_symbol(syms, entry), *l = find_symbol(syms, local);
        ASSERT_TRUE(e && l) << entry;
        EXPECT_EQ(e->bind, STB_GLOBAL);
        EXPECT_EQ(l->bind, STB_LOCAL);
        EXPECT_EQ(e->section, l->section);
        EXPECT_EQ(e->value, l->value);
    }
}

TEST(ModuleFile, VersionsListEveryImportWithTheHostsCrc)
{
    const bytes &f = unsigned_module_file();
    elf_section v = find_section(f, "__versions");
    ASSERT_EQ(v.size % 64, 0u);
    std::vector<std::string> names;
    for (size_t off = 0; off < v.size; off += 64) {
        modversion_info e;
        std::memcpy(&e, f.data() + v.offset + off, sizeof e);
        size_t len = strnlen(e.name, sizeof e.name);
        // This must stop the test, as the lines below use the name as a C string and an
        // unterminated one would be read past its field.
        ASSERT_LT(len, sizeof e.name);
        for (size_t i = len; i < sizeof e.name; i++)
            EXPECT_EQ(e.name[i], 0) << "NUL padding of " << e.name;
        u64 crc = 0;
        EXPECT_TRUE(host_symbol_crc(e.name, &crc)) << e.name;
        EXPECT_EQ(e.crc, crc) << e.name;
        names.emplace_back(e.name);
    }
    // Guards both names[0] and the begin() + 1 further down, neither of which is defined for an
    // empty vector.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "module_layout");

    std::set<std::string> imports;
    // The null symbol at index 0 is also undefined, and its empty name keeps it out of the
    // imports.
    for (const symbol &s : symbols(f))
        if (s.section == SHN_UNDEF && !s.name.empty())
            imports.insert(s.name);
    // The first entry, module_layout, stands for the layout of the host's structures and is no
    // import of the module, so it is left out of the comparison.
    std::set<std::string> listed(names.begin() + 1, names.end());
    EXPECT_EQ(listed, imports);
    // Sets hide duplicates, so the counts are compared as well: the 28 imports expected below need
    // exactly 29 entries.
    EXPECT_EQ(names.size(), imports.size() + 1) << "one entry per symbol";
    // What the module calls and reads of its host, and nothing else.
    const std::set<std::string> expected = {
        "down_write", "up_write", "rtnl_lock", "rtnl_unlock", "__rtnl_link_register",
        "__rtnl_link_unregister", "rtnl_link_unregister", "alloc_netdev_mqs", "register_netdevice",
        "free_netdev", "__SCT__cond_resched", "ether_setup", "get_random_bytes", "dev_addr_mod",
        "eth_mac_addr", "eth_validate_addr", "ethtool_op_get_ts_info", "__alloc_percpu_gfp",
        "free_percpu", "skb_clone_tx_timestamp", "skb_tstamp_tx", "consume_skb", "dev_lstats_read",
        "netif_carrier_on", "netif_carrier_off", "strscpy", "pernet_ops_rwsem", "param_ops_int"};
    EXPECT_EQ(imports, expected);
}

TEST(ModuleFile, NotesCarryTheBuildIdAndTheHostRelease)
{
    const bytes &f = unsigned_module_file();
    struct note {
        std::string owner;
        u32 type;
        bytes desc;
    };
    // Walks the notes of a section. It returns a value, so it can't use the ASSERT macros, which
    // return nothing from the function they stand in.
    auto notes_of = [&](const char *section) {
        elf_section s = find_section(f, section);
        EXPECT_EQ(s.type, unsigned(SHT_NOTE)) << section;
        std::vector<note> out;
        for (size_t off = 0; off + 12 <= s.size;) {
            u32 namesz, descsz, type;
            std::memcpy(&namesz, f.data() + s.offset + off, 4);
            std::memcpy(&descsz, f.data() + s.offset + off + 4, 4);
            std::memcpy(&type, f.data() + s.offset + off + 8, 4);
            // Name and descriptor are each padded to four bytes. The owner "Orvek" with its NUL
            // gives namesz 6, rounded up to 8, so the descriptor starts 20 bytes after the note;
            // "GNU" with its NUL is 4 and needs no padding.
            size_t name_at = s.offset + off + 12, desc_at = name_at + ((namesz + 3) & ~3u);
            // namesz counts the NUL, which is dropped from the string; the test for 0 keeps the
            // subtraction from wrapping around.
            out.push_back({std::string(reinterpret_cast<const char *>(f.data() + name_at), namesz ? namesz - 1 : 0),
                           type, bytes(f.begin() + long(desc_at), f.begin() + long(desc_at + descsz))});
            // desc_at is a file offset, so the section's offset is taken off again to give the
            // position of the next note within the section.
            off = desc_at + ((descsz + 3) & ~3u) - s.offset;
        }
        return out;
    };
    std::vector<note> build_id = notes_of(".note.gnu.build-id");
    ASSERT_EQ(build_id.size(), 1u);
    EXPECT_EQ(build_id[0].owner, "GNU");
    EXPECT_EQ(build_id[0].type, unsigned(NT_GNU_BUILD_ID));
    EXPECT_EQ(build_id[0].desc.size(), 20u);

    std::vector<note> own = notes_of(".note.Orvek");
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].owner, "Orvek");
    EXPECT_EQ(own[0].type, 0x101u);
    EXPECT_EQ(own[0].desc, bytes(4, 0));
    EXPECT_EQ(own[1].owner, "Orvek");
    EXPECT_EQ(own[1].type, 0x100u);
    std::string release = MODULE_HOST_RELEASE;
    bytes want(release.begin(), release.end());
    // The descriptor holds the release as a C string, so its NUL is part of the expected bytes.
    want.push_back(0);
    EXPECT_EQ(own[1].desc, want);
}

TEST(ModuleFile, SignatureIsADetachedSha256CmsOverTheElfFile)
{
    const bytes &f = module_file();
    const bytes &content = unsigned_module_file();
    // The file is laid out as ELF content, DER signature, 12-byte module_signature, 28-byte
    // marker. The last two make the 40 bytes here, and this check must pass before the code below
    // counts back from the end or compares the content's length.
    ASSERT_GT(f.size(), content.size() + 40);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), f.begin())) << "the ELF file comes first, unchanged";
    std::string marker(f.end() - 28, f.end());
    EXPECT_EQ(marker, "~Module signature appended~\n");
    module_signature ms;
    std::memcpy(&ms, f.data() + f.size() - 28 - 12, 12);
    EXPECT_EQ(ms.algo, 0);
    EXPECT_EQ(ms.hash, 0);
    // Type 2 is the kernel's PKCS#7 kind. The CMS block names its own algorithms and signer, so
    // the other descriptor fields stay zero.
    EXPECT_EQ(ms.id_type, 2);
    EXPECT_EQ(ms.signer_len, 0);
    EXPECT_EQ(ms.key_id_len, 0);
    EXPECT_EQ(ms.pad[0] | ms.pad[1] | ms.pad[2], 0);
    // The length is stored with its high byte first: 00 00 02 A0 gives 672. The casts widen each
    // byte before the shift, so a high first byte can't overflow an int.
    size_t sig_len = size_t(ms.sig_len[0]) << 24 | size_t(ms.sig_len[1]) << 16 | size_t(ms.sig_len[2]) << 8 |
                     ms.sig_len[3];
    EXPECT_EQ(content.size() + sig_len + 12 + 28, f.size());

    const unsigned char *p = f.data() + content.size();
    // The decoder moves p past what it consumed, which lets the next check show that no bytes are
    // left between the DER block and the descriptor.
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, long(sig_len));
    ASSERT_NE(cms, nullptr);
    EXPECT_EQ(p, f.data() + content.size() + sig_len) << "DER block fills the signature exactly";
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms)), NID_pkcs7_signed);
    EXPECT_EQ(CMS_is_detached(cms), 1);
    // The signer list and the objects read from it belong to cms, so they aren't freed here and
    // must not be used after cms is.
    STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms);
    ASSERT_EQ(sk_CMS_SignerInfo_num(signers), 1);
    CMS_SignerInfo *si = sk_CMS_SignerInfo_value(signers, 0);
    X509_ALGOR *dig = nullptr, *sig = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, &sig);
    const ASN1_OBJECT *oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, dig);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_sha256);
    X509_ALGOR_get0(&oid, nullptr, nullptr, sig);
    int sig_nid = OBJ_obj2nid(oid);
    EXPECT_TRUE(sig_nid == NID_rsaEncryption || sig_nid == NID_sha256WithRSAEncryption) << sig_nid;
    // OpenSSL returns -1 when the attribute set is absent altogether. The signature then covers
    // the content's digest directly.
    EXPECT_EQ(CMS_signed_get_attr_count(si), -1) << "no signed attributes";
    // This call hands out its own references, or null when there are none, so the stack is
    // released together with its elements.
    STACK_OF(X509) *certs = CMS_get1_certs(cms);
    EXPECT_EQ(certs ? sk_X509_num(certs) : 0, 0) << "no certificates carried";
    sk_X509_pop_free(certs, X509_free);

    BIO *cert_bio = BIO_new_file(DUMMY_SIGNING_CERT, "r");
    X509 *cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    ASSERT_NE(cert, nullptr);
    // The signature carries no certificate, so the verifier has to be given the signer's. Pushing
    // takes no reference: the stack and the certificate are freed separately below.
    STACK_OF(X509) *trusted = sk_X509_new_null();
    sk_X509_push(trusted, cert);
    X509_STORE *store = X509_STORE_new();
    BIO *data = BIO_new_mem_buf(content.data(), int(content.size()));
    // The content is detached and comes from the data BIO. CMS_BINARY stops line-end conversion,
    // which would change the digest, and CMS_NO_SIGNER_CERT_VERIFY skips the chain check, so the
    // empty store is enough.
    EXPECT_EQ(CMS_verify(cms, trusted, store, data, nullptr,
                         CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY | CMS_NOINTERN),
              1);
    BIO_free(data);
    X509_STORE_free(store);
    sk_X509_free(trusted);
    X509_free(cert);
    BIO_free(cert_bio);
    CMS_ContentInfo_free(cms);
}

// The transmit path: no locked instruction, no implicitly locked exchange with
// memory, and no call beyond the timestamp hooks and the release.
TEST(ModuleFile, TransmitPathHasNoLockedInstructionAndCallsOnlyItsHooks)
{
    const bytes &f = unsigned_module_file();
    elf_section text = find_section(f, ".text");
    std::vector<symbol> syms = symbols(f);
    csh cs;
    ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_64, &cs), CS_ERR_OK);
    // Without detail mode the prefixes and operands examined below are not filled in.
    cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
    auto rel = relocations_of(f, ".text");
    int functions = 0;
    for (const symbol &s : syms) {
        // Every sized symbol of .text is checked, not just the transmit function; section symbols
        // and plain labels have size 0 and drop out.
        if (s.section != text.index || s.size == 0)
            continue;
        functions++;
        cs_insn *insn = nullptr;
        // Passing s.value as the address makes printed branch targets offsets into .text, the same
        // scale as the relocation keys.
        size_t n = cs_disasm(cs, f.data() + text.offset + s.value, s.size, s.value, 0, &insn);
        ASSERT_GT(n, 0u) << s.name;
        for (size_t i = 0; i < n; i++) {
            const cs_x86 &x = insn[i].detail->x86;
            EXPECT_NE(x.prefix[0], X86_PREFIX_LOCK) << s.name << ": " << insn[i].mnemonic << " " << insn[i].op_str;
            bool mem = false;
            for (int o = 0; o < x.op_count; o++)
                mem |= x.operands[o].type == X86_OP_MEM;
            // On x86 an exchange with a memory operand is locked even without the prefix, so the
            // prefix check alone would miss it.
            if (insn[i].id == X86_INS_XCHG) {
                EXPECT_FALSE(mem) << s.name << ": xchg with memory locks the bus";
            }
        }
        if (s.name == "dummy_xmit") {
            // The two counter updates: each one add to memory.
            int memory_adds = 0;
            for (size_t i = 0; i < n; i++) {
                const cs_x86 &x = insn[i].detail->x86;
                // Operand 0 is the destination, so an add that merely reads memory into a register
                // isn't counted.
                if (insn[i].id == X86_INS_ADD && x.op_count == 2 && x.operands[0].type == X86_OP_MEM)
                    memory_adds++;
            }
            EXPECT_EQ(memory_adds, 2);
        }
        cs_free(insn, n);
        if (s.name == "dummy_xmit") {
            std::set<std::string> called;
            // Relocations are keyed by their offset in .text, so the half-open range picks those
            // inside this function. Data references would show up here too, which makes the check
            // stricter than a list of calls.
            for (auto &[off, r] : rel)
                if (off >= s.value && off < s.value + s.size)
                    called.insert(r.symbol);
            EXPECT_EQ(called, (std::set<std::string>{"skb_clone_tx_timestamp", "skb_tstamp_tx", "consume_skb"}));
        }
    }
    // Each name counts once, so aliases lying in .text add to the number and only a lower bound
    // can be required.
    EXPECT_GE(functions, 11) << "the module's eleven functions at least";
    cs_close(&cs);
}

} // namespace
