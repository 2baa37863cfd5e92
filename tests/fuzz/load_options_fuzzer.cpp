// The command line from the load options, through the fake firmware in both
// call forms: raw UTF-16 text, and whole EFI_LOAD_OPTION records that the
// repair unwraps. The raw options are measured as found; the text written is
// the text counted (the buffer holds exactly that many bytes and a NUL), and it
// is the UTF-8 form of the options as the rules keep them (cut before a line
// feed or NUL, at the last blank outside quotes when longer than 2047 bytes,
// unpaired surrogates as U+FFFD); the messages appear when their rules say;
// a failed allocation returns null and leaves nothing allocated.
//
// Input: a settings byte (bit 0: 32-bit firmware; bit 1: a TCG2 protocol;
// bits 3-2: which AllocatePool fails; bit 4: a null pointer; bit 5: wrap the
// text in a load-option record; bit 6: an odd byte more), the record's fields
// when wrapped, then the text.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/efi_protocols.h"
#include "firmware/flow/load_options.h"
#include "firmware_fuzz_support.h"
#include "fuzz_support.h"

namespace {

uint16_t unit_at(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// The repair's rules: the offset of the optional data and its size when the
// options are a well-formed record, else -1.
long model_unwrap(const std::vector<uint8_t> &b, bool null, uint32_t *size)
{
    const uint32_t s = static_cast<uint32_t>(b.size());
    if (null || s < 6)
        return -1;
    uint32_t attributes;
    std::memcpy(&attributes, b.data(), 4);
    if (attributes & ~0x1F09u)
        return -1;
    const uint32_t fpl = unit_at(b, 4);
    uint32_t at = 6;
    for (;;) {
        if (s - at < 2)
            return -1;
        const uint16_t u = unit_at(b, at);
        at += 2;
        if (!u)
            break;
    }
    const uint32_t paths = at;
    for (;;) {
        if (s - at < 4)
            return -1;
        const uint8_t type = b[at], subtype = b[at + 1];
        const uint32_t len = unit_at(b, at + 2);
        if (len < 4 || len > s - at)
            return -1;
        at += len;
        if ((type & 0x7f) == 0x7f && subtype == 0xff)
            break;
    }
    if (at - paths != fpl)
        return -1;
    *size = s - at;
    return at;
}

struct kept_text {
    std::string utf8;
    bool cut = false;
    int cut_at = 0;
};

// The count and conversion rules over n units.
kept_text model_text(const uint8_t *p, uint32_t n)
{
    kept_text k;
    size_t last_cut = 0;
    bool quotes = false;
    auto unit = [p](uint32_t i) { return static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)); };
    for (uint32_t i = 0; i < n; i++) {
        uint32_t code = unit(i);
        if (code < 0x80) {
            if (code == 0 || code == '\n')
                break;
            if (code == '"')
                quotes = !quotes;
            else if (!quotes && (code == ' ' || (code >= 0x09 && code <= 0x0d)))
                last_cut = k.utf8.size();
        } else if (code >= 0xd800 && code <= 0xdbff) {
            if (i + 1 == n)
                break;
            const uint16_t low = unit(i + 1);
            if (low >= 0xdc00 && low <= 0xdfff) {
                code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00u);
                i++;
            } else {
                code = 0xfffd;
            }
        } else if (code >= 0xdc00 && code <= 0xdfff) {
            code = 0xfffd;
        }
        std::string ch;
        if (code < 0x80)
            ch = static_cast<char>(code);
        else if (code < 0x800)
            ch = {static_cast<char>(0xc0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3f))};
        else if (code < 0x10000)
            ch = {static_cast<char>(0xe0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3f)),
                  static_cast<char>(0x80 | (code & 0x3f))};
        else
            ch = {static_cast<char>(0xf0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3f)),
                  static_cast<char>(0x80 | ((code >> 6) & 0x3f)), static_cast<char>(0x80 | (code & 0x3f))};
        k.utf8 += ch;
        if (k.utf8.size() > 2047) {
            k.cut = true;
            k.cut_at = static_cast<int>(last_cut);
            k.utf8.resize(last_cut);
            return k;
        }
    }
    return k;
}

// A load-option record around the text: attributes, a description, device
// path nodes and their end node, then the text as its optional data.
std::vector<uint8_t> wrapped(fuzz_input &in, const std::vector<uint8_t> &text)
{
    std::vector<uint8_t> b;
    auto put16 = [&b](uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    const uint8_t shape = in.u8();
    uint32_t attributes = in.u32();
    if (!(shape & 1))
        attributes &= 0x1F09;
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(attributes >> (8 * i)));
    put16(0);  // the path list's length, filled in below
    for (unsigned n = in.u8() % 6; n; n--) {
        const uint16_t u = in.u16();
        put16(u ? u : 'd');
    }
    put16(0);
    const size_t paths = b.size();
    for (unsigned n = (shape >> 1) % 4; n; n--) {
        const uint8_t type = in.u8(), subtype = in.u8();
        const uint16_t len = static_cast<uint16_t>(4 + in.u8() % 9);
        b.push_back(type == 0x7f || type == 0xff ? 1 : type);
        b.push_back(subtype);
        put16(len);
        for (int i = 4; i < len; i++)
            b.push_back(in.u8());
    }
    if (!(shape & 0x08)) {
        b.push_back(shape & 0x10 ? 0xff : 0x7f);
        b.push_back(0xff);
        put16(4);
    }
    uint16_t fpl = static_cast<uint16_t>(b.size() - paths);
    if (shape & 0x20)
        fpl = static_cast<uint16_t>(fpl + static_cast<int8_t>(in.u8()));
    b[4] = static_cast<uint8_t>(fpl);
    b[5] = static_cast<uint8_t>(fpl >> 8);
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    const uint8_t settings = in.u8();
    const bool bridge = settings & 1;
    const unsigned failing_pool = (settings >> 2) & 3;
    const bool null = (settings & 0x10) && (settings & 0x80);
    std::vector<uint8_t> options;
    if (settings & 0x20) {
        const std::vector<uint8_t> text = in.bytes(in.u16() % 5000);
        options = wrapped(in, text);
    } else {
        options = in.rest();
    }
    if ((settings & 0x40) && !(options.size() & 1))
        options.push_back(0x41);

    uint32_t optional_size = 0;
    const long optional_at = model_unwrap(options, null, &optional_size);
    const uint8_t *units = optional_at >= 0 ? options.data() + optional_at : options.data();
    const uint32_t unit_count = (optional_at >= 0 ? optional_size : static_cast<uint32_t>(options.size())) / 2;
    const bool no_text = null || (optional_at >= 0 && optional_size == 0);
    const kept_text want = no_text ? kept_text{} : model_text(units, unit_count);

    reset_firmware_path_state();
    fake_uefi fw(bridge ? fake_uefi::form::bridge32 : fake_uefi::form::native64);
    if (settings & 2)
        fw.add_tcg2();
    // The options where the firmware keeps them; on 64-bit firmware a block of
    // exactly their size, so that a read beyond them is a fault.
    std::unique_ptr<uint8_t[]> own;
    uint64_t raw_address = 0;
    if (bridge) {
        fw.set_load_options(null ? nullptr : options.data(), static_cast<uint32_t>(options.size()));
        raw_address = fw.loaded_image32->load_options;
    } else {
        own.reset(new uint8_t[options.size() ? options.size() : 1]);
        copy_bytes(own.get(), options.data(), options.size());
        raw_address = null ? 0 : reinterpret_cast<uintptr_t>(own.get());
        fw.loaded_image64->load_options = raw_address;
        fw.loaded_image64->load_options_size = static_cast<uint32_t>(options.size());
    }
    if (failing_pool)
        fw.fail_call("AllocatePool", failing_pool, EFI_OUT_OF_RESOURCES);
    const size_t pool_before = fw.live_pool.size();

    char *cmdline = nullptr;
    int cmdline_size = -7;
    run_in_firmware(fw, [&] { cmdline = load_options_to_command_line(fw.loaded_image(), &cmdline_size); });

    // Measured as found, before the repair; nothing measured without options.
    const bool measured = (settings & 2) && options.size() && !null;
    const size_t pools_for_measure = measured ? 1 : 0;
    if (measured && failing_pool != 1) {
        FUZZ_CHECK(fw.measured.size() == 1 && fw.measured[0].address == raw_address &&
                       fw.measured[0].size == options.size(),
                   "%zu measurements; the raw options at %#llx, %zu bytes", fw.measured.size(),
                   (unsigned long long)raw_address, options.size());
    } else {
        FUZZ_CHECK(fw.measured.empty(), "%zu measurements of %zu bytes of options", fw.measured.size(),
                   options.size());
    }

    const bool cmdline_pool_fails = failing_pool == pools_for_measure + 1;
    if (cmdline_pool_fails) {
        FUZZ_CHECK(!cmdline && cmdline_size == -7, "a command line despite the failed allocation");
        FUZZ_CHECK(fw.live_pool.size() == pool_before, "%zu pool blocks left after the failure",
                   fw.live_pool.size() - pool_before);
        return 0;
    }
    FUZZ_CHECK(cmdline, "no command line");
    FUZZ_CHECK(fw.live_pool.size() == pool_before + 1, "%zu new pool blocks", fw.live_pool.size() - pool_before);
    const auto block = fw.live_pool.find(reinterpret_cast<uintptr_t>(cmdline));
    FUZZ_CHECK(block != fw.live_pool.end() && block->second.size == static_cast<uint64_t>(cmdline_size) &&
                   block->second.type == EFI_LOADER_DATA,
               "the command line is not one loader-data pool block of its size");
    const size_t written = std::strlen(cmdline);
    FUZZ_CHECK(static_cast<size_t>(cmdline_size) == written + 1,
               "counted %d bytes, written %zu: '%s' (the rules keep '%s')", cmdline_size - 1, written,
               shown(cmdline, written).c_str(), shown(want.utf8).c_str());
    FUZZ_CHECK(want.utf8 == std::string(cmdline, written), "command line '%s', the rules keep '%s'",
               shown(cmdline, written).c_str(), shown(want.utf8).c_str());

    const std::string screen = firmware_screen(fw);
    const bool warned = screen.find("LoadOptions is an EFI_LOAD_OPTION descriptor") != std::string::npos &&
                        screen.find("Using OptionalData as a workaround") != std::string::npos;
    FUZZ_CHECK(warned == (optional_at >= 0), "repair warnings %d, the options %s a record", warned,
               optional_at >= 0 ? "are" : "are not");
    const std::string too_long =
        "ERROR: Command line is too long: truncated to " + std::to_string(want.cut_at) + " bytes";
    FUZZ_CHECK((screen.find(too_long) != std::string::npos) == want.cut, "the length message (cut %d at %d): '%s'",
               want.cut, want.cut_at, shown(screen).c_str());
    return 0;
}
