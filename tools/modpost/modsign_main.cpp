// modsign KEY.pem CERT.pem IN OUT: writes IN with a module signature appended.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "modsign.h"
#include "tool_support.h"

namespace {

constexpr char usage[] =
    "usage: modsign KEY.pem CERT.pem IN OUT\n"
    "Writes OUT: the module file IN with a module signature appended, made with the\n"
    "RSA key KEY.pem whose certificate is CERT.pem (a detached SHA-256 PKCS#7\n"
    "signature, the signature record and the \"~Module signature appended~\" marker).\n";

} // namespace

int main(int argc, char **argv)
{
    // A negative status means the operands are in order and work continues; zero or above is the
    // exit code.
    if (const int status = tools::check_operands("modsign", usage, argc, argv, 4); status >= 0)
        return status;
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "modsign: cannot read %s\n", argv[3]);
        return 1;
    }
    // IN is read completely before OUT is opened, so both may name the same file.
    std::vector<unsigned char> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        std::vector<unsigned char> out = modsign::signed_module(content, argv[1], argv[2]);
        // Opened only once signing has succeeded: a bad key or certificate leaves an existing OUT
        // untouched.
        std::ofstream o(argv[4], std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char *>(out.data()), std::streamsize(out.size()));
        // Flushing forces buffered bytes out, so a full disk is noticed here. A failed open also
        // ends up here, as the stream is already in its failed state.
        if (!o.flush()) {
            std::fprintf(stderr, "modsign: cannot write %s\n", argv[4]);
            return 1;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "modsign: %s\n", e.what());
        return 1;
    }
    return 0;
}
