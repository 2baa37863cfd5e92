// The simulated host's module loader on mutated module files, each signed
// again (with a key this program makes for itself and the loader trusts), so
// that the checks after the signature see them. A file is either refused, with
// a message, leaving nothing loaded, mapped, registered, allocated or locked,
// or loaded, and then unloads leaving nothing either; the host sees no broken
// rule. The signature trailer itself is varied too (no signature, a cut block,
// wrong record fields, a wrong length), and the module's parameters, chosen by
// two padding bytes of the ELF identification that the loader does not read
// (zero in the built module: a proper signature and no parameters).
//
// A mutated file that still links is a different module, whose code would do
// whatever its bytes say. So that no such code runs, the loader's request to
// make the code executable (its last step before the module's init) succeeds
// only for an image identical to the unmutated module's; any other image is
// refused there, by the loader's own path for a failed protection change.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <host/module_format.h>

#include "host_sim.h"
#include "modsign.h"
#include "fuzz_support.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr uintptr_t MODULE_AREA_START = 0x20000000, MODULE_AREA_END = 0x7ff00000;
constexpr size_t PAGE = 4096;

std::string key_path, cert_path;
bytes reference_content;

// The reference image: the unmutated module as mapped, relocated, just before
// its code is made executable.
enum class gate { learn, record, judge } gate_mode = gate::learn;
uintptr_t reference_base = 0;
size_t reference_size = 0;
bytes reference_image;
unsigned gate_refusals = 0;

bool mapped(uintptr_t page) { return msync(reinterpret_cast<void *>(page), PAGE, MS_ASYNC) == 0; }

bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read the module reference %s\n", path.c_str());
        std::abort();
    }
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A throw-away RSA key and a self-signed certificate in PEM files.
void make_key()
{
    char dir[] = "/tmp/fuzz-modsign-XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    key_path = std::string(dir) + "/key.pem";
    cert_path = std::string(dir) + "/cert.pem";
    EVP_PKEY *key = EVP_RSA_gen(1024);  // small: one signature per input
    X509 *cert = X509_new();
    if (!key || !cert)
        std::abort();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("fuzz throw-away key"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (!X509_sign(cert, key, EVP_sha256()))
        std::abort();
    FILE *k = std::fopen(key_path.c_str(), "w");
    FILE *c = std::fopen(cert_path.c_str(), "w");
    if (!k || !c || !PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) || !PEM_write_X509(c, cert))
        std::abort();
    std::fclose(k);
    std::fclose(c);
    X509_free(cert);
    EVP_PKEY_free(key);
}

void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The signed file, its trailer varied as the content's identification byte 9
// says.
bytes signed_file(const bytes &content)
{
    const unsigned variant = content.size() > 9 ? content[9] % 16 : 0;
    if (content.empty() || variant == 7)
        return content;  // not signed at all
    bytes f = modsign::signed_module(content, key_path, cert_path);
    const size_t record = f.size() - MODULE_SIG_STRING_LEN - sizeof(module_signature);
    switch (variant) {
    case 1:
        f[record + 2] = 1;  // id_type: not PKCS#7
        break;
    case 2:
        f[record + 5] = 1;  // a pad byte
        break;
    case 3:
        put_be32(&f[record + 8], static_cast<uint32_t>(record + 1));  // longer than what precedes it
        break;
    case 4:
        put_be32(&f[record + 8], 0);
        break;
    case 5: {
        // The signature block cut by a byte (its length says so too).
        bytes g(f.begin(), f.begin() + static_cast<long>(record));
        const uint32_t len = (uint32_t(f[record + 8]) << 24 | uint32_t(f[record + 9]) << 16 |
                              uint32_t(f[record + 10]) << 8 | f[record + 11]) - 1;
        g.erase(g.end() - 1);
        g.insert(g.end(), f.begin() + static_cast<long>(record), f.end());
        put_be32(&g[g.size() - MODULE_SIG_STRING_LEN - 4], len);
        return g;
    }
    case 6:
        f.resize(f.size() - 1);  // the marker cut
        break;
    default:
        break;
    }
    return f;
}

const char *const arg_choices[] = {"", "numdummies=2", "numdummies=x", "numdummies", "numdummies=0 other=1"};

void expect_nothing_left(const char *when)
{
    const hostsim::live_counts l = hostsim::live();
    FUZZ_CHECK(hostsim::loaded_modules() == 0 && hostsim::module_bytes_mapped() == 0, "%s: a module left loaded",
               when);
    FUZZ_CHECK(l.netdevs == 0 && l.registered == 0 && l.percpu == 0 && l.skbs == 0 && l.kinds == 0,
               "%s: left %zu devices, %zu registered, %zu per-processor areas, %zu packets, %zu kinds", when, l.netdevs,
               l.registered, l.percpu, l.skbs, l.kinds);
    FUZZ_CHECK(!l.rtnl_held && !l.pernet_held, "%s: a host lock left held", when);
    const auto v = hostsim::violations();
    FUZZ_CHECK(v.empty(), "%s: the host saw: %s", when, v.front().c_str());
    // Every load maps the module at the lowest free place of its area, where
    // the unmutated one went: nothing may stay mapped there.
    FUZZ_CHECK(!reference_base || !mapped(reference_base), "%s: the module's pages are still mapped", when);
}

}  // namespace

// The loader's protection changes. Requests for other memory go straight
// through.
extern "C" int mprotect(void *address, size_t length, int prot)
{
    const auto a = reinterpret_cast<uintptr_t>(address);
    if ((prot & PROT_EXEC) && a >= MODULE_AREA_START && a < MODULE_AREA_END) {
        switch (gate_mode) {
        case gate::learn:
            break;
        case gate::record:
            reference_base = a;
            reference_image.assign(reinterpret_cast<const unsigned char *>(a),
                                   reinterpret_cast<const unsigned char *>(a) + reference_size);
            break;
        case gate::judge: {
            // The same image: mapped at the same place with the same extent
            // and holding the same bytes.
            const bool same = a == reference_base && mapped(a + reference_size - PAGE) &&
                              !mapped(a + reference_size) &&
                              std::memcmp(address, reference_image.data(), reference_size) == 0;
            if (!same) {
                gate_refusals++;
                errno = EACCES;
                return -1;
            }
            break;
        }
        }
    }
    return static_cast<int>(syscall(SYS_mprotect, address, length, prot));
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    make_key();
    reference_content = read_file(FUZZ_MODULE_REFERENCE);
    hostsim::reset();
    hostsim::set_module_certificate(cert_path);

    // Load the unmutated module twice: once to learn its extent, once to
    // record its image at the moment its code is made executable.
    const bytes file = modsign::signed_module(reference_content, key_path, cert_path);
    for (gate g : {gate::learn, gate::record}) {
        gate_mode = g;
        std::string message;
        if (hostsim::load_module(file, "", &message) != 0) {
            std::fprintf(stderr, "the unmutated module does not load: %s\n", message.c_str());
            std::abort();
        }
        reference_size = hostsim::module_image("dummy").second;
        if (hostsim::unload_module("dummy", &message) != 0) {
            std::fprintf(stderr, "the unmutated module does not unload: %s\n", message.c_str());
            std::abort();
        }
        expect_nothing_left("the unmutated module");
    }
    gate_mode = gate::judge;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hostsim::reset();
    const bytes content(data, data + size);
    const bytes file = signed_file(content);
    const char *args = arg_choices[size > 10 ? data[10] % 5 : 0];

    std::string message;
    const int rc = hostsim::load_module(file, args, &message);
    if (rc != 0) {
        FUZZ_CHECK(rc < 0, "load returned %d", rc);
        FUZZ_CHECK(!message.empty(), "refused (%d) without a message", rc);
        expect_nothing_left(("refused: " + message).c_str());
        return 0;
    }
    FUZZ_CHECK(hostsim::loaded_modules() == 1, "loaded, but %zu modules are", hostsim::loaded_modules());
    const int unloaded = hostsim::unload_module("dummy", &message);
    FUZZ_CHECK(unloaded == 0, "loaded but does not unload: %s", message.c_str());
    expect_nothing_left("unloaded");
    return 0;
}
