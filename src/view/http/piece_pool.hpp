#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The memory of the pieces of answers, kept for the next ones when
// their clients have taken them: on a virtual machine a fresh buffer of
// megabytes costs a page fault for every 4 KiB it is touched, which made an
// answer from the cache take ten times as long as the copy itself. Live
// and kept pieces take at most `limit` together, a new piece dropping kept
// ones to make room; a kept piece serves a new one of its size or a little
// smaller.
struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
};

class PiecePool {
public:
    explicit PiecePool(std::uint64_t limit) : limit_(limit) {}

    // A piece with room for `size` bytes; throws std::bad_alloc when none
    // can be had.
    Piece take(std::size_t size);
    void give(Piece piece);

private:
    std::mutex mutex_;
    std::vector<Piece> free_;
    std::uint64_t total_ = 0;
    const std::uint64_t limit_;
};
