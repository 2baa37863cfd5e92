// The boot parameter block in use, shared by the whole stage. Its own file, so
// that an image with another main routine can link the stage's other parts.
#include "extract/extract.h"

extern "C" {
struct boot_params *current_boot_params;
}
