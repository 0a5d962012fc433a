// The end-to-end runs of the kelvo binary that the test programs share: a scratch directory per
// test, a run of the binary in it with both streams captured, and small pictures to restore.
#ifndef KELVO_TESTS_KELVO_RUN_H
#define KELVO_TESTS_KELVO_RUN_H

#include "imageio.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

struct RunResult {
    int Status;
    std::string Out, Err;
};

inline std::string ReadFile(const std::string &Path)
{
    std::ifstream In(Path, std::ios::binary);
    std::stringstream Buffer;
    Buffer << In.rdbuf();
    return Buffer.str();
}

inline bool FileExists(const std::string &Path)
{
    struct stat St;
    return stat(Path.c_str(), &St) == 0;
}

inline std::string Quote(const std::string &Arg)
{
    std::string Out = "'";
    for (char c : Arg)
        Out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return Out + "'";
}

class KelvoRun : public testing::Test {
protected:
    void SetUp() override
    {
        const char *Bin = getenv("KELVO_BIN");
        Binary = Bin ? Bin : KELVO_BIN_PATH;
        char Template[] = "/tmp/kelvo-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(Template), nullptr);
        Dir = Template;
    }
    void TearDown() override
    {
        if (!Dir.empty())
            (void)!system(("rm -rf " + Quote(Dir)).c_str());
    }

    // Runs kelvo in the scratch directory with the arguments, capturing both streams.
    RunResult Run(std::initializer_list<std::string> Args) { return RunAfter("", Args); }

    // The same, after the shell commands in Setup (limits, traps) in the shell that runs kelvo.
    RunResult RunAfter(const std::string &Setup, std::initializer_list<std::string> Args)
    {
        return RunWords(Setup, std::vector<std::string>(Args));
    }

    // Run with arguments known only at run time.
    RunResult RunWords(const std::string &Setup, const std::vector<std::string> &Args)
    {
        std::string Command = "cd " + Quote(Dir) + " && " + Setup + Quote(Binary);
        for (const std::string &Arg : Args)
            Command += " " + Quote(Arg);
        Command += " >" + Quote(Dir + "/.stdout") + " 2>" + Quote(Dir + "/.stderr") + " </dev/null";
        const int Raw = system(Command.c_str());
        RunResult R;
        R.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
        R.Out = ReadFile(Dir + "/.stdout");
        R.Err = ReadFile(Dir + "/.stderr");
        return R;
    }

    std::string Path(const std::string &Name) const { return Dir + "/" + Name; }

    // Writes a planar float picture (1 or 3 channels, values 0 to 1) as an image file.
    void WritePicture(const std::string &Name, const std::vector<float> &Planes, int W, int H, int NC)
    {
        const int Format = PIXFMT_FLOAT32 | PIXFMT_PLANAR | (NC == 1 ? PIXFMT_GRAY : PIXFMT_NO_ALPHA);
        ASSERT_EQ(WriteImage(const_cast<float *>(Planes.data()), W, H, Path(Name).c_str(), Format, 95), 1);
    }

    std::string Binary, Dir;
};

// A small colour picture with flat regions and edges.
inline std::vector<float> Picture(int W, int H, int NC)
{
    std::vector<float> Out((size_t)W * H * NC);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                float v = 0.2f + 0.1f * k;
                if (x > W / 5 && x < W / 2 && y > H / 6 && y < 5 * H / 6)
                    v = 0.8f - 0.15f * k;
                const float dx = x - 0.72f * W, dy = y - 0.45f * H;
                if (dx * dx + dy * dy < 0.03f * W * W)
                    v = 0.55f + 0.1f * k;
                Out[x + (size_t)W * (y + (size_t)H * k)] = v;
            }
    return Out;
}

inline std::vector<float> ReadPlanes(const std::string &File, int *W, int *H)
{
    float *Data = static_cast<float *>(ReadImage(W, H, File.c_str(), PIXFMT_FLOAT32 | PIXFMT_NO_ALPHA | PIXFMT_PLANAR));
    if (!Data)
        return {};
    std::vector<float> Out(Data, Data + (size_t)*W * *H * 3);
    free(Data);
    return Out;
}

#endif
