// The tests' temporary files and folders leave nothing behind, also when a
// failed assertion returns from the scope that made them.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace ktvad_test;

namespace {

bool exists(const std::string & path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

TEST(TempFiles, FileAndFolderWithContentsGoWithTheirScope) {
    std::string file_path, dir_path, inner_path;
    [&] {
        const temp_file file("file.bin", {1, 2, 3});
        const temp_dir dir(unique_name("folder"));
        inner_path = dir.write("inner.bin", {4});
        file_path = file.path();
        dir_path = dir.path();
        ASSERT_EQ(read_file(file_path).size(), 3u);
        ASSERT_TRUE(exists(inner_path));
        return;   // where a failed ASSERT_* returns
    }();
    EXPECT_FALSE(exists(file_path)) << file_path;
    EXPECT_FALSE(exists(inner_path)) << inner_path;
    EXPECT_FALSE(exists(dir_path)) << dir_path;
}

TEST(TempFiles, NamesDoNotRepeat) {
    EXPECT_NE(unique_name("a"), unique_name("a"));
    const temp_file first("same.bin"), second("same.bin");
    EXPECT_NE(first.path(), second.path());
}

}   // namespace
