#include "platform/net/Lz4.h"

#include <lz4.h>

#include <algorithm>
#include <limits>

namespace tarvo::platform {

std::size_t Lz4MaxBlockInput() noexcept {
  return LZ4_MAX_INPUT_SIZE;
}

std::size_t Lz4MaxDecoded(std::size_t BlockBytes) noexcept {
  // A sequence's token and length bytes add at most 255 bytes of output per
  // input byte; the literals of the last sequence come one for one.
  if (BlockBytes > std::numeric_limits<std::size_t>::max() / 255 - 16)
    return std::numeric_limits<std::size_t>::max();
  return BlockBytes * 255 + 16;
}

std::size_t Lz4PackBound(std::size_t Size) noexcept {
  if (Size > Lz4MaxBlockInput()) return 0;
  return static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(Size)));
}

std::size_t Lz4PackBlock(std::string_view Source, char* Dest, std::size_t DestSize) noexcept {
  if (Source.size() > Lz4MaxBlockInput()) return 0;
  const int room = static_cast<int>(
      std::min<std::size_t>(DestSize, static_cast<std::size_t>(std::numeric_limits<int>::max())));
  const int n = LZ4_compress_default(Source.data(), Dest, static_cast<int>(Source.size()), room);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool Lz4UnpackBlock(std::string_view Block, char* Dest, std::size_t Size) noexcept {
  constexpr auto kMaxInt = static_cast<std::size_t>(std::numeric_limits<int>::max());
  if (Block.size() > kMaxInt || Size > kMaxInt) return false;
  if (Block.empty()) return false;  // even an empty input packs into one byte
  const int n = LZ4_decompress_safe(Block.data(), Dest, static_cast<int>(Block.size()),
                                    static_cast<int>(Size));
  return n >= 0 && static_cast<std::size_t>(n) == Size;
}

}  // namespace tarvo::platform
