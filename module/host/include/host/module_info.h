// How a module declares its metadata: ".modinfo" strings, parameter records in
// "__param", and its own module record.
#pragma once

#include <host/host.h>

// This module's record, in ".gnu.linkonce.this_module" (written by the module
// build, see tools/modpost).
extern "C" module __this_module;

// One "key=value" string of ".modinfo". Strings appear in the file in the order
// they are defined (the module is compiled with -fno-toplevel-reorder).
#define MODULE_INFO_STRING(tag, text)                                                   \
    static const char __modinfo_##tag[] asm("__modinfo_" #tag)                          \
        __attribute__((section(".modinfo"), used, aligned(1))) = text

// An int parameter with its description, permission bits and parameter record.
#define MODULE_PARAM_INT(var, perm_bits, description)                                   \
    static const char __param_str_##var[] asm("__param_str_" #var) = #var;              \
    static const kernel_param __param_##var asm("__param_" #var)                        \
        __attribute__((section("__param"), used, aligned(sizeof(void *)))) = {          \
            __param_str_##var, &__this_module, &param_ops_int, perm_bits, -1, 0, 0, &var}; \
    MODULE_INFO_STRING(parm_##var, "parm=" #var ":" description);                       \
    MODULE_INFO_STRING(parmtype_##var, "parmtype=" #var ":int")
