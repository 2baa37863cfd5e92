// Records of the host's loadable-module file format that are not ELF's own.
#pragma once

#include <host/host.h>

// One entry of "__versions": the CRC the module was built against, then the
// symbol's name, NUL-padded.
struct modversion_info {
    u64 crc;
    char name[MODULE_NAME_LEN];
};
static_assert(sizeof(modversion_info) == 64);

// Precedes the trailing marker of a signed module file; sig_len is big-endian.
struct module_signature {
    u8 algo;       // 0 for PKCS#7: the algorithms are inside the signature
    u8 hash;       // 0 for PKCS#7
    u8 id_type;    // PKEY_ID_PKCS7
    u8 signer_len; // 0 for PKCS#7
    u8 key_id_len; // 0 for PKCS#7
    u8 pad[3];
    u8 sig_len[4];
};
static_assert(sizeof(module_signature) == 12);

inline constexpr u8 PKEY_ID_PKCS7 = 2;

inline constexpr char MODULE_SIG_STRING[] = "~Module signature appended~\n";
inline constexpr unsigned long MODULE_SIG_STRING_LEN = sizeof(MODULE_SIG_STRING) - 1;
static_assert(MODULE_SIG_STRING_LEN == 28);

// The owner of the host's own notes and their types.
inline constexpr char HOST_NOTE_OWNER[] = "Orvek";
inline constexpr u32 HOST_NOTE_RELEASE = 0x100; // the host release string
inline constexpr u32 HOST_NOTE_FLAGS = 0x101;   // a 4-byte word, zero

// What follows the host release in "vermagic=".
#define HOST_VERMAGIC_SUFFIX " SMP preempt mod_unload modversions "
