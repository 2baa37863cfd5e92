// Decoding speed on real code: this decoder next to Zydis in its minimal mode
// (instruction length and raw fields only) and its full mode (every operand),
// all three over the same instruction starts of the same code.
//
// The starts come from one linear walk of the executable sections with Zydis's
// full decoder (a byte it cannot decode is stepped over and is no start).
// Before anything is timed, the three lengths are compared at every start;
// they must agree but for the classes of known_length_difference(), which are
// counted and listed. Each round then times one pass of each variant, in an
// order rotated from round to round; the figures are the median, minimum and
// maximum over the rounds, and the ratios are taken within each round.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "code_sections.h"
#include "zydis_peer.h"

namespace {

struct start {
    const u8 *p;
    size_t n; // readable bytes, at most 15
};

struct corpus {
    std::vector<code_section> sections;
    std::vector<start> starts;
    size_t bytes = 0; // the instructions' bytes, by Zydis's lengths
};

bool load(const std::vector<std::string> &files, corpus &c)
{
    for (const auto &path : files)
        if (!read_code_sections(path, c.sections)) {
            std::fprintf(stderr, "insn_decoder_bench: cannot read %s\n", path.c_str());
            return false;
        }
    zydis_peer zydis(true);
    for (const auto &s : c.sections)
        for (size_t at = 0; at < s.bytes.size();) {
            size_t avail = s.bytes.size() - at;
            size_t n = avail < MAX_INSN_SIZE ? avail : MAX_INSN_SIZE;
            int len = zydis.length_full(s.bytes.data() + at, n);
            if (len == 0) {
                at++;
                continue;
            }
            c.starts.push_back({s.bytes.data() + at, n});
            c.bytes += len;
            at += len;
        }
    return !c.starts.empty();
}

// Every start gives the same length in all three variants, but for the listed
// classes. Returns false (after listing them) when some disagreement is not one.
bool lengths_agree(const corpus &c)
{
    zydis_peer zydis(true);
    std::map<std::string, size_t> classes;
    size_t unexplained = 0;
    for (const auto &st : c.starts) {
        ZydisDecodedInstruction zi;
        bool ok = zydis.decode(st.p, st.n, &zi);
        int minimal = zydis.length_minimal(st.p, st.n);
        if (!ok || minimal != zi.length) {
            std::printf("  zydis minimal %d and full %d differ at a start\n", minimal,
                        ok ? zi.length : 0);
            unexplained++;
            continue;
        }
        insn in;
        int r = insn_decode(&in, st.p, static_cast<int>(st.n), INSN_MODE_64);
        if (r == 0 && in.length == zi.length)
            continue;
        if (const char *why = known_length_difference(st.p, st.n, true, r, in, zi)) {
            classes[why]++;
            continue;
        }
        if (unexplained++ < 20) {
            std::printf("  unexplained:");
            for (size_t k = 0; k < st.n; k++)
                std::printf(" %02x", st.p[k]);
            std::printf(" | zydis %s (%d), ours %d/%d\n", ZydisMnemonicGetString(zi.mnemonic),
                        zi.length, r, r ? 0 : in.length);
        }
    }
    size_t differing = unexplained;
    for (const auto &[why, count] : classes)
        differing += count;
    std::printf("check: lengths equal at %zu of %zu starts; the others by class:\n",
                c.starts.size() - differing, c.starts.size());
    for (const auto &[why, count] : classes)
        std::printf("  %8zu  %s\n", count, why.c_str());
    if (unexplained)
        std::printf("  %8zu  UNEXPLAINED\n", unexplained);
    return unexplained == 0;
}

// Keeps the compiler from dropping a decode whose result is unused.
template <typename T> void keep(const T &v)
{
    asm volatile("" : : "r,m"(v) : "memory");
}

double pass_ours(const corpus &c)
{
    auto t0 = std::chrono::steady_clock::now();
    unsigned sum = 0;
    for (const auto &st : c.starts) {
        insn in;
        int r = insn_decode(&in, st.p, static_cast<int>(st.n), INSN_MODE_64);
        sum += r ? 1 : in.length;
    }
    keep(sum);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double pass_zydis(const corpus &c, bool full)
{
    ZydisDecoder dec;
    ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    if (!full)
        ZydisDecoderEnableMode(&dec, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    auto t0 = std::chrono::steady_clock::now();
    unsigned sum = 0;
    for (const auto &st : c.starts) {
        ZydisDecodedInstruction zi;
        ZyanStatus s = full ? ZydisDecoderDecodeFull(&dec, st.p, st.n, &zi, ops)
                            : ZydisDecoderDecodeInstruction(&dec, nullptr, st.p, st.n, &zi);
        sum += ZYAN_SUCCESS(s) ? zi.length : 1;
    }
    keep(sum);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int usage()
{
    std::fprintf(stderr, "usage: insn_decoder_bench [--rounds N (at least 7)] [ELF-FILE...]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 11;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            char *end;
            long n = std::strtol(argv[++i], &end, 10);
            if (*end || n < 7 || n > 1000)
                return usage();
            rounds = static_cast<int>(n);
        } else if (argv[i][0] == '-') {
            return usage();
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty())
        files = {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libcrypto.so.3",
                 "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"};

    set_up_attribute_tables();
    corpus c;
    if (!load(files, c))
        return 1;
    std::printf("corpus: %zu files, %zu executable sections, %zu instruction starts, %zu bytes\n",
                files.size(), c.sections.size(), c.starts.size(), c.bytes);
    if (!lengths_agree(c)) {
        std::printf("lengths disagree outside the listed classes: nothing timed\n");
        return 1;
    }

    const char *names[3] = {"ours", "zydis minimal", "zydis full"};
    auto run = [&](int v) { return v == 0 ? pass_ours(c) : pass_zydis(c, v == 2); };
    for (int v = 0; v < 3; v++)
        run(v); // warm caches and branch predictors; not counted
    std::vector<double> secs[3], ratio_minimal, ratio_full;
    for (int r = 0; r < rounds; r++) {
        double t[3];
        for (int k = 0; k < 3; k++) {
            int v = (r + k) % 3;
            t[v] = run(v);
        }
        for (int v = 0; v < 3; v++)
            secs[v].push_back(t[v]);
        // Throughput ratios: above 1 means ours decodes faster.
        ratio_minimal.push_back(t[1] / t[0]);
        ratio_full.push_back(t[2] / t[0]);
    }

    std::printf("rounds: %d, one pass of each variant per round, order rotated\n", rounds);
    std::printf("%-14s %28s %28s\n", "", "MB/s median (min-max)", "Minsn/s median (min-max)");
    for (int v = 0; v < 3; v++) {
        std::vector<double> mbs, mis;
        for (double s : secs[v]) {
            mbs.push_back(c.bytes / s / 1e6);
            mis.push_back(c.starts.size() / s / 1e6);
        }
        bench::summary a = bench::summarize(mbs), b = bench::summarize(mis);
        std::printf("%-14s %10.1f (%7.1f-%7.1f) %10.2f (%7.2f-%7.2f)\n", names[v], a.median, a.min,
                    a.max, b.median, b.min, b.max);
    }
    bench::summary m = bench::summarize(ratio_minimal), f = bench::summarize(ratio_full);
    std::printf("ratio ours/zydis minimal (throughput, per round): median %.3f min %.3f max %.3f\n",
                m.median, m.min, m.max);
    std::printf("ratio ours/zydis full    (throughput, per round): median %.3f min %.3f max %.3f\n",
                f.median, f.min, f.max);
    return 0;
}
