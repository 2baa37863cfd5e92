/*
 * Obtains the initial RAM disk and hands it to the kernel proper through a firmware configuration
 * table. load_initial_ramdisk first asks load_from_device; if that gives EFI_NOT_FOUND, it turns
 * to load_files_from_option, which joins the files named in the load options into one block of
 * pages. Either way publish records the base and size. The byte count the pages were allocated for
 * travels along separately, so that a failure frees the right number of pages. Having no disk at
 * all counts as success.
 */
#include "firmware/devices/initrd.h"

#include "firmware/flow/load_options.h"
#include "firmware/flow/options.h"
#include "firmware/security/measure.h"
#include "firmware/services/boot_services.h"
#include "firmware/services/console.h"
#include "firmware/services/helpers.h"
#include "lib/libc.h"

// The node length of 20 covers a 4-byte header and the 16-byte GUID; the end node is a bare 4-byte
// header.
const initrd_vendor_media_path initrd_media_path = {
    DEVICE_PATH_MEDIA, DEVICE_PATH_MEDIA_VENDOR, 20, ORVEK_EFI_INITRD_MEDIA_GUID,
    DEVICE_PATH_END,   DEVICE_PATH_END_ENTIRE,   4,
};

namespace {

constexpr u64 READ_CHUNK = 0x100000;
constexpr u32 FILE_NAME_UNITS = 256;
// Holds no terminator, so its sizeof of 14 bytes is exactly the length to compare.
const efi_char16_t initrd_prefix[7] = {'i', 'n', 'i', 't', 'r', 'd', '='};

// The file loader's allocation: below the soft limit when one applies, below the
// hard limit when the soft one has no room.
efi_status_t allocate_for_files(u64 size, u64 *out, u64 soft_limit, u64 hard_limit)
{
    if (soft_limit < hard_limit) {
        // EFI_OUT_OF_RESOURCES alone moves on to the hard limit; success and every other error end
        // here. Without a soft limit below the hard one there is a single attempt.
        const efi_status_t status = allocate_pages_below(size, out, soft_limit);
        if (status != EFI_OUT_OF_RESOURCES)
            return status;
    }
    return allocate_pages_below(size, out, hard_limit);
}

// Owns the open volume and the page block while files are joined. total is the byte count from
// which the block's pages are worked out, so the two must change together for fail to release the
// right pages.
struct file_loader {
    efi_file_protocol_t *root = nullptr;
    u64 block = 0, total = 0;

    void close_root()
    {
        if (root)
            (void)root->close(root);
        root = nullptr;
    }
    // Everything a failing step leaves behind goes.
    efi_status_t fail(efi_file_protocol_t *file, efi_status_t status)
    {
        if (file)
            (void)file->close(file);
        close_root();
        free_pages_for_size(total, block);
        block = total = 0;
        return status;
    }
};

bool is_separator(efi_char16_t c) { return c == '/' || c == '\\'; }

// `allocated` is the byte count the pages were allocated for.
efi_status_t publish(u64 base, u64 size, u64 allocated, orvek_efi_initrd **out)
{
    // The record lives in pool memory because the configuration table keeps a pointer to it, not a
    // copy. publish takes over the pages: each failure frees them, and on success they stay with
    // the installed table.
    void *pool = nullptr;
    efi_status_t status = firmware_allocate_pool(EFI_LOADER_DATA, sizeof(orvek_efi_initrd), &pool);
    if (status != EFI_SUCCESS) {
        free_pages_for_size(allocated, base);
        return status;
    }
    auto *record = static_cast<orvek_efi_initrd *>(pool);
    record->base = base;
    record->size = size;
    status = firmware_install_configuration_table(&ORVEK_EFI_INITRD_MEDIA_GUID, record);
    if (status != EFI_SUCCESS) {
        (void)firmware_free_pool(record);
        free_pages_for_size(allocated, base);
        return status;
    }
    if (out)
        *out = record;
    return EFI_SUCCESS;
}

// The LoadFile2 road. EFI_NOT_FOUND (from finding the device or from the
// allocation) lets the caller try the files.
efi_status_t load_from_device(u64 hard_limit, u64 *base, u64 *size, u64 *allocated)
{
    // A copy on the stack: 32-bit firmware reaches the caller's stack whatever
    // the image's own placement.
    const initrd_vendor_media_path media = initrd_media_path;
    const void *path = &media;
    efi_handle_t device = nullptr;
    efi_status_t status = firmware_locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &device);
    if (status != EFI_SUCCESS)
        return status;
    void *load_file = nullptr;
    status = firmware_handle_protocol(device, &EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file);
    if (status != EFI_SUCCESS)
        return status;

    u64 reported = 0;
    // A null buffer asks for the size alone, so EFI_BUFFER_TOO_SMALL is the expected answer.
    // Anything else becomes EFI_LOAD_ERROR, which, unlike EFI_NOT_FOUND, keeps the caller from
    // falling back to the files.
    status = firmware_load_file2(load_file, path, &reported, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    // An empty device has nothing to load: no pages (a zero-page request is
    // no allocation at all), a record of size 0.
    if (reported == 0) {
        firmware_log(FW_LOG_INFO "Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path\n");
        *base = *size = *allocated = 0;
        return EFI_SUCCESS;
    }
    u64 block = 0;
    status = allocate_pages_below(reported, &block, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    // The device may report fewer bytes on the load; the pages were sized for
    // the first answer, and that is what is released.
    u64 loaded = reported;
    status = firmware_load_file2(load_file, path, &loaded, reinterpret_cast<void *>(static_cast<uintptr_t>(block)));
    if (status != EFI_SUCCESS || loaded > reported) {
        free_pages_for_size(reported, block);
        return EFI_LOAD_ERROR;
    }
    firmware_log(FW_LOG_INFO "Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path\n");
    // A failed measurement does not stop the load; it just leaves out the message.
    if (loaded && extend_pcr_with_buffer(block, loaded, EVENT_INITRD) == EFI_SUCCESS)
        firmware_log(FW_LOG_INFO "Measured initrd data into PCR 9\n");
    *base = block;
    *size = loaded;
    *allocated = reported;
    return EFI_SUCCESS;
}

}  // namespace

efi_status_t load_files_from_option(const void *loaded_image, const efi_char16_t *prefix, u64 prefix_size,
                                    u64 soft_limit, u64 hard_limit, u64 *address, u64 *size)
{
    if (!address || !size)
        return EFI_INVALID_PARAMETER;

    const auto *image = static_cast<const efi_loaded_image_64_t *>(loaded_image);
    const void *options = reinterpret_cast<const void *>(static_cast<uintptr_t>(image->load_options));
    u32 options_size = image->load_options_size;
    unwrap_load_option(&options, &options_size);
    // Units are read byte by byte: repaired options may start at an odd address.
    const u8 *text = static_cast<const u8 *>(options);
    u64 remaining = text ? options_size / 2 : 0;
    const u64 prefix_units = prefix_size / 2;
    const u64 chunk = stub_option_flags.nochunk ? ~0ull : READ_CHUNK;

    file_loader loader;
    efi_char16_t name[FILE_NAME_UNITS];
    alignas(8) u8 info[EFI_FILE_INFO_BUFFER_SIZE];

    for (;;) {
        u64 k = 0;
        bool found = false;
        // The strict comparison demands at least one unit after the prefix. In "initrd=a initrd=b"
        // the first match is at 0 and the name a ends with the space at 8, so the next search
        // starts at unit 9 and finds the second prefix there.
        for (; k + prefix_units < remaining; k++) {
            if (memcmp(text + 2 * k, prefix, prefix_size) == 0) {
                found = true;
                break;
            }
        }
        if (!found)
            break;

        u64 at = k + prefix_units;
        while (at < remaining && is_separator(load_option_unit(text, at)))
            at++;
        u32 length = 0;
        // One unit is held back for the terminator, so a name has at most 255 units. Slashes are
        // turned into backslashes, the separator that EFI file paths use.
        while (length < FILE_NAME_UNITS - 1 && at < remaining) {
            const efi_char16_t c = load_option_unit(text, at++);
            if (c == 0 || c == ' ' || c == '\n')
                break;
            name[length++] = c == '/' ? '\\' : c;
        }
        name[length] = 0;
        text += 2 * at;
        remaining -= at;

        // The volume is opened at the first named file, so options without the prefix never touch
        // it, and it then serves the later names too.
        if (!loader.root) {
            void *fs = nullptr;
            efi_status_t status = firmware_handle_protocol(
                reinterpret_cast<efi_handle_t>(static_cast<uintptr_t>(image->device_handle)),
                &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
            if (status != EFI_SUCCESS) {
                firmware_log(FW_LOG_ERROR "ERROR: Failed to handle fs_proto\n");
                return loader.fail(nullptr, status);
            }
            auto *volume = static_cast<efi_simple_file_system_protocol_t *>(fs);
            status = volume->open_volume(volume, &loader.root);
            if (status != EFI_SUCCESS) {
                // A failed open may leave something in root; clearing it keeps fail from closing
                // it.
                loader.root = nullptr;
                firmware_log(FW_LOG_ERROR "ERROR: Failed to open volume\n");
                return loader.fail(nullptr, status);
            }
        }

        efi_file_protocol_t *file = nullptr;
        efi_status_t status = loader.root->open(loader.root, &file, name, EFI_FILE_MODE_READ, 0);
        if (status != EFI_SUCCESS) {
            firmware_log(FW_LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
            return loader.fail(nullptr, status);
        }
        u64 info_size = sizeof(info);
        status = file->get_info(file, const_cast<efi_guid_t *>(&EFI_FILE_INFO_ID), &info_size, info);
        if (status != EFI_SUCCESS) {
            firmware_log(FW_LOG_ERROR "ERROR: Failed to get file info\n");
            return loader.fail(file, status);
        }
        u64 file_size;
        memcpy(&file_size, info + EFI_FILE_INFO_FILE_SIZE_OFFSET, sizeof(file_size));

        u64 new_total;
        // The margin of one page below the 64-bit limit keeps the rounding up to whole pages from
        // wrapping.
        if (__builtin_add_overflow(loader.total, file_size, &new_total) || new_total > ~0ull - EFI_PAGE_SIZE) {
            firmware_log(FW_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
            return loader.fail(file, EFI_OUT_OF_RESOURCES);
        }
        // A new block is needed only when the sum reaches another page. With 4096-byte pages, 5000
        // bytes plus 3000 stay within 2 pages and the block is reused; 1000 more make 9000, so 3
        // pages are allocated, 8000 bytes copied and the old block freed.
        if (pages_for(new_total) > pages_for(loader.total)) {
            u64 grown = 0;
            status = allocate_for_files(new_total, &grown, soft_limit, hard_limit);
            if (status != EFI_SUCCESS) {
                firmware_log(FW_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
                return loader.fail(file, status);
            }
            if (loader.total) {
                memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(grown)),
                       reinterpret_cast<const void *>(static_cast<uintptr_t>(loader.block)), loader.total);
                free_pages_for_size(loader.total, loader.block);
            }
            loader.block = grown;
        }

        // The block is counted at its new size from here: a failing read
        // releases all of it.
        const u64 old_total = loader.total;
        loader.total = new_total;
        u64 done = 0;
        while (done < file_size) {
            // With the default chunk of 1 MiB a file of 2.5 MiB takes at least three requests;
            // nochunk makes the limit so large that the whole rest is asked for at once.
            u64 request = file_size - done < chunk ? file_size - done : chunk;
            status = file->read(file, &request,
                                reinterpret_cast<void *>(static_cast<uintptr_t>(loader.block + old_total + done)));
            // A read that delivers nothing or more than asked would never end
            // or would write past the block.
            if (status == EFI_SUCCESS && (request == 0 || request > file_size - done))
                status = EFI_DEVICE_ERROR;
            if (status != EFI_SUCCESS) {
                firmware_log(FW_LOG_ERROR "ERROR: Failed to read file\n");
                return loader.fail(file, status);
            }
            done += request;
        }
        (void)file->close(file);
    }

    *address = loader.block;
    *size = loader.total;
    loader.close_root();
    return loader.total ? EFI_SUCCESS : EFI_NOT_READY;
}

efi_status_t load_initial_ramdisk(const void *loaded_image, u64 soft_limit, u64 hard_limit,
                                  orvek_efi_initrd **out)
{
    if (stub_option_flags.noinitrd)
        return EFI_SUCCESS;

    u64 base = 0, size = 0, allocated = 0;
    efi_status_t status = load_from_device(hard_limit, &base, &size, &allocated);
    if (status == EFI_NOT_FOUND) {
        // Reading the files uses the 64-bit structure layouts and calls the firmware's functions
        // directly, which fits native firmware alone.
        if (!firmware_is_native() || !loaded_image)
            return EFI_SUCCESS;
        status = load_files_from_option(loaded_image, initrd_prefix, sizeof(initrd_prefix), soft_limit,
                                        hard_limit, &base, &size);
        // EFI_UNSUPPORTED comes from a boot device without the file system protocol, EFI_NOT_READY
        // from options that yield no byte; both count as having no disk.
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
            return EFI_SUCCESS;
        if (status == EFI_SUCCESS)
            firmware_log(FW_LOG_INFO "Loaded initrd from command line option\n");
        // The joined files' block was allocated for their total size, so the same count frees it.
        allocated = size;
    }
    if (status == EFI_SUCCESS)
        status = publish(base, size, allocated, out);
    if (status != EFI_SUCCESS)
        firmware_log(FW_LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}
