// What every public header of the library opens and closes its declarations with: C linkage for
// C++ callers and, with GCC and clang, default visibility, by which the shared library exports
// exactly these declarations (the rest of it is compiled hidden).
//
// Compiles as C and C++.
#ifndef KELVO_API_H
#define KELVO_API_H

#if defined(__GNUC__)
#define KELVO_VISIBLE_BEGIN_ _Pragma("GCC visibility push(default)")
#define KELVO_VISIBLE_END_ _Pragma("GCC visibility pop")
#else
#define KELVO_VISIBLE_BEGIN_
#define KELVO_VISIBLE_END_
#endif

#ifdef __cplusplus
#define KELVO_BEGIN_DECLS extern "C" { KELVO_VISIBLE_BEGIN_
#define KELVO_END_DECLS KELVO_VISIBLE_END_ }
#else
#define KELVO_BEGIN_DECLS KELVO_VISIBLE_BEGIN_
#define KELVO_END_DECLS KELVO_VISIBLE_END_
#endif

#endif
