// The simulated host's module loader: it reads a module file as a loader does.
//
//  1. signature trailer: marker, module_signature record, then the CMS signature
//     over everything before it, verified against the configured certificate;
//  2. ELF checks over the signed part, every offset and size bounds-checked;
//  3. ".modinfo": version magic and name; the module record's size and name;
//  4. layout of the allocated sections below 2 GiB (the module is built for
//     sign-extended 32-bit addresses), code, read-only data and data apart;
//  5. imports resolved against the host's exports, each checked against its
//     "__versions" CRC (and `module_layout` first);
//  6. relocations applied with range checks, then page protections set;
//  7. parameters parsed through their records, then the module's init run.
// Any refusal leaves nothing mapped and nothing registered.

#include "host_sim.h"

#include <elf.h>
#include <sys/mman.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <host/module_format.h>
#include <host/module_info.h>
#include <host/symvers.h>

namespace hostsim {
namespace {

// One name the host offers to modules, with its address in this very process. An import resolves
// to that address directly, so module code calls straight into the simulated host.
struct host_export {
    const char *name;
    uptr address;
};

// Built from exports.def, where a function and a data object both become a name and an address. An
// entry here is not enough to make an import link: host_crc_matches must also find equal CRCs for
// the name.
const host_export host_exports[] = {
#define HOST_FUNCTION(result, name, params) {#name, reinterpret_cast<uptr>(&name)},
#define HOST_DATA(type, name) {#name, reinterpret_cast<uptr>(&name)},
#include <host/exports.def>
#undef HOST_FUNCTION
#undef HOST_DATA
};

// What the loader remembers of a module whose init has succeeded. record points into the image at
// base, so it is good only while that image is mapped. A linked module has no image of its own:
// base stays null and size 0, and unloading it unmaps nothing.
struct loaded_module {
    std::string name;
    u8 *base = nullptr;
    size_t size = 0;
    module *record = nullptr;
    bool linked = false;
};

std::mutex loader_mutex; // one load or unload at a time, as the host's module mutex
std::map<std::string, loaded_module> modules;
std::string certificate_path;
std::string release = MODULE_HOST_RELEASE;

// Why a load is turned down: a negative errno and the text for the caller. The helpers fill one in
// without knowing the module's name; load() puts the name in front once it has read it.
struct refusal {
    int err;
    std::string message;
};

// Whether [offset, offset + size) lies within limit bytes. The sum is checked for wrapping,
// because offset 0xfffffffffffffff0 with size 0x20 would wrap to 0x10 and pass a plain comparison.
// An empty range at exactly limit is accepted.
bool in_bounds(u64 offset, u64 size, u64 limit)
{
    u64 end;
    return !__builtin_add_overflow(offset, size, &end) && end <= limit;
}

// Takes every queued OpenSSL error off this thread's queue, oldest first, and joins them with ";
// ". Emptying the queue matters as much as the text: an error left there would turn up in the
// reason given for a later refusal.
std::string openssl_reason()
{
    std::string reason;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        reason += (reason.empty() ? "" : "; ") + std::string(buf);
    }
    return reason.empty() ? "no reason given" : reason;
}

// Checks the appended signature; on success *signed_len is the length of the
// part it covers (the ELF file).
bool check_signature(const std::vector<unsigned char> &file, size_t *signed_len, refusal *r)
{
    // The trailer is read from the end of the file backwards: marker, then the fixed-size record,
    // then as many signature bytes as the record claims. What is left in front is the signed
    // content. rest is the number of bytes not yet accounted for.
    const size_t marker = MODULE_SIG_STRING_LEN;
    if (file.size() < marker ||
        std::memcmp(file.data() + file.size() - marker, MODULE_SIG_STRING, marker) != 0) {
        *r = {-ENOKEY, "module is not signed: no \"~Module signature appended~\" marker at its end"};
        return false;
    }
    size_t rest = file.size() - marker;
    if (rest < sizeof(module_signature)) {
        *r = {-EBADMSG, "signature trailer truncated: no room for its record"};
        return false;
    }
    // Copied out rather than read in place, since the record sits at whatever file offset the
    // lengths before it produce and need not be aligned.
    module_signature ms;
    std::memcpy(&ms, file.data() + rest - sizeof ms, sizeof ms);
    rest -= sizeof ms;
    // The length is stored most significant byte first, whatever the machine's order: bytes 00 00
    // 02 a4 give 0x2a4, that is 676.
    u32 sig_len = u32(ms.sig_len[0]) << 24 | u32(ms.sig_len[1]) << 16 | u32(ms.sig_len[2]) << 8 | ms.sig_len[3];
    if (ms.id_type != PKEY_ID_PKCS7) {
        *r = {-ENOPKG, "signature is not PKCS#7 (id_type " + std::to_string(ms.id_type) + ")"};
        return false;
    }
    if (ms.algo || ms.hash || ms.signer_len || ms.key_id_len || ms.pad[0] || ms.pad[1] || ms.pad[2]) {
        *r = {-EBADMSG, "signature record has fields that PKCS#7 leaves zero"};
        return false;
    }
    // rest now counts only the bytes in front of the record, so this bound keeps the subtraction
    // below from wrapping. With rest 5000 and sig_len 676 the content is the first 4324 bytes.
    if (sig_len == 0 || sig_len > rest) {
        *r = {-EBADMSG, "signature trailer truncated: the signature claims " + std::to_string(sig_len) +
                            " bytes, " + std::to_string(rest) + " precede it"};
        return false;
    }
    size_t content_len = rest - sig_len;

    if (certificate_path.empty()) {
        *r = {-ENOKEY, "no module signing certificate configured"};
        return false;
    }
    // The certificate is read again for each load, so a changed file takes effect without another
    // call to set_module_certificate. A file that cannot be opened and one that holds no PEM
    // certificate both end in the refusal below.
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_file(certificate_path.c_str(), "r"), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    if (!cert) {
        *r = {-ENOKEY, "cannot read the signing certificate " + certificate_path + ": " + openssl_reason()};
        return false;
    }
    // d2i_CMS_ContentInfo moves p past what it parsed. Requiring p to land exactly on the end of
    // the signature refuses a block followed by stray bytes, which the parser by itself would
    // accept.
    const unsigned char *p = file.data() + content_len;
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &p, long(sig_len)), CMS_ContentInfo_free);
    if (!cms || p != file.data() + content_len + sig_len) {
        ERR_clear_error();
        *r = {-EBADMSG, "signature is not one well-formed DER CMS block"};
        return false;
    }
    // SHA-256 only.
    STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms.get());
    if (!signers || sk_CMS_SignerInfo_num(signers) != 1) {
        *r = {-EBADMSG, "signature must have exactly one signer"};
        return false;
    }
    // The signer, the algorithm and the object identifier are all borrowed from cms and must not
    // be freed here. If no digest algorithm is found, oid stays null and the signature is refused
    // like one with the wrong digest.
    X509_ALGOR *digest = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, nullptr, &digest, nullptr);
    const ASN1_OBJECT *oid = nullptr;
    if (digest)
        X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
    if (!oid || OBJ_obj2nid(oid) != NID_sha256) {
        *r = {-ENOPKG, "signature digest is not SHA-256"};
        return false;
    }

    // The stack borrows the certificate: pushing it takes no reference, and cert still owns it.
    // The deleter therefore frees the stack alone; freeing its elements too would release the
    // certificate twice.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)> certs(
        sk_X509_new_null(), [](STACK_OF(X509) *s) { sk_X509_free(s); });
    sk_X509_push(certs.get(), cert.get());
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // The signed content reaches CMS_verify through a null filter over a memory
    // BIO. Handed a memory BIO itself, CMS_verify reads it through a copy of its
    // own, and loses that copy when the SignedData's digest set names a digest it
    // cannot set up; through the filter it reads our chain, which is freed here on
    // every path.
    std::unique_ptr<BIO, decltype(&BIO_free_all)> content(BIO_new(BIO_f_null()), BIO_free_all);
    // The memory BIO reads the file's bytes in place, without a copy, so file must outlive it. The
    // cast to int cannot truncate, because load() has already refused files above 64 MiB.
    BIO *content_data = content ? BIO_new_mem_buf(file.data(), int(content_len)) : nullptr;
    if (!content_data) {
        ERR_clear_error();
        *r = {-ENOMEM, "no memory for the signature check"};
        return false;
    }
    // From here the null filter's chain owns content_data, and BIO_free_all on its head releases
    // both.
    BIO_push(content.get(), content_data);
    // The store is empty because no certificate chain is checked: CMS_NO_SIGNER_CERT_VERIFY skips
    // that, and trust rests on the configured certificate alone. CMS_NOINTERN is what makes this
    // hold, since without it a certificate carried inside the signature could be picked as the
    // signer's. CMS_BINARY keeps the content from being translated as text before it is hashed.
    if (CMS_verify(cms.get(), certs.get(), store.get(), content.get(), nullptr,
                   CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY | CMS_NOINTERN) != 1) {
        *r = {-EKEYREJECTED, "module signature verification failed: " + openssl_reason()};
        return false;
    }
    *signed_len = content_len;
    return true;
}

// A parsed view over the signed bytes. The headers are copies, so they are aligned, but data and
// shstr point into the caller's file buffer, which must outlive the view.
struct elf_view {
    const unsigned char *data;
    size_t size;
    Elf64_Ehdr eh;
    std::vector<Elf64_Shdr> sh;
    const char *shstr;
    size_t shstr_size;

    // A name offset outside the table reads as an empty name instead of an error. Names inside it
    // end within it, because parse_elf insists that the table's last byte is 0.
    const char *section_name(const Elf64_Shdr &s) const
    {
        return s.sh_name < shstr_size ? shstr + s.sh_name : "";
    }
    // Index of the first section with this name, or -1. The search starts at 1 because ELF
    // reserves section 0 as a null entry.
    int find(const char *name) const
    {
        for (size_t i = 1; i < sh.size(); i++)
            if (std::strcmp(section_name(sh[i]), name) == 0)
                return int(i);
        return -1;
    }
    const unsigned char *contents(int i) const { return data + sh[size_t(i)].sh_offset; }
};

// Fills *e from the file's headers, or fills *r and returns false. Each check relies on the ones
// before it: the header must be present before its fields are read, and the table must lie in the
// file before it is copied.
bool parse_elf(const unsigned char *data, size_t size, elf_view *e, refusal *r)
{
    e->data = data;
    e->size = size;
    if (size < sizeof(Elf64_Ehdr) || std::memcmp(data, ELFMAG, SELFMAG) != 0) {
        *r = {-ENOEXEC, "not an ELF file"};
        return false;
    }
    std::memcpy(&e->eh, data, sizeof e->eh);
    const Elf64_Ehdr &eh = e->eh;
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_ident[EI_VERSION] != EV_CURRENT || eh.e_type != ET_REL || eh.e_machine != EM_X86_64 ||
        eh.e_version != EV_CURRENT) {
        *r = {-ENOEXEC, "not an ELF64 little-endian x86-64 relocatable object"};
        return false;
    }
    // The table's size is computed in 64 bits, so a large count cannot wrap. A count of 0 is
    // refused, which also rules out ELF's extended numbering, where a very large count is kept in
    // section 0.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum ||
        !in_bounds(eh.e_shoff, u64(eh.e_shnum) * sizeof(Elf64_Shdr), size)) {
        *r = {-ENOEXEC, "section header table is malformed or outside the file"};
        return false;
    }
    e->sh.resize(eh.e_shnum);
    std::memcpy(e->sh.data(), data + eh.e_shoff, size_t(eh.e_shnum) * sizeof(Elf64_Shdr));
    for (size_t i = 1; i < e->sh.size(); i++) {
        const Elf64_Shdr &s = e->sh[i];
        // A SHT_NOBITS section such as .bss has a size but no bytes in the file, so its size says
        // nothing about file bounds. The layout step in load() limits it instead.
        if (s.sh_type != SHT_NOBITS && !in_bounds(s.sh_offset, s.sh_size, size)) {
            *r = {-ENOEXEC, "section " + std::to_string(i) + " lies outside the file"};
            return false;
        }
        // Checked once here because load() later uses sh_link and sh_info directly as indexes into
        // sh.
        if (s.sh_link >= e->sh.size() ||
            ((s.sh_type == SHT_RELA || s.sh_type == SHT_REL) && s.sh_info >= e->sh.size())) {
            *r = {-ENOEXEC, "section " + std::to_string(i) + " links to a section that does not exist"};
            return false;
        }
    }
    const Elf64_Shdr &str = e->sh[eh.e_shstrndx];
    if (str.sh_type != SHT_STRTAB || str.sh_size == 0 || data[str.sh_offset + str.sh_size - 1] != 0) {
        *r = {-ENOEXEC, "section name table is malformed"};
        return false;
    }
    e->shstr = reinterpret_cast<const char *>(data + str.sh_offset);
    e->shstr_size = str.sh_size;
    return true;
}

// The value of key in ".modinfo", or nullptr.
const char *modinfo_get(const elf_view &e, int idx, const char *key)
{
    const Elf64_Shdr &s = e.sh[size_t(idx)];
    const char *p = reinterpret_cast<const char *>(e.contents(idx));
    // The section is a run of "key=value" strings, each ended by a 0 byte. The caller must have
    // checked that the section's last byte is 0, since the value is returned as a plain C string
    // pointing into the file. With duplicate keys the first one wins.
    size_t n = strlen(key);
    for (size_t off = 0; off < s.sh_size;) {
        const char *entry = p + off;
        size_t len = strnlen(entry, s.sh_size - off);
        // The '=' test keeps a key from matching a longer one: for key "name", "name=foo" has '='
        // at index 4 and yields "foo", while "namespace=x" has 's' there and is passed over.
        if (len > n && std::strncmp(entry, key, n) == 0 && entry[n] == '=')
            return entry + n + 1;
        // Padding between entries is harmless: a stray 0 byte is an entry of length 0, and the
        // scan moves on by one.
        off += len + 1;
    }
    return nullptr;
}

// Sections a loader keeps only to read, never maps.
bool informational(const char *name)
{
    return !std::strcmp(name, ".modinfo") || !std::strcmp(name, "__versions");
}

// Single way out for a refused load: it logs the reason even when the caller passed no message,
// and returns the errno so that callers can write return refuse(...).
int refuse(const refusal &r, std::string *message)
{
    if (message)
        *message = r.message;
    host_log("module load refused: " + r.message);
    return r.err;
}

// Places the image below 2 GiB: the module's code reaches its data and the host
// through sign-extended 32-bit addresses and 32-bit displacements.
u8 *map_low(size_t size)
{
    // Tries an address every 16 MiB from 0x20000000 up. The upper limit keeps the whole image
    // below 0x80000000, where an address keeps its value when sign-extended from 32 bits.
    for (uptr hint = 0x20000000; hint + size < 0x7ff00000; hint += 0x1000000) {
        void *p = mmap(reinterpret_cast<void *>(hint), size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED)
            continue;
        // MAP_FIXED_NOREPLACE fails when the range is occupied instead of replacing what is there.
        // Kernels that do not know the flag treat the address as a mere hint and may map
        // elsewhere; such a mapping is given back and the next address tried.
        if (p == reinterpret_cast<void *>(hint))
            return static_cast<u8 *>(p);
        munmap(p, size);
    }
    return nullptr;
}

// Unmaps the image on every early return of load(). Setting base to null disarms it, which load()
// does when the image has to stay.
struct mapping_guard {
    u8 *base = nullptr;
    size_t size = 0;
    ~mapping_guard()
    {
        if (base)
            munmap(base, size);
    }
};

// Compares the CRC the module was built against with the host's own for the same symbol. The first
// entry with the name decides, and a missing entry is a refusal too. strcmp needs a terminated
// name in each entry, which load() verifies before the first call.
bool host_crc_matches(const elf_view &e, int versions, const char *symbol, refusal *r)
{
    u64 own = 0;
    host_symbol_crc(symbol, &own);
    const Elf64_Shdr &s = e.sh[size_t(versions)];
    for (u64 off = 0; off + sizeof(modversion_info) <= s.sh_size; off += sizeof(modversion_info)) {
        modversion_info v;
        std::memcpy(&v, e.contents(versions) + off, sizeof v);
        if (std::strcmp(v.name, symbol) != 0)
            continue;
        if (v.crc != own) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "disagrees about version of symbol %s (module 0x%llx, host 0x%llx)",
                          symbol, (unsigned long long)v.crc, (unsigned long long)own);
            *r = {-ENOEXEC, buf};
            return false;
        }
        return true;
    }
    *r = {-ENOEXEC, std::string("no symbol version for ") + symbol};
    return false;
}

// Runs with loader_mutex held by the caller. The checks go from the outside in, and nothing is
// mapped until the layout is known; after that, map undoes the mapping on each refusal.
int load(const std::vector<unsigned char> &file, const std::string &args, std::string *message,
         unknown_parameters unknown)
{
    refusal r{};
    size_t elf_len = 0;
    if (file.size() > (size_t(64) << 20))
        return refuse({-EFBIG, "module file larger than 64 MiB"}, message);
    if (!check_signature(file, &elf_len, &r))
        return refuse(r, message);
    elf_view e;
    // Only the signed length is passed on, so no header can reach into the signature trailer.
    if (!parse_elf(file.data(), elf_len, &e, &r))
        return refuse(r, message);

    // Module information.
    int modinfo = e.find(".modinfo");
    if (modinfo < 0 || e.sh[size_t(modinfo)].sh_size == 0 ||
        e.contents(modinfo)[e.sh[size_t(modinfo)].sh_size - 1] != 0)
        return refuse({-ENOEXEC, "no well-formed .modinfo section"}, message);
    const char *name = modinfo_get(e, modinfo, "name");
    // The length limit leaves room for the terminator in the module record's name field, which is
    // compared with this name further down.
    if (!name || !*name || strlen(name) >= size_t(MODULE_NAME_LEN))
        return refuse({-ENOEXEC, "module has no name in .modinfo"}, message);
    const char *vermagic = modinfo_get(e, modinfo, "vermagic");
    std::string own_magic = host_vermagic();
    if (!vermagic || own_magic != vermagic)
        return refuse({-ENOEXEC, std::string(name) + ": version magic '" + (vermagic ? vermagic : "") +
                                     "' should be '" + own_magic + "'"},
                      message);
    if (modules.count(name))
        return refuse({-EEXIST, std::string(name) + ": module is already loaded"}, message);

    int this_module = e.find(".gnu.linkonce.this_module");
    // SHF_ALLOC is required so that the layout below gives the record an offset; its address is
    // later computed from that offset without another test.
    if (this_module < 0 || !(e.sh[size_t(this_module)].sh_flags & SHF_ALLOC))
        return refuse({-ENOEXEC, std::string(name) + ": no module record (.gnu.linkonce.this_module)"}, message);
    if (e.sh[size_t(this_module)].sh_size != sizeof(module) || e.sh[size_t(this_module)].sh_type != SHT_PROGBITS)
        return refuse({-ENOEXEC, std::string(name) + ": module record has " +
                                     std::to_string(e.sh[size_t(this_module)].sh_size) +
                                     " bytes, the host's has " + std::to_string(sizeof(module))},
                      message);
    int versions = e.find("__versions");
    if (versions < 0 || e.sh[size_t(versions)].sh_size % sizeof(modversion_info) != 0)
        return refuse({-ENOEXEC, std::string(name) + ": no well-formed __versions section"}, message);
    // Each entry is an 8-byte CRC followed by the name, hence the 8. An unterminated name would
    // send strcmp in host_crc_matches past the end of its copy.
    for (u64 off = 0; off < e.sh[size_t(versions)].sh_size; off += sizeof(modversion_info))
        if (!memchr(e.contents(versions) + off + 8, 0, MODULE_NAME_LEN))
            return refuse({-ENOEXEC, std::string(name) + ": __versions entry without a terminated name"}, message);
    // Asked for by name because it need not be among the module's imports: even a module that
    // imports nothing must agree with the host here.
    if (!host_crc_matches(e, versions, "module_layout", &r))
        return refuse({r.err, std::string(name) + ": " + r.message}, message);

    // Layout: code, then read-only data, then writable data, each on its own pages.
    const size_t page = 4096;
    // ~0 marks a section that is not loaded. 0 would not do, as it is the offset of the first
    // section placed. Symbols, relocations and parameters all test for this mark.
    std::vector<uptr> offset_of(e.sh.size(), ~uptr(0));
    size_t cursor = 0;
    // Page-rounded end of each group, which is also the start of the next. Code of 0x1234 bytes,
    // read-only data of 0x10 and data of 0x2100 give 0x2000, 0x3000 and 0x6000. An empty group
    // ends where the one before it ends.
    size_t group_end[3] = {};
    for (int group = 0; group < 3; group++) {
        for (size_t i = 1; i < e.sh.size(); i++) {
            const Elf64_Shdr &s = e.sh[i];
            if (!(s.sh_flags & SHF_ALLOC) || informational(e.section_name(s)))
                continue;
            // The executable flag is tested first, so a section marked both executable and
            // writable goes with the code and loses write access when the protections are set.
            int g = (s.sh_flags & SHF_EXECINSTR) ? 0 : (s.sh_flags & SHF_WRITE) ? 2 : 1;
            if (g != group)
                continue;
            u64 align = s.sh_addralign ? s.sh_addralign : 1;
            // align & (align - 1) is 0 only for powers of two, which the rounding below needs:
            // cursor 0x1235 with alignment 16 becomes 0x1240. Each group starts on a page
            // boundary, so alignments up to a page hold in memory as well.
            if ((align & (align - 1)) || align > page)
                return refuse({-ENOEXEC, std::string(name) + ": section " + e.section_name(s) +
                                             " has an alignment the loader does not support"},
                              message);
            cursor = (cursor + align - 1) & ~(align - 1);
            // The 1 GiB cap also covers SHT_NOBITS sections, whose claimed size no file check has
            // limited, and keeps cursor from overflowing.
            if (!in_bounds(cursor, s.sh_size, u64(1) << 30))
                return refuse({-ENOEXEC, std::string(name) + ": module image too large"}, message);
            offset_of[i] = cursor;
            cursor += s.sh_size;
        }
        cursor = (cursor + page - 1) & ~(page - 1);
        group_end[group] = cursor;
    }
    if (cursor == 0)
        return refuse({-ENOEXEC, std::string(name) + ": nothing to load"}, message);
    mapping_guard map;
    map.base = map_low(cursor);
    map.size = cursor;
    if (!map.base)
        return refuse({-ENOMEM, std::string(name) + ": no room for the module below 2 GiB"}, message);
    // SHT_NOBITS sections need no work: a fresh anonymous mapping is already zero.
    for (size_t i = 1; i < e.sh.size(); i++)
        if (offset_of[i] != ~uptr(0) && e.sh[i].sh_type != SHT_NOBITS)
            std::memcpy(map.base + offset_of[i], e.data + e.sh[i].sh_offset, e.sh[i].sh_size);

    // Symbols.
    int symtab = -1;
    for (size_t i = 1; i < e.sh.size(); i++)
        if (e.sh[i].sh_type == SHT_SYMTAB) {
            if (symtab >= 0)
                return refuse({-ENOEXEC, std::string(name) + ": more than one symbol table"}, message);
            symtab = int(i);
        }
    if (symtab < 0 || e.sh[size_t(symtab)].sh_entsize != sizeof(Elf64_Sym))
        return refuse({-ENOEXEC, std::string(name) + ": no well-formed symbol table"}, message);
    const Elf64_Shdr &strtab = e.sh[e.sh[size_t(symtab)].sh_link];
    if (strtab.sh_type != SHT_STRTAB || strtab.sh_size == 0 || e.data[strtab.sh_offset + strtab.sh_size - 1] != 0)
        return refuse({-ENOEXEC, std::string(name) + ": malformed symbol string table"}, message);
    const char *strs = reinterpret_cast<const char *>(e.data + strtab.sh_offset);
    size_t nsyms = e.sh[size_t(symtab)].sh_size / sizeof(Elf64_Sym);
    // sym_value holds final addresses, not offsets. sym_ok tells a symbol that may be relocated
    // against from one whose section was left out; the latter is an error only if a loaded section
    // refers to it.
    std::vector<uptr> sym_value(nsyms, 0);
    std::vector<bool> sym_ok(nsyms, false);
    for (size_t i = 0; i < nsyms; i++) {
        Elf64_Sym sym;
        std::memcpy(&sym, e.contents(symtab) + i * sizeof sym, sizeof sym);
        if (sym.st_name >= strtab.sh_size)
            return refuse({-ENOEXEC, std::string(name) + ": symbol name outside its table"}, message);
        const char *sname = strs + sym.st_name;
        if (sym.st_shndx == SHN_UNDEF) {
            // Symbol 0 is ELF's null symbol. It counts as resolved with value 0, so a relocation
            // that uses it takes its value from the addend alone.
            if (i == 0 || !*sname) {
                sym_ok[i] = true;
                continue;
            }
            const host_export *found = nullptr;
            for (const host_export &x : host_exports)
                if (std::strcmp(x.name, sname) == 0)
                    found = &x;
            if (!found)
                return refuse({-ENOENT, std::string(name) + ": Unknown symbol " + sname}, message);
            if (!host_crc_matches(e, versions, sname, &r))
                return refuse({r.err, std::string(name) + ": " + r.message}, message);
            sym_value[i] = found->address;
            sym_ok[i] = true;
        } else if (sym.st_shndx == SHN_ABS) {
            sym_value[i] = sym.st_value;
            sym_ok[i] = true;
        } else if (sym.st_shndx == SHN_COMMON) {
            return refuse({-ENOEXEC, std::string(name) + ": common symbol " + sname +
                                         " (build with -fno-common)"},
                          message);
        } else if (sym.st_shndx < e.sh.size()) {
            if (offset_of[sym.st_shndx] == ~uptr(0))
                continue; // defined in a section that is not loaded; fine unless relocated against
            // A value equal to the section's size is allowed, as symbols that mark the end of a
            // section have it.
            if (sym.st_value > e.sh[sym.st_shndx].sh_size)
                return refuse({-ENOEXEC, std::string(name) + ": symbol " + sname + " outside its section"}, message);
            sym_value[i] = reinterpret_cast<uptr>(map.base) + offset_of[sym.st_shndx] + sym.st_value;
            sym_ok[i] = true;
        } else {
            return refuse({-ENOEXEC, std::string(name) + ": symbol " + sname + " in an unsupported section"}, message);
        }
    }

    // Relocations of loaded sections.
    for (size_t i = 1; i < e.sh.size(); i++) {
        const Elf64_Shdr &s = e.sh[i];
        if (s.sh_type == SHT_REL && offset_of[s.sh_info] != ~uptr(0))
            return refuse({-ENOEXEC, std::string(name) + ": REL relocations are not used on this machine"}, message);
        // Relocations for sections that are not loaded, debug information for instance, are
        // skipped along with their target.
        if (s.sh_type != SHT_RELA || offset_of[s.sh_info] == ~uptr(0))
            continue;
        if (s.sh_entsize != sizeof(Elf64_Rela) || s.sh_link != unsigned(symtab))
            return refuse({-ENOEXEC, std::string(name) + ": malformed relocation section " + e.section_name(s)}, message);
        const Elf64_Shdr &target = e.sh[s.sh_info];
        u8 *tbase = map.base + offset_of[s.sh_info];
        for (u64 off = 0; off + sizeof(Elf64_Rela) <= s.sh_size; off += sizeof(Elf64_Rela)) {
            Elf64_Rela rel;
            std::memcpy(&rel, e.data + s.sh_offset + off, sizeof rel);
            u32 type = ELF64_R_TYPE(rel.r_info);
            u64 symi = ELF64_R_SYM(rel.r_info);
            if (type == R_X86_64_NONE)
                continue;
            // Unknown types get width 4 here only to pass through the bounds check; the switch
            // below refuses them before anything is written.
            unsigned width = (type == R_X86_64_64 || type == R_X86_64_PC64) ? 8 : 4;
            char where[128];
            std::snprintf(where, sizeof where, "%s+0x%llx", e.section_name(target), (unsigned long long)rel.r_offset);
            if (!in_bounds(rel.r_offset, width, target.sh_size) || target.sh_type == SHT_NOBITS)
                return refuse({-ENOEXEC, std::string(name) + ": relocation at " + where + " outside its section"}, message);
            if (symi >= nsyms || !sym_ok[symi])
                return refuse({-ENOEXEC, std::string(name) + ": relocation at " + where +
                                             " against a symbol that is not loaded"},
                              message);
            // S is the symbol's address, A the addend and P the address being patched, as the
            // x86-64 ABI names them. A PC32 with S 0x20001000, A -4 and P 0x20000010 stores 0xfec.
            // Negative results rely on unsigned wrap-around.
            u64 S = sym_value[symi];
            u64 A = u64(rel.r_addend);
            u64 P = reinterpret_cast<uptr>(tbase) + rel.r_offset;
            u64 v;
            bool fits = true;
            switch (type) {
            case R_X86_64_64:
                v = S + A;
                break;
            case R_X86_64_PC64:
                v = S + A - P;
                break;
            case R_X86_64_PC32:
            // No jump table is built: a PLT32 call goes directly to its target, like a PC32.
            case R_X86_64_PLT32:
                v = S + A - P;
                // The value must survive being cut to 32 bits and sign-extended again, as the
                // processor will do. 0x80000000 comes back as 0xffffffff80000000 and is refused;
                // R_X86_64_32 below, which zero-extends, accepts it.
                fits = s64(v) == s64(s32(v));
                break;
            case R_X86_64_32:
                v = S + A;
                fits = v == u64(u32(v));
                break;
            case R_X86_64_32S:
                v = S + A;
                fits = s64(v) == s64(s32(v));
                break;
            default:
                return refuse({-ENOEXEC, std::string(name) + ": unknown relocation type " + std::to_string(type) +
                                             " at " + where},
                              message);
            }
            if (!fits) {
                char buf[200];
                std::snprintf(buf, sizeof buf, "%s: relocation type %u at %s overflows (value 0x%llx)", name, type,
                              where, (unsigned long long)v);
                return refuse({-ENOEXEC, buf}, message);
            }
            // Writes the low width bytes of v, which come first in memory on this little-endian
            // machine; memcpy copes with unaligned places. This has to precede the protections,
            // while code and read-only data can still be written.
            std::memcpy(tbase + rel.r_offset, &v, width);
        }
    }

    // Whether len bytes at address a lie between two image offsets. Comparing len with hi - a,
    // after a <= hi is known, avoids the overflow that a + len could have.
    auto inside = [&](uptr a, size_t len, size_t from, size_t to) {
        uptr lo = reinterpret_cast<uptr>(map.base) + from, hi = reinterpret_cast<uptr>(map.base) + to;
        return a >= lo && a <= hi && len <= hi - a;
    };
    // Read only now, because the record's pointers, init and exit among them, hold nothing useful
    // until the relocations have filled them in.
    auto *rec = reinterpret_cast<module *>(map.base + offset_of[size_t(this_module)]);
    if (!memchr(rec->name, 0, sizeof rec->name) || std::strcmp(rec->name, name) != 0)
        return refuse({-ENOEXEC, std::string(name) + ": module record names another module"}, message);
    // Both entry points are optional. A null init is simply not run, and a null exit makes
    // unload_module refuse with -EBUSY.
    if ((rec->init && !inside(reinterpret_cast<uptr>(rec->init), 1, 0, group_end[0])) ||
        (rec->exit && !inside(reinterpret_cast<uptr>(rec->exit), 1, 0, group_end[0])))
        return refuse({-ENOEXEC, std::string(name) + ": module entry points outside its code"}, message);

    // Parameter records, checked before anything calls through them.
    param_range params{nullptr, nullptr};
    int param = e.find("__param");
    if (param >= 0 && offset_of[size_t(param)] != ~uptr(0)) {
        const Elf64_Shdr &s = e.sh[size_t(param)];
        if (s.sh_size % sizeof(kernel_param) != 0)
            return refuse({-ENOEXEC, std::string(name) + ": malformed __param section"}, message);
        params.begin = reinterpret_cast<const kernel_param *>(map.base + offset_of[size_t(param)]);
        params.end = params.begin + s.sh_size / sizeof(kernel_param);
        for (const kernel_param *kp = params.begin; kp < params.end; kp++) {
            // The name must start in the image and end before the image does. Only the host's int
            // operations are accepted, which is why arg must have room for one int; it must lie in
            // the writable group, as the parser stores through it after the other pages are
            // protected.
            uptr n = reinterpret_cast<uptr>(kp->name);
            bool name_ok = inside(n, 1, 0, cursor) &&
                           memchr(kp->name, 0, reinterpret_cast<uptr>(map.base) + cursor - n);
            bool ops_ok = kp->ops == &param_ops_int;
            bool arg_ok = inside(reinterpret_cast<uptr>(kp->arg), sizeof(int), group_end[1], group_end[2]);
            if (!name_ok || !ops_ok || !arg_ok || kp->mod != rec)
                return refuse({-ENOEXEC, std::string(name) + ": malformed parameter record"}, message);
        }
    }

    // Protections: code executable, read-only data read-only.
    if ((group_end[0] && mprotect(map.base, group_end[0], PROT_READ | PROT_EXEC) != 0) ||
        (group_end[1] > group_end[0] &&
         mprotect(map.base + group_end[0], group_end[1] - group_end[0], PROT_READ) != 0))
        return refuse({-ENOMEM, std::string(name) + ": cannot protect the module's pages"}, message);

    std::string perr;
    // Parameters are set before init runs, so init already sees their values. An error here needs
    // no undoing beyond the unmapping, since no module entry point has been called yet.
    int err = parse_module_args(name, args, params, &perr, unknown);
    if (err < 0)
        return refuse({err, perr}, message);

    if (rec->init) {
        err = rec->init();
        if (err < 0) {
            // The module must have undone what it did. Should it have left records
            // with the host, the image stays mapped: a leak, not a crash later.
            if (size_t left = host_records_within(reinterpret_cast<uptr>(map.base), map.size)) {
                host_violation(std::string(name) + ": failed init left " + std::to_string(left) +
                               " records with the host");
                map.base = nullptr;
            }
            return refuse({err, std::string(name) + ": initialisation failed with error " + std::to_string(err)},
                          message);
        }
        if (err > 0)
            host_log(std::string(name) + ": init returned " + std::to_string(err) +
                     ", which is neither 0 nor an error; taken as success");
    }
    loaded_module lm;
    lm.name = name;
    lm.base = map.base;
    lm.size = map.size;
    lm.record = rec;
    map.base = nullptr; // kept
    // The name is recorded only after init succeeded, so a refused module can be loaded again
    // under the same name.
    modules[lm.name] = lm;
    host_log(lm.name + ": loaded");
    if (message)
        message->clear();
    return 0;
}

} // namespace

// Stores the path only. An unreadable file shows up at the next load, and an empty path makes each
// load fail with -ENOKEY.
void set_module_certificate(const std::string &pem_path)
{
    std::lock_guard g(loader_mutex);
    certificate_path = pem_path;
}

// Affects the version magic expected by later loads; modules already loaded stay as they are.
void set_host_release(const std::string &r)
{
    std::lock_guard g(loader_mutex);
    release = r;
}

// Takes no lock itself: load() calls it with loader_mutex held, and locking that mutex again on
// the same thread would deadlock.
std::string host_vermagic() { return release + HOST_VERMAGIC_SUFFIX; }

// The lock is held while the module's init runs, so init must not call back into the loader's
// public functions on this thread.
int load_module(const std::vector<unsigned char> &file, const std::string &args, std::string *message,
                unknown_parameters unknown)
{
    std::lock_guard g(loader_mutex);
    // Module code reads per-processor data through the GS base, so a thread on no processor is put
    // on processor 0 first. It stays bound after the load.
    if (current_cpu() < 0)
        bind_this_thread_to_cpu(0);
    return load(file, args, message, unknown);
}

int unload_module(const char *name, std::string *message)
{
    std::lock_guard g(loader_mutex);
    auto it = modules.find(name);
    if (it == modules.end()) {
        if (message)
            *message = std::string(name) + ": module is not loaded";
        return -ENOENT;
    }
    if (!it->second.record->exit) {
        if (message)
            *message = std::string(name) + ": module has no exit function and cannot be unloaded";
        return -EBUSY;
    }
    it->second.record->exit();
    // If the host still holds records inside the image, the image is left mapped so that those
    // pointers stay readable, and a violation is logged. The module is forgotten either way and
    // the call returns 0.
    if (size_t left = host_records_within(reinterpret_cast<uptr>(it->second.base), it->second.size)) {
        host_violation(std::string(name) + ": unload left " + std::to_string(left) + " records with the host");
    } else if (!it->second.linked) {
        munmap(it->second.base, it->second.size);
    }
    host_log(std::string(name) + ": unloaded");
    modules.erase(it);
    if (message)
        message->clear();
    return 0;
}

size_t loaded_modules()
{
    std::lock_guard g(loader_mutex);
    return modules.size();
}

// Sums page-rounded image sizes of the modules on record. Linked modules count as 0, and an image
// left mapped after a failed init or a faulty unload is not included, as it has no entry any more.
size_t module_bytes_mapped()
{
    std::lock_guard g(loader_mutex);
    size_t n = 0;
    for (auto &m : modules)
        n += m.second.linked ? 0 : m.second.size;
    return n;
}

// The lock is released on return, so the pointer is good only until the module is unloaded.
std::pair<const unsigned char *, size_t> module_image(const char *name)
{
    std::lock_guard g(loader_mutex);
    auto it = modules.find(name);
    if (it == modules.end() || it->second.linked)
        return {nullptr, 0};
    return {it->second.base, it->second.size};
}

#ifdef HOSTSIM_LINKED_MODULE
} // namespace hostsim

// The linker defines these at the two ends of the __param section, as it does for sections whose
// name is a valid C identifier.
extern "C" const kernel_param __start___param[], __stop___param[];

namespace hostsim {

// Skips everything that concerns a file: signature, ELF checks, CRCs, layout and relocation.
// Unlike load_module it writes errors through message without a null test, so message must point
// to a string.
int load_linked_module(const std::string &args, std::string *message)
{
    std::lock_guard g(loader_mutex);
    if (current_cpu() < 0)
        bind_this_thread_to_cpu(0);
    module *rec = &__this_module;
    if (modules.count(rec->name)) {
        *message = std::string(rec->name) + ": module is already loaded";
        return -EEXIST;
    }
    // The module's variables are the program's own here. Nothing resets them between loads, so a
    // parameter not named in args keeps whatever an earlier load left in it, whereas a module file
    // starts from a fresh copy of its data.
    int err = parse_module_args(rec->name, args, {__start___param, __stop___param}, message);
    if (err < 0)
        return err;
    err = rec->init ? rec->init() : 0;
    if (err < 0) {
        *message = std::string(rec->name) + ": initialisation failed with error " + std::to_string(err);
        return err;
    }
    loaded_module lm;
    lm.name = rec->name;
    lm.record = rec;
    // base and size keep their defaults, and this flag tells unload_module, module_bytes_mapped
    // and module_image that there is no separate mapping.
    lm.linked = true;
    modules[lm.name] = lm;
    return 0;
}
#endif

} // namespace hostsim
