/*
 * Checks the compressed kernel payload: the fixture files, the packing functions in namespace
 * tools, and the command-line tool's behaviour when an output cannot be written. The fixture tests
 * decode the payload with liblzma, walk its container structure and compare the emitted constants
 * with the ELF file. The margin tests generate data, pack it with packed() and pass it to
 * decodes_in_place(), which puts input and output in one buffer so that too small a window really
 * destroys unread input. Both kinds compare against bytes rebuilt by the test itself, not against
 * what the packer reports.
 */
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <random>

#include "payload_packer.h"
#include "tool_support.h"
#include "tool_test_support.h"

namespace {

using namespace tool_test;

// Address that _text must have; the spans below are distances from it, and the constants test
// checks the fixture against it.
constexpr uint64_t link_virtual = 0xFFFFFFFF81000000ull;

// Reads byte by byte, so neither host byte order nor alignment matters. The casts come before the
// shifts because a plain p[3] of 0x80 or more, shifted by 24 as an int, would not fit. Bytes 00 10
// 00 00 give 0x1000.
uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Rebuilds the expected output from its two sources, so a payload packed from a different kernel
// or different lists fails the comparison.
std::vector<uint8_t> expected_decoded()
{
    std::vector<uint8_t> d = read_bytes(TOOLS_FIXTURE_GOOD);
    const std::vector<uint8_t> lists = read_bytes(FIXTURE_RELOCS_BIN);
    d.insert(d.end(), lists.begin(), lists.end());
    return d;
}

TEST(Payload, DecodesToTheElfFileFollowedByTheListsAndEndsWithItsSize)
{
    const std::vector<uint8_t> payload = read_bytes(FIXTURE_PAYLOAD_BIN);
    const std::vector<uint8_t> want = expected_decoded();
    // Fatal, because the subtraction of 4 below would wrap around for a shorter file.
    ASSERT_GT(payload.size(), 4u);
    EXPECT_EQ(le32(payload.data() + payload.size() - 4), want.size());

    // The whole payload goes in, trailer included, as the image hands it over;
    // decoding stops at the end of the stream, before the trailer.
    std::vector<uint8_t> out(want.size() + 4096);
    // UINT64_MAX switches the decoder's memory limit off; the call takes a pointer because it can
    // write the needed amount back.
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    ASSERT_EQ(lzma_stream_buffer_decode(&memlimit, 0, nullptr, payload.data(), &in_pos, payload.size(), out.data(),
                                        &out_pos, out.size()),
              LZMA_OK);
    EXPECT_EQ(in_pos, payload.size() - 4);
    // The output buffer has 4096 spare bytes, so a stream slightly longer than expected shows up
    // here as a wrong count instead of a full buffer.
    ASSERT_EQ(out_pos, want.size());
    EXPECT_EQ(std::memcmp(out.data(), want.data(), want.size()), 0);
}

TEST(Payload, StreamIsOneCrc32BlockOfX86ThenLzma2)
{
    const std::vector<uint8_t> payload = read_bytes(FIXTURE_PAYLOAD_BIN);
    const auto constants = parse_header_constants(FIXTURE_PAYLOAD_HEADER);
    static const uint8_t magic[] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
    ASSERT_EQ(std::memcmp(payload.data(), magic, 6), 0);

    lzma_stream_flags header, footer;
    ASSERT_EQ(lzma_stream_header_decode(&header, payload.data()), LZMA_OK);
    EXPECT_EQ(header.check, LZMA_CHECK_CRC32);
    // One past the end of the stream, with the 4-byte size trailer left out. The footer has the
    // same size as the header, so it starts LZMA_STREAM_HEADER_SIZE bytes before this point.
    const uint8_t *end = payload.data() + payload.size() - 4;
    ASSERT_EQ(lzma_stream_footer_decode(&footer, end - LZMA_STREAM_HEADER_SIZE), LZMA_OK);
    EXPECT_EQ(lzma_stream_flags_compare(&header, &footer), LZMA_OK);

    // One block, found through the index.
    lzma_index *index = nullptr;
    uint64_t memlimit = UINT64_MAX;
    size_t pos = 0;
    // backward_size is the size of the index, which lies directly before the footer; stepping back
    // over both gives its first byte.
    const uint8_t *index_start = end - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
    ASSERT_EQ(lzma_index_buffer_decode(&index, &memlimit, nullptr, index_start, &pos, footer.backward_size), LZMA_OK);
    EXPECT_EQ(lzma_index_block_count(index), 1u);
    lzma_index_end(index, nullptr);

    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    // The header decoder reads version, check, filters and header_size from this struct, so all
    // four are set before the call.
    lzma_block block{};
    block.version = 1;
    block.check = header.check;
    block.filters = filters;
    // The first byte of a block header encodes the header's size as (byte + 1) * 4, so a byte of 2
    // means 12 bytes.
    block.header_size = lzma_block_header_size_decode(payload[LZMA_STREAM_HEADER_SIZE]);
    ASSERT_EQ(lzma_block_header_decode(&block, nullptr, payload.data() + LZMA_STREAM_HEADER_SIZE), LZMA_OK);
    EXPECT_EQ(filters[0].id, LZMA_FILTER_X86);
    // Fatal, since the cast of options to lzma_options_lzma below is valid for an LZMA filter
    // only.
    ASSERT_EQ(filters[1].id, LZMA_FILTER_LZMA2);
    // LZMA_VLI_UNKNOWN terminates the filter array; finding it in slot 2 proves the chain has
    // exactly two filters.
    EXPECT_EQ(filters[2].id, LZMA_VLI_UNKNOWN);
    EXPECT_EQ(static_cast<const lzma_options_lzma *>(filters[1].options)->dict_size,
              constants.at("PAYLOAD_DICTIONARY_SIZE"));
    // The header decoder allocated the filter options, and the caller has to release them.
    lzma_filters_free(filters, nullptr);
}

TEST(Payload, ConstantsMatchTheElfFileAndAgreeInBothForms)
{
    const elf_listing e = list_elf(TOOLS_FIXTURE_GOOD);
    const auto h = parse_header_constants(FIXTURE_PAYLOAD_HEADER);
    const auto ld = parse_ldscript_constants(FIXTURE_PAYLOAD_LDSCRIPT);

    EXPECT_EQ(h.at("PAYLOAD_SIZE"), read_bytes(FIXTURE_PAYLOAD_BIN).size());
    EXPECT_EQ(h.at("DECODED_SIZE"), expected_decoded().size());
    // Spans are offsets from the link address: an _end of 0xFFFFFFFF81600000 would give 0x600000.
    EXPECT_EQ(h.at("KERNEL_MEMORY_SPAN"), e.nm.at("_end") - link_virtual);
    EXPECT_EQ(h.at("KERNEL_CODE_SPAN"), e.nm.at("__start_rodata") - link_virtual);
    EXPECT_EQ(h.at("RELOCATION_LIMIT"), e.nm.at("__bss_start") - link_virtual);
    EXPECT_EQ(e.nm.at("_text"), link_virtual);
    // The fixture's few KiB of content between its 2 MiB paddings need no
    // more than the smallest dictionary.
    EXPECT_EQ(h.at("PAYLOAD_DICTIONARY_SIZE"), 1u << 20);
    // Both sides are the in-place window, counted once from the decoded size and once from the
    // payload size. Written as sums, the check needs no unsigned subtraction that could wrap.
    EXPECT_EQ(h.at("PAYLOAD_INPLACE_MARGIN") + h.at("DECODED_SIZE"),
              h.at("PAYLOAD_SIZE") + h.at("PAYLOAD_DECODE_LEAD"));
    EXPECT_GE(h.at("PAYLOAD_DECODER_MEMORY"), h.at("PAYLOAD_DICTIONARY_SIZE"));

    const std::pair<const char *, const char *> names[] = {
        {"PAYLOAD_SIZE", "__payload_size"},
        {"DECODED_SIZE", "__decoded_size"},
        {"KERNEL_MEMORY_SPAN", "__kernel_memory_span"},
        {"KERNEL_CODE_SPAN", "__kernel_code_span"},
        {"RELOCATION_LIMIT", "__relocation_limit"},
        {"PAYLOAD_DICTIONARY_SIZE", "__payload_dictionary_size"},
        {"PAYLOAD_INPLACE_MARGIN", "__payload_inplace_margin"},
        {"PAYLOAD_DECODE_LEAD", "__payload_decode_lead"},
        {"PAYLOAD_DECODER_MEMORY", "__payload_decoder_memory"},
        {"PAYLOAD_DECODER_ALLOCATIONS", "__payload_decoder_allocations"},
    };
    // The equal counts catch a constant added to one form but missing from this table; the loop
    // alone would not notice it.
    EXPECT_EQ(h.size(), std::size(names));
    EXPECT_EQ(ld.size(), std::size(names));
    for (const auto &[macro, symbol] : names)
        EXPECT_EQ(h.at(macro), ld.at(symbol)) << macro;
}

// Decodes the payload in one call as the image does: the output starts
// `window` bytes below the end of the payload (inside it when the window is
// smaller than the payload).
bool decodes_in_place(const std::vector<uint8_t> &payload, const std::vector<uint8_t> &want, uint64_t window)
{
    // At most one of the two offsets is nonzero. With a payload of 100 bytes, a window of 130 puts
    // the input at 30 and the output at 0; a window of 80 puts the input at 0 and the output at
    // 20, inside the payload.
    const uint64_t below = window > payload.size() ? window - payload.size() : 0;
    const uint64_t out_offset = window > payload.size() ? 0 : payload.size() - window;
    // Leaves at least want.size() bytes after out_offset in both cases, so a failure comes from
    // overwritten input and not from lack of room.
    std::vector<uint8_t> buf(below + payload.size() + want.size());
    uint8_t *in = buf.data() + below;
    std::memcpy(in, payload.data(), payload.size());
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in, &in_pos, payload.size(),
                                                   buf.data() + out_offset, &out_pos, buf.size() - out_offset);
    // Overwritten input may surface as a decoder error, a wrong length or wrong bytes; any of them
    // counts as a failed decode.
    return ret == LZMA_OK && out_pos == want.size() &&
           std::memcmp(buf.data() + out_offset, want.data(), want.size()) == 0;
}

TEST(Payload, FixtureDecodesInPlaceWithTheEmittedMargin)
{
    const std::vector<uint8_t> payload = read_bytes(FIXTURE_PAYLOAD_BIN);
    const std::vector<uint8_t> want = expected_decoded();
    const auto h = parse_header_constants(FIXTURE_PAYLOAD_HEADER);
    EXPECT_TRUE(decodes_in_place(payload, want, want.size() + h.at("PAYLOAD_INPLACE_MARGIN")));
}

// Data whose compressed form is larger than itself near the end (random
// bytes after compressible ones), so the output runs close behind the input
// and the margin is far from trivially large.
std::vector<uint8_t> mixed_data(size_t compressible, size_t random)
{
    std::vector<uint8_t> d;
    for (size_t i = 0; i < compressible; i++)
        d.push_back(static_cast<uint8_t>("kernel text "[i % 12]));
    // The fixed seed makes the data, and so the measured margins, repeat from run to run.
    std::mt19937 gen(12345);
    for (size_t i = 0; i < random; i++)
        d.push_back(static_cast<uint8_t>(gen()));
    return d;
}

// Builds a payload in the order content size, dictionary size, compression, trailer. The trailer
// holds the full data size, not the content size that picks the dictionary.
std::vector<uint8_t> packed(const std::vector<uint8_t> &data)
{
    return tools::add_size_trailer(tools::compress_payload(data, tools::choose_dictionary_size(tools::payload_content_size(data))),
                                   data.size());
}

TEST(Payload, MeasuredMarginIsSafeAndCloseToWhatTheDecoderNeeds)
{
    struct shape {
        size_t compressible, random;
    };
    // From purely random to purely compressible, with two mixtures in between; sizes are in bytes,
    // so 3 << 20 is 3 MiB.
    const shape shapes[] = {{0, 3 << 20}, {1 << 20, 2 << 20}, {2 << 20, 0}, {512 << 10, 512 << 10}};
    for (const shape &s : shapes) {
        SCOPED_TRACE(std::to_string(s.compressible) + "+" + std::to_string(s.random));
        const std::vector<uint8_t> data = mixed_data(s.compressible, s.random);
        const std::vector<uint8_t> payload = packed(data);
        const tools::inplace_measure m = tools::measure_inplace_decoding(payload, data.size());
        EXPECT_EQ(m.inplace_margin + data.size(), payload.size() + m.decode_lead);
        // The window is at least as long as the payload, so the output does not start inside the
        // input.
        EXPECT_GE(data.size() + m.inplace_margin, payload.size());
        EXPECT_TRUE(decodes_in_place(payload, data, data.size() + m.inplace_margin));
        EXPECT_NO_THROW((void)tools::check_inplace_decoding(payload, data, data.size() + m.inplace_margin));
        // A page less and the output overwrites input the decoder still needs.
        EXPECT_FALSE(decodes_in_place(payload, data, data.size() + m.inplace_margin - 4096));
    }
}

TEST(Payload, InPlaceCheckRefusesAWindowBelowTheMargin)
{
    // Compressible data: the decoder cannot read ahead of what it writes by
    // more than a byte, so the measured margin is exact.
    const std::vector<uint8_t> data = mixed_data(2 << 20, 0);
    const std::vector<uint8_t> payload = packed(data);
    const tools::inplace_measure m = tools::measure_inplace_decoding(payload, data.size());
    // Keeps the margin minus 2 from reaching zero or wrapping.
    ASSERT_GT(m.inplace_margin, 2u);
    EXPECT_FALSE(decodes_in_place(payload, data, data.size() + m.inplace_margin - 2));
    EXPECT_THROW((void)tools::check_inplace_decoding(payload, data, data.size() + m.inplace_margin - 2),
                 tools::tool_error);
    // A window smaller than the decoded data itself must be refused too.
    EXPECT_THROW((void)tools::check_inplace_decoding(payload, data, data.size() - 1), tools::tool_error);
}

TEST(Payload, DictionarySizeRule)
{
    // The size is rounded up to a power of two and held between 1 MiB and 8 MiB: 1 MiB + 1 byte
    // gives 2 MiB, 5 MiB gives 8 MiB, and anything larger stays at 8 MiB.
    const std::pair<uint64_t, uint32_t> cases[] = {
        {0, 1u << 20},
        {1u << 20, 1u << 20},
        {(1u << 20) + 1, 2u << 20},
        {5u << 20, 8u << 20},
        {8u << 20, 8u << 20},
        {(8u << 20) + 1, 8u << 20},
        {0xFFFFFFFFull, 8u << 20},
    };
    for (const auto &[content, dict] : cases)
        EXPECT_EQ(tools::choose_dictionary_size(content), dict) << content;

    // Only zero runs of 4 KiB and more leave the content.
    std::vector<uint8_t> data(3 << 20, 1);
    std::fill(data.begin() + 100, data.begin() + 100 + 4096, 0);         // counted out
    std::fill(data.begin() + 10000, data.begin() + 10000 + 4095, 0);     // too short: content
    std::fill(data.end() - (1 << 20), data.end(), 0);                    // trailing run
    // 3145728 - 4096 - 1048576 = 2093056 bytes remain. The first run starts at offset 100, so runs
    // count without being page-aligned.
    EXPECT_EQ(tools::payload_content_size(data), data.size() - 4096 - (1 << 20));
    EXPECT_EQ(tools::payload_content_size(std::vector<uint8_t>(8192, 0)), 0u);
}

TEST(Payload, MalformedListsAreRefused)
{
    // In order: no words; two zero words where three are needed; 11 bytes, which is no multiple of
    // 4; a word 0x81000001 left over in front of the three zero words; and an entry 0x80000000,
    // which sign-extends to 0xFFFFFFFF80000000.
    const struct {
        std::vector<uint8_t> lists;
        const char *message;
    } cases[] = {
        {{}, "terminating zero words"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "terminating zero words"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "whole number"},
        {{1, 0, 0, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "extra words"},
        // An entry below the kernel's link address.
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, "outside the kernel's relocatable part"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        try {
            (void)tools::pack_payload(read_bytes(TOOLS_FIXTURE_GOOD), "fixture.elf", c.lists);
            // Reached only when pack_payload returns without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const tools::tool_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// The three outputs are written together: when one cannot be written, none
// is left, so a build never pairs a new payload with old constants.
TEST(Payload, AnOutputThatCannotBeWrittenLeavesNoneOfThem)
{
    const std::string dir = std::string(TEST_SCRATCH_DIR) + "/";
    const std::string payload = dir + "partial.bin", ldscript = dir + "partial.ld";
    // Leftovers of an earlier run would make the absence checks at the end fail for the wrong
    // reason.
    for (const std::string &f : {payload, ldscript, payload + ".tmp", ldscript + ".tmp"})
        std::remove(f.c_str());
    // The header's directory does not exist, so creating its temporary file fails while the other
    // two outputs could be written.
    const command_result r = run(std::string(BOOT_PAYLOAD_TOOL) + " --kernel " + TOOLS_FIXTURE_GOOD +
                                 " --relocs " + FIXTURE_RELOCS_BIN + " --payload " + payload +
                                 " --header /nonexistent/partial.h --ldscript " + ldscript);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("boot_payload: error: cannot create /nonexistent/partial.h.tmp"), std::string::npos)
        << r.output;
    for (const std::string &f : {payload, ldscript, payload + ".tmp", ldscript + ".tmp"})
        EXPECT_FALSE(file_exists(f)) << f;
}

}  // namespace
