#pragma once
// A fresh, empty scratch directory for a test.
#include <stdlib.h>

#include <filesystem>
#include <string>

// Makes a new directory named prefix-XXXXXX (the X's made unique) in the system's temporary
// directory. Returns its path, or an empty path when it cannot be made. The test removes it.
inline std::filesystem::path make_scratch_directory(const char* prefix) {
    std::string name = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(name.data()) == nullptr) return {};
    return name;
}
