// The real-mode setup stage: its state and routines. All of it lives in one 64 KiB
// segment (CS = DS = ES = SS); addresses inside the stage are offsets in it.
#pragma once

#include <stdarg.h>

#include "boot/boot_params.h"
#include "boot/types.h"
#include "realmode/rm_machine.h"

// The stage's own boot parameter block, handed to the 32-bit entry.
extern "C" struct boot_params boot_params;

// Present only when the loader loaded every setup sector.
constexpr u32 SETUP_SIGNATURE_VALUE = 0x5a5aaa55;
extern "C" u32 setup_signature;

constexpr u16 OLD_COMMAND_LINE_MAGIC = 0xa33f;
constexpr u16 OLD_CL_MAGIC_OFFSET = 0x20;
constexpr u16 OLD_CL_OFFSET_OFFSET = 0x22;
constexpr u16 OLD_CL_HIGH_SEGMENT = 0x9000;

// Port access of the stage, filled at the start of setup_main.
struct io_port_access {
    u8 (*read_byte)(u16 port);
    void (*write_byte)(u8 value, u16 port);
    void (*write_word)(u16 value, u16 port);
};
extern "C" io_port_access io_port_access_table;

// Entry and main sequence.
extern "C" {
// Stack pointer for the stage, from the loader's SP and whether SS was DS.
u32 choose_setup_stack(u32 loader_sp, u32 ss_is_ds);
// Halts with a message through the BIOS when the signature is missing.
void check_setup_signature();
[[noreturn]] void setup_main();
}
void init_bios_register_frame(bios_register_frame *frame);
void io_delay();
void fill_io_port_access_table();
void apply_old_command_line();
void set_heap_bounds();
// Halts with a message when the memory table leaves no RAM for the window the
// image decodes and moves itself in; returns otherwise.
void check_memory_for_image();
[[noreturn]] void enter_protected_mode();

extern u16 setup_heap_next, setup_heap_end;
// Free heap bytes, and an allocation of n bytes at an even offset.
int setup_heap_free();
void *setup_heap_alloc(u16 n);

extern "C" const u8 setup_gdt[40];

// Console, serial port and formatter.
extern int serial_console_port;
void setup_putchar(int c);
void setup_puts(const char *s);
int setup_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int setup_sprintf(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
int setup_vsprintf(char *buffer, const char *format, va_list args);
char *format_number(char *out, u32 value, int base, int width, int precision, int flags);
void serial_console_from_options();
void serial_port_setup(int port, int baud);
int cmdline_find_option(u32 address, const char *option, char *buffer, int bufsize);
int cmdline_find_option_bool(u32 address, const char *option);
int setup_find_option(const char *option, char *buffer, int bufsize);
int setup_find_option_bool(const char *option);
int keyboard_key_ready();
int keyboard_read_key();
void keyboard_flush();
u8 rtc_seconds();
int keyboard_read_key_timeout();

// Memory detection.
void query_memory_layout();

// A20 gate.
struct a20_limits {
    int passes = 255;
    int short_tries = 32;
    int long_tries = 0x200000;
    int wait_steps = 100000;
    int no_controller_reads = 32;
};
int enable_a20_gate();
int enable_a20_gate_with(const a20_limits &limits);
int a20_gate_test(int tries);
int drain_keyboard_controller();

// Enhanced disk drive probe.
void probe_disk_drives();

// Video mode selection (the drivers and their state are in video.h).
void select_video_mode();

// CPU validation.
constexpr int CPU_FEATURE_WORDS = 22;
struct cpu_features {
    u32 vendor[3];
    int level;
    int family;
    int model;
    u32 flags[CPU_FEATURE_WORDS];
    u8 collected;
};
extern cpu_features cpu_feature_record;
extern const u32 required_feature_words[CPU_FEATURE_WORDS];
extern u32 missing_feature_words[CPU_FEATURE_WORDS];
constexpr int REQUIRED_CPU_LEVEL = 64;
int validate_processor();
int assess_cpu(int *level, int *required_level, u32 **missing);
void cpu_features_collect();
u32 find_missing_features();
