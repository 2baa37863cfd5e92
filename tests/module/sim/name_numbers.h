// The numbers in use for one device-name template "PREFIX%dSUFFIX": a bitmap of
// the numbers below its current size, grown by doubling, and a small set for the
// numbers registered beyond it (a name given in full, "dummy900000", does not
// make the bitmap that large). Finding the first free number and marking or
// clearing one are amortised constant time, so creating N devices from one
// template costs O(N) in all.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim {

class name_numbers {
public:
    // The template's parts around "%d"; numbers run from 0 to `largest`.
    name_numbers(std::string prefix, std::string suffix, uint32_t largest);

    // The template a name is made from, split at its "%d". Refused (nullopt): no
    // "%d", another '%' in it, or no room for even one digit in `max_len` bytes.
    static std::optional<name_numbers> from_template(std::string_view tmpl, size_t max_len);

    // n when `name` is PREFIX, n in canonical decimal (no sign, no leading zero)
    // and SUFFIX: the name the template makes for n, and no other.
    std::optional<uint32_t> number_of(std::string_view name) const;
    std::string name_for(uint32_t n) const;

    void mark(uint32_t n);
    void clear(uint32_t n);
    bool used(uint32_t n) const;
    // The lowest number not in use; nullopt when every number up to `largest` is.
    std::optional<uint32_t> first_free();

    size_t bitmap_bits() const { return words_.size() * 64; }

private:
    void grow();

    std::string prefix_, suffix_;
    uint32_t largest_;
    std::vector<uint64_t> words_;
    std::set<uint32_t> beyond_; // in use and at or above bitmap_bits()
    size_t first_open_word_ = 0; // no word below it has a clear bit
};

} // namespace hostsim
