#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>

// Runs each test in a scratch working directory of its own, as the
// programs run in the data set's folder.
class ScratchFolder : public testing::Test {
protected:
    void SetUp() override
    {
        previous = std::filesystem::current_path();
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        folder = std::filesystem::temp_directory_path() /
                 ("citsconv-test-" + std::string(test->test_suite_name()) + "-" + test->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        std::filesystem::current_path(folder);
    }
    void TearDown() override
    {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(folder);
    }
    static void put(const std::string& name, const std::string& bytes)
    {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    // Data set 7 of columns x rows x images, its parameter file filled with
    // `fill` around the layout, its spectroscopy file `bytes` random bytes
    // from `seed`, which it returns.
    static std::string putDataSet7(int columns, int rows, int images, char fill, std::uint64_t seed,
                                   std::size_t bytes)
    {
        std::string parameters(256, fill);
        for (const auto& [offset, value] : {std::pair<std::size_t, int>{30, columns}, {34, rows}, {166, images}}) {
            parameters[offset] = static_cast<char>(value >> 8);
            parameters[offset + 1] = static_cast<char>(value & 0xFF);
        }
        put("tp7", parameters);
        std::mt19937_64 random(seed);
        std::string spectroscopy(bytes, '\0');
        for (char& c : spectroscopy)
            c = static_cast<char>(random() & 0xFF);
        put("ts7", spectroscopy);
        return spectroscopy;
    }
    static std::string get(const std::string& name)
    {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The names in the folder.
    static std::set<std::string> names()
    {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator("."))
            found.insert(entry.path().filename().string());
        return found;
    }
    std::filesystem::path previous, folder;
};
