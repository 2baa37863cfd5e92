#include "differential_corpus.h"

std::vector<std::string> real_code_files()
{
    std::vector<std::string> files = {
        INSN_DECODER_ARCHIVE, // the decoder's own freestanding objects
        BOOTLIB_ARCHIVE,      // the image library's freestanding objects
        "/usr/lib/x86_64-linux-gnu/libc.so.6",
        "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
        "/usr/lib/x86_64-linux-gnu/libcrypto.so.3",
        "/usr/lib/x86_64-linux-gnu/liblzma.so.5",
    };
    // Code of the image's other rooms, '|'-separated (see CMakeLists.txt).
    std::string extra = INSN_EXTRA_CODE_FILES;
    for (size_t at = 0; at < extra.size();) {
        size_t end = extra.find('|', at);
        if (end == std::string::npos)
            end = extra.size();
        if (end > at)
            files.push_back(extra.substr(at, end - at));
        at = end + 1;
    }
    return files;
}
