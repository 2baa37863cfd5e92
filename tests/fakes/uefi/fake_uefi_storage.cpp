// The fake's storage: LocateDevicePath over registered device paths, a
// load-file-2 device on the initrd vendor media path, and a simple file system
// with files in memory on the image's device handle.
#include <cstring>

#include "tests/fakes/uefi/fake_uefi_internal.h"

using fake_uefi_detail::as_u64;

// One open root or file. make creates it on the heap and records it in open_files_, which owns it
// until close or release_open_files deletes it.
struct fake_uefi::open_file {
    efi_file_protocol_t ops;  // first: the image calls through it
    bool root = false;
    std::u16string name;
    // Offset of the next byte to read; read moves it on by the bytes it copied.
    uint64_t position = 0;
};

struct fake_file_ops {
    static fake_uefi::open_file *of(efi_file_protocol_t *self)
    {
        // The cast holds only while ops sits at offset zero, so that both pointers have the same
        // address.
        return reinterpret_cast<fake_uefi::open_file *>(self);
    }
    static bool live(fake_uefi &fw, fake_uefi::open_file *f)
    {
        // Compares addresses without following f, so a pointer to an already closed file can be
        // tested. Callers must therefore ask this before they look at root, name or position.
        for (auto *o : fw.open_files_)
            if (o == f)
                return true;
        return false;
    }
    static fake_uefi::open_file *make(fake_uefi &fw, bool root, std::u16string name);

    static efi_status_t EFIAPI open(efi_file_protocol_t *self, efi_file_protocol_t **out, efi_char16_t *name,
                                    u64 mode, u64 attributes)
    {
        fake_uefi &fw = fake_uefi::current();
        efi_status_t s;
        // When enter returns true it has decided the result: s goes back at once, with no leave
        // and no effect on the files. The other entry points follow the same pattern.
        if (fw.enter("Open", {as_u64(self), as_u64(out), as_u64(name), mode, attributes}, &s))
            return s;
        // Misuse of a handle throws instead of returning a status, so the image cannot handle it
        // as an ordinary firmware error.
        if (!live(fw, of(self)) || !of(self)->root)
            throw fake_uefi_fault{"Open through a file that is not an open root"};
        std::u16string n;
        for (const efi_char16_t *c = name; *c; c++)
            n += static_cast<char16_t>(*c);
        // Recorded before the checks below, so opened also lists names that were refused or not
        // found.
        fw.opened.push_back(n);
        // Any mode other than plain read is refused, even for a name that does not exist.
        if (mode != EFI_FILE_MODE_READ)
            return fw.leave(EFI_WRITE_PROTECTED);
        if (!fw.files.count(n))
            return fw.leave(EFI_NOT_FOUND);
        *out = &make(fw, false, n)->ops;
        return fw.leave(EFI_SUCCESS);
    }
    static efi_status_t EFIAPI close(efi_file_protocol_t *self)
    {
        fake_uefi &fw = fake_uefi::current();
        efi_status_t s;
        if (fw.enter("Close", {as_u64(self)}, &s))
            return s;
        // Roots and files share this list, so both are closed here. After the erase, live is false
        // for the pointer and a second Close throws.
        for (auto it = fw.open_files_.begin(); it != fw.open_files_.end(); ++it)
            if (*it == of(self)) {
                delete *it;
                fw.open_files_.erase(it);
                return fw.leave(EFI_SUCCESS);
            }
        throw fake_uefi_fault{"Close of a file that is not open"};
    }
    static efi_status_t EFIAPI read(efi_file_protocol_t *self, u64 *size, void *buffer)
    {
        fake_uefi &fw = fake_uefi::current();
        efi_status_t s;
        if (fw.enter("Read", {as_u64(self), *size, as_u64(buffer)}, &s))
            return s;
        fake_uefi::open_file *f = of(self);
        if (!live(fw, f) || f->root)
            throw fake_uefi_fault{"Read of a file that is not open"};
        // Keeps the size asked for, before it is cut down below.
        fw.read_requests.push_back(*size);
        const auto &data = fw.files[f->name];
        uint64_t n = data.size() - f->position;
        // The smallest of bytes left, bytes asked for and read_limit. With 100 bytes in the file,
        // position 96, a request for 64 and a limit of 50, 4 bytes are copied; the next read
        // succeeds with size 0, which is how the end of the file shows.
        n = std::min({n, *size, fw.read_limit});
        memcpy(buffer, data.data() + f->position, n);
        f->position += n;
        *size = n;
        return fw.leave(EFI_SUCCESS);
    }
    static efi_status_t EFIAPI get_info(efi_file_protocol_t *self, efi_guid_t *type, u64 *size, void *buffer)
    {
        fake_uefi &fw = fake_uefi::current();
        efi_status_t s;
        if (fw.enter("GetInfo", {as_u64(self), as_u64(type), *size, as_u64(buffer)}, &s))
            return s;
        fake_uefi::open_file *f = of(self);
        if (!live(fw, f) || f->root)
            throw fake_uefi_fault{"GetInfo of a file that is not open"};
        if (!guid_equal(*type, EFI_FILE_INFO_ID))
            return fw.leave(EFI_UNSUPPORTED);
        // The fixed fields of EFI_FILE_INFO take 80 bytes, then comes the name in 2-byte units
        // with its terminator: a 6-character name needs 80 + 2 * 7 = 94. A smaller buffer gets
        // this number back in size, so the caller can retry.
        const uint64_t needed = 80 + 2 * (f->name.size() + 1);
        if (*size < needed) {
            *size = needed;
            return fw.leave(EFI_BUFFER_TOO_SMALL);
        }
        // Clears the times and attributes, and also provides the name's terminator, which the copy
        // below leaves out.
        memset(buffer, 0, needed);
        auto *b = static_cast<uint8_t *>(buffer);
        const uint64_t file_size = fw.files[f->name].size();
        memcpy(b, &needed, 8);
        memcpy(b + 8, &file_size, 8);
        // The physical size is reported equal to the file size.
        memcpy(b + 16, &file_size, 8);
        memcpy(b + 80, f->name.c_str(), 2 * f->name.size());
        *size = needed;
        return fw.leave(EFI_SUCCESS);
    }
    static efi_status_t EFIAPI open_volume(efi_simple_file_system_protocol_t *self, efi_file_protocol_t **root)
    {
        fake_uefi &fw = fake_uefi::current();
        efi_status_t s;
        // Each successful call makes a new root with its own entry in open_files_, to be closed
        // separately from the files opened through it.
        if (fw.enter("OpenVolume", {as_u64(self), as_u64(root)}, &s))
            return s;
        *root = &make(fw, true, u"")->ops;
        return fw.leave(EFI_SUCCESS);
    }
    static efi_status_t EFIAPI load_file(efi_load_file2_protocol_t *self, void *path, efi_boolean_t policy,
                                         u64 *size, void *buffer)
    {
        return fake_uefi::current().load_file2(as_u64(self), as_u64(path), policy, as_u64(size), as_u64(buffer));
    }
    static efi_status_t EFIAPI locate_device_path(efi_guid_t *protocol, efi_device_path_protocol_t **path,
                                                  efi_handle_t *device)
    {
        return fake_uefi::current().locate_device_path(as_u64(protocol), as_u64(path), as_u64(device));
    }
};

fake_uefi::open_file *fake_file_ops::make(fake_uefi &fw, bool root, std::u16string name)
{
    // The braces zero the members of ops that are not set below, so those function pointers are
    // null.
    auto *f = new fake_uefi::open_file{};
    f->ops.revision = 0x10000;
    f->ops.open = open;
    f->ops.close = close;
    f->ops.read = read;
    f->ops.get_info = get_info;
    f->root = root;
    f->name = std::move(name);
    fw.open_files_.push_back(f);
    return f;
}

void fake_uefi::release_open_files()
{
    // Every pointer the image still holds to a root or file dangles after this.
    for (open_file *f : open_files_)
        delete f;
    open_files_.clear();
}

// Counts roots as well as files, so a volume left open shows up too.
size_t fake_uefi::open_files() const { return open_files_.size(); }

void fake_uefi::bind_storage()
{
    // The 64-bit functions carry no context and find the object through current(), while the
    // 32-bit ones capture this and unpack argument words. Both end in the same member functions.
    bs64.locate_device_path = fake_file_ops::locate_device_path;
    bs32->slot[BS_LOCATE_DEVICE_PATH] = add_function_32(
        "LocateDevicePath", [this](const uint32_t *w) { return locate_device_path(w[0], w[1], w[2]); });
    load_file64_.load_file = fake_file_ops::load_file;
    load_file32_ = static_cast<efi_load_file2_protocol_32_t *>(low_alloc(sizeof(efi_load_file2_protocol_32_t)));
    load_file32_->load_file = add_function_32("LoadFile", [this](const uint32_t *w) {
        return load_file2(w[0], w[1], w[2], w[3], w[4]);
    });
    volume64_.revision = 0x10000;
    volume64_.open_volume = fake_file_ops::open_volume;
}

void fake_uefi::add_device_path(uint64_t handle, const efi_guid_t &protocol, std::vector<uint8_t> path)
{
    // The path is matched as a prefix, so it should be given without an end node.
    device_paths_.push_back({handle, protocol, std::move(path)});
}

void fake_uefi::add_initrd_device(std::vector<uint8_t> contents)
{
    initrd_contents = std::move(contents);
    // A 4-byte node header and a 16-byte GUID. Byte 3, the high half of the length, stays zero.
    std::vector<uint8_t> path(20);
    path[0] = DEVICE_PATH_MEDIA;
    path[1] = DEVICE_PATH_MEDIA_VENDOR;
    path[2] = 20;
    memcpy(path.data() + 4, &ORVEK_EFI_INITRD_MEDIA_GUID, 16);
    add_device_path(INITRD_DEVICE_HANDLE, EFI_LOAD_FILE2_PROTOCOL_GUID, path);
    install_protocol(INITRD_DEVICE_HANDLE, EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file64_, load_file32_);
}

void fake_uefi::add_file(const std::u16string &path, std::vector<uint8_t> contents)
{
    // Open looks names up by exact match, so path must be spelled as the image will ask for it.
    // Adding the same path again replaces its contents.
    files[path] = std::move(contents);
    loaded_image64->device_handle = VOLUME_HANDLE;
    loaded_image32->device_handle = static_cast<uint32_t>(VOLUME_HANDLE);
    install_protocol(VOLUME_HANDLE, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume64_, nullptr);
}

efi_status_t fake_uefi::locate_device_path(uint64_t protocol, uint64_t path_ptr, uint64_t device_ptr)
{
    efi_status_t s;
    if (enter("LocateDevicePath", {protocol, path_ptr, device_ptr}, &s))
        return s;
    if (!protocol || !path_ptr || !device_ptr)
        return leave(EFI_INVALID_PARAMETER);
    efi_guid_t g;
    memcpy(&g, arg_ptr(protocol, sizeof(g)), sizeof(g));
    const uint64_t path = load_uintn(path_ptr);
    // The first registered match wins, not the longest, so the order of registration matters.
    for (const auto &d : device_paths_) {
        if (!guid_equal(d.protocol, g))
            continue;
        if (memcmp(arg_ptr(path, d.path.size()), d.path.data(), d.path.size()) != 0)
            continue;
        // Leaves the caller's pointer at what follows the matched part: a 20-byte node at 0x1000
        // gives 0x1014. load_file2 relies on this, since it accepts only the remaining end node.
        store_uintn(path_ptr, path + d.path.size());
        store_uintn(device_ptr, d.handle);
        return leave(EFI_SUCCESS);
    }
    return leave(EFI_NOT_FOUND);
}

efi_status_t fake_uefi::load_file2(uint64_t self, uint64_t path, uint32_t boot_policy, uint64_t size_ptr,
                                   uint64_t buffer)
{
    efi_status_t s;
    if (enter("LoadFile", {self, path, boot_policy, size_ptr, buffer}, &s))
        return s;
    if (!size_ptr)
        return leave(EFI_INVALID_PARAMETER);
    if (boot_policy)
        return leave(EFI_UNSUPPORTED);
    const auto *node = static_cast<const uint8_t *>(arg_ptr(path, 4));
    if (node[0] != DEVICE_PATH_END || node[1] != DEVICE_PATH_END_ENTIRE)
        return leave(EFI_NOT_FOUND);
    const uint64_t size = load_uintn(size_ptr);
    // A null buffer is the size query: the caller learns the full length and calls again.
    if (!buffer || size < initrd_contents.size()) {
        store_uintn(size_ptr, initrd_contents.size());
        return leave(EFI_BUFFER_TOO_SMALL);
    }
    // The two settings let a test fake a wrong length. For 100 bytes, initrd_short_by 10 copies
    // and reports 90; initrd_long_by 5 copies 100 but reports 105.
    const uint64_t n = initrd_contents.size() - initrd_short_by;
    memcpy(arg_ptr(buffer, n), initrd_contents.data(), n);
    store_uintn(size_ptr, n + initrd_long_by);
    return leave(EFI_SUCCESS);
}
