#pragma once
// Scratch directories for the tests that work on real files, and the file helpers they use:
//   - make_scratch_directory: a fresh, empty directory;
//   - write_file, read_file, sorted_entries, remove_wav_files: files by path;
//   - ScratchTest: a test fixture with a scratch directory of its own and the same helpers by name.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// Makes a new directory named prefix-XXXXXX (the X's made unique) in the system's temporary
// directory. Returns its path, or an empty path when it cannot be made. The test removes it.
inline std::filesystem::path make_scratch_directory(const char* prefix) {
    std::string name = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(name.data()) == nullptr) return {};
    return name;
}

// Makes path a file that holds bytes, replacing what was there; a fatal test failure when it cannot.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << path;
}

// The file's bytes, or nothing when it cannot be read.
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The names in directory (not recursive), sorted.
inline std::vector<std::string> sorted_entries(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Removes the .wav files of directory, so the next run starts without outputs.
inline void remove_wav_files(const std::filesystem::path& directory) {
    for (const std::string& name : sorted_entries(directory)) {
        if (name.ends_with(".wav")) std::filesystem::remove(directory / name);
    }
}

// A test with a scratch directory of its own, named kvane-<test suite>-XXXXXX, that is removed with
// all it holds after the test. A fixture that sets up more calls SetUp() first and stops when it
// failed (HasFatalFailure()); one that tears down more calls TearDown() last.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string prefix =
            std::string("kvane-") + ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
        root = make_scratch_directory(prefix.c_str());
        ASSERT_FALSE(root.empty());
        dir = root;
    }

    void TearDown() override {
        if (root.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // The helpers below work in dir, by names relative to it.
    void put(const std::string& name, const std::string& bytes) const { write_file(dir / name, bytes); }

    std::optional<std::string> contents(const std::string& name) const { return read_file(dir / name); }

    std::vector<std::string> entries() const { return sorted_entries(dir); }

    void remove_outputs() const { remove_wav_files(dir); }

    std::filesystem::path root;  // the scratch directory, removed at the end
    std::filesystem::path dir;  // where the helpers work: root, unless the test moves it inside root
};
