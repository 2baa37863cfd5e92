// Instructions decoded per second on real code: this decoder next to Capstone,
// both over the same instruction starts (found once by a linear Capstone walk
// of the executable sections of a few large system libraries).
#include <benchmark/benchmark.h>

#include <capstone/capstone.h>

#include <cstdio>
#include <vector>

#include "code_sections.h"
#include "confidential/insn.h"

namespace {

struct corpus {
    std::vector<code_section> sections;
    struct start {
        const code_section *s;
        size_t at;
    };
    std::vector<start> starts;
};

const corpus &real_code()
{
    static corpus c = [] {
        corpus c;
        for (const char *path : {"/usr/lib/x86_64-linux-gnu/libc.so.6",
                                 "/usr/lib/x86_64-linux-gnu/libcrypto.so.3",
                                 "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"})
            if (!read_code_sections(path, c.sections))
                std::fprintf(stderr, "cannot read %s\n", path);
        csh h;
        cs_open(CS_ARCH_X86, CS_MODE_64, &h);
        cs_insn *ci = cs_malloc(h);
        for (const auto &s : c.sections) {
            for (size_t at = 0; at < s.bytes.size();) {
                const uint8_t *code = s.bytes.data() + at;
                size_t size = s.bytes.size() - at;
                uint64_t addr = at;
                if (size > 16)
                    size = 16;
                if (cs_disasm_iter(h, &code, &size, &addr, ci)) {
                    c.starts.push_back({&s, at});
                    at += ci->size;
                } else {
                    at++;
                }
            }
        }
        cs_free(ci, 1);
        cs_close(&h);
        return c;
    }();
    return c;
}

void BM_insn_decode(benchmark::State &state)
{
    const corpus &c = real_code();
    set_up_attribute_tables();
    size_t total = 0;
    for (auto _ : state) {
        unsigned sum = 0;
        for (const auto &st : c.starts) {
            size_t avail = st.s->bytes.size() - st.at;
            insn in;
            int r = insn_decode(&in, st.s->bytes.data() + st.at, avail > 15 ? 15 : int(avail),
                                INSN_MODE_64);
            sum += r ? 1 : in.length;
        }
        benchmark::DoNotOptimize(sum);
        total += c.starts.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
}

void BM_capstone(benchmark::State &state)
{
    const corpus &c = real_code();
    csh h;
    cs_open(CS_ARCH_X86, CS_MODE_64, &h);
    cs_insn *ci = cs_malloc(h);
    size_t total = 0;
    for (auto _ : state) {
        unsigned sum = 0;
        for (const auto &st : c.starts) {
            const uint8_t *code = st.s->bytes.data() + st.at;
            size_t size = st.s->bytes.size() - st.at;
            uint64_t addr = st.at;
            if (size > 16)
                size = 16;
            sum += cs_disasm_iter(h, &code, &size, &addr, ci) ? ci->size : 1;
        }
        benchmark::DoNotOptimize(sum);
        total += c.starts.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    cs_free(ci, 1);
    cs_close(&h);
}

BENCHMARK(BM_insn_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_capstone)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
