#include "view/api/image_cache.hpp"

#include "view/api/file_window.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace {

constexpr std::int64_t largestBlock = 32;
// The stack engine's tiles, for a block: 256 KiB of samples, which a block
// of a few images reads as a few hundred whole records at a time. Reads of
// that size stay in the processor's cache while they are picked apart;
// reads of megabytes made the first image take a third longer.
constexpr std::uint64_t blockTileSamples = std::uint64_t{1} << 17;

bool hasWindow(StackKind kind)
{
    return kind == StackKind::slope || kind == StackKind::mean;
}

bool sameKey(const BlockKey& a, const BlockKey& b)
{
    return a.kind == b.kind && a.halfWidth == b.halfWidth && a.voltsPerStep == b.voltsPerStep &&
           a.header.columns == b.header.columns &&
           a.header.rows == b.header.rows && a.header.imageCount == b.header.imageCount && a.file == b.file;
}

// Images of the kind: one difference fewer than images.
std::int64_t imagesOfKind(const ParameterHeader& header, StackKind kind)
{
    return kind == StackKind::differences ? header.imageCount - 1 : header.imageCount;
}

std::uint64_t imageBytesOf(const ParameterHeader& header, StackKind kind)
{
    return static_cast<std::uint64_t>(header.rows * header.columns) * stackSampleBytes(kind);
}

// Whether the room holds, or is making, image k of the key's blocks.
bool roomHas(const ImageRoom& room, const BlockKey& key, std::int64_t k)
{
    return room.state != ImageRoom::State::empty && sameKey(room.key, key) && k >= room.first &&
           k < room.first + room.count;
}

ImageRoom* findRoom(ImageCache& cache, ImageRoom::State state, const BlockKey& key, std::int64_t k)
{
    for (ImageRoom& room : cache.rooms)
        if (room.state == state && roomHas(room, key, k))
            return &room;
    return nullptr;
}

// The ready room used last: the one the user is in.
ImageRoom* latestRoom(ImageCache& cache)
{
    ImageRoom* latest = nullptr;
    for (ImageRoom& room : cache.rooms)
        if (room.state == ImageRoom::State::ready && (latest == nullptr || room.lastUse > latest->lastUse))
            latest = &room;
    return latest;
}

bool isSet(const std::atomic<bool>* flag)
{
    return flag != nullptr && flag->load(std::memory_order_relaxed);
}

// Whether a block that requests asked for is wanted by none of them now.
bool unwanted(ImageCache& cache, const ImageRoom& room)
{
    const std::lock_guard<std::mutex> lock(cache.mutex);
    return !room.ahead && !room.wanting.empty() && std::all_of(room.wanting.begin(), room.wanting.end(), isSet);
}

void stopWanting(ImageRoom& room, const std::atomic<bool>* gone)
{
    const auto found = std::find(room.wanting.begin(), room.wanting.end(), gone);
    if (found != room.wanting.end())
        room.wanting.erase(found);
}

// Makes the room's block (its key, first and count set, state making);
// called without the cache's lock, as nothing else touches a room being made
// (but its list of requests waiting, which is read with the lock).
StackStatus makeBlock(ImageCache& cache, ImageRoom& room, std::istream& spectroscopy)
{
    const ParameterHeader& header = room.key.header;
    const auto size = static_cast<std::size_t>(static_cast<std::uint64_t>(room.count) *
                                               imageBytesOf(header, room.key.kind));
    FixedOutput output(room.bytes.get(), size, &room.cancelled);
    std::ostream block(&output);
    StackRequest stack;
    stack.first = room.first;
    stack.last = room.key.kind == StackKind::differences ? room.first + room.count : room.first + room.count - 1;
    stack.kind = room.key.kind;
    stack.halfWidth = room.key.halfWidth;
    stack.voltsPerStep = room.key.voltsPerStep;
    stack.littleEndian = true;
    // Between tiles: whether anyone still waits for the block.
    const StackProgress progress = [&cache, &room](std::uint64_t done, std::uint64_t total) {
        room.done.store(done, std::memory_order_relaxed);
        room.total.store(total, std::memory_order_relaxed);
        if (unwanted(cache, room))
            room.cancelled.store(true);
    };
    return writeStack(spectroscopy, block, header, stack, progress, blockTileSamples).status;
}

// Marks the room as making the block of `key` from `first` on.
void startBlock(ImageRoom& room, const BlockKey& key, std::int64_t first, std::int64_t count, bool ahead)
{
    room.state = ImageRoom::State::making;
    room.key = key;
    room.first = first;
    room.count = count;
    room.ahead = ahead;
    room.cancelled.store(false);
    room.wanting.clear();
    room.done.store(0);
    room.total.store(static_cast<std::uint64_t>(count * key.header.rows * key.header.columns));
}

// The block after or before the one the user steps in, when the steps go
// that way: stepping on from k to a neighbour within a block's reach, in
// either direction, makes the next block in that direction worth having
// once the user is past the middle of this one. Not sooner: the other room
// holds the block the user came from until then, for a turn back.
void noteStep(ImageCache& cache, const BlockKey& key, std::int64_t k, const ImageRoom& room, AheadBlock& ahead)
{
    std::int64_t direction = 0;
    if (cache.stepped && sameKey(cache.lastKey, key) && k != cache.lastK &&
        std::abs(k - cache.lastK) <= room.count)
        direction = k > cache.lastK ? 1 : -1;
    cache.stepped = true;
    cache.lastKey = key;
    cache.lastK = k;
    const std::int64_t images = imagesOfKind(key.header, key.kind);
    const std::int64_t next = direction > 0 ? room.first + room.count : room.first - 1;
    const std::int64_t travelled = direction > 0 ? k - room.first : room.first + room.count - 1 - k;
    if (direction == 0 || next < 0 || next >= images || 2 * travelled < room.count)
        return;
    for (const ImageRoom& other : cache.rooms)
        if (roomHas(other, key, next))
            return;
    ahead.wanted = true;
    ahead.key = key;
    ahead.count = room.count;
    ahead.first = direction > 0 ? std::min(next, images - room.count) : std::max<std::int64_t>(next - room.count + 1, 0);
}

}  // namespace

void prepareImageCache(ImageCache& cache)
{
    const std::lock_guard<std::mutex> lock(cache.mutex);
    for (ImageRoom& room : cache.rooms) {
        room.bytes.reset(new char[imageCacheBytes]);
        std::memset(room.bytes.get(), 0, imageCacheBytes);
        room.state = ImageRoom::State::empty;
    }
}

std::int64_t imagesPerBlock(const ParameterHeader& header, StackKind kind)
{
    const std::uint64_t imageBytes = imageBytesOf(header, kind);
    const std::int64_t images = imagesOfKind(header, kind);
    if (imageBytes == 0 || imageBytes > imageCacheBytes / 4 || images < 1)
        return 0;
    return std::min<std::int64_t>({largestBlock, images, static_cast<std::int64_t>(imageCacheBytes / imageBytes)});
}

ImageStatus cachedImage(ImageCache& cache, std::istream& spectroscopy, const ParameterHeader& header,
                        const FileIdentity& file, const CachedRequest& request, char* into, AheadBlock& ahead,
                        const std::atomic<bool>* gone)
{
    BlockKey key;
    key.kind = request.kind;
    key.halfWidth = hasWindow(request.kind) ? request.halfWidth : 0;
    key.voltsPerStep = request.kind == StackKind::slope ? request.voltsPerStep : 1;
    key.header = header;
    key.file = file;
    const std::uint64_t imageBytes = imageBytesOf(header, request.kind);
    const std::int64_t count = imagesPerBlock(header, request.kind);
    const std::int64_t images = imagesOfKind(header, request.kind);
    const std::int64_t k = request.k;

    // How often a request waiting for a block looks whether its client has gone.
    constexpr std::chrono::milliseconds look(20);
    std::unique_lock<std::mutex> lock(cache.mutex);
    for (;;) {
        if (isSet(gone))
            return ImageStatus::writeFailed;
        if (ImageRoom* room = findRoom(cache, ImageRoom::State::ready, key, k)) {
            std::memcpy(into, room->bytes.get() + static_cast<std::uint64_t>(k - room->first) * imageBytes,
                        static_cast<std::size_t>(imageBytes));
            room->lastUse = ++cache.uses;
            room->ahead = false;
            noteStep(cache, key, k, *room, ahead);
            return ImageStatus::written;
        }
        // Made by another request (or ahead) just now: wait for it.
        if (ImageRoom* making = findRoom(cache, ImageRoom::State::making, key, k)) {
            making->wanting.push_back(gone);
            cache.changed.wait_for(lock, look);
            stopWanting(*making, gone);
            continue;
        }
        // An empty room, else the one used longest ago; when both are being
        // made, a block ahead gives way, as the user went elsewhere.
        ImageRoom* room = nullptr;
        for (ImageRoom& candidate : cache.rooms)
            if (candidate.state != ImageRoom::State::making &&
                (room == nullptr || candidate.state == ImageRoom::State::empty ||
                 (room->state != ImageRoom::State::empty && candidate.lastUse < room->lastUse)))
                room = &candidate;
        if (room == nullptr) {
            for (ImageRoom& candidate : cache.rooms)
                if (candidate.ahead)
                    candidate.cancelled.store(true);
            cache.changed.wait_for(lock, look);
            continue;
        }
        // Stepping on past either end of the latest block gives a block
        // ahead of that step, else it is centred on k.
        std::int64_t first = k - count / 2;
        const ImageRoom* latest = latestRoom(cache);
        if (latest != nullptr && sameKey(latest->key, key) && k == latest->first + latest->count)
            first = k - 1;
        else if (latest != nullptr && sameKey(latest->key, key) && k == latest->first - 1)
            first = k - count + 2;
        first = std::clamp<std::int64_t>(first, 0, images - count);
        startBlock(*room, key, first, count, false);
        room->wanting.push_back(gone);
        lock.unlock();
        const StackStatus made = makeBlock(cache, *room, spectroscopy);
        lock.lock();
        room->wanting.clear();
        room->state = made == StackStatus::written ? ImageRoom::State::ready : ImageRoom::State::empty;
        room->lastUse = ++cache.uses;
        cache.changed.notify_all();
        if (made == StackStatus::readFailed)
            return ImageStatus::readFailed;
        if (made == StackStatus::writeFailed)
            return ImageStatus::writeFailed;
    }
}

void makeAheadBlock(ImageCache& cache, std::istream& spectroscopy, const AheadBlock& ahead)
{
    std::unique_lock<std::mutex> lock(cache.mutex);
    for (;;) {
        for (const ImageRoom& room : cache.rooms)
            if (roomHas(room, ahead.key, ahead.first) && roomHas(room, ahead.key, ahead.first + ahead.count - 1))
                return;
        const ImageRoom* latest = latestRoom(cache);
        ImageRoom* room = nullptr;
        for (ImageRoom& candidate : cache.rooms)
            if (&candidate != latest && (room == nullptr || candidate.state == ImageRoom::State::empty))
                room = &candidate;
        if (room == nullptr)
            return;
        if (room->state == ImageRoom::State::making) {
            // Another block ahead, from steps the other way: it gives way.
            // A block that a request waits for does not.
            if (!room->ahead)
                return;
            room->cancelled.store(true);
            cache.changed.wait(lock);
            continue;
        }
        startBlock(*room, ahead.key, ahead.first, ahead.count, true);
        lock.unlock();
        const StackStatus made = makeBlock(cache, *room, spectroscopy);
        lock.lock();
        room->wanting.clear();
        room->state = made == StackStatus::written ? ImageRoom::State::ready : ImageRoom::State::empty;
        // Older than the room the user is in, until asked for.
        room->lastUse = 0;
        cache.changed.notify_all();
        return;
    }
}

int blocksInProgress(ImageCache& cache, BlockProgress (&progress)[imageCacheRooms])
{
    const std::lock_guard<std::mutex> lock(cache.mutex);
    int found = 0;
    for (const ImageRoom& room : cache.rooms) {
        if (room.state != ImageRoom::State::making)
            continue;
        BlockProgress& block = progress[found++];
        block.kind = room.key.kind;
        block.halfWidth = room.key.halfWidth;
        block.first = room.first;
        block.last = room.first + room.count - 1;
        const std::uint64_t total = room.total.load(std::memory_order_relaxed);
        const std::uint64_t done = room.done.load(std::memory_order_relaxed);
        block.done = total == 0 ? 0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
        block.ahead = room.ahead;
    }
    return found;
}
