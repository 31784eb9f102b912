// The shared worker pool resized for a test and restored on the way out, also when a failed
// assertion ends the test early.
#pragma once

#include "core/runtime/thread_pool.hpp"

#include <cstdint>

class PoolSize {
 public:
  PoolSize() : before_(libtavo::global_thread_pool().get_thread_count()) {}
  explicit PoolSize(std::uint32_t threads) : PoolSize() { set(threads); }
  PoolSize(const PoolSize&) = delete;
  PoolSize& operator=(const PoolSize&) = delete;
  ~PoolSize() { libtavo::global_thread_pool().reset(before_); }

  void set(std::uint32_t threads) { libtavo::global_thread_pool().reset(threads); }

 private:
  std::uint32_t before_;
};
