// 2-D DCT-II and DCT-III of a batch of planes through real FFTs of the same size, for fast mode.
// Private to the engine.
//
// FFTW computes its REDFT kinds without SIMD, several times slower than a real FFT of the same
// size. Makhoul's method gets the same transforms from one r2c (or c2r) of the picture with its
// rows and columns reordered (even indices first, then the odd ones backwards) and one pass of
// twiddle factors, so that fast mode pays little more than the real FFTs.
//
// The results are FFTW's unnormalised REDFT10 x REDFT10 (forward) and REDFT01 x REDFT01
// (inverse) of each plane, up to rounding, so Inverse(Forward(x)) = 4 W H x. Planes are laid out
// as the engine's: NumChannels planes of Width x Height floats, plane k, row y, column x at
// x + Width (y + Height k).
#ifndef KELVO_VESK_FASTDCT_H
#define KELVO_VESK_FASTDCT_H

class WorkerPool;

// Plans and scratch for one size.
struct FastDct;

// Plans the row and column FFTs of NumChannels planes of Width x Height (both at least 2) with
// the planner rigour of PlanFlags (FFTW_ESTIMATE or FFTW_MEASURE; FFTW_DESTROY_INPUT may be
// added, the transforms destroy their input anyway). The FFTs run in blocks on Pool's threads as
// the reordering and twiddle passes do (null Pool: everything on the calling thread), so FFTW's
// plans are single-threaded and FFTW's threads are not used. Pool must outlive the result. Null
// on failure (bad sizes, allocation or planning), printing nothing.
FastDct *FastDctCreate(int Width, int Height, int NumChannels, unsigned PlanFlags,
                       WorkerPool *Pool);
// Null is ignored.
void FastDctRelease(FastDct *T);

// Out := the DCT-II (Forward) or DCT-III (Inverse) of In. In and Out are distinct arrays of
// Width * Height * NumChannels floats aligned as fftwf_malloc aligns them (FFTW executes its plans
// on them); In is destroyed. One transform of a FastDct at a time.
void FastDctForward(FastDct *T, float *In, float *Out);
void FastDctInverse(FastDct *T, float *In, float *Out);

// The bytes FastDctCreate keeps allocated (FFTW's plans aside), for the engine's accounting: the
// spectrum of all planes, H (W/2 + 1) complex values per plane with the rows padded to a
// multiple of 4, and the twiddle factors. While it plans, FastDctCreate also holds a block of rows
// of scratch: 8 rows or more, about 64 KB.
double FastDctBytes(int Width, int Height, int NumChannels);

#endif
