/*
 * Builds small ELF kernels, compresses them, and checks how unpacking decodes, places and
 * relocates them in a simulated arena. A test adjusts the kernel description, calls install to
 * build and compress it, then calls run. There are two ways to fail: decoder errors go to a
 * callback and, if it returns, the result is ~0, while ELF, heap and relocation faults halt with a
 * framed message on the serial port. The halt is an exception, which halt_text turns back into the
 * text sent. State is global, so each table row begins with SetUp.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "extract_fixture.h"

namespace {

constexpr uint64_t OUTPUT = 0x200000;
constexpr size_t ARENA = 4 << 20;

// Builds the serial form of a fatal message, with a carriage return before each line feed. A
// message that itself ends in a line feed, as the relocation ones do, is followed by three line
// breaks before the halt notice.
std::string framed(const std::string &message)
{
    std::string crlf;
    for (char c : "\n\n" + message + "\n\n -- System halted") {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return crlf;
}

// The serial text of a fatal stop inside `body`, or "" when it returned.
std::string halt_text(const std::function<void()> &body)
{
    try {
        body();
    } catch (const fake_halt &) {
        // This is everything sent to the port, not just the last message, so output that came
        // before the halt makes an exact comparison fail.
        return bytes_out(0x3f8);
    }
    // Output from a body that returns is dropped here; a test that needs silence on success has to
    // look at bytes_out itself.
    return "";
}

// Kept at namespace scope because the callback receives only the message and has no other way to
// reach the test. SetUp empties it.
std::vector<std::string> callback_messages;
void record_message(const char *m) { callback_messages.push_back(m); }

// The members are public because row functions inside the tests reach them through an Unpack
// reference, which protected access would not allow from a derived test class.
class Unpack : public ::testing::Test {
public:
    payload_fixture fx;
    test_kernel kernel;
    uint64_t output = OUTPUT;

    // Prepares the kernel description but installs no payload, so that a test can change the
    // kernel first. Rows that call this again and then restore a saved kernel still depend on it
    // for the cleared machine, console and heap state.
    void SetUp() override
    {
        reset_extract_state();
        callback_messages.clear();
        machine().map_arena(0, ARENA);
        serial_console_on();
        // These limits are offsets from the output address. Segments must fit in 0x8000 bytes, and
        // relocations may start no further than 0x4000, which is also where the placed segments
        // end.
        kernel_memory_span = 0x8000;
        kernel_code_span = 0x2000;
        relocation_limit = 0x4000;

        // Two loadable segments that move down over the headers, with a note in
        // between whose alignment is not looked at.
        kernel.entry = 0x1000123;
        kernel.body.resize(0x5000);
        // The two segments get different byte patterns, so swapped, shifted or partly overwritten
        // data shows up in the comparisons.
        for (size_t i = 0x1000; i < 0x3000; i++)
            kernel.body[i] = static_cast<uint8_t>(i * 7 + 1);
        for (size_t i = 0x3000; i < 0x5000; i++)
            kernel.body[i] = static_cast<uint8_t>(i * 13 + 5);
        // Each entry gives type, file offset, physical address, file size and alignment. An
        // address maps to output + (paddr - 0x1000000), so the data moves from 0x1000 to 0 and
        // from 0x3000 to 0x2000. The order matters: placing the second segment first would
        // overwrite 0x2000 to 0x3000, the tail of the first one's source.
        kernel.segments = {{1, 0x1000, 0x1000000, 0x2000, 0x200000},
                           {4, 0x0, 0x0, 0x40, 0x1000},
                           {1, 0x3000, 0x1002000, 0x2000, 0}};
        // Relocated fields, at offsets from the kernel's first byte (inside the
        // first segment, whose file offset is 0x1000 higher).
        put<uint32_t>(kernel.body, 0x1000 + 0x100, 0x81000100);
        put<uint32_t>(kernel.body, 0x1000 + 0x200, 0x10);
        put<uint64_t>(kernel.body, 0x1000 + 0x300, 0xffffffff81000300ull);
        // Close enough to 2^32 that adding a relocation delta overflows the field.
        put<uint32_t>(kernel.body, 0x1000 + 0x400, 0xfffff000);
        kernel.rel32 = {relocation_entry(0x100), relocation_entry(0x400)};
        kernel.inv32 = {relocation_entry(0x200)};
        kernel.rel64 = {relocation_entry(0x300)};
    }

    // Call this after the last change to the kernel, because the payload is a snapshot. The
    // announced size is the true decoded length, and the returned bytes are what the decoder
    // should produce before any segment moves.
    std::vector<uint8_t> install(const xz_options &o = {}, size_t arena = ARENA)
    {
        std::vector<uint8_t> decoded = kernel.build();
        fx.install(xz_compress(decoded, o), static_cast<uint32_t>(decoded.size()), arena);
        return decoded;
    }
    uint8_t *out() { return static_cast<uint8_t *>(phys_to_virt(output)); }
    // The default callback records the message and returns, which lets the caller see the ~0
    // result. A callback that halts never gets that far.
    uint64_t run(uint64_t virtual_base, decompress_error_callback cb = record_message)
    {
        return unpack_and_relocate_kernel(output, virtual_base, cb);
    }
};

TEST_F(Unpack, PlacesSegmentsAppliesEveryListAndReturnsTheEntryOffset)
{
    std::vector<uint8_t> decoded = install();
    // The delta is the virtual base minus the link address 0x1000000. The output address, 0x200000
    // here, plays no part in it.
    const uint64_t delta = 0x3200000;
    const s32 live_before = loader_heap_live;

    EXPECT_EQ(run(0x1000000 + delta), 0x123u);

    EXPECT_TRUE(callback_messages.empty());
    EXPECT_EQ(loader_heap_live, live_before);
    EXPECT_EQ(decoder_arena_live(), 0);
    // Both segments sit at paddr - 16 MiB; the bytes beyond them are as decoded.
    std::vector<uint8_t> expect(decoded.begin() + 0x1000, decoded.begin() + 0x5000);
    // With this delta the plain field becomes 0x84200100 and the inverse one, which subtracts,
    // becomes 0xfce00010. The 64-bit field takes the delta over its full width.
    put<uint32_t>(expect, 0x100, 0x81000100u + 0x3200000u);
    put<uint32_t>(expect, 0x200, 0x10u - 0x3200000u);
    put<uint64_t>(expect, 0x300, 0xffffffff81000300ull + delta);
    put<uint32_t>(expect, 0x400, 0x031ff000u);  // the 32-bit add wraps modulo 2^32
    // Placed and relocated bytes fill the first 0x4000. What follows was only ever a source of the
    // downward moves, so it must still equal the decoded data.
    EXPECT_EQ(std::vector<uint8_t>(out(), out() + 0x4000), expect);
    EXPECT_TRUE(std::equal(decoded.begin() + 0x4000, decoded.end(), out() + 0x4000));
}

TEST_F(Unpack, UnrandomisedBaseReadsNoRelocationList)
{
    // Lists that would be fatal if read at all.
    kernel.rel32 = {relocation_entry(0x100000)};
    // An offset of 0x100000 lies far beyond the limit of 0x4000. Reaching the entry offset with no
    // serial output therefore shows that a delta of zero skips the lists altogether.
    kernel.rel64 = {relocation_entry(0x100000)};
    std::vector<uint8_t> decoded = install();
    EXPECT_EQ(run(0x1000000), 0x123u);
    EXPECT_TRUE(std::equal(decoded.begin() + 0x1000, decoded.begin() + 0x5000, out()));
    EXPECT_EQ(bytes_out(0x3f8), "");
}

TEST_F(Unpack, NoLoadableSegmentLeavesTheDataInPlace)
{
    // With every header a note, nothing is moved over the start of the output, and the ELF header
    // itself stays there. The entry offset still comes out as 0x123, since it depends only on the
    // entry address.
    for (auto &s : kernel.segments)
        s.type = 4;
    std::vector<uint8_t> decoded = install();
    EXPECT_EQ(run(0x1000000), 0x123u);
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), out()));
}

TEST_F(Unpack, RelocationPlacesAtTheLimitAreAppliedAndBeyondItAreFatal)
{
    struct row {
        const char *name;
        // A pointer to member selects which of the three lists receives the single entry, so one
        // loop body covers all the kinds.
        std::vector<int32_t> test_kernel::*list;
        int64_t offset;
        const char *message;  // null: applied
    };
    // The limit is inclusive: 0x4000 is applied and 0x4001 is fatal. The offset -1 becomes a huge
    // unsigned value, so the field's address falls just below the output, which must be refused as
    // well.
    const row rows[] = {
        {"32-bit at limit", &test_kernel::rel32, 0x4000, nullptr},
        {"inverse at limit", &test_kernel::inv32, 0x4000, nullptr},
        {"64-bit at limit", &test_kernel::rel64, 0x4000, nullptr},
        {"32-bit past limit", &test_kernel::rel32, 0x4001, "32-bit relocation outside of kernel!\n"},
        {"inverse past limit", &test_kernel::inv32, 0x4001, "inverse 32-bit relocation outside of kernel!\n"},
        {"64-bit past limit", &test_kernel::rel64, 0x4001, "64-bit relocation outside of kernel!\n"},
        {"64-bit below output", &test_kernel::rel64, -1, "64-bit relocation outside of kernel!\n"},
    };
    const test_kernel base = kernel;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        kernel = base;
        kernel.rel32.clear();
        kernel.inv32.clear();
        kernel.rel64.clear();
        (kernel.*r.list).push_back(relocation_entry(static_cast<uint64_t>(r.offset)));
        // The field at the limit lies just past the placed segments, in bytes
        // left as decoded.
        const uint64_t before = 0x1111222233334444ull;
        // File offset and output offset agree here, because placement writes only below 0x4000.
        // The non-zero upper half reveals a 32-bit relocation that carries into its neighbour.
        put<uint64_t>(kernel.body, 0x4000, before);
        install();
        std::string text = halt_text([&] { run(0x1000000 + 0x200000); });
        if (!r.message) {
            EXPECT_EQ(text, "");
            // The low half 0x33334444 becomes 0x33534444 when the delta of 0x200000 is added and
            // 0x33134444 when it is subtracted. The upper half 0x11112222 stays unchanged in all
            // three cases.
            uint64_t expect = r.list == &test_kernel::rel64   ? before + 0x200000
                              : r.list == &test_kernel::inv32 ? (before & ~0xffffffffull) | uint32_t(0x33334444 - 0x200000)
                                                              : (before & ~0xffffffffull) | uint32_t(0x33334444 + 0x200000);
            EXPECT_EQ(get<uint64_t>(out() + 0x4000), expect);
        } else {
            EXPECT_EQ(text, framed(r.message));
        }
    }
}

TEST_F(Unpack, ElfAndAlignmentFaultsStopWithTheirMessages)
{
    struct row {
        const char *name;
        std::function<void(test_kernel &)> change;
        const char *message;  // null: boots
    };
    // Each row changes one field of a loadable segment. The allowed memory runs from 0x1000000 for
    // 0x8000 bytes, so 0xfff000 starts below it and 0x11ff000 lies beyond it. The oversized
    // segment would read from 0x3000 to 0x103000, far more than was decoded.
    const row rows[] = {
        {"align 0 passes", [](test_kernel &k) { k.segments[0].align = 0; }, nullptr},
        {"align 2 MiB passes", [](test_kernel &k) { k.segments[2].align = 0x200000; }, nullptr},
        {"align only in the high half", [](test_kernel &k) { k.segments[0].align = 0x1000000000ull; }, nullptr},
        {"align 0x1000", [](test_kernel &k) { k.segments[2].align = 0x1000; },
         "Alignment of LOAD segment isn't multiple of 2MB"},
        {"align 0x100000", [](test_kernel &k) { k.segments[0].align = 0x100000; },
         "Alignment of LOAD segment isn't multiple of 2MB"},
        {"segment past the decoded data", [](test_kernel &k) { k.segments[2].filesz = 0x100000; },
         "Kernel is not a valid ELF file"},
        {"segment below the link address", [](test_kernel &k) { k.segments[2].paddr = 0xfff000; },
         "LOAD segment lies outside the kernel's memory"},
        {"segment past the kernel's memory", [](test_kernel &k) { k.segments[2].paddr = 0x11ff000; },
         "LOAD segment lies outside the kernel's memory"},
    };
    const test_kernel base = kernel;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        kernel = base;
        r.change(kernel);
        install();
        // The inner expectation is evaluated only if the run returns; on a halt the exception
        // skips it and the text decides the row.
        std::string text = halt_text([&] { EXPECT_EQ(run(0x1000000), 0x123u); });
        EXPECT_EQ(text, r.message ? framed(r.message) : "");
    }
}

TEST_F(Unpack, DecodedDataThatIsNotElfStops)
{
    // The stream itself is valid, so decoding succeeds and the fault is found by the ELF check.
    // That is why it halts and does not go through the callback.
    std::vector<uint8_t> junk(0x3000, 0x5a);
    fx.install(xz_compress(junk), static_cast<uint32_t>(junk.size()));
    EXPECT_EQ(halt_text([&] { run(0x1000000); }), framed("Kernel is not a valid ELF file"));
}

TEST_F(Unpack, ProgramHeaderCopyNeedsTheLoaderHeap)
{
    install();
    loader_heap_setup();
    // Leaves at most 8 bytes, while one 64-bit program header takes 56. This also relies on the
    // run keeping a heap that is already set up: starting it afresh would make room and hide the
    // failure.
    ASSERT_NE(loader_heap_alloc(LOADER_HEAP_SIZE - 8), nullptr);
    EXPECT_EQ(halt_text([&] { run(0x1000000); }), framed("Failed to allocate space for phdrs"));
}

TEST_F(Unpack, SetsUpTheLoaderHeapWhenNobodyDid)
{
    install();
    // Guards the premise: had SetUp or install prepared the heap, the test would show nothing
    // about the run doing so.
    ASSERT_EQ(loader_heap_start, nullptr);
    EXPECT_EQ(run(0x1000000), 0x123u);
    EXPECT_EQ(loader_heap_start, loader_heap_area);
    EXPECT_EQ(loader_heap_end, loader_heap_area + LOADER_HEAP_SIZE);
    EXPECT_EQ(loader_heap_live, 0);
}

TEST_F(Unpack, DecoderOutcomesReachTheCallbackWithTheirMessages)
{
    // Each make function installs its own payload and then damages it if needed. The damage has to
    // come second, since installing replaces the payload.
    struct row {
        const char *name;
        std::function<void(Unpack &)> make;
        const char *message;
    };
    auto standard = [](Unpack &t) { t.install(); };
    const row rows[] = {
        {"wrong magic", [&](Unpack &t) { standard(t); t.fx.payload[0] ^= 0xff; },
         "Input is not in the XZ format (wrong magic bytes)"},
        {"flipped byte in the compressed data",
         [&](Unpack &t) { standard(t); t.fx.payload[t.fx.payload.size() / 2] ^= 0x10; },
         "XZ-compressed data is corrupt"},
        {"flipped byte in the stream flags", [&](Unpack &t) { standard(t); t.fx.payload[7] ^= 0x04; },
         "XZ-compressed data is corrupt"},
        {"truncated stream",
         [&](Unpack &t) {
             std::vector<uint8_t> d = t.kernel.build();
             std::vector<uint8_t> xz = xz_compress(d);
             // Only the stream is halved; the announced size is still that of the whole kernel, so
             // the decoder runs out of input before it has filled the output.
             xz.resize(xz.size() / 2);
             t.fx.install(xz, static_cast<uint32_t>(d.size()));
         },
         "XZ-compressed data is corrupt"},
        // An integrity check the decoder does not offer is not an option error.
        {"CRC-64 check", [&](Unpack &t) { xz_options o; o.check = LZMA_CHECK_CRC64; t.install(o); },
         "Bug in the XZ decompressor"},
        {"SHA-256 check", [&](Unpack &t) { xz_options o; o.check = LZMA_CHECK_SHA256; t.install(o); },
         "Bug in the XZ decompressor"},
        // A forbidden filter behind a wrong magic: the magic is what is reported.
        {"wrong magic in front of a delta filter",
         [&](Unpack &t) {
             xz_options o;
             o.x86 = false;
             o.delta = true;
             t.install(o);
             t.fx.payload[0] ^= 0xff;
         },
         "Input is not in the XZ format (wrong magic bytes)"},
        {"delta filter", [&](Unpack &t) { xz_options o; o.x86 = false; o.delta = true; t.install(o); },
         "Input was encoded with settings that are not supported by this XZ decoder"},
        {"delta filter in the second block",
         [&](Unpack &t) {
             // The first block uses supported settings and decodes, so the refusal can only come
             // while the stream is already under way. It must still be reported as unsupported
             // settings and not as corruption.
             std::vector<uint8_t> d = t.kernel.build();
             lzma_options_delta dl{};
             dl.type = LZMA_DELTA_TYPE_BYTE;
             dl.dist = 1;
             auto xz = xz_compress_two_blocks(d, 0x2000, {{LZMA_FILTER_DELTA, &dl}, {LZMA_FILTER_LZMA2, nullptr}});
             t.fx.install(xz, static_cast<uint32_t>(d.size()));
         },
         "Input was encoded with settings that are not supported by this XZ decoder"},
        {"arena too small", [&](Unpack &t) { t.install({}, 64 << 10); }, "XZ decompressor ran out of memory"},
        {"stream shorter than the decoded size",
         [&](Unpack &t) {
             // The stream is intact and only the announced size is wrong, here by 4 bytes too many
             // and in the next row by 4 too few. A mismatch in either direction counts as
             // corruption.
             std::vector<uint8_t> d = t.kernel.build();
             t.fx.install(xz_compress(d), static_cast<uint32_t>(d.size() + 4));
         },
         "XZ-compressed data is corrupt"},
        {"stream longer than the decoded size",
         [&](Unpack &t) {
             std::vector<uint8_t> d = t.kernel.build();
             t.fx.install(xz_compress(d), static_cast<uint32_t>(d.size() - 4));
         },
         "XZ-compressed data is corrupt"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        r.make(*this);
        // Taken after the payload is ready, so the comparison below covers only the run: a failed
        // decode must release what it allocated.
        const s32 live_before = loader_heap_live;
        EXPECT_EQ(run(0x1200000), ~0ull);
        // Compares the whole list, so a second report of the same failure would be caught too.
        EXPECT_EQ(callback_messages, std::vector<std::string>{r.message});
        EXPECT_EQ(decoder_arena_live(), 0);
        EXPECT_EQ(loader_heap_live, live_before);
        // The decoder's processor state is back as it was.
        EXPECT_EQ(machine().cr4, 0x20u);
        EXPECT_EQ(machine().cr0, 0x80000011u);
        EXPECT_EQ(machine().msr[MSR_FS_BASE], 0u);
    }
}

TEST_F(Unpack, TwoSupportedBlocksDecode)
{
    std::vector<uint8_t> d = kernel.build();
    // The second block starts at decoded offset 0x2000, inside the first segment, so the kernel is
    // whole only if output continues across the block boundary.
    fx.install(xz_compress_two_blocks(d, 0x2000, {{LZMA_FILTER_LZMA2, nullptr}}), static_cast<uint32_t>(d.size()));
    EXPECT_EQ(run(0x1000000), 0x123u);
    EXPECT_TRUE(callback_messages.empty());
}

TEST_F(Unpack, LzmaAloneDecodes)
{
    xz_options o;
    // Drops the x86 filter and the integrity check, leaving LZMA2 as the only filter. Neither may
    // be required for a stream to be accepted.
    o.x86 = false;
    o.check = LZMA_CHECK_NONE;
    install(o);
    EXPECT_EQ(run(0x1000000), 0x123u);
    EXPECT_TRUE(callback_messages.empty());
}

TEST_F(Unpack, WithFatalHaltAsCallbackTheBootStopsAtADecoderError)
{
    install();
    fx.payload[1] ^= 0xff;
    // With this callback a decoder error ends like the other fatal faults: the halt leaves from
    // inside the callback, and the caller never sees ~0.
    EXPECT_EQ(halt_text([&] { run(0x1000000, fatal_error_halt); }),
              framed("Input is not in the XZ format (wrong magic bytes)"));
}

}  // namespace
