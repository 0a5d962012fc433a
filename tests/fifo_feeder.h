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
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Makes a FIFO at Path and, from a thread of its own, writes Bytes and then ZeroTail zero bytes to
// the first reader that opens it. Every later open is answered with an empty stream until the
// feeder is destroyed, so a reader that opens the name a second time finds nothing there instead
// of waiting for ever. A reader that closes the FIFO early ends the writing (the rest is not
// written); Fed tells how much went in.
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
        const int Fd = Made_ ? open(Path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        if (Thread_.joinable())
            Thread_.join();
        if (Fd >= 0)
            close(Fd);
        unlink(Path_.c_str());
    }
    FifoFeeder(const FifoFeeder &) = delete;
    FifoFeeder &operator=(const FifoFeeder &) = delete;

    bool Made() const { return Made_; }

    // The bytes the first reader was given (those still in the FIFO's buffer when it closed
    // included), once the writing has ended: all of them, or as many as went in before the
    // reader closed its end.
    size_t Fed()
    {
        std::unique_lock<std::mutex> Lock(Mutex_);
        Ended_.wait(Lock, [this] { return Finished_ || !Made_; });
        return Fed_;
    }

private:
    bool WriteAll(int Fd, const char *Data, size_t Size)
    {
        while (Size > 0) {
            const ssize_t Written = write(Fd, Data, Size);
            if (Written < 0 && errno == EINTR)
                continue;
            if (Written <= 0)
                return false;
            Data += Written;
            Size -= (size_t)Written;
            FedSoFar_ += (size_t)Written;
        }
        return true;
    }

    void Finish()
    {
        std::lock_guard<std::mutex> Lock(Mutex_);
        Fed_ = FedSoFar_;
        Finished_ = true;
        Ended_.notify_all();
    }

    void Run()
    {
        // A reader that stops early makes write fail with EPIPE instead of ending the process.
        sigset_t Pipe;
        sigemptyset(&Pipe);
        sigaddset(&Pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &Pipe, nullptr);
        // Not inherited by a program the test starts meanwhile, which would then hold a writing
        // end of its own and never see the data end.
        const int Fd = open(Path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (Fd < 0) {
            Finish();
            return;
        }
        bool Ok = !Done_ && WriteAll(Fd, Bytes_.data(), Bytes_.size());
        static const char Zeros[1 << 16] = {};
        for (size_t Left = ZeroTail_; Ok && Left > 0;) {
            const size_t Count = std::min(Left, sizeof Zeros);
            Ok = WriteAll(Fd, Zeros, Count);
            Left -= Count;
        }
        close(Fd);
        Finish();
        // Opening the writing end without waiting succeeds only while a reader has the FIFO open
        // (or waits in open), and closing it again gives that reader the end of the data.
        while (!Done_) {
            const int Late = open(Path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (Late >= 0)
                close(Late);
            usleep(1000);
        }
    }

    std::string Path_, Bytes_;
    size_t ZeroTail_;
    bool Made_ = false;
    std::atomic<bool> Done_{false};
    size_t FedSoFar_ = 0; // the writing thread's own count
    std::mutex Mutex_;
    std::condition_variable Ended_;
    bool Finished_ = false;
    size_t Fed_ = 0;
    std::thread Thread_;
};

#endif
