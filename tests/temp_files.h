// A scratch directory per test, removed with everything in it when the test ends.
#ifndef KELVO_TESTS_TEMP_FILES_H
#define KELVO_TESTS_TEMP_FILES_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

// The names in a directory, dot files included.
inline std::set<std::string> DirectoryEntries(const std::string &Dir)
{
    std::set<std::string> Names;
    for (const auto &E : std::filesystem::directory_iterator(Dir))
        Names.insert(E.path().filename().string());
    return Names;
}

class TempDir {
public:
    TempDir()
    {
        std::string Pattern = (std::filesystem::temp_directory_path() / "kelvo-test-XXXXXX").string();
        if (mkdtemp(Pattern.data()))
            Path_ = Pattern;
    }
    ~TempDir()
    {
        std::error_code Ignored;
        if (!Path_.empty())
            std::filesystem::remove_all(Path_, Ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &Path() const { return Path_; }
    std::string File(const std::string &Name) const { return Path_ + "/" + Name; }

    // Writes Bytes to a file in the directory and returns its path.
    std::string Write(const std::string &Name, const std::string &Bytes) const
    {
        const std::string FilePath = File(Name);
        std::ofstream Out(FilePath, std::ios::binary);
        Out.write(Bytes.data(), (std::streamsize)Bytes.size());
        EXPECT_TRUE(Out.good()) << FilePath;
        return FilePath;
    }

private:
    std::string Path_;
};

// Runs the test's body inside a fresh scratch directory, so that relative file names (kernel
// specifications read as file names) land there.
class InTempDir : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Dir.Path().empty());
        Previous = std::filesystem::current_path();
        std::filesystem::current_path(Dir.Path());
    }
    void TearDown() override { std::filesystem::current_path(Previous); }

    TempDir Dir;
    std::filesystem::path Previous;
};

#endif
