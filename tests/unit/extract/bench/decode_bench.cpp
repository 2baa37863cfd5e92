// Extraction benchmark: the image's unpacking of the build's own payloads
// against the decoder library's bare single call on the same input.
//
// The unpackers are the extraction stage as the image builds it (freestanding
// objects, the image library and the static decoder library, one relocatable
// object each; see unpack_blob.h), once with the image's current memory
// routines and once with the previous ones. The peer is lzma_stream_buffer_decode
// of the shared decoder library with the C library's allocator and memory
// routines, decoding into a buffer. The unpackers do more than the peer: they
// also check the stream's settings, move the segments into place and apply the
// relocation lists, all inside the time taken.
//
// Before timing, each unpacker's output must be byte-identical to a plain decode
// followed by a segment move and relocation done here, independently. Then the
// variants run interleaved, round by round in rotated order (turning the other
// way every second round, so that no variant always follows the same one),
// each from cold caches and into an output area of its own, and the figures
// are throughput in MiB of decoded data per second: median, min and max of each
// variant, and of the ratio to the peer within each round. Not a test: run it
// by hand.
#include <lzma.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "unpack_blob.h"

UNPACK_BLOB_ENTRIES(current_unpack)
UNPACK_BLOB_ENTRIES(previous_unpack)

namespace {

constexpr uint64_t LINK_PHYSICAL = 0x1000000;
constexpr uint64_t LINK_VIRTUAL = 0xFFFFFFFF81000000ull;
// A randomised placement, so that all three relocation lists are applied.
constexpr uint64_t VIRTUAL_BASE = LINK_PHYSICAL + 0x3200000;
constexpr uint64_t PLACEMENT_ALIGN = 0x200000;
constexpr double MiB = 1024.0 * 1024.0;
constexpr int MIN_ROUNDS = 7;
constexpr int DEFAULT_ROUNDS = 11;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "extract_decode_bench: %s\n", what.c_str());
    std::exit(1);
}

void unpacker_stopped(const char *message) { die(std::string("the unpacker stopped: ") + message); }
void unpacker_warned(const char *message) { die(std::string("the unpacker warned: ") + message); }

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The packer's linker-script fragment: "__name = 0xVALUE; /* ... */" lines.
std::map<std::string, uint64_t> read_constants(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        die("cannot read " + path);
    std::map<std::string, uint64_t> out;
    std::string line;
    while (std::getline(in, line)) {
        char name[128];
        unsigned long long value;
        if (std::sscanf(line.c_str(), " %127[A-Za-z0-9_] = %llx ;", name, &value) == 2)
            out[name] = value;
    }
    return out;
}

uint64_t constant(const std::map<std::string, uint64_t> &c, const char *name, const std::string &path)
{
    auto it = c.find(name);
    if (it == c.end())
        die(path + " does not define " + name);
    return it->second;
}

// Memory as the image sees its output area: 2 MiB aligned, every page touched
// before the first timed run.
struct area {
    uint8_t *base = nullptr;
    void *map = nullptr;
    size_t map_size = 0;

    explicit area(size_t size)
    {
        map_size = size + PLACEMENT_ALIGN;
        map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            die("cannot map " + std::to_string(map_size) + " bytes");
        uintptr_t a = (reinterpret_cast<uintptr_t>(map) + PLACEMENT_ALIGN - 1) & ~(PLACEMENT_ALIGN - 1);
        base = reinterpret_cast<uint8_t *>(a);
        std::memset(base, 0xa5, size);
    }
    ~area() { munmap(map, map_size); }
    area(const area &) = delete;
    area &operator=(const area &) = delete;
};

struct payload {
    std::string name, dir;
    std::vector<uint8_t> bytes;
    unpack_blob_payload blob{};
    uint64_t dictionary = 0;
};

payload load_payload(const std::string &name, const std::string &dir)
{
    payload p;
    p.name = name;
    p.dir = dir;
    p.bytes = read_file(dir + "/payload.bin");
    const std::string ld = dir + "/payload_constants.ld";
    const auto c = read_constants(ld);
    if (constant(c, "__payload_size", ld) != p.bytes.size())
        die(dir + ": payload.bin is not the payload its constants describe");
    p.blob.bytes = p.bytes.data();
    p.blob.size = static_cast<u32>(p.bytes.size());
    p.blob.decoded_size = static_cast<u32>(constant(c, "__decoded_size", ld));
    p.blob.kernel_memory_span = constant(c, "__kernel_memory_span", ld);
    p.blob.kernel_code_span = constant(c, "__kernel_code_span", ld);
    p.blob.relocation_limit = constant(c, "__relocation_limit", ld);
    p.blob.decoder_memory = constant(c, "__payload_decoder_memory", ld);
    p.dictionary = constant(c, "__payload_dictionary_size", ld);
    return p;
}

// The decoder library's single call alone, with the C library's allocator.
void bare_decode(const payload &p, uint8_t *out)
{
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, p.bytes.data(), &in_pos, p.bytes.size(),
                                                   out, &out_pos, p.blob.decoded_size);
    if (ret != LZMA_OK || out_pos != p.blob.decoded_size || in_pos + 4 != p.bytes.size())
        die(p.name + ": the bare decode failed (liblzma " + std::to_string(static_cast<int>(ret)) + ")");
}

template <typename T> T get(const std::vector<uint8_t> &b, uint64_t at)
{
    if (at > b.size() || b.size() - at < sizeof(T))
        die("the decoded kernel is shorter than its headers say");
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// What the output area must hold after unpacking, computed from the decoded
// data alone: each loadable segment moved from its file offset to its physical
// address's distance from the link address, then each listed field patched for
// the virtual base. A field's distance comes from its full link-time virtual
// address, the list entry sign-extended.
std::vector<uint8_t> expected_output(const std::vector<uint8_t> &decoded, uint64_t virtual_base, uint64_t *entry)
{
    std::vector<uint8_t> out = decoded;
    if (decoded.size() < 64 || std::memcmp(decoded.data(), "\x7f" "ELF", 4) != 0)
        die("the decoded payload is not an ELF file");
    *entry = get<uint64_t>(decoded, 0x18) - LINK_PHYSICAL;
    const uint64_t phoff = get<uint64_t>(decoded, 0x20);
    const unsigned phnum = get<uint16_t>(decoded, 0x38);
    for (unsigned i = 0; i < phnum; i++) {
        const uint64_t ph = phoff + 56ull * i;
        if (get<uint32_t>(decoded, ph) != 1)
            continue;
        const uint64_t offset = get<uint64_t>(decoded, ph + 0x08), paddr = get<uint64_t>(decoded, ph + 0x18),
                       filesz = get<uint64_t>(decoded, ph + 0x20);
        if (paddr < LINK_PHYSICAL || offset + filesz > out.size() || paddr - LINK_PHYSICAL + filesz > out.size())
            die("a loadable segment lies outside the decoded data");
        std::memmove(out.data() + (paddr - LINK_PHYSICAL), out.data() + offset, filesz);
    }

    const uint64_t delta = virtual_base - LINK_PHYSICAL;
    int64_t cursor = static_cast<int64_t>(decoded.size()) - 4;
    for (int list = 0; list < 3; list++, cursor -= 4) {
        for (;; cursor -= 4) {
            if (cursor < 0)
                die("the relocation lists run past the decoded data's start");
            const int32_t e = get<int32_t>(decoded, static_cast<uint64_t>(cursor));
            if (e == 0)
                break;
            const uint64_t field = static_cast<uint64_t>(static_cast<int64_t>(e)) - LINK_VIRTUAL;
            if (list == 2) {
                const uint64_t v = get<uint64_t>(out, field) + delta;
                std::memcpy(out.data() + field, &v, 8);
            } else {
                const uint32_t d32 = static_cast<uint32_t>(delta);
                const uint32_t v = list == 0 ? get<uint32_t>(out, field) + d32 : get<uint32_t>(out, field) - d32;
                std::memcpy(out.data() + field, &v, 4);
            }
        }
    }
    return out;
}

struct unpacker {
    const char *name;
    const char *(*load)(const unpack_blob_payload *, unpack_blob_report, unpack_blob_report);
    u64 (*run)(u64, u64);
};

const unpacker unpackers[] = {
    {"unpack, current memory routines", current_unpack_load, current_unpack_run},
    {"unpack, previous memory routines", previous_unpack_load, previous_unpack_run},
};

// Writes and reads a buffer larger than the caches, so that every timed run
// starts with none of the data any run before it touched.
void evict_caches()
{
    static std::vector<uint64_t> scratch((96u << 20) / sizeof(uint64_t));
    static uint64_t sink;
    uint64_t sum = sink;
    for (size_t i = 0; i < scratch.size(); i += 8) {
        scratch[i] += sum;
        sum += scratch[i];
    }
    sink = sum;
}

double seconds(const std::function<void()> &f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void print_row(const char *label, const bench::summary &s, const char *format)
{
    std::printf("  %-40s", label);
    for (double x : {s.median, s.min, s.max})
        std::printf(format, x);
    std::printf("\n");
}

void run_payload(const payload &p, int rounds)
{
    const uint64_t decoded = p.blob.decoded_size;
    std::printf("payload %s (%s): %.1f MiB packed, %.1f MiB decoded, %.0f MiB dictionary\n", p.name.c_str(),
                p.dir.c_str(), p.bytes.size() / MiB, decoded / MiB, p.dictionary / MiB);

    // The reference, from a plain decode.
    std::vector<uint8_t> plain(decoded);
    bare_decode(p, plain.data());
    uint64_t entry = 0;
    const std::vector<uint8_t> expected = expected_output(plain, VIRTUAL_BASE, &entry);

    // The output areas as the image sizes them: decoded data or the kernel's
    // memory, whichever reaches further, in whole 2 MiB blocks.
    const uint64_t span = std::max<uint64_t>(decoded, p.blob.kernel_memory_span);
    const size_t output_size = (span + PLACEMENT_ALIGN - 1) & ~(PLACEMENT_ALIGN - 1);
    std::vector<std::unique_ptr<area>> outputs;
    for (size_t i = 0; i < std::size(unpackers); i++)
        outputs.push_back(std::make_unique<area>(output_size));
    area bare_output(decoded);

    struct variant {
        std::string name;
        std::function<void()> run;
        std::vector<double> rate;
    };
    std::vector<variant> variants;
    for (size_t i = 0; i < std::size(unpackers); i++) {
        const unpacker &u = unpackers[i];
        const u64 output = reinterpret_cast<u64>(outputs[i]->base);
        if (const char *why = u.load(&p.blob, unpacker_stopped, unpacker_warned))
            die(p.name + ": " + why);
        const u64 got = u.run(output, VIRTUAL_BASE);
        if (got != entry)
            die(p.name + ": " + u.name + " returned entry offset " + std::to_string(got));
        if (std::memcmp(outputs[i]->base, expected.data(), decoded) != 0)
            die(p.name + ": " + u.name + " differs from the plain decode + segment move + relocation");
        variants.push_back({u.name, [output, &u] {
                                if (u.run(output, VIRTUAL_BASE) == ~0ull)
                                    die("unpacking failed");
                            },
                            {}});
    }
    bare_decode(p, bare_output.base);
    if (std::memcmp(bare_output.base, plain.data(), decoded) != 0)
        die(p.name + ": two bare decodes differ");
    variants.push_back({"bare lzma_stream_buffer_decode", [&] { bare_decode(p, bare_output.base); }, {}});
    std::printf("  outputs checked: each unpacker byte-identical to plain decode + segment move + relocation\n");

    const size_t n = variants.size();
    std::vector<std::vector<double>> ratio_to_bare(n - 1);
    std::vector<double> current_to_previous;
    for (int r = 0; r < rounds; r++) {
        std::vector<double> t(n);
        const size_t shift = static_cast<size_t>(r / 2);
        for (size_t k = 0; k < n; k++) {
            const size_t step = r % 2 ? n - 1 - k : k;
            const size_t v = (step + shift) % n;
            evict_caches();
            t[v] = seconds(variants[v].run);
        }
        for (size_t v = 0; v < n; v++)
            variants[v].rate.push_back(decoded / t[v] / MiB);
        for (size_t v = 0; v + 1 < n; v++)
            ratio_to_bare[v].push_back(t[n - 1] / t[v]);
        current_to_previous.push_back(t[1] / t[0]);
    }

    std::printf("  %d rounds, variants in rotated order from cold caches; throughput in MiB/s of decoded data\n",
                rounds);
    std::printf("  %-40s%10s%10s%10s\n", "", "median", "min", "max");
    for (const variant &v : variants)
        print_row(v.name.c_str(), bench::summarize(v.rate), "%10.1f");
    std::printf("  throughput ratio within each round:\n");
    print_row("current unpack / bare", bench::summarize(ratio_to_bare[0]), "%10.3f");
    print_row("previous unpack / bare", bench::summarize(ratio_to_bare[1]), "%10.3f");
    print_row("current unpack / previous unpack", bench::summarize(current_to_previous), "%10.3f");
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: extract_decode_bench [--rounds N (at least %d)] [--payload NAME=DIR]...\n",
                 MIN_ROUNDS);
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = DEFAULT_ROUNDS;
    std::vector<std::pair<std::string, std::string>> sets;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            char *end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (*end || v < MIN_ROUNDS || v > 1000)
                usage();
            rounds = static_cast<int>(v);
        } else if (a == "--payload" && i + 1 < argc) {
            const std::string spec = argv[++i];
            const size_t eq = spec.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size())
                usage();
            sets.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
        } else {
            usage();
        }
    }
    if (sets.empty())
        sets = {{"real code", EXTRACT_BENCH_CODE_PAYLOAD}, {"incompressible", EXTRACT_BENCH_RANDOM_PAYLOAD}};

    std::printf("extraction benchmark; load average at start %s\n", load_average().c_str());
    for (const auto &[name, dir] : sets) {
        run_payload(load_payload(name, dir), rounds);
        std::fflush(stdout);
    }
    std::printf("load average at end %s\n", load_average().c_str());
    return 0;
}
