/*
 * Turns a module's bytes into a signed copy in memory. cms_signature reads the key and certificate
 * from disk, checks that they belong together and produces the DER block; signed_module calls it
 * first, because the record it appends holds that block's length. Failures leave as exceptions,
 * and openssl_fail adds the reasons waiting in OpenSSL's error queue. The OpenSSL objects sit in
 * unique_ptrs, so a throw at any step frees those already made.
 */
#include "modsign.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include <host/module_format.h>

namespace modsign {
namespace {

// Drains the error queue, oldest entry first, so a later failure does not report stale reasons.
// Two queued errors give "what: first; second"; an empty queue gives `what` alone.
[[noreturn]] void openssl_fail(const std::string &what)
{
    std::string reason;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        reason += std::string(reason.empty() ? ": " : "; ") + buf;
    }
    throw std::runtime_error(what + reason);
}

struct bio_free { void operator()(BIO *b) const { BIO_free(b); } };
struct key_free { void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); } };
struct x509_free { void operator()(X509 *x) const { X509_free(x); } };
struct cms_free { void operator()(CMS_ContentInfo *c) const { CMS_ContentInfo_free(c); } };

} // namespace

std::vector<unsigned char> cms_signature(const std::vector<unsigned char> &content,
                                         const std::string &key_pem, const std::string &cert_pem)
{
    std::unique_ptr<BIO, bio_free> key_bio(BIO_new_file(key_pem.c_str(), "r"));
    if (!key_bio)
        openssl_fail("cannot open signing key " + key_pem);
    // With no passphrase callback, OpenSSL's default one prompts on the terminal for an encrypted
    // key.
    std::unique_ptr<EVP_PKEY, key_free> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        openssl_fail("cannot read a private key from " + key_pem);
    std::unique_ptr<BIO, bio_free> cert_bio(BIO_new_file(cert_pem.c_str(), "r"));
    if (!cert_bio)
        openssl_fail("cannot open signing certificate " + cert_pem);
    std::unique_ptr<X509, x509_free> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    if (!cert)
        openssl_fail("cannot read a certificate from " + cert_pem);
    // A key of the wrong type is no OpenSSL error, so this throws directly without consulting the
    // queue.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        throw std::runtime_error("signing key " + key_pem + " is not an RSA key");
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        openssl_fail("signing key " + key_pem + " does not belong to certificate " + cert_pem);

    // CMS_PARTIAL leaves the structure open so that the signer can be added with its own digest
    // and flags; CMS_final completes it. CMS_BINARY prevents newline translation, which would
    // change the bytes being hashed.
    const unsigned flags = CMS_NOCERTS | CMS_PARTIAL | CMS_BINARY | CMS_DETACHED | CMS_STREAM;
    std::unique_ptr<CMS_ContentInfo, cms_free> cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    if (!cms)
        openssl_fail("cannot start a CMS signature");
    if (!CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(),
                         CMS_NOCERTS | CMS_BINARY | CMS_NOSMIMECAP | CMS_NOATTR))
        openssl_fail("cannot add the signer");
    std::unique_ptr<BIO, bio_free> in(BIO_new_mem_buf(content.data(), int(content.size())));
    if (!in || !CMS_final(cms.get(), in.get(), nullptr, CMS_NOCERTS | CMS_BINARY))
        openssl_fail("cannot sign the module");

    std::unique_ptr<BIO, bio_free> out(BIO_new(BIO_s_mem()));
    if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1)
        openssl_fail("cannot encode the signature");
    // `data` points into the memory BIO's own buffer, so the bytes are copied out before `out` is
    // destroyed.
    char *data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    if (len <= 0)
        openssl_fail("empty signature");
    return std::vector<unsigned char>(data, data + len);
}

std::vector<unsigned char> signed_module(const std::vector<unsigned char> &content,
                                         const std::string &key_pem, const std::string &cert_pem)
{
    std::vector<unsigned char> sig = cms_signature(content, key_pem, cert_pem);
    module_signature ms{};
    ms.id_type = PKEY_ID_PKCS7;
    // The length is stored big-endian and covers the signature block alone: 500 bytes (0x1F4)
    // become 00 00 01 F4. Record fields not set here stay zero.
    u32 n = u32(sig.size());
    ms.sig_len[0] = u8(n >> 24);
    ms.sig_len[1] = u8(n >> 16);
    ms.sig_len[2] = u8(n >> 8);
    ms.sig_len[3] = u8(n);

    std::vector<unsigned char> out = content;
    out.insert(out.end(), sig.begin(), sig.end());
    const auto *rec = reinterpret_cast<const unsigned char *>(&ms);
    out.insert(out.end(), rec, rec + sizeof ms);
    out.insert(out.end(), MODULE_SIG_STRING, MODULE_SIG_STRING + MODULE_SIG_STRING_LEN);
    return out;
}

} // namespace modsign
