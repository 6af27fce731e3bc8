// Why a path does not read, in words: each kind of obstacle is named as what
// it is (a symbolic link loop is no missing file).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/file_problem.h"
#include "support/test_sandbox.h"

TEST(FileProblem, EachObstacleIsNamed) {
    const std::string dir = lmk_test::process_file("file_problem");
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/scene.usda";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#usda 1.0\n", f);
    std::fclose(f);
    ASSERT_EQ(symlink("loop_b", (dir + "/loop_a").c_str()), 0);
    ASSERT_EQ(symlink("loop_a", (dir + "/loop_b").c_str()), 0);
    ASSERT_EQ(symlink("gone.usda", (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);

    const struct {
        std::string path, words;
    } cases[] = {
        {file, ""},
        {dir + "/missing.usda", "it does not exist"},
        {file + "/below", "it does not exist"},
        {dir, "it is a folder"},
        {dir + "/loop_a", "its symbolic links form a loop"},
        {dir + "/dangling", "it is a symbolic link to something that does not exist"},
        {dir + "/pipe", "it is not a regular file (a device, pipe or socket)"},
        {"/dev/null", "it is not a regular file (a device, pipe or socket)"},
        {"", "no path is given"},
    };
    for (const auto& c : cases) EXPECT_EQ(common::file_problem(c.path), c.words) << c.path;

    // Permissions do not hold back the superuser.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(file.c_str(), 0), 0);
        EXPECT_EQ(common::file_problem(file), "it is not readable (permission denied)");
    }
    std::filesystem::remove_all(dir);
}
