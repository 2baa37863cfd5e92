// Finding and judging the CC blob, installing its CPUID table, and the range
// maxima taken from it.
#include "sev_fixture.h"

#include "extract/firmware_tables.h"

namespace {

// The firmware's configuration table as these tests lay it out: absent unless
// a test gives it a CC blob entry.
uint64_t config_table_blob = 0;
// While this is false, firmware_config_table_span fails with -22 and the value of
// config_table_blob does not matter, so a test has to set both to offer a blob.
bool config_table_present = false;

}  // namespace

// Defined outside the unnamed namespace so that it has external linkage and the code under test
// can link to it. The address 0x9000 and the count 3 are tokens: nothing here reads that memory,
// and search_config_table checks that both arrive unchanged.
int firmware_config_table_span(const boot_params *, u64 *table, u32 *count)
{
    if (!config_table_present)
        return -22;
    *table = 0x9000;
    *count = 3;
    return 0;
}

// Answers with the test's blob address for the CC blob GUID and with 0 for any other, so a lookup
// made with a wrong GUID looks like an absent entry.
u64 search_config_table(const boot_params *, u64 table, u32 count, efi_guid_t guid)
{
    const efi_guid_t cc = {0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};
    EXPECT_EQ(table, 0x9000u);
    EXPECT_EQ(count, 3u);
    return std::memcmp(&guid, &cc, sizeof(cc)) == 0 ? config_table_blob : 0;
}

namespace {

// Physical addresses, spaced so that nothing overlaps: blobs at 0x100000 and 0x100800, the CPUID
// page from 0x101000 to 0x102000, setup_data records at 0x104000 and 0x104100. BLOB has to fit in
// 32 bits because a setup_data record carries its address in a uint32_t.
constexpr uint64_t ARENA = 0x100000;
constexpr uint64_t BLOB = ARENA, BLOB2 = ARENA + 0x800, CPUID_PAGE = ARENA + 0x1000;
constexpr uint64_t SETUP1 = ARENA + 0x4000, SETUP2 = ARENA + 0x4100;

// Builds the firmware's data in mapped memory. The usual order is SetUp, blob, add_entry,
// setup_record, then pointing bp.hdr.setup_data at the first record before calling the code under
// test.
class CcBlob : public SevTest {
public:
    // SetUp does not clear this, so the table-driven tests assign a fresh boot_params in every
    // row; otherwise a cc_blob_address from the row before could pass for a result.
    boot_params bp{};

    // The table-driven tests call this again for every row, so it has to restore a fresh state. In
    // particular add_entry appends at the current count, and rows that expect a count of 1 need
    // the CPUID table to be empty again.
    void SetUp() override
    {
        SevTest::SetUp();
        config_table_present = false;
        config_table_blob = 0;
        machine().map_arena(ARENA, 0x10000);
    }

    template <typename T> T *at(uint64_t pa) { return static_cast<T *>(phys_to_virt(pa)); }

    // The defaults describe a blob that is accepted: right magic, a CPUID page address that is not
    // 0 and a length of 0x1000. It does not fill the CPUID table, whose count must still be raised
    // from 0 with add_entry.
    cc_blob_sev_info *blob(uint64_t pa, uint64_t cpuid_pa = CPUID_PAGE, uint32_t len = 0x1000)
    {
        auto *b = at<cc_blob_sev_info>(pa);
        b->magic = CC_BLOB_SEV_HDR_MAGIC;
        b->cpuid_phys = cpuid_pa;
        b->cpuid_len = len;
        return b;
    }

    snp_cpuid_table *table() { return at<snp_cpuid_table>(CPUID_PAGE); }

    // Writes to the table at CPUID_PAGE, whatever cpuid_pa was given to blob(). There is no bound
    // check here; 64 calls fill indexes 0 to 63.
    void add_entry(uint32_t fn, uint32_t eax)
    {
        snp_cpuid_table *t = table();
        t->fn[t->count].eax_in = fn;
        t->fn[t->count].eax = eax;
        t->count++;
    }

    // A next of 0 ends the list. The order in which records are written does not matter, since
    // they are linked by address.
    void setup_record(uint64_t pa, uint32_t type, uint32_t address, uint64_t next)
    {
        auto *r = at<cc_setup_data>(pa);
        r->type = type;
        r->len = 4;
        r->cc_blob_address = address;
        r->next = next;
    }
};

TEST_F(CcBlob, WhereTheBlobComesFrom)
{
    struct row {
        const char *name;
        bool config;         // configuration table has the blob at BLOB2
        // The second record is written as kind 7 in every row, so a row disables it by giving it
        // address 0.
        uint32_t first_kind, first_address, second_address;  // setup_data records
        bool want_found;
        uint64_t want_blob;
    };
    const row rows[] = {
        {"configuration table wins over the list", true, 7, BLOB, BLOB, true, BLOB2},
        {"kind-7 record", false, 7, BLOB, 0, true, BLOB},
        {"first kind-7 record holds 0: the second is ignored", false, 7, 0, BLOB, false, 0},
        {"another kind first, then kind 7", false, 1, 0, BLOB, true, BLOB},
        {"no kind-7 record", false, 1, 0, 0, false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        blob(BLOB);
        // Both blobs are valid in every row, so the address that comes back tells which source was
        // chosen.
        blob(BLOB2);
        add_entry(0, 0xD);
        config_table_present = r.config;
        config_table_blob = BLOB2;
        setup_record(SETUP1, r.first_kind, r.first_address, SETUP2);
        setup_record(SETUP2, 7, r.second_address, 0);
        bp = boot_params{};
        bp.hdr.setup_data = SETUP1;
        // The return value, the boot_params field, the accepted address and the installed table
        // must agree: either all four report the blob, or the result is false, both addresses are
        // 0 and the table is empty.
        EXPECT_EQ(snp_init(&bp), r.want_found);
        EXPECT_EQ(bp.cc_blob_address, r.want_blob);
        EXPECT_EQ(accepted_cc_blob, r.want_blob);
        EXPECT_EQ(copied_cpuid_table.count, r.want_found ? 1u : 0u);
    }
    EXPECT_FALSE(snp_init(nullptr));
}

TEST_F(CcBlob, ACutListEndsTheSearchAsItsEndDoes)
{
    struct row {
        const char *name;
        uint64_t first_next, second_next;
    };
    // Both records are kind 1, so no blob can turn up and the walk has to stop by itself. The
    // first row goes SETUP1, SETUP2, SETUP1; a walk that did not notice the repeat would hang the
    // test. In the last row bit 63 is set with the bits below it clear, which is no valid x86-64
    // address.
    const row rows[] = {
        {"loop of two", SETUP2, SETUP1},
        {"self-loop", SETUP1, 0},
        {"non-canonical next", 0x8000000000000000ull, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        blob(BLOB);
        add_entry(0, 0xD);
        setup_record(SETUP1, 1, 0, r.first_next);
        setup_record(SETUP2, 1, 0, r.second_next);
        bp = boot_params{};
        bp.hdr.setup_data = SETUP1;
        EXPECT_FALSE(snp_init(&bp));
        EXPECT_EQ(bp.cc_blob_address, 0u);
    }
}

TEST_F(CcBlob, RejectedBlobsTerminate)
{
    struct row {
        const char *name;
        // Breaks one property of an otherwise acceptable blob, so the termination can be traced to
        // that property.
        std::function<void(CcBlob &)> spoil;
        unsigned set, reason;
    };
    // A wrong magic gives set 0, reason 2; a bad CPUID page or count gives set 1, reason 4. The
    // lengths and counts sit just past the limits: 0xFFF is one byte short of a page, and 65 is
    // one more than the 64 entries accepted in MaximaFromTheWholeTable.
    const row rows[] = {
        {"wrong magic", [](CcBlob &t) { t.at<cc_blob_sev_info>(BLOB)->magic = 0x45444D42; }, 0, 2},
        {"no CPUID page", [](CcBlob &t) { t.at<cc_blob_sev_info>(BLOB)->cpuid_phys = 0; }, 1, 4},
        {"CPUID page 0xFFF long", [](CcBlob &t) { t.at<cc_blob_sev_info>(BLOB)->cpuid_len = 0xFFF; }, 1, 4},
        {"count 0", [](CcBlob &t) { t.table()->count = 0; }, 1, 4},
        {"count 65", [](CcBlob &t) { t.table()->count = 65; }, 1, 4},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        blob(BLOB);
        add_entry(0, 0xD);
        // Has to come after blob and add_entry, which would undo the damage: a count set to 0
        // earlier would be back at 1.
        r.spoil(*this);
        setup_record(SETUP1, 7, BLOB, 0);
        bp = boot_params{};
        bp.hdr.setup_data = SETUP1;
        guest_termination t = expect_terminate([&] { snp_init(&bp); });
        EXPECT_EQ(t.set, r.set);
        EXPECT_EQ(t.reason, r.reason);
        EXPECT_EQ(copied_cpuid_table.count, 0u) << "nothing installed";
    }
}

TEST_F(CcBlob, MaximaFromTheWholeTable)
{
    // 64 entries: the maxima come from anywhere in them, the last of a leaf
    // wins, a maximum without its leaf keeps its value, and the whole 0xC10
    // bytes are copied.
    struct row {
        const char *name;
        bool hypervisor_leaves;  // entries for 0x40000000 at 10 and 50
        uint32_t want_hypervisor;
    };
    const row rows[] = {
        {"no 0x40000000 entry: stays at its value", false, 0},
        {"two 0x40000000 entries: the later one", true, 0x40000010},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        blob(BLOB);
        // Fills the table with leaves 0x100 to 0x13F, none of which is a range's base leaf, before
        // some are overwritten below.
        for (uint32_t i = 0; i < 64; i++)
            add_entry(0x100 + i, i);
        table()->fn[3] = {};
        table()->fn[3].eax_in = 0x80000000, table()->fn[3].eax = 0x80000008;
        // Entry 3 gives 0x80000008 and entry 40 gives 0x80000021, so the expected extended maximum
        // shows that the scan goes on after its first match. Leaf 0 sits in entry 63, so a scan
        // that stops one short misses it.
        table()->fn[40].eax_in = 0x80000000, table()->fn[40].eax = 0x80000021;
        table()->fn[63].eax_in = 0, table()->fn[63].eax = 0x10;
        if (r.hypervisor_leaves) {
            table()->fn[10].eax_in = 0x40000000, table()->fn[10].eax = 0x40000001;
            table()->fn[50].eax_in = 0x40000000, table()->fn[50].eax = 0x40000010;
        }
        // A nonzero reserved field makes the memcmp below fail if the copy takes the count and
        // entries but leaves out the rest of the header.
        table()->__reserved2 = 0x55;
        setup_record(SETUP1, 7, BLOB, 0);
        bp = boot_params{};
        bp.hdr.setup_data = SETUP1;
        ASSERT_TRUE(snp_init(&bp));
        EXPECT_EQ(standard_leaf_max, 0x10u);
        EXPECT_EQ(extended_leaf_max, 0x80000021u);
        EXPECT_EQ(hypervisor_leaf_max, r.want_hypervisor);
        EXPECT_EQ(std::memcmp(&copied_cpuid_table, table(), sizeof(snp_cpuid_table)), 0);
    }
}

TEST_F(CcBlob, BlobFoundButGuestDisagrees)
{
    // SEV and SEV-ES but no SNP in the status.
    reset_all(3);
    machine().map_arena(ARENA, 0x10000);
    blob(BLOB);
    add_entry(0, 0xD);
    setup_record(SETUP1, 7, BLOB, 0);
    bp = boot_params{};
    bp.hdr.setup_data = SETUP1;
    EXPECT_EQ(expect_fatal([&] { establish_sev_mode(&bp); }),
              "SEV-SNP supported indicated by CC blob, but not SEV status MSR.");

    // CPUID, asked again once the table is in, denies SEV.
    reset_all(7);
    machine().map_arena(ARENA, 0x10000);
    blob(BLOB);
    add_entry(0, 0xD);
    setup_record(SETUP1, 7, BLOB, 0);
    bp = boot_params{};
    bp.hdr.setup_data = SETUP1;
    // Denies SEV in leaf 0x8000001F just after the table has been installed. Earlier queries
    // return false here, so the guest gets past its first look at CPUID and fails at the second.
    machine().on_cpuid = [](uint32_t leaf, uint32_t, cpuid_regs *out) {
        if (leaf != 0x8000001F || copied_cpuid_table.count == 0)
            return false;
        *out = {0, 0, 0, 0};
        return true;
    };
    EXPECT_EQ(expect_fatal([&] { establish_sev_mode(&bp); }),
              "SEV-SNP support indicated by CC blob, but not CPUID.");

    // SEV not active at all: a found blob is not judged.
    reset_all(0);
    machine().map_arena(ARENA, 0x10000);
    blob(BLOB);
    add_entry(0, 0xD);
    setup_record(SETUP1, 7, BLOB, 0);
    bp = boot_params{};
    bp.hdr.setup_data = SETUP1;
    establish_sev_mode(&bp);
    // The address is still recorded, but with a status of 0 there is neither an encryption mask
    // nor a fatal message.
    EXPECT_EQ(bp.cc_blob_address, BLOB);
    EXPECT_EQ(memory_encryption_mask, 0u);
    EXPECT_TRUE(fatal_text.empty());
}

TEST_F(CcBlob, BlobAboveFourGibIsKeptWholeButNotRecordedTruncated)
{
    // Only a configuration-table blob can lie above 4 GiB.
    const uint64_t high = 0x100000000ull + BLOB;
    machine().map_arena(high, 0x10000);
    // The blob lies at 0x100100000. Cut to 32 bits that would be 0x100000, which is BLOB, a
    // believable but wrong address; so the 32-bit record has to stay 0 while accepted_cc_blob
    // keeps the full value.
    blob(high, high + 0x1000);
    *at<snp_cpuid_table>(high + 0x1000) = {};
    at<snp_cpuid_table>(high + 0x1000)->count = 1;
    config_table_present = true;
    config_table_blob = high;
    ASSERT_TRUE(snp_init(&bp));
    EXPECT_EQ(accepted_cc_blob, high);
    EXPECT_EQ(bp.cc_blob_address, 0u);
}

}  // namespace

// The identity map as the SNP mapping step sees it: the ranges it asks for.
std::vector<std::pair<uint64_t, uint64_t>> mapped_ranges;
// Records the calls in order and maps nothing. The list outlives a test, so tests that read it
// clear it first.
void add_identity_range(u64 start, u64 end) { mapped_ranges.push_back({start, end}); }

namespace {

TEST_F(CcBlob, WithoutSnpNothingIsMappedAndOnlyTheCheckRuns)
{
    struct row {
        const char *name;
        uint64_t status, accepted;
    };
    // Mapping needs both the SNP status bit and an accepted blob; each row lacks one of them.
    const row rows[] = {
        {"SEV-ES without SNP, a blob accepted", 3, BLOB},
        // Address 0 is not taken for a blob.
        {"SNP but no blob accepted", 7, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        blob(BLOB);
        mapped_ranges.clear();
        sev_status_word = r.status;
        accepted_cc_blob = r.accepted;
        memory_encryption_mask = 0;
        EXPECT_EQ(map_snp_pages_then_check(0x7000), 0x7000u);
        EXPECT_TRUE(mapped_ranges.empty()) << mapped_ranges.size() << " ranges mapped";
        EXPECT_EQ(machine().cr3, 0u) << "the check, with no mask, loads no table";
    }
}

TEST_F(CcBlob, UnderSnpTheBlobAndCpuidPageAreMappedBeforeTheCheck)
{
    struct row {
        const char *name;
        uint64_t cpuid_phys;
        uint32_t cpuid_len;
        std::pair<uint64_t, uint64_t> want_cpuid_range;
    };
    // In the second row the page starts at 0xFFFFFFFFFFFFF000, and adding 0x2000 would wrap round
    // to 0x1000. The expected end is therefore held at the highest address.
    const row rows[] = {
        {"page after the blob", CPUID_PAGE, 0x1000, {CPUID_PAGE, CPUID_PAGE + 0x1000}},
        {"page at the top of the address space", ~0ull - 0xFFF, 0x2000, {~0ull - 0xFFF, ~0ull}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        mapped_ranges.clear();
        blob(BLOB, r.cpuid_phys, r.cpuid_len);
        sev_status_word = 7;
        memory_encryption_mask = 1ull << 51;
        accepted_cc_blob = BLOB;
        machine().rdrand_results = {{true, 42}};
        std::vector<std::pair<uint64_t, uint64_t>> at_check;
        // Takes a copy when the table at 0x7000 is loaded instead of looking at the list
        // afterwards, so a range added later would be missing from it. If the load does not
        // happen, the copy stays empty and the comparison fails.
        machine().on_write_cr3 = [&](uint64_t v) {
            if (v == 0x7000)
                at_check = mapped_ranges;
        };
        EXPECT_EQ(map_snp_pages_then_check(0x7000), 0x7000u);
        const std::vector<std::pair<uint64_t, uint64_t>> want = {{BLOB, BLOB + 0x28}, r.want_cpuid_range};
        EXPECT_EQ(at_check, want) << "both mapped before the new table is tried";
    }
}

}  // namespace
