// The placement's state back at its load state, for the placement tests and
// the placement fuzz target.
#pragma once

#include <cstring>

#include "extract/cpu_features.h"
#include "extract/paging_mode.h"
#include "extract/placement.h"
#include "extract/placement_regions.h"
#include "extract_fixture.h"

inline void reset_placement_state()
{
    reset_extract_state();
    cpu_feature_record = {};
    std::memset(placement_ranges, 0, sizeof(placement_ranges));
    placement_range_count = 0;
    placement_slot_total = 0;
    std::memset(keep_out_ranges, 0, sizeof(keep_out_ranges));
    option_keep_out_count = 0;
    memory_limit = 0;
    memory_map_overflow = false;
    huge_pages_to_keep = 0;
    std::memset(srat_fixed_ranges, 0, sizeof(srat_fixed_ranges));
    srat_fixed_range_count = 0;
    one_gib_huge_pages = false;
    five_level_paging = 0;
}
