/*
 * Runs probe_disk_drives against a fake disk BIOS and checks what it leaves in boot_params: the
 * drive records, the disk signatures and the count kept for each. SetUp builds a header, command
 * line and heap with which sectors can be read; a test then adds drives, probes once and looks at
 * boot_params, the BIOS call log and the reads the fake recorded. The tables run many cases in one
 * test, so each row calls SetUp again before it adds its drives, or state from the row before
 * would leak in.
 */
#include <gtest/gtest.h>

#include <vector>

#include "realmode/edd.h"
#include "rm_test_util.h"

namespace {

constexpr u32 CMDLINE = 0x20000;

class RealmodeEdd : public ::testing::Test {
protected:
    // rm().bios holds a reference to this object, so drives added after SetUp are seen by the
    // probe, and the lengths and reads the fake records can be checked afterwards.
    fake_disk_bios disks;

    void SetUp() override
    {
        reset_realmode();
        // Assigned in place: the object stays where it is while the drives and logs of an earlier
        // table row are dropped.
        disks = fake_disk_bios{};
        fill_io_port_access_table();
        boot_params.hdr.loadflags = LOADED_HIGH | CAN_USE_HEAP;
        boot_params.hdr.heap_end_ptr = 0xfe00;
        boot_params.hdr.cmd_line_ptr = CMDLINE;
        rm().store_cmdline(CMDLINE, "");
        rm().bss_end = 0x5dc0;
        // The heap starts right at the end of the zero-initialised data, with nothing allocated
        // yet. Its end, 0xfbfc, is 1 KiB below a stack pointer of 0xfffc.
        setup_heap_next = 0x5dc0;
        setup_heap_end = 0xfbfc;
        rm().bios = std::ref(disks);
    }

    void cmdline(const char *s) { rm().store_cmdline(CMDLINE, s); }

    // A drive with extensions, 512-byte sectors and a boot sector.
    void add_drive(u8 d, u32 signature, bool boot_signature = true)
    {
        fake_drive drive;
        drive.params = edd_params_with_sector_size(512);
        drive.first_sector = mbr_sector(signature, boot_signature);
        disks.drives[d] = drive;
    }

    // Counts INT 13h calls by the function number in AH at the time of the call. The log keeps the
    // input registers apart, so a status the BIOS returns in AH does not disturb the count.
    unsigned calls_of(u8 ah) const
    {
        unsigned n = 0;
        for (const auto &c : rm().bios_log)
            if (c.vector == 0x13 && c.in.ah == ah)
                n++;
        return n;
    }

    // The records are compared as raw bytes, so a stray write into any field or padding of any
    // record is noticed, not only one into the fields that other tests name.
    bool edd_fields_all_zero() const
    {
        const u8 *records = reinterpret_cast<const u8 *>(boot_params.eddbuf);
        for (size_t i = 0; i < sizeof(boot_params.eddbuf); i++)
            if (records[i])
                return false;
        for (unsigned i = 0; i < EDD_MBR_SIG_MAX; i++)
            if (boot_params.edd_mbr_sig_buffer[i])
                return false;
        return boot_params.eddbuf_entries == 0 && boot_params.edd_mbr_sig_buf_entries == 0;
    }
};

TEST_F(RealmodeEdd, OptionsChooseWhatIsProbed)
{
    struct row {
        const char *line;
        // What a line should lead to: drive records being made, first sectors being read for their
        // signatures, and the progress text being printed. The three vary separately: "quiet"
        // silences the text but still probes, and "edd=skip" drops only the signatures.
        bool probe, signatures, text;
    };
    // Matching is not the same for all values. A letter after "skipmbr" changes nothing, while
    // "offX" is no longer "off" and gives the full probe.
    const row rows[] = {
        {"", true, true, true},
        {"edd=on", true, true, true},
        {"edd=", true, true, true},
        {"edd=off", false, false, false},
        {"edd=skipmbr", true, false, true},
        {"edd=skip", true, false, true},
        {"edd=skipmbrX", true, false, true},  // seven bytes are compared
        {"edd=offX", true, true, true},
        {"edd=off edd=on", true, true, true},  // the last value counts
        {"quiet", true, true, false},
        {"edd=skip quiet", true, false, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        SetUp();
        cmdline(r.line);
        // Has to follow SetUp, which empties the set of drives.
        add_drive(0x80, 0x12345678);
        probe_disk_drives();
        EXPECT_EQ(boot_params.eddbuf_entries, r.probe ? 1 : 0);
        EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], r.signatures ? 0x12345678u : 0u);
        EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, r.signatures ? 1 : 0);
        EXPECT_EQ(rm().screen_text(), r.text ? "Probing EDD (edd=off to disable)... ok\r\n" : "");
        // Switched off means no BIOS call whatever, not even an extension check, and no byte
        // written to the records or signatures.
        if (!r.probe) {
            EXPECT_TRUE(rm().bios_log.empty());
            EXPECT_TRUE(edd_fields_all_zero());
        }
        // Skipping signatures must mean that the sector is not read at all, rather than read and
        // then ignored.
        if (r.probe && !r.signatures) {
            EXPECT_EQ(calls_of(0x02), 0u);
        }
    }
}

TEST_F(RealmodeEdd, CommandLineAboveOneMegabyteProbesEverythingQuietly)
{
    // The first address past 1 MiB. No option can be found there, so the probe does all its work,
    // but without the progress text that an empty line within reach would give.
    boot_params.hdr.cmd_line_ptr = 0x100000;
    add_drive(0x80, 0xcafe0001);
    probe_disk_drives();
    EXPECT_EQ(boot_params.eddbuf_entries, 1);
    EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], 0xcafe0001u);
    EXPECT_EQ(rm().screen_text(), "");
}

TEST_F(RealmodeEdd, RecordOfADrive)
{
    fake_drive d;
    d.version = 0x21;
    d.interface_support = 0x0005;
    d.params = edd_params_with_sector_size(512);
    // The geometry call packs a ten-bit cylinder number: CH has the low eight bits and the top two
    // bits of CL are bits 8 and 9. The low six bits of CL are the sector count. With both
    // registers 0xff that gives cylinder 0x3ff and 0x3f sectors, so a wrong mask or shift shows
    // up.
    d.ch = 0xff;
    d.cl = 0xff;
    d.dh = 0x0f;
    disks.drives[0x80] = d;
    probe_disk_drives();

    ASSERT_EQ(boot_params.eddbuf_entries, 1);
    const edd_info &ei = boot_params.eddbuf[0];
    EXPECT_EQ(ei.device, 0x80);
    EXPECT_EQ(ei.version, 0x21);
    EXPECT_EQ(ei.interface_support, 0x0005);
    EXPECT_EQ(ei.legacy_max_cylinder, 0x3ff);
    EXPECT_EQ(ei.legacy_max_head, 0x0f);
    EXPECT_EQ(ei.legacy_sectors_per_track, 0x3f);
    // The buffer size goes in; the BIOS's bytes come back untouched.
    ASSERT_EQ(disks.params_length_seen.size(), 1u);
    EXPECT_EQ(disks.params_length_seen[0], 74);
    EXPECT_EQ(std::memcmp(ei.params, d.params.data(), 74), 0);

    // The three calls for the drive: extension check, parameters, geometry.
    std::vector<rm_bios_call> log;
    for (const auto &c : rm().bios_log)
        if (c.vector == 0x13)
            log.push_back(c);
    // At least three, because reading the first sector may add a further INT 13h call after them.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].in.ax, 0x4100);
    // The extension check must pass 0x55aa in BX, the value that the BIOS interface defines for
    // this call.
    EXPECT_EQ(log[0].in.bx, 0x55aa);
    EXPECT_EQ(log[0].in.dl, 0x80);
    EXPECT_EQ(log[1].in.ah, 0x48);
    EXPECT_EQ(log[1].in.ds, rm().ds);
    EXPECT_EQ(log[2].in.ah, 0x08);
    EXPECT_EQ(log[2].in.dl, 0x80);
    // A fresh register frame has ES equal to DS, so a zero ES here shows that ES:DI was cleared on
    // purpose for the geometry call.
    EXPECT_EQ(log[2].in.es, 0);
    EXPECT_EQ(log[2].in.di, 0);
}

TEST_F(RealmodeEdd, GeometryFailureKeepsTheRecordWithoutIt)
{
    fake_drive d;
    // Only the geometry call fails. The extension calls before it succeeded, so the drive still
    // counts as a record and its three legacy fields stay zero.
    d.geometry = false;
    disks.drives[0x80] = d;
    probe_disk_drives();
    ASSERT_EQ(boot_params.eddbuf_entries, 1);
    EXPECT_EQ(boot_params.eddbuf[0].device, 0x80);
    EXPECT_EQ(boot_params.eddbuf[0].legacy_max_cylinder, 0);
    EXPECT_EQ(boot_params.eddbuf[0].legacy_max_head, 0);
    EXPECT_EQ(boot_params.eddbuf[0].legacy_sectors_per_track, 0);
}

TEST_F(RealmodeEdd, DriveShapes)
{
    // The shape of one fake drive. Without `disk` it gets no first sector, which makes the read
    // fail; without `extensions` it gets no record, though its sector can still be read.
    struct drive_row {
        u8 number;
        bool extensions;
        bool disk;
        bool boot_signature;
    };
    struct row {
        const char *what;
        std::vector<drive_row> drives;
        unsigned want_records;
        std::vector<u8> want_devices;
        // A slot is the drive number less 0x80, so a missing drive leaves a gap. Drives 0x80 and
        // 0x82 fill slots 0 and 2, and slot 1 stays zero.
        std::vector<u8> want_signature_slots;
        // One more than the highest slot whose sector ended in 0xAA55, not the number of
        // signatures found. Slots 0 and 2 give 3; drive 0x8f alone gives 16.
        u8 want_sig_entries;
    };
    const row rows[] = {
        {"eight drives with extensions: six records, eight signatures",
         {{0x80, true, true, true}, {0x81, true, true, true}, {0x82, true, true, true}, {0x83, true, true, true},
          {0x84, true, true, true}, {0x85, true, true, true}, {0x86, true, true, true}, {0x87, true, true, true}},
         6, {0x80, 0x81, 0x82, 0x83, 0x84, 0x85}, {0, 1, 2, 3, 4, 5, 6, 7}, 8},
        {"0x80 and 0x82 with boot signatures, no 0x81",
         {{0x80, true, true, true}, {0x82, true, true, true}}, 2, {0x80, 0x82}, {0, 2}, 3},
        {"a drive without extensions: no record, its signature still read",
         {{0x80, false, true, true}}, 0, {}, {0}, 1},
        {"a sector without 0xAA55: the signature lands, the count stays",
         {{0x80, true, true, true}, {0x83, true, true, false}}, 2, {0x80, 0x83}, {0, 3}, 1},
        {"a drive whose read fails keeps its record",
         {{0x80, true, false, false}}, 1, {0x80}, {}, 0},
        {"the last drive number", {{0x8f, true, true, true}}, 1, {0x8f}, {15}, 16},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        for (const auto &dr : r.drives) {
            fake_drive d;
            d.extensions = dr.extensions;
            d.params = edd_params_with_sector_size(512);
            // The drive number is part of the signature, so slot n must hold 0xa0000080 + n. A
            // signature stored in the wrong slot cannot pass.
            if (dr.disk)
                d.first_sector = mbr_sector(0xa0000000u + dr.number, dr.boot_signature);
            disks.drives[dr.number] = d;
        }
        probe_disk_drives();
        EXPECT_EQ(boot_params.eddbuf_entries, r.want_records);
        for (size_t i = 0; i < r.want_devices.size(); i++)
            EXPECT_EQ(boot_params.eddbuf[i].device, r.want_devices[i]) << i;
        // Records past the expected ones must be untouched. With eight drives this also shows that
        // the seventh and eighth did not overwrite one of the six.
        for (size_t i = r.want_devices.size(); i < EDDMAXNR; i++)
            EXPECT_EQ(boot_params.eddbuf[i].device, 0) << i;
        for (unsigned slot = 0; slot < 16; slot++) {
            bool want = std::find(r.want_signature_slots.begin(), r.want_signature_slots.end(), slot) !=
                        r.want_signature_slots.end();
            EXPECT_EQ(boot_params.edd_mbr_sig_buffer[slot], want ? 0xa0000080u + slot : 0u) << slot;
        }
        EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, r.want_sig_entries);
        // Every drive number is asked, whether or not it has a record.
        EXPECT_EQ(calls_of(0x41), 16u);
    }
}

// The sector buffer: aligned in linear memory to the sector size, at least
// 512 bytes, within the heap. Bytes beyond the heap end (where the stack
// lives) are never written, whatever sector size the BIOS reports.
TEST_F(RealmodeEdd, SectorBufferStaysInsideTheHeap)
{
    struct row {
        const char *what;
        u16 reported;        // bytes_per_sector the BIOS reports
        size_t sector;       // bytes a read writes
        u16 heap_end;        // setup_heap_end
        u16 heap_end_ptr;
        bool want_read;
        // The reported size, with 0 taken as 512. Alignment and length differ for 256: the address
        // needs only a multiple of 256, yet 512 bytes must be free.
        u32 want_alignment;
    };
    // The free heap begins at 0x5dc0. Rounded up for 4096-byte sectors that is 0x6000, so the
    // buffer would end at 0x7000, past both 0x6800 and 0x6f00. For 512 bytes it is 0x5e00 to
    // 0x6000, which exactly meets the last row's heap end.
    const row rows[] = {
        {"512-byte sectors", 512, 512, 0xfbfc, 0xfe00, true, 512},
        {"0 means 512", 0, 512, 0xfbfc, 0xfe00, true, 512},
        {"4096-byte sectors", 4096, 4096, 0xfbfc, 0xfe00, true, 4096},
        {"256 reported: the buffer is still 512 bytes", 256, 512, 0xfbfc, 0xfe00, true, 256},
        {"a sector of 0xFFFF bytes does not fit", 0xffff, 0, 0xfbfc, 0xfe00, false, 0},
        {"4096 that would end past the heap end", 4096, 4096, 0x6800, 0xfe00, false, 0},
        // The heap end is below the loader's heap_end_ptr when the stack is low:
        // a buffer that fits under heap_end_ptr may still reach the stack.
        {"heap end below heap_end_ptr", 4096, 4096, 0x6f00, 0x9e00, false, 0},
        {"512 that fits just below the heap end", 512, 512, 0x5e00 + 0x200, 0xfe00, true, 512},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        setup_heap_end = r.heap_end;
        boot_params.hdr.heap_end_ptr = r.heap_end_ptr;
        fake_drive d;
        d.extensions = true;
        d.params = edd_params_with_sector_size(r.reported);
        d.first_sector = mbr_sector(0x5151aaaa, true, r.sector ? r.sector : 512);
        disks.drives[0x80] = d;
        u8 *seg = rm_segment();
        // Marks everything from the heap end to the end of the 64 KiB segment, so that a single
        // byte written there by the probe is found below.
        std::memset(seg + r.heap_end, 0xee, 0x10000 - r.heap_end);

        probe_disk_drives();

        // Fatal on a mismatch, since reads[0] is used further down.
        ASSERT_EQ(disks.reads.size(), r.want_read ? 1u : 0u);
        for (u32 i = r.heap_end; i < 0x10000; i++)
            ASSERT_EQ(seg[i], 0xee) << "byte " << i << " beyond the heap end";
        if (!r.want_read) {
            EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], 0u);
            continue;
        }
        const fake_sector_read &rd = disks.reads[0];
        u32 linear = rd.es * 16u + rd.bx;
        EXPECT_EQ(rd.es, rm().ds);
        EXPECT_EQ(linear % r.want_alignment, 0u);
        EXPECT_GE(rd.bx, 0x5dc0);
        // The end is checked with at least 512 bytes, even if the read itself wrote fewer, because
        // that much of the buffer is always claimed.
        EXPECT_LE(rd.bx + std::max<u32>(rd.bytes, 512), r.heap_end);
        EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], 0x5151aaaau);
        EXPECT_EQ(setup_heap_next, 0x5dc0);  // scratch: the heap does not move
    }
}

TEST_F(RealmodeEdd, SectorBufferIsClearedBeforeTheRead)
{
    // A BIOS that writes fewer bytes than the sector (here 256 of them) leaves
    // zeros behind, not earlier heap contents that look like a boot sector.
    fake_drive d;
    d.params = edd_params_with_sector_size(256);
    // These bytes fill only the first half of a 512-byte buffer. The disk signature at 0x1b8 and
    // the boot mark at 0x1fe both lie in the second half, which the read leaves alone.
    d.first_sector = std::vector<u8>(256, 0x22);
    disks.drives[0x80] = d;
    std::memset(rm_segment() + 0x5dc0, 0x55, 0x1000);
    // 0x5e00 is 0x5dc0 rounded up to 256, the place of the buffer. Without clearing, this old
    // 0xAA55 and the fill around it would pass for a boot sector with signature 0x55555555 and a
    // count of 1.
    rm_segment()[0x5e00 + 0x1fe] = 0x55;
    rm_segment()[0x5e00 + 0x1ff] = 0xaa;
    probe_disk_drives();
    ASSERT_EQ(disks.reads.size(), 1u);
    EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], 0u);
    EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, 0);
}

TEST_F(RealmodeEdd, WithoutTheHeapNoSignatureIsRead)
{
    boot_params.hdr.loadflags = LOADED_HIGH;
    // Next and end are equal, so no buffer fits. The records do not need one and are still made
    // for both drives, while no sector read is issued.
    setup_heap_end = setup_heap_next;
    add_drive(0x80, 0x77777777);
    add_drive(0x81, 0x88888888);
    probe_disk_drives();
    EXPECT_EQ(boot_params.eddbuf_entries, 2);
    EXPECT_EQ(calls_of(0x02), 0u);
    EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], 0u);
    EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, 0);
}

}  // namespace
