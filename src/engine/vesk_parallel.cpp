#include "vesk_parallel.h"

#include "vesk.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

struct WorkerPool::Shared {
    std::mutex Lock;
    std::condition_variable Start, Done;
    uint64_t Generation = 0; // one more for every task handed out
    bool Quit = false;
    TaskFun Task = nullptr;
    void *Context = nullptr;
    size_t Count = 0;
    int NumChunks = 0;
    std::atomic<int> Next{0}; // the next chunk to take
    int Busy = 0;             // workers still on the current task
    std::exception_ptr Failure; // the first exception a chunk of the current task threw
    std::vector<std::thread> Workers;
};

namespace {

void RunChunk(WorkerPool::TaskFun Task, void *Context, size_t Count, int NumChunks, int Chunk)
{
    const size_t Begin = Count * (size_t)Chunk / (size_t)NumChunks;
    const size_t End = Count * (size_t)(Chunk + 1) / (size_t)NumChunks;
    Task(Context, Chunk, Begin, End);
}

// Runs chunks of the current task until none is left. An exception from a chunk is kept for Run
// to throw on its caller's thread once every chunk is done: a worker that let it go would end
// the process, and a caller that left early would take away the frame the task lives in.
void RunChunks(std::mutex &Lock, std::exception_ptr &Failure, std::atomic<int> &Next,
               WorkerPool::TaskFun Task, void *Context, size_t Count, int NumChunks)
{
    for (int c; (c = Next.fetch_add(1)) < NumChunks;) {
        try {
            RunChunk(Task, Context, Count, NumChunks, c);
        } catch (...) {
            std::lock_guard<std::mutex> Guard(Lock);
            if (!Failure)
                Failure = std::current_exception();
        }
    }
}

} // namespace

std::unique_ptr<WorkerPool> WorkerPool::Create(int Threads)
{
    std::unique_ptr<WorkerPool> Pool(new (std::nothrow) WorkerPool);
    if (!Pool)
        return nullptr;
    Pool->State.reset(new (std::nothrow) Shared);
    if (!Pool->State)
        return nullptr;
    Shared &S = *Pool->State;
    const int Workers = std::max(Threads, 1) - 1;
    try {
        S.Workers.reserve((size_t)Workers);
        for (int i = 0; i < Workers; i++)
            S.Workers.emplace_back(&WorkerPool::Work, Pool.get(), i);
    } catch (const std::system_error &) {
        // Too many threads for the system: go on with those that started.
    } catch (const std::bad_alloc &) {
    }
    Pool->NumThreads = (int)S.Workers.size() + 1;
    return Pool;
}

WorkerPool::~WorkerPool()
{
    if (!State)
        return;
    {
        std::lock_guard<std::mutex> Guard(State->Lock);
        State->Quit = true;
    }
    State->Start.notify_all();
    for (std::thread &T : State->Workers)
        T.join();
}

int WorkerPool::Chunks(size_t Count, size_t Grain) const
{
    const size_t ByGrain = Count / std::max<size_t>(Grain, 1);
    return (int)std::max<size_t>(1, std::min<size_t>(ByGrain, (size_t)NumThreads));
}

void WorkerPool::Run(size_t Count, size_t Grain, TaskFun Task, void *Context)
{
    const int NumChunks = Chunks(Count, Grain);
    if (NumChunks == 1) {
        Task(Context, 0, 0, Count);
        return;
    }
    Shared &S = *State;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        S.Task = Task;
        S.Context = Context;
        S.Count = Count;
        S.NumChunks = NumChunks;
        S.Next.store(0);
        S.Busy = (int)S.Workers.size();
        S.Generation++;
    }
    S.Start.notify_all();
    RunChunks(S.Lock, S.Failure, S.Next, Task, Context, Count, NumChunks);
    std::unique_lock<std::mutex> Guard(S.Lock);
    S.Done.wait(Guard, [&S] { return S.Busy == 0; });
    if (S.Failure) {
        std::exception_ptr Failure;
        Failure.swap(S.Failure);
        Guard.unlock();
        std::rethrow_exception(Failure);
    }
}

void WorkerPool::Work(int)
{
    Shared &S = *State;
    uint64_t Seen = 0;
    for (;;) {
        TaskFun Task;
        void *Context;
        size_t Count;
        int NumChunks;
        {
            std::unique_lock<std::mutex> Guard(S.Lock);
            S.Start.wait(Guard, [&] { return S.Quit || S.Generation != Seen; });
            if (S.Quit)
                return;
            Seen = S.Generation;
            Task = S.Task;
            Context = S.Context;
            Count = S.Count;
            NumChunks = S.NumChunks;
        }
        RunChunks(S.Lock, S.Failure, S.Next, Task, Context, Count, NumChunks);
        {
            std::lock_guard<std::mutex> Guard(S.Lock);
            if (--S.Busy == 0)
                S.Done.notify_one();
        }
    }
}

int VeskAvailableProcessors(void)
{
    cpu_set_t Set;
    if (sched_getaffinity(0, sizeof(Set), &Set) == 0) {
        const int n = CPU_COUNT(&Set);
        if (n > 0)
            return n;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}
