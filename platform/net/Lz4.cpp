#include "platform/net/Lz4.h"

#include <lz4.h>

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

bool Lz4PackBlock(std::string_view Source, std::string& Out) {
  if (Source.size() > Lz4MaxBlockInput()) return false;
  const int srcSize = static_cast<int>(Source.size());
  const int bound = LZ4_compressBound(srcSize);
  const std::size_t start = Out.size();
  Out.resize(start + static_cast<std::size_t>(bound));
  const int n = LZ4_compress_default(Source.data(), Out.data() + start, srcSize, bound);
  if (n <= 0) {
    Out.resize(start);
    return false;
  }
  Out.resize(start + static_cast<std::size_t>(n));
  return true;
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
