// Worker threads for the fast mode's element-wise passes. Private to the engine.
//
// std::thread rather than OpenMP: the pool is created and joined by the restoration that owns it,
// so two restorations in one process never share workers or a global thread count, no compiler
// flag or runtime library is needed (clang 14 and g++ 12 alike), and ThreadSanitizer sees every
// synchronisation (it cannot see libgomp's).
#ifndef KELVO_VESK_PARALLEL_H
#define KELVO_VESK_PARALLEL_H

#include <cstddef>
#include <memory>
#include <type_traits>

class WorkerPool {
public:
    // Task(Context, Chunk, Begin, End) handles the items [Begin, End) of chunk Chunk.
    typedef void (*TaskFun)(void *Context, int Chunk, size_t Begin, size_t End);

    // A pool of Threads threads in all, the caller's included (Threads - 1 workers are started).
    // Null when not even that could be had; fewer workers than asked for when the system refuses
    // some (Threads() tells). Nothing is thrown.
    static std::unique_ptr<WorkerPool> Create(int Threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    int Threads() const { return NumThreads; }

    // Splits [0, Count) into Chunks(Count, Grain) contiguous chunks of nearly equal size, each
    // of at least Grain items where there are enough, and runs them on the pool and the calling
    // thread; returns when all are done. Chunk c always covers the same items for the same
    // Count, Grain and pool size, so per-chunk partial results combined in chunk order are
    // reproducible. One chunk runs on the caller alone. When chunks throw, the other chunks still
    // run, and Run throws the first exception on the calling thread after all are done.
    void Run(size_t Count, size_t Grain, TaskFun Task, void *Context);
    int Chunks(size_t Count, size_t Grain) const;

    // Run with a callable Fun(Chunk, Begin, End).
    template <typename F> void For(size_t Count, size_t Grain, F &&Fun)
    {
        using Callable = std::remove_reference_t<F>;
        Run(Count, Grain, [](void *C, int Chunk, size_t Begin, size_t End) {
            (*static_cast<Callable *>(C))(Chunk, Begin, End);
        }, &Fun);
    }

private:
    WorkerPool() = default;
    struct Shared;
    void Work(int Index);
    int NumThreads = 1;
    std::unique_ptr<Shared> State;
};

#endif
