// What the firmware-path fuzz targets share: a fake firmware in the call form
// the input chooses, code run on a stack below 4 GiB for the 32-bit form, and
// the firmware path's variables back at their load state for every input.
#pragma once

#include <functional>
#include <string>

#include "tests/fakes/uefi/fake_uefi.h"

// Zeroes the firmware path's variables, as a freshly loaded image has them.
void reset_firmware_path_state();

// Runs fn against fw in its call form; a fault the fake detects (a misuse a
// real firmware would hang or crash on) is a finding.
void run_in_firmware(fake_uefi &fw, const std::function<void()> &fn);

// Everything the firmware console showed, as 8-bit text.
std::string firmware_screen(const fake_uefi &fw);
