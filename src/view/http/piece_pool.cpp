/*
 * Recycles the buffers of answer pieces under one byte count, total_, which covers live and kept
 * pieces alike: take reuses a close-fitting kept piece or allocates a new one, and give keeps a
 * returned piece or drops it when the count is over limit_.
 */
#include "view/http/piece_pool.hpp"

#include <algorithm>
#include <new>

Piece PiecePool::take(std::size_t size)
{
    size = std::max<std::size_t>(size, 1);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        auto best = free_.end();
        // Best fit within a quarter: for size 1000, kept pieces of 1000 to 1250 bytes qualify and
        // the smallest wins; its bytes are already in total_.
        for (auto piece = free_.begin(); piece != free_.end(); ++piece)
            if (piece->capacity >= size && piece->capacity <= size + size / 4 &&
                (best == free_.end() || piece->capacity < best->capacity))
                best = piece;
        if (best != free_.end()) {
            Piece taken = std::move(*best);
            free_.erase(best);
            return taken;
        }
        // Kept pieces go from the back, the latest given, until the new one fits; live pieces
        // cannot be dropped, so total_ may still pass limit_.
        while (!free_.empty() && total_ + size > limit_) {
            total_ -= free_.back().capacity;
            free_.pop_back();
        }
        total_ += size;
    }
    Piece piece;
    try {
        piece.bytes.reset(new char[size]);
    } catch (const std::bad_alloc&) {
        // The allocation runs outside the lock; if it fails, the bytes counted for it are given
        // back before rethrowing.
        const std::lock_guard<std::mutex> lock(mutex_);
        total_ -= size;
        throw;
    }
    piece.capacity = size;
    return piece;
}

void PiecePool::give(Piece piece)
{
    if (!piece.bytes)
        return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (total_ > limit_) {
        total_ -= piece.capacity;
        return;
    }
    free_.push_back(std::move(piece));
}
