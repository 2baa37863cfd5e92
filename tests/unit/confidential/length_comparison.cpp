/*
 * Sorts each decode into skipped, agreeing, differing by a known class, or unexplained. Both walks
 * feed compare(), which calls peer_decode() first and known_difference() only after a mismatch, so
 * a subclass can keep the peer's last decode between the two. Each walk then prints the tally and
 * turns it into gtest expectations.
 */
#include "length_comparison.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "code_sections.h"
#include "differential_corpus.h"

length_comparison::length_comparison(bool x86_64, const char *peer) : x86_64_(x86_64), peer_(peer)
{
    set_up_attribute_tables();
}

size_t length_comparison::compare(const u8 *p, size_t avail, const std::string &where, size_t at)
{
    peer_view theirs;
    if (!peer_decode(p, avail, &theirs)) {
        unknown_++;
        return 1;
    }
    compared_++;
    // insn_decode() takes an int, so this clamp also keeps the remaining size of a large section
    // from being narrowed by the cast.
    const size_t n = avail < MAX_INSN_SIZE ? avail : MAX_INSN_SIZE;
    insn in;
    const int r = insn_decode(&in, p, static_cast<int>(n), x86_64_ ? INSN_MODE_64 : INSN_MODE_32);
    if (r == 0 && size_t(in.length) == theirs.length)
        return theirs.length;
    if (const char *why = known_difference(p, n, r, in)) {
        // Keyed by the reason's text, not its pointer, so equal reasons share one count.
        classes_[why]++;
        return theirs.length;
    }
    unexplained_++;
    if (examples_.size() < 40) {
        std::string hex;
        // Shows up to two bytes past the peer's length, within avail: length 3 with 4 bytes left
        // prints 4.
        for (size_t k = 0; k < theirs.length + 2 && k < avail; k++) {
            char h[4];
            std::snprintf(h, sizeof(h), "%02x ", p[k]);
            hex += h;
        }
        char line[256];
        std::snprintf(line, sizeof(line), "%s+%#zx: %s| %s %s (%zu), ours %d/%d", where.c_str(), at, hex.c_str(),
                      peer_, theirs.text.c_str(), theirs.length, r, r ? 0 : in.length);
        examples_.push_back(line);
    }
    return theirs.length;
}

void length_comparison::report(const char *title) const
{
    std::printf("%s: %zu compared, %zu skipped (not decodable by %s), %zu unexplained\n", title, compared_,
                unknown_, peer_, unexplained_);
    for (const auto &[why, count] : classes_)
        std::printf("  by design: %zu  %s\n", count, why.c_str());
    for (const auto &e : examples_)
        std::printf("  MISMATCH %s\n", e.c_str());
}

void compare_real_code(length_comparison &cmp)
{
    size_t files = 0;
    for (const auto &path : real_code_files()) {
        std::vector<code_section> sections;
        if (!read_code_sections(path, sections)) {
            ADD_FAILURE() << "cannot read " << path;
            continue;
        }
        files++;
        // The step is the peer's length even after a mismatch, so one disagreement does not shift
        // the comparisons that follow.
        for (const auto &s : sections)
            for (size_t at = 0; at < s.bytes.size();)
                at += cmp.compare(s.bytes.data() + at, s.bytes.size() - at, s.name, at);
    }
    cmp.report("real 64-bit code");
    EXPECT_EQ(files, real_code_files().size());
    EXPECT_GE(cmp.compared(), 1000000u);
    EXPECT_EQ(cmp.unexplained(), 0u);
}

void compare_random_bytes(length_comparison &cmp, bool x86_64)
{
    // Fixed seeds make each run draw the same bytes, so a mismatch can be reproduced.
    std::mt19937_64 rng(x86_64 ? 0x64 : 0x32);
    std::vector<u8> buf(MAX_INSN_SIZE);
    for (int round = 0; round < 1000000; round++) {
        for (auto &byte : buf)
            byte = static_cast<u8>(rng());
        cmp.compare(buf.data(), buf.size(), "random");
    }
    cmp.report(x86_64 ? "random bytes, 64-bit" : "random bytes, 32-bit");
    EXPECT_GE(cmp.compared(), 800000u);
    EXPECT_EQ(cmp.unexplained(), 0u);
}
