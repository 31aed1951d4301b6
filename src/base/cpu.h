// Which vector instructions the hot loops may use. Every stage has a baseline
// form (SSE2 on x86-64); on a processor with AVX2 the widest stages also have
// a form compiled for it, chosen at run time. Both forms give the same bits.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define KV_X86 1
#else
#define KV_X86 0
#endif

namespace kv {

// True when the AVX2 forms run: the processor has AVX2 and they are allowed.
bool UseWideVectors();

// Allows or forbids the AVX2 forms (allowed at start), so that the tests can
// compare both forms on one machine. Not for use while a drawing runs.
void AllowWideVectors(bool allow);

}  // namespace kv
