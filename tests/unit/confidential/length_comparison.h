// What the decoder's differential tests share, whatever the peer decoder: one
// instruction's length compared with the peer's, the tally of agreements, of
// differences by design (each class with its reason) and of unexplained ones,
// and the walks over real code and over random bytes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "confidential/insn.h"

class length_comparison {
public:
    // peer: the peer decoder's name in reports.
    length_comparison(bool x86_64, const char *peer);
    virtual ~length_comparison() = default;

    // Compares the instruction at p (avail readable bytes), `at` bytes into
    // `where`; returns the step to the next one: the peer's length, or 1 when
    // the peer cannot decode it (then nothing is compared).
    size_t compare(const u8 *p, size_t avail, const std::string &where, size_t at = 0);

    void report(const char *title) const;
    size_t compared() const { return compared_; }
    size_t unexplained() const { return unexplained_; }

protected:
    struct peer_view {
        size_t length;
        std::string text;  // what the peer decoded, for a mismatch line
    };
    // The peer's decode of the instruction at p (avail readable bytes); false
    // when it cannot decode it.
    virtual bool peer_decode(const u8 *p, size_t avail, peer_view *out) = 0;
    // When our decode of the n bytes at p (ours_result, and the record when it
    // is 0) differs from the peer's last decode: the class of the difference
    // with its reason, or nullptr when it is none of the peer's known classes.
    virtual const char *known_difference(const u8 *p, size_t n, int ours_result, const insn &ours) = 0;

    const bool x86_64_;

private:
    const char *peer_;
    size_t compared_ = 0, unknown_ = 0, unexplained_ = 0;
    std::map<std::string, size_t> classes_;
    std::vector<std::string> examples_;
};

// Real 64-bit code (real_code_files()), walked linearly from the start of
// every executable section by the peer's steps: every file must be read, at
// least a million instructions compared and none left unexplained.
void compare_real_code(length_comparison &cmp);

// A million strings of MAX_INSN_SIZE random bytes, each compared from its
// start: at least 800000 compared, none left unexplained.
void compare_random_bytes(length_comparison &cmp, bool x86_64);
