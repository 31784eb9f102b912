// The storage of strided arrays over memory that the array does not allocate itself: a data
// pointer, an element count and an owner object that keeps the memory alive (a shared block, or
// nothing for views of foreign buffers). The element count is fixed: resizing to another count
// throws "xbuffer_storage not resizeable". Offsets are signed, so reversed views read correctly.
#pragma once

#include <xtensor/xbuffer_adaptor.hpp>
#include <xtensor/xstorage.hpp>

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace libtavo {

inline constexpr const char* kStorageNotResizeable = "xbuffer_storage not resizeable";

// The owner of a buffer that owns nothing.
struct NoOwner {};

template <class T, class Owner>
class BlockBuffer;

}  // namespace libtavo

namespace xt {

template <class T, class Owner>
struct buffer_inner_types<libtavo::BlockBuffer<T, Owner>> {
  using value_type = std::remove_const_t<T>;
  using reference = T&;
  using const_reference = const value_type&;
  using pointer = T*;
  using const_pointer = const value_type*;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using iterator = pointer;
  using const_iterator = const_pointer;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using index_type = std::ptrdiff_t;
};

}  // namespace xt

namespace libtavo {

template <class T, class Owner>
class BlockBuffer : public xt::xbuffer_adaptor_base<BlockBuffer<T, Owner>> {
  using base_type = xt::xbuffer_adaptor_base<BlockBuffer<T, Owner>>;

 public:
  using value_type = typename base_type::value_type;
  using reference = typename base_type::reference;
  using const_reference = typename base_type::const_reference;
  using pointer = typename base_type::pointer;
  using const_pointer = typename base_type::const_pointer;
  using size_type = typename base_type::size_type;
  using difference_type = typename base_type::difference_type;
  using iterator = typename base_type::iterator;
  using const_iterator = typename base_type::const_iterator;
  using reverse_iterator = typename base_type::reverse_iterator;
  using const_reverse_iterator = typename base_type::const_reverse_iterator;
  using allocator_type = std::allocator<value_type>;
  using destructor_type = Owner;
  using temporary_type = xt::uvector<value_type, allocator_type>;

  BlockBuffer() = default;
  BlockBuffer(pointer data, size_type size, Owner owner = Owner{}) noexcept
      : data_(data), size_(size), owner_(std::move(owner)) {}

  BlockBuffer(const BlockBuffer&) = default;
  BlockBuffer& operator=(const BlockBuffer&) = default;
  BlockBuffer(BlockBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        owner_(std::move(other.owner_)) {}
  BlockBuffer& operator=(BlockBuffer&& other) noexcept {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    owner_ = std::move(other.owner_);
    return *this;
  }

  size_type size() const noexcept { return size_; }
  void resize(size_type size) const {
    if (size != size_) throw std::runtime_error(kStorageNotResizeable);
  }
  pointer data() noexcept { return data_; }
  const_pointer data() const noexcept { return data_; }
  const Owner& owner() const noexcept { return owner_; }

  void reset_data(pointer data, size_type size, Owner owner) noexcept {
    data_ = data;
    size_ = size;
    owner_ = std::move(owner);
  }
  void swap(BlockBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(owner_, other.owner_);
  }

 private:
  pointer data_ = nullptr;
  size_type size_ = 0;
  [[no_unique_address]] Owner owner_{};
};

}  // namespace libtavo

namespace xt {

template <class T, class Owner>
struct temporary_container<libtavo::BlockBuffer<T, Owner>> {
  using type = typename libtavo::BlockBuffer<T, Owner>::temporary_type;
};

}  // namespace xt
