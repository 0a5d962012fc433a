// Feeds bytes through a FIFO, for tests of inputs whose bytes can be read only once.
#ifndef KELVO_TESTS_FIFO_FEEDER_H
#define KELVO_TESTS_FIFO_FEEDER_H

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

// Makes a FIFO at Path and, from a thread of its own, writes Bytes and then ZeroTail zero bytes to
// the first reader that opens it. Every later open is answered with an empty stream until the
// feeder is destroyed, so a reader that opens the name a second time finds nothing there instead
// of waiting for ever.
class FifoFeeder {
public:
    FifoFeeder(std::string Path, std::string Bytes, size_t ZeroTail = 0)
        : Path_(std::move(Path)), Bytes_(std::move(Bytes)), ZeroTail_(ZeroTail)
    {
        unlink(Path_.c_str());
        Made_ = mkfifo(Path_.c_str(), 0600) == 0;
        if (Made_)
            Thread_ = std::thread([this] { Run(); });
    }
    ~FifoFeeder()
    {
        Done_ = true;
        // A reading end opened without waiting frees a writer still waiting for its reader.
        const int Fd = Made_ ? open(Path_.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        if (Thread_.joinable())
            Thread_.join();
        if (Fd >= 0)
            close(Fd);
        unlink(Path_.c_str());
    }
    FifoFeeder(const FifoFeeder &) = delete;
    FifoFeeder &operator=(const FifoFeeder &) = delete;

    bool Made() const { return Made_; }

private:
    static bool WriteAll(int Fd, const char *Data, size_t Size)
    {
        while (Size > 0) {
            const ssize_t Written = write(Fd, Data, Size);
            if (Written < 0 && errno == EINTR)
                continue;
            if (Written <= 0)
                return false;
            Data += Written;
            Size -= (size_t)Written;
        }
        return true;
    }

    void Run()
    {
        // A reader that stops early makes write fail with EPIPE instead of ending the process.
        sigset_t Pipe;
        sigemptyset(&Pipe);
        sigaddset(&Pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &Pipe, nullptr);
        const int Fd = open(Path_.c_str(), O_WRONLY);
        if (Fd < 0)
            return;
        bool Ok = !Done_ && WriteAll(Fd, Bytes_.data(), Bytes_.size());
        static const char Zeros[1 << 16] = {};
        for (size_t Left = ZeroTail_; Ok && Left > 0;) {
            const size_t Count = std::min(Left, sizeof Zeros);
            Ok = WriteAll(Fd, Zeros, Count);
            Left -= Count;
        }
        close(Fd);
        // Opening the writing end without waiting succeeds only while a reader has the FIFO open
        // (or waits in open), and closing it again gives that reader the end of the data.
        while (!Done_) {
            const int Late = open(Path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (Late >= 0)
                close(Late);
            usleep(1000);
        }
    }

    std::string Path_, Bytes_;
    size_t ZeroTail_;
    bool Made_ = false;
    std::atomic<bool> Done_{false};
    std::thread Thread_;
};

#endif
