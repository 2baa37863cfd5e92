/*
 * Converts between device names and numbers, and hands out the lowest number not in use. Lookups
 * and updates go to the bitmap or the set depending on the current bitmap size, so growing has to
 * move numbers from one to the other. Finding a free number does not reserve it: until the caller
 * marks it, the next search returns the same one.
 */
#include "name_numbers.h"

#include <algorithm>
#include <climits>

namespace hostsim {

name_numbers::name_numbers(std::string prefix, std::string suffix, uint32_t largest)
    : prefix_(std::move(prefix)), suffix_(std::move(suffix)), largest_(largest)
{
}

std::optional<name_numbers> name_numbers::from_template(std::string_view tmpl, size_t max_len)
{
    size_t pct = tmpl.find('%');
    if (pct == std::string_view::npos || pct + 1 >= tmpl.size() || tmpl[pct + 1] != 'd' ||
        tmpl.find('%', pct + 1) != std::string_view::npos)
        return std::nullopt;
    size_t fixed = tmpl.size() - 2;
    // At least one byte must remain for a digit. With "dummy%d" and max_len 7, fixed is 5, digits
    // is 2 and largest becomes 99.
    if (fixed >= max_len)
        return std::nullopt;
    // As many digits as the name has room for, and no number beyond an int.
    size_t digits = max_len - fixed;
    uint64_t largest = 9;
    for (size_t i = 1; i < digits && largest < uint64_t(INT_MAX); i++)
        largest = largest * 10 + 9;
    return name_numbers(std::string(tmpl.substr(0, pct)), std::string(tmpl.substr(pct + 2)),
                        uint32_t(std::min<uint64_t>(largest, INT_MAX)));
}

std::optional<uint32_t> name_numbers::number_of(std::string_view name) const
{
    // The strict length test demands at least one digit and keeps prefix and suffix from matching
    // the same characters.
    if (name.size() <= prefix_.size() + suffix_.size() || name.substr(0, prefix_.size()) != prefix_ ||
        name.substr(name.size() - suffix_.size()) != suffix_)
        return std::nullopt;
    std::string_view digits = name.substr(prefix_.size(), name.size() - prefix_.size() - suffix_.size());
    // Ten digits cannot overflow the 64-bit sum. "0" passes, but "07" does not, since name_for
    // would never produce it.
    if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + uint64_t(c - '0');
    }
    if (n > largest_)
        return std::nullopt;
    return uint32_t(n);
}

std::string name_numbers::name_for(uint32_t n) const { return prefix_ + std::to_string(n) + suffix_; }

void name_numbers::mark(uint32_t n)
{
    if (n < bitmap_bits())
        words_[n / 64] |= uint64_t(1) << (n % 64);
    else
        beyond_.insert(n);
}

void name_numbers::clear(uint32_t n)
{
    if (n < bitmap_bits()) {
        words_[n / 64] &= ~(uint64_t(1) << (n % 64));
        // The hint must move back to a reopened word, or first_free would skip it. Numbers in the
        // set need no such step, as the hint never passes the end of the bitmap.
        first_open_word_ = std::min<size_t>(first_open_word_, n / 64);
    } else {
        beyond_.erase(n);
    }
}

bool name_numbers::used(uint32_t n) const
{
    if (n < bitmap_bits())
        return words_[n / 64] >> (n % 64) & 1;
    return beyond_.count(n) != 0;
}

void name_numbers::grow()
{
    size_t most = size_t(largest_) / 64 + 1;
    size_t words = std::min(most, std::max<size_t>(1, words_.size() * 2));
    words_.resize(words, 0);
    // Numbers registered beyond the old size now have their bits.
    // At most INT_MAX + 64 bits: the bound fits the set's numbers.
    auto end = beyond_.lower_bound(uint32_t(bitmap_bits()));
    for (auto it = beyond_.begin(); it != end; ++it)
        words_[*it / 64] |= uint64_t(1) << (*it % 64);
    beyond_.erase(beyond_.begin(), end);
}

std::optional<uint32_t> name_numbers::first_free()
{
    for (;;) {
        while (first_open_word_ < words_.size() && words_[first_open_word_] == ~uint64_t(0))
            first_open_word_++;
        if (first_open_word_ < words_.size()) {
            // The loop above ensures a clear bit, without which __builtin_ctzll is undefined. If
            // word 1 has only bits 0 to 2 set, this gives 64 + 3 = 67.
            uint64_t n = uint64_t(first_open_word_) * 64 + uint64_t(__builtin_ctzll(~words_[first_open_word_]));
            // The last word can extend past largest_: for 99 it also covers 100 to 127.
            if (n > largest_)
                return std::nullopt;
            return uint32_t(n);
        }
        if (bitmap_bits() > largest_)
            return std::nullopt;
        // Added words may already be full of numbers from the set, so the search runs again.
        grow();
    }
}

} // namespace hostsim
