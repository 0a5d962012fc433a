// FFTW wisdom kept between runs, so that plans measured once (plan:measure) need not be measured
// again. Private to the engine.
//
// The file is $XDG_CACHE_HOME/kelvo/fftwf-wisdom, or $HOME/.cache/kelvo/fftwf-wisdom when
// XDG_CACHE_HOME is unset, empty or relative (the XDG base directory rules ignore a relative
// value). With neither there is no cache, which is not an error. The wisdom is a cache and
// nothing more: whatever is wrong with the file costs at most one warning and a slower run.
//
// FFTW writes a signature of its planner's solvers into the wisdom and refuses wisdom with another
// one. The solvers depend on whether FFTW's threads were started before FFTW first made its
// planner (after a cleanup, at the first plan or wisdom call): fast mode starts them first, so
// both calls do so too (FftwThreadsReady) before anything else. Call them while a restoration is
// under way (between FftwRestorationBegin and FftwRestorationEnd): the end of the last restoration
// returns FFTW to its initial state, and the wisdom with it. Both may be called from several
// threads at once; every FFTW call they make holds PlannerLock().
#ifndef KELVO_VESK_WISDOM_H
#define KELVO_VESK_WISDOM_H

#include <cstddef>
#include <string>

// A file larger than this is not wisdom FFTW wrote for a few picture sizes; it is not read.
constexpr size_t WisdomMaxBytes = (size_t)16 << 20;

// The wisdom file's path as the environment names it now; empty when there is no cache.
std::string WisdomFileName(void);

// Imports the wisdom file into FFTW's planner. A missing file is silent. A file that is not this
// FFTW's single-precision wisdom in this configuration, is damaged or truncated, empty, larger
// than WisdomMaxBytes, unreadable or not a regular file is left alone with one line
// "Warning: ignoring the FFTW wisdom in \"<path>\": <reason>.\n" on stderr, and the planner keeps
// exactly the wisdom it had. 1 when the file's wisdom was imported, 0 otherwise.
int WisdomLoad(void);

// Writes the planner's wisdom, merged with the file's as it is at that moment (when the file is
// valid), to the wisdom file: creates the directories it needs (mode 0700), writes a new file
// (mode 0600) beside it, puts that on disk and renames it over the old one, so that a reader sees
// either the old file or the new one, never a part. When several processes save at once one of
// their files remains, whole. No cache: 0, silently. A failure: 0, with
// "Warning: the FFTW wisdom cannot be saved in \"<path>\": <reason>.\n" on stderr. 1 when saved.
int WisdomSave(void);

#endif
