#pragma once

#include "products/catalogue.hpp"
#include "view/api/image_cache.hpp"
#include "view/api/open_files.hpp"
#include "view/api/service.hpp"
#include "view/http/answer.hpp"

#include <cstdint>
#include <string>

// How the answers of images, maps, line cuts and spectra are made as they
// are sent: the `make` of an Answer, piece by piece. Every piece reads the
// file as it was when the answer began (the same open file, up to the same
// size), so that the pieces make one answer even while the file grows or
// is replaced. Once `cancel` is set (the client has gone), a piece stops
// at its next read or write of samples, and a block of the cache that no
// one else waits for stops too.

// Bytes of samples in one piece of an answer made as it is sent: the
// memory an image too large for the cache takes while its client reads it.
constexpr std::uint64_t pieceLimit = std::uint64_t{1} << 20;

// The stack engine's tile for the slopes and means of such a piece: 256 KiB
// of samples read, and as much transposed. citsconv-stack's tiles of 16 MiB
// would take the viewer past its memory with one answer per worker; tiles
// of this size cost next to no time, as the cache's blocks show.
constexpr std::uint64_t pieceTileSamples = std::uint64_t{1} << 17;

// A planned image or map from the cache, after the plan's frame: one
// piece. Asks for the block ahead, in the background, where the steps lead.
void planCachedImage(ViewService& service, const OpenFile& file, const ProductPlan& plan,
                     const CachedRequest& wanted, const Cancel& cancel, Answer& answer);

// A planned product made as it is sent by the catalogue, its frame first,
// then as many of its units (lines, points) as fill pieceLimit, or its one
// unit (a spectrum). A piece whose bytes cannot be written fails with
// `writeFailure`.
void planProductPieces(const OpenFile& file, const ProductPlan& plan, const std::string& writeFailure,
                       const Cancel& cancel, Answer& answer);
