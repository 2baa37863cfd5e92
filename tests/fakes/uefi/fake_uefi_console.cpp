// The fake's console: con_out records each OutputString call's units; con_in
// hands out scripted keys once their time has come.
#include <cstring>

#include "tests/fakes/uefi/fake_uefi.h"
#include "tests/fakes/uefi/fake_uefi_internal.h"

using fake_uefi_detail::as_u64;

namespace {

// The firmware signature has no room for a context argument, so the wrapper finds the fake through
// current() and passes both pointers on as u64 values. The 32-bit handlers end in the same member.
efi_status_t EFIAPI output_string_64(efi_simple_text_output_protocol_t *self, const efi_char16_t *text)
{
    return fake_uefi::current().output_string(as_u64(self), as_u64(text));
}

efi_status_t EFIAPI read_key_stroke_64(efi_simple_text_input_protocol_t *self, EFI_INPUT_KEY *key)
{
    return fake_uefi::current().read_key_stroke(as_u64(self), as_u64(key));
}

}  // namespace

void fake_uefi::bind_console()
{
    con_out64.output_string = output_string_64;
    con_in64.read_key_stroke = read_key_stroke_64;
    // The slot receives a token, not a code address; the handler widens the argument words to u64,
    // w[0] being self and w[1] the text.
    con_out32->output_string = add_function_32(
        "OutputString", [this](const uint32_t *w) { return output_string(w[0], w[1]); });
    con_in32->read_key_stroke = add_function_32(
        "ReadKeyStroke", [this](const uint32_t *w) { return read_key_stroke(w[0], w[1]); });
}

efi_status_t fake_uefi::output_string(uint64_t self, uint64_t text)
{
    efi_status_t s;
    if (enter("OutputString", {self, text}, &s))
        return s;
    // After remove_con_out own is 0, and the separate zero test then refuses even a null self.
    const uint64_t own = in_32bit_ ? st32->con_out : as_u64(st64.con_out);
    if (self != own || own == 0 || text == 0)
        return leave(EFI_INVALID_PARAMETER);
    std::u16string units;
    // The length is unknown until the NUL, so each unit passes through arg_ptr on its own: "Hi" at
    // 0x1000 is read at 0x1000, 0x1002 and 0x1004.
    for (uint64_t at = text;; at += 2) {
        char16_t u;
        memcpy(&u, arg_ptr(at, 2), 2);
        if (u == 0)
            break;
        units += u;
    }
    // The text is kept even when con_out_status is an error, whereas a scripted failure has
    // already returned above and records nothing.
    output.push_back(units);
    return leave(con_out_status);
}

std::u16string fake_uefi::screen() const
{
    std::u16string all;
    for (const auto &o : output)
        all += o;
    return all;
}

void fake_uefi::remove_con_out()
{
    st64.con_out = nullptr;
    st64.con_out_handle = nullptr;
    st32->con_out = 0;
    st32->con_out_handle = 0;
}

void fake_uefi::remove_con_in()
{
    st64.con_in = nullptr;
    st64.con_in_handle = nullptr;
    st32->con_in = 0;
    st32->con_in_handle = 0;
}

void fake_uefi::press_key(EFI_INPUT_KEY key, uint64_t at) { keys_.push_back({key, at}); }

// Only the front key counts, and press_key does not sort: a key due at 0 queued behind one due at
// 100 waits until 100.
bool fake_uefi::key_ready() const { return !keys_.empty() && keys_.front().at <= now; }

efi_status_t fake_uefi::read_key_stroke(uint64_t self, uint64_t key)
{
    efi_status_t s;
    if (enter("ReadKeyStroke", {self, key}, &s))
        return s;
    const uint64_t own = in_32bit_ ? st32->con_in : as_u64(st64.con_in);
    if (self != own || own == 0 || key == 0)
        return leave(EFI_INVALID_PARAMETER);
    if (!key_ready())
        return leave(EFI_NOT_READY);
    memcpy(arg_ptr(key, sizeof(EFI_INPUT_KEY)), &keys_.front().key, sizeof(EFI_INPUT_KEY));
    keys_.pop_front();
    return leave(EFI_SUCCESS);
}
