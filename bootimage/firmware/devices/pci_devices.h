// PCI functions and vendor device data on the firmware path: stopping bus-master
// transfers before the exit from boot services, and copying option ROMs and the
// device-properties blob into setup_data records for the kernel proper.
#pragma once

#include "boot/boot_params.h"

// Detaches the firmware's drivers from every PCI function outside bus 0 except
// display controllers, then switches bus mastering off on every PCI-to-PCI
// bridge. Reports problems; never fails.
void quiesce_pci_dma();
// One pci_setup_rom record (kind 3) for every PCI function with an option ROM,
// in handle order, after the records already in the list.
void collect_option_roms(boot_params *bp);
// On firmware whose vendor is "Apple": one record (kind 5) with the whole blob
// of the device-properties protocol, at the end of the list.
void collect_device_properties(boot_params *bp);

// The firmware's memory is reached by address: how setup_data walks of this
// path read the records.
void *firmware_memory_at(u64 address);
// The last record of the block's list as a walk yields it (where a new record
// goes), null when it yields none.
setup_data *last_setup_data_record(const boot_params *bp);

// Largest option ROM copied.
constexpr u64 OPTION_ROM_SIZE_LIMIT = 0x1000000;
