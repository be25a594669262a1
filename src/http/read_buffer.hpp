#pragma once
// The read buffer of a client connection. Its usual block (one head-sized
// read) comes from a small per-thread free list, so a connection can give the
// block back whenever it waits on something else (a handler, a stream) at the
// price of a few instructions: thousands of connections waiting on upstream
// answers then hold no read buffer at all.

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <new>
#include <vector>

namespace qf::net::detail {

// A connection's first read of a request: the head and a small body fit; a
// larger body is read straight into the request, not through this buffer.
inline constexpr std::size_t kHeadRead = 4 * 1024;

// Blocks kept per thread once given back: enough for a busy loop's readers,
// bounded so that a burst leaves little behind.
inline constexpr std::size_t kPooledReadBlocks = 256;

class ReadBlockPool {
 public:
  static void* take(std::size_t size) {
    auto& blocks = free_blocks();
    if (size != kHeadRead || blocks.empty()) return ::operator new(size);
    void* block = blocks.back();
    blocks.pop_back();
    return block;
  }

  static void give_back(void* block, std::size_t size) {
    auto& blocks = free_blocks();
    if (size == kHeadRead && blocks.size() < kPooledReadBlocks) {
      blocks.push_back(block);
      return;
    }
    ::operator delete(block);
  }

 private:
  struct FreeBlocks : std::vector<void*> {
    FreeBlocks() { reserve(kPooledReadBlocks); }
    ~FreeBlocks() {
      for (void* block : *this) ::operator delete(block);
    }
  };
  static FreeBlocks& free_blocks() {
    thread_local FreeBlocks blocks;
    return blocks;
  }
};

template <class T>
struct ReadBlockAllocator {
  using value_type = T;
  ReadBlockAllocator() = default;
  template <class U>
  ReadBlockAllocator(const ReadBlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(ReadBlockPool::take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { ReadBlockPool::give_back(p, n * sizeof(T)); }

  friend bool operator==(const ReadBlockAllocator&, const ReadBlockAllocator&) { return true; }
};

using ReadBuffer = boost::beast::basic_flat_buffer<ReadBlockAllocator<char>>;

}  // namespace qf::net::detail
