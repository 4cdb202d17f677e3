#pragma once

#include "dataset/header.hpp"
#include "products/engine/image.hpp"
#include "products/engine/stack.hpp"
#include "system/system.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Blocks of neighbouring CITS images, of neighbouring differences
// k + 1 minus k, or of neighbouring slope or window-mean maps, made by the
// stack engine in one pass over the spectroscopy file, so that stepping to
// the next image costs no pass at all.
//
// Two rooms hold a block each: the one the user is in, and the next one in
// the direction of the steps, made in the background while the user looks
// at the images of the first (see makeAheadBlock). A block is made outside
// the cache's lock, so that answers from the other room go on meanwhile; a
// request for an image of a block under way waits for it rather than making
// it twice. A block stands for the file as it was when made (its identity:
// which file, when last written, its size) and for the parameter file's
// layout: a request that finds the file another makes the block anew.
//
// Answers copy their image out of the block, so that no client holds a
// room while it is slow to read: the memory of the cache is the two rooms,
// whatever the clients do.

// Memory for a block: at most this much per room, and images larger than a
// quarter of it are not kept at all.
constexpr std::uint64_t imageCacheBytes = std::uint64_t{20} << 20;
constexpr int imageCacheRooms = 2;

// Which block: its kind (with the half-width of the slopes' and means'
// windows, and the bias step of slopes per volt), the layout it was made for, and the spectroscopy file's
// identity when made.
struct BlockKey {
    StackKind kind = StackKind::images;
    std::int64_t halfWidth = 0;
    double voltsPerStep = 1;  // slopes per volt: the bias step, else 1
    ParameterHeader header;
    FileIdentity file;
};

struct ImageRoom {
    enum class State { empty, making, ready };
    std::unique_ptr<char[]> bytes;  // imageCacheBytes
    State state = State::empty;
    BlockKey key;
    std::int64_t first = 0;
    std::int64_t count = 0;
    bool ahead = false;          // made in the background, before it was asked for
    std::uint64_t lastUse = 0;
    std::atomic<bool> cancelled{false};  // stops a block that no one wants any more
    // The requests waiting for a block being made (with the cache's lock),
    // each by the flag set once its client has gone (null: never). A block
    // that a request made stops once every one of them has gone.
    std::vector<const std::atomic<bool>*> wanting;
    std::atomic<std::uint64_t> done{0};  // samples of the block made so far, of total
    std::atomic<std::uint64_t> total{0};
};

struct ImageCache {
    std::mutex mutex;
    std::condition_variable changed;  // a room became ready or empty
    ImageRoom rooms[imageCacheRooms];
    std::uint64_t uses = 0;
    // The last image asked for, for the direction of the steps.
    bool stepped = false;
    BlockKey lastKey;
    std::int64_t lastK = 0;
};

// Makes the cache's rooms and touches their pages, so that the first image
// asked for costs no more than the others and the memory is taken at once.
void prepareImageCache(ImageCache& cache);

// The images of a kind per block for this data set; 0 when they are too
// large to keep.
std::int64_t imagesPerBlock(const ParameterHeader& header, StackKind kind);

// What is asked of the cache: image k of a kind (for differences, k + 1
// minus k), with the half-width of the slopes' and means' windows.
struct CachedRequest {
    StackKind kind = StackKind::images;
    std::int64_t halfWidth = 0;
    double voltsPerStep = 1;
    std::int64_t k = 0;
};

// The block worth making next, in the direction of the steps.
struct AheadBlock {
    bool wanted = false;
    BlockKey key;
    std::int64_t first = 0;
    std::int64_t count = 0;
};

// Copies the image asked for into `into` (exactly the image's bytes, as the
// stack engine writes it: slopes and means least significant byte first),
// from the block that holds it, making that block when no room holds it.
// `spectroscopy` reads the file whose identity is `file` (its size among
// it). Sets `ahead` to the block to make next when the steps go on in one
// direction. Only for data sets whose imagesPerBlock is not 0. Once `gone`
// (when given) is set, stops waiting, and stops the block it makes where no
// other request waits for it: writeFailed.
ImageStatus cachedImage(ImageCache& cache, std::istream& spectroscopy, const ParameterHeader& header,
                        const FileIdentity& file, const CachedRequest& request, char* into, AheadBlock& ahead,
                        const std::atomic<bool>* gone = nullptr);

// Makes the block ahead in the room that the user is not in, unless a room
// holds or makes it already or the other room is busy; a block ahead made
// there before and wanted no longer gives way. `spectroscopy` reads the
// file of the block's key.
void makeAheadBlock(ImageCache& cache, std::istream& spectroscopy, const AheadBlock& ahead);

// The blocks being made: what the progress of a pass is shown with.
struct BlockProgress {
    StackKind kind = StackKind::images;
    std::int64_t halfWidth = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;  // the last image of the block
    double done = 0;        // share of the pass, 0 to 1
    bool ahead = false;
};

int blocksInProgress(ImageCache& cache, BlockProgress (&progress)[imageCacheRooms]);
