// LZ4 blocks for packing answers the client keeps (the request log's copies):
// much faster than zlib's fastest level at a lower ratio. Over liblz4; no
// liblz4 type shows here. Every function is safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::platform {

// The largest input one block takes (about 2 GB).
std::size_t Lz4MaxBlockInput() noexcept;

// The most bytes a block of BlockBytes bytes can decode to: a bound a reader
// checks a declared length against before allocating for it.
std::size_t Lz4MaxDecoded(std::size_t BlockBytes) noexcept;

// The room packing Size bytes may need at most (Size <= Lz4MaxBlockInput()).
std::size_t Lz4PackBound(std::size_t Size) noexcept;

// Packs Source as one block (the library's fast default) into Dest, which
// holds DestSize bytes: the block's length, or 0 when Source is larger than
// Lz4MaxBlockInput() or the block would not fit.
std::size_t Lz4PackBlock(std::string_view Source, char* Dest, std::size_t DestSize) noexcept;

// Decodes Block into exactly Size bytes at Dest (which holds Size bytes).
// False when the block is damaged, would need more room, or decodes to fewer
// bytes; nothing is read before Block or past its end, nor written past
// Dest + Size.
bool Lz4UnpackBlock(std::string_view Block, char* Dest, std::size_t Size) noexcept;

}  // namespace tarvo::platform
