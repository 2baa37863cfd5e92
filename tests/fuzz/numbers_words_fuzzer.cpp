// The number and word helpers of the boot stages against models written from
// their rules: kstrtoull, simple_strtoull, memparse, parse_option_str,
// skip_spaces and the in-place tokeniser next_arg, over a whole command line.
//
// Input: one byte choosing the base, then three NUL-separated texts: the number
// text, the option word, and the list or command line.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "lib/parse.h"
#include "fuzz_support.h"
#include "parse_models.h"

namespace {

using namespace parse_model;

// A NUL-terminated copy in a block of exactly its size, so a read past the NUL
// is a heap overflow.
std::unique_ptr<char[]> c_copy(const std::string &s)
{
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    std::memcpy(p.get(), s.data(), s.size());
    p[s.size()] = 0;
    return p;
}

void check_numbers(const std::string &text, unsigned base)
{
    auto s = c_copy(text);
    const size_t n = text.size();

    uint64_t got = 0x5a5a5a5a5a5a5a5aull, want = got;
    const int rc = kstrtoull(s.get(), base, &got);
    const int want_rc = model_kstrtoull(s.get(), base, &want);
    FUZZ_CHECK(rc == want_rc, "kstrtoull('%s', %u) returned %d, the rules give %d", shown(text).c_str(), base,
               rc, want_rc);
    FUZZ_CHECK(got == want, "kstrtoull('%s', %u) stored %#llx, the rules give %#llx (result %d)",
               shown(text).c_str(), base, (unsigned long long)got, (unsigned long long)want, rc);

    char *end = nullptr;
    size_t want_end = 0;
    uint64_t v = simple_strtoull(s.get(), &end, base);
    uint64_t mv = model_strtoull(s.get(), &want_end, base);
    FUZZ_CHECK(v == mv && end == s.get() + want_end,
               "simple_strtoull('%s', %u) = %#llx ending at %td, the rules give %#llx ending at %zu",
               shown(text).c_str(), base, (unsigned long long)v, end - s.get(), (unsigned long long)mv, want_end);
    FUZZ_CHECK(want_end <= n, "end beyond the text");

    end = nullptr;
    v = memparse(s.get(), &end);
    mv = model_memparse(s.get(), &want_end);
    FUZZ_CHECK(v == mv && end == s.get() + want_end,
               "memparse('%s') = %#llx ending at %td, the rules give %#llx ending at %zu", shown(text).c_str(),
               (unsigned long long)v, end - s.get(), (unsigned long long)mv, want_end);
    FUZZ_CHECK(memparse(s.get(), nullptr) == mv, "memparse without an end pointer differs");
}

void check_words(const std::string &option, const std::string &line)
{
    auto list = c_copy(line);
    auto opt = c_copy(option);
    const bool found = parse_option_str(list.get(), opt.get());
    const bool want = model_option_in_list(std::string(list.get()), std::string(opt.get()));
    FUZZ_CHECK(found == want, "parse_option_str('%s', '%s') = %d, the rules give %d", shown(line).c_str(),
               shown(option).c_str(), found, want);
    FUZZ_CHECK(std::memcmp(list.get(), line.c_str(), line.size() + 1) == 0, "parse_option_str wrote its list");

    // skip_spaces, then the tokeniser over the whole line, as its callers loop.
    auto ours = c_copy(line);
    auto model = c_copy(line);
    const size_t n = line.size();
    size_t at = 0;
    while (space(model[at]))
        at++;
    char *args = skip_spaces(ours.get());
    FUZZ_CHECK(args == ours.get() + at, "skip_spaces('%s') stopped at %td, the rules give %zu", shown(line).c_str(),
               args - ours.get(), at);
    size_t steps = 0;
    while (*args) {
        FUZZ_CHECK(++steps <= n + 1, "next_arg made no progress on '%s'", shown(line).c_str());
        char *param = nullptr, *val = reinterpret_cast<char *>(1);
        const size_t from = static_cast<size_t>(args - ours.get());
        char *next = next_arg(args, &param, &val);
        const split want_split = model_next_arg(model.get(), from);
        FUZZ_CHECK(param == ours.get() + want_split.param, "next_arg('%s' at %zu): param at %td, the rules give %zu",
                   shown(line).c_str(), from, param - ours.get(), want_split.param);
        const long val_at = val ? static_cast<long>(val - ours.get()) : -1;
        FUZZ_CHECK(val_at == want_split.val, "next_arg('%s' at %zu): value at %ld, the rules give %ld",
                   shown(line).c_str(), from, val_at, want_split.val);
        FUZZ_CHECK(next == ours.get() + want_split.next, "next_arg('%s' at %zu): next at %td, the rules give %zu",
                   shown(line).c_str(), from, next - ours.get(), want_split.next);
        FUZZ_CHECK(std::memcmp(ours.get(), model.get(), n + 1) == 0, "next_arg('%s' at %zu) left '%s', the rules '%s'",
                   shown(line).c_str(), from, shown(ours.get(), n).c_str(), shown(model.get(), n).c_str());
        FUZZ_CHECK(next > args && next <= ours.get() + n, "next_arg went backwards or past the line");
        args = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    // Bases 0 and 2-16: the ones whose digits the parsers know.
    unsigned base = in.u8() % 17;
    if (base == 1)
        base = 0;
    const std::string number = in.until(0);
    const std::string option = in.until(0);
    const std::string line = in.until(0);
    check_numbers(number, base);
    check_words(option, line);
    return 0;
}
