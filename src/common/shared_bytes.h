#pragma once
// Shared_Bytes: a block of bytes that is never changed once made, held by
// every record that names it (a texture's encoded image in the package the
// live link keeps, in the scene, and in the last good version a reload
// keeps). Copying a Shared_Bytes shares the block; the block goes back to
// the allocator it came from when its last holder goes. Holders on several
// threads are safe: the count is atomic and the bytes are read-only.
//
// It is made by moving a std::pmr::vector<uint8_t> into it (the vector's
// storage becomes the block, nothing is copied) and read like a constant
// vector: data(), size(), empty(), begin()/end(), a span. `assign` makes a
// new block on the same allocator and leaves other holders their old one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <span>
#include <vector>

namespace common {

struct Shared_Bytes {
    Shared_Bytes() = default;
    // Takes the vector's storage (and its allocator) as the block.
    Shared_Bytes(std::pmr::vector<uint8_t>&& bytes)  // NOLINT: implicit, as the vector it stands for
        : resource_(bytes.get_allocator().resource()) {
        if (!bytes.empty()) block_ = _make(std::move(bytes));
    }
    Shared_Bytes(std::initializer_list<uint8_t> bytes)
        : Shared_Bytes(std::pmr::vector<uint8_t>(bytes.begin(), bytes.end())) {}

    const uint8_t* data() const { return block_ ? block_->data() : nullptr; }
    size_t size() const { return block_ ? block_->size() : 0; }
    bool empty() const { return size() == 0; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size(); }
    uint8_t operator[](size_t i) const { return (*block_)[i]; }
    std::span<const uint8_t> span() const { return {data(), size()}; }
    operator std::span<const uint8_t>() const { return span(); }  // NOLINT: read as the bytes
    std::pmr::polymorphic_allocator<uint8_t> get_allocator() const { return {resource_}; }

    // A new block holding [first, last), on this one's allocator.
    template <typename It>
    void assign(It first, It last) {
        *this = Shared_Bytes(std::pmr::vector<uint8_t>(first, last, resource_));
    }
    void clear() { block_.reset(); }

    // Whether both hold the same block (bytes equal without reading them).
    bool shares(const Shared_Bytes& other) const { return block_ && block_ == other.block_; }
    // How many holders the block has (0 for no bytes).
    long holders() const { return block_.use_count(); }

    friend bool operator==(const Shared_Bytes& a, const Shared_Bytes& b) {
        return a.shares(b) || std::ranges::equal(a.span(), b.span());
    }

  private:
    using Block = std::pmr::vector<uint8_t>;
    static std::shared_ptr<const Block> _make(Block&& bytes) {
        // The count lives beside the vector, from the same allocator.
        std::pmr::polymorphic_allocator<Block> a(bytes.get_allocator().resource());
        return std::allocate_shared<const Block>(a, std::move(bytes));
    }

    std::pmr::memory_resource* resource_ = std::pmr::get_default_resource();
    std::shared_ptr<const Block> block_;
};

}  // namespace common
