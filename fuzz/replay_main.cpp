// Runs a fuzz target over files without libFuzzer, so that CTest can replay the seed corpus and
// every kept crash file in any build (the sanitizer build in particular). Each argument is a file
// or a directory whose regular files are replayed in name order.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);

namespace fs = std::filesystem;

static bool ReplayFile(const fs::path &Path)
{
    std::ifstream In(Path, std::ios::binary);
    if (!In) {
        fprintf(stderr, "cannot open %s\n", Path.c_str());
        return false;
    }
    std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(Bytes.data(), Bytes.size());
    return true;
}

int main(int argc, char **argv)
{
    size_t Count = 0;
    bool Ok = true;
    for (int i = 1; i < argc; i++) {
        fs::path Arg(argv[i]);
        std::error_code Error;
        if (fs::is_directory(Arg, Error)) {
            std::vector<fs::path> Files;
            for (const auto &Entry : fs::directory_iterator(Arg))
                if (Entry.is_regular_file())
                    Files.push_back(Entry.path());
            std::sort(Files.begin(), Files.end());
            for (const auto &File : Files) {
                Ok = ReplayFile(File) && Ok;
                Count++;
            }
        } else if (fs::exists(Arg, Error)) {
            Ok = ReplayFile(Arg) && Ok;
            Count++;
        }
    }
    printf("replayed %zu inputs\n", Count);
    return Ok ? 0 : 1;
}
