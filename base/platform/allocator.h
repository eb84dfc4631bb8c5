// How the C library's allocator gives memory back during a long run.
//
// glibc serves a block of 128 KiB or more from a mapping of its own, which
// goes back to the system when the block is freed; but the first such free
// raises that bar to the block's size (up to 32 MiB), and from then on
// blocks of that size come from the heaps instead. A long recording frees
// blocks that grow with its transcript (the copies and prompts Live
// Enhance builds, the tokens they become) and with each utterance (the
// speech engine's features and scores): once below the raised bar they
// leave holes in the heaps that the next, slightly larger block does not
// fit, and the heaps keep them all. The bar is held where it starts, so
// every large block is mapped on its own and returned whole.
//
//   int main() {
//     platform::hold_allocator_thresholds();   // first, before any thread
#pragma once

#include <cstddef>

namespace brindlemark::platform {

// Blocks from this size up get a mapping of their own; a heap gives back
// what is free at its top above the same size.
inline constexpr size_t kOwnMappingBytes = 128 * 1024;

// Holds both bars at kOwnMappingBytes for the rest of the process. False
// when the allocator refused (the run goes on with its own bars).
bool hold_allocator_thresholds();

// Gives the system back every whole free page the heaps hold (all threads'
// heaps); what stays free in them is then address space only. It walks the
// heaps' free lists, so a long run calls it now and then, off the window's
// thread.
void release_free_memory();

}  // namespace brindlemark::platform
