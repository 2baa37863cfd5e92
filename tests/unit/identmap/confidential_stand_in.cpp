// The tests' own confidential-guest calls: they record what the identity map
// and the exception code asked of them, and when.
#include "identmap_fixture.h"

confidential_log &confidential()
{
    static confidential_log log;
    return log;
}

extern "C" {
bool is_ghcb_page(u64) { return confidential().ghcb_page_everywhere; }
void teardown_ghcb() { confidential().teardown_calls++; }
u64 map_snp_pages_then_check(u64 table)
{
    auto &log = confidential();
    log.order.push_back("snp-check");
    log.cr3_at_snp_check = machine().cr3;
    log.table_at_snp_check = table;
    if (log.during_snp_check)
        log.during_snp_check();
    return table;
}
void make_page_shared(u64 page)
{
    if (confidential().on_page_state)
        confidential().on_page_state("shared", page);
}
void make_page_private(u64 page)
{
    if (confidential().on_page_state)
        confidential().on_page_state("private", page);
}
void halt_on_unhandled_snp_features()
{
    auto &log = confidential();
    log.order.push_back("snp-features");
    log.cr3_at_snp_features = machine().cr3;
}
}
