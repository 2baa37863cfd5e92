// The one walk of a setup_data list. A loader hands the list over and nothing
// guarantees it ends: a record may point back at one already seen (itself
// included), or at an address the processor cannot reach. Every reader of the
// list walks it through setup_data_walk, which yields the records of a sound
// list exactly in list order and ends a bad one where it goes wrong:
//   - at a record address it has already yielded (a loop);
//   - at a record whose 16-byte header lies at or beyond reach_end (not
//     canonical, or beyond the physical address width);
//   - after SETUP_DATA_RECORD_LIMIT records, which no loader comes near.
// The first cut is kept in setup_data_list_cut so that the image can say once,
// when it has a console, that the list was cut.
#pragma once

#include "boot/boot_params.h"
#include "boot/types.h"

constexpr unsigned SETUP_DATA_RECORD_LIMIT = 256;

enum setup_data_cut_reason : u32 {
    SETUP_DATA_NOT_CUT = 0,
    SETUP_DATA_CUT_LOOP = 1,         // the next record was already yielded
    SETUP_DATA_CUT_UNREACHABLE = 2,  // the next record lies out of reach
    SETUP_DATA_CUT_LIMIT = 3,        // SETUP_DATA_RECORD_LIMIT records yielded
};

struct setup_data_cut_note {
    u32 reason;   // setup_data_cut_reason
    u64 address;  // the record address the walk refused (the record count for a limit)
};

extern "C" {
// Initialised data: a walk before the image moves itself sets it too.
extern setup_data_cut_note setup_data_list_cut;
}

// One record's header as the walk read it.
struct setup_data_record {
    u64 address;
    u64 next;
    u32 type;
    u32 len;
};

class setup_data_walk {
public:
    // Maps a record address to a pointer the caller can read (and write).
    using access_fn = void *(*)(u64 address);

    // reach_end: the first address the caller's processor cannot reach (see
    // setup_data_reach_end); a record must end at or below it.
    setup_data_walk(u64 head, u64 reach_end, access_fn access);

    // The next record into *out; false at the end of the list or where it is cut.
    [[nodiscard]] bool next(setup_data_record *out);

    // Why the walk ended early, SETUP_DATA_NOT_CUT while it has not.
    setup_data_cut_reason cut() const { return cut_; }

private:
    void end_at(setup_data_cut_reason reason, u64 address);

    u64 pending_;
    u64 reach_end_;
    access_fn access_;
    unsigned count_ = 0;
    setup_data_cut_reason cut_ = SETUP_DATA_NOT_CUT;
    bool done_ = false;
    u64 seen_[SETUP_DATA_RECORD_LIMIT];
};

// The first address past what the processor reaches through an identity map,
// from its physical address width (bits, 0 when it does not say) and whether
// five paging levels are active: the lower canonical half ends at 2^47 (2^56).
u64 setup_data_reach_end_for(unsigned physical_address_bits, bool five_levels);

// The address of the last record a walk yields, 0 when it yields none: where a
// new record is linked in (the head when 0). On a cut list this replaces the
// link that cut it, so the list that results is sound.
u64 setup_data_last_record(u64 head, u64 reach_end, setup_data_walk::access_fn access);

// The text that says how the list was cut, in buffer; null when it was not.
const char *setup_data_cut_message(char *buffer, size_t size);
constexpr size_t SETUP_DATA_CUT_MESSAGE_SIZE = 128;
