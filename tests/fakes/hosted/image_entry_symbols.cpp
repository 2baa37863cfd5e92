// Hosted stand-ins for what the image's link and its assembly provide to the
// identity map and the exception code: the image's layout (tests place it in
// the fake physical arena) and the entry stubs, whose addresses the gates hold.
#include "extract/exceptions.h"
#include "extract/ident_map.h"

image_layout host_image_layout;
image_layout current_image_layout() { return host_image_layout; }

namespace {
volatile int stub_calls[4];
}

extern "C" {
// Distinct bodies, so that each stand-in has an address of its own.
void page_fault_entry_stub() { stub_calls[0] = 0 + 1; }
void nmi_entry_stub() { stub_calls[1] = 1 + 1; }
void vc_early_entry_stub() { stub_calls[2] = 2 + 1; }
void vc_entry_stub() { stub_calls[3] = 3 + 1; }
}
