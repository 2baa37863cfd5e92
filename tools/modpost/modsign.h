// Appends a module signature: a detached DER PKCS#7/CMS SignedData over the whole
// file (SHA-256 with RSA, no certificates, no signed attributes), the
// module_signature record and the trailing marker.
#pragma once

#include <string>
#include <vector>

namespace modsign {

// The signature block alone, over `content`. Throws std::runtime_error with a
// message naming what failed (key, certificate, OpenSSL's reason).
std::vector<unsigned char> cms_signature(const std::vector<unsigned char> &content,
                                         const std::string &key_pem, const std::string &cert_pem);

// `content` followed by the signature block, the record and the marker.
std::vector<unsigned char> signed_module(const std::vector<unsigned char> &content,
                                         const std::string &key_pem, const std::string &cert_pem);

} // namespace modsign
