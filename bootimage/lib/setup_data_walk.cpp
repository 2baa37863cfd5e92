/*
 * Follows a linked list of records, checking each address before anything is read through it. A
 * call to next() tests the pending address for zero, the record limit, reach and repetition, in
 * that order, then copies the header and keeps its link for the following call. A failed test goes
 * through end_at, which stops that walk and fills a global note shared by all walks, from which
 * setup_data_cut_message builds its text.
 */
#include "lib/setup_data_walk.h"

#include "lib/libc.h"
#include "lib/printf.h"

extern "C" {
__attribute__((section(".data.setup_data_walk"))) setup_data_cut_note setup_data_list_cut = {SETUP_DATA_NOT_CUT, 0};
}

setup_data_walk::setup_data_walk(u64 head, u64 reach_end, access_fn access)
    : pending_(head), reach_end_(reach_end), access_(access)
{
}

void setup_data_walk::end_at(setup_data_cut_reason reason, u64 address)
{
    done_ = true;
    cut_ = reason;
    if (setup_data_list_cut.reason == SETUP_DATA_NOT_CUT)
        setup_data_list_cut = {reason, address};
}

bool setup_data_walk::next(setup_data_record *out)
{
    if (done_)
        return false;
    const u64 at = pending_;
    if (!at) {
        done_ = true;
        return false;
    }
    // Testing this before the store into seen_ keeps the index within the array. A list of exactly
    // 256 records ends at the zero link above and is not cut.
    if (count_ == SETUP_DATA_RECORD_LIMIT) {
        end_at(SETUP_DATA_CUT_LIMIT, count_);
        return false;
    }
    // The header must lie wholly below the end of reach: reading it is the
    // walk's first touch of the record.
    u64 header_end;
    // An address near 2^64 would wrap to a small sum and pass the comparison, so overflow counts
    // as out of reach.
    if (__builtin_add_overflow(at, sizeof(setup_data), &header_end) || header_end > reach_end_) {
        end_at(SETUP_DATA_CUT_UNREACHABLE, at);
        return false;
    }
    for (unsigned i = 0; i < count_; i++) {
        if (seen_[i] == at) {
            end_at(SETUP_DATA_CUT_LOOP, at);
            return false;
        }
    }
    setup_data header;
    memcpy(&header, access_(at), sizeof(header));
    seen_[count_++] = at;
    pending_ = header.next;
    *out = {at, header.next, header.type, header.len};
    return true;
}

u64 setup_data_reach_end_for(unsigned physical_address_bits, bool five_levels)
{
    const unsigned virtual_bits = five_levels ? 56 : 47;
    // A width the processor does not report, or one past the architectural
    // limit, leaves only the canonical bound.
    const unsigned bits = physical_address_bits && physical_address_bits < virtual_bits
                              ? physical_address_bits : virtual_bits;
    // With four levels, 39 bits give 2^39, while 0 or 52 give 2^47.
    return static_cast<u64>(1) << bits;
}

u64 setup_data_last_record(u64 head, u64 reach_end, setup_data_walk::access_fn access)
{
    setup_data_walk walk(head, reach_end, access);
    u64 last = 0;
    for (setup_data_record r; walk.next(&r);)
        last = r.address;
    return last;
}

const char *setup_data_cut_message(char *buffer, size_t size)
{
    const setup_data_cut_note note = setup_data_list_cut;
    switch (note.reason) {
    case SETUP_DATA_CUT_LOOP:
        snprintf(buffer, size, "setup_data list cut: record 0x%llx appears twice",
                 static_cast<unsigned long long>(note.address));
        return buffer;
    case SETUP_DATA_CUT_UNREACHABLE:
        snprintf(buffer, size, "setup_data list cut: record 0x%llx lies beyond the processor's reach",
                 static_cast<unsigned long long>(note.address));
        return buffer;
    case SETUP_DATA_CUT_LIMIT:
        snprintf(buffer, size, "setup_data list cut after %u records", SETUP_DATA_RECORD_LIMIT);
        return buffer;
    // Without a cut the buffer is left unwritten.
    default:
        return nullptr;
    }
}
