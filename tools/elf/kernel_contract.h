// The rules of the kernel contract (README, "Kernel contract"), by the names
// the README gives them. A refusal of a kernel proper ends with
// "(kernel contract: RULE)", so the user finds the rule it broke.
#pragma once

#include <string>

#include "tool_support.h"

namespace tools::contract {

inline constexpr const char elf_type[] = "ELF type";
inline constexpr const char static_link[] = "static link";
inline constexpr const char link_addresses[] = "link addresses";
inline constexpr const char segment_alignment[] = "segment alignment";
inline constexpr const char entry_point[] = "entry point";
inline constexpr const char relocations_kept[] = "relocations kept";
inline constexpr const char symbol_table[] = "symbol table";
inline constexpr const char segment_placement[] = "segment placement";
inline constexpr const char boundary_symbols[] = "boundary symbols";
inline constexpr const char relocated_fields[] = "relocated fields";
inline constexpr const char inverse_fields[] = "inverse fields";

// `path: message (kernel contract: rule)`.
[[noreturn]] inline void refuse(const std::string &path, const char *rule, const std::string &message)
{
    fail(path + ": " + message + " (kernel contract: " + rule + ")");
}

}  // namespace tools::contract
