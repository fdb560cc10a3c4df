#pragma once

#include <cstddef>

namespace ostrel::net {

// The size of the buffer each transfer receives into (libcurl's receive buffer), for transfers
// set up from now on; libcurl takes 1 KiB to 512 KiB. A larger buffer reads a fast stream in
// fewer calls, and each open transfer holds one. libcurl allocates one byte more than this.
//
// The default, one byte short of 512 KiB, suits glibc's malloc, which maps a block that large on
// its own, so that only the pages bytes reached are in memory. An allocator that keeps metadata
// for the whole address space of each block (jemalloc's page map) holds thousands of open
// transfers cheaper with a smaller buffer: a program that links one says so at its start.
//
// Threads: any.
void setReceiveBufferBytes(std::size_t bytes);
std::size_t receiveBufferBytes();

}  // namespace ostrel::net
