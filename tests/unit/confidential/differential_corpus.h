// The real 64-bit code the differential tests walk: the image's own objects and
// large system libraries.
#pragma once

#include <string>
#include <vector>

// Paths of ELF64 files and archives.
std::vector<std::string> real_code_files();
