// Tracked allocations of the stand-in: every block the caller receives is
// registered, so tests can count leaks and releases of foreign pointers.
//
// A separate secure-connection library (a variant without VCERT_AllocMem)
// registers its blocks with the main library beside it, whose VCERT_FreeMem
// releases what the handshake returns: both use the process heap, only the
// registry is the main library's.
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "standins/pki/src/Stub.h"

namespace pkistub {

namespace {
std::mutex gMemMutex;
std::unordered_map<void*, std::size_t>& Blocks() {
  static auto* blocks = new std::unordered_map<void*, std::size_t>;  // outlives static destruction
  return *blocks;
}
std::atomic<std::int64_t> gHandles{0};
std::atomic<std::int64_t> gUnknownFrees{0};

using RegisterFn = void (*)(void*, std::size_t);
using UnregisterFn = int (*)(void*);
struct MainRegistry {
  RegisterFn add = nullptr;
  UnregisterFn remove = nullptr;
};

void* Symbol(const char* file, const char* name) {
  void* h = dlopen(file, RTLD_NOLOAD | RTLD_LAZY);
  if (h == nullptr) return nullptr;
  void* sym = dlsym(h, name);
  dlclose(h);  // the variants are linked "nodelete": the symbol stays valid
  return sym;
}

// The main library's registry when this is a separate secure-connection
// library: the loaded variant with the memory entries but without the
// connection entries (the main library such a library is paired with).
const MainRegistry& Main() {
  static const MainRegistry registry = [] {
    MainRegistry r;
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&Symbol), &self) == 0 || self.dli_fname == nullptr ||
        Symbol(self.dli_fname, "VCERT_AllocMem") != nullptr)
      return r;  // a main library: its own registry
    struct Search {
      std::string self;
      MainRegistry found;
    } search{self.dli_fname, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
          auto* s = static_cast<Search*>(data);
          if (info->dlpi_name == nullptr || *info->dlpi_name == '\0' || s->self == info->dlpi_name)
            return 0;
          if (Symbol(info->dlpi_name, "VCERT_AllocMem") == nullptr ||
              Symbol(info->dlpi_name, "VCERT_ClientStep1") != nullptr)
            return 0;
          auto add = reinterpret_cast<RegisterFn>(Symbol(info->dlpi_name, "PKISTUB_RegisterBlock"));
          auto remove =
              reinterpret_cast<UnregisterFn>(Symbol(info->dlpi_name, "PKISTUB_UnregisterBlock"));
          if (add == nullptr || remove == nullptr) return 0;
          s->found = {add, remove};
          return 0;  // the last one loaded wins
        },
        &search);
    return search.found;
  }();
  return registry;
}

void Register(void* p, std::size_t size) {
  if (Main().add != nullptr) return Main().add(p, size);
  std::lock_guard<std::mutex> lock(gMemMutex);
  Blocks()[p] = size;
}

// False when p was not registered; size is known only for this library's
// own registry (0 otherwise).
bool Unregister(void* p, std::size_t& size) {
  size = 0;
  if (Main().remove != nullptr) return Main().remove(p) != 0;
  std::lock_guard<std::mutex> lock(gMemMutex);
  auto it = Blocks().find(p);
  if (it == Blocks().end()) return false;
  size = it->second;
  Blocks().erase(it);
  return true;
}

bool AllZero(const void* p, std::size_t size) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < size; ++i)
    if (b[i] != 0) return false;
  return true;
}
}  // namespace

void* Alloc(std::size_t size) {
  void* p = std::calloc(size == 0 ? 1 : size, 1);
  if (p == nullptr) return nullptr;
  Register(p, size);
  return p;
}

char* StrDup(const std::string& text) {
  auto* p = static_cast<char*>(Alloc(text.size() + 1));
  if (p != nullptr) std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

std::uint8_t* BlkDup(const void* data, std::size_t size) {
  // Every byte is written at once: no need to clear the block first.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  if (size > 0) std::memcpy(p, data, size);
  CountCopy(size);
  Register(p, size);
  return static_cast<std::uint8_t*>(p);
}

void Free(void* p) {
  if (p == nullptr) return;
  std::size_t size = 0;
  if (!Unregister(p, size)) {
    // Never ours, or released before: freeing it would corrupt the heap.
    gUnknownFrees.fetch_add(1);
    return;
  }
  if (size >= kLargeBlock) CountLargeFree(AllZero(p, size));
  std::free(p);
}

void* Realloc(void* p, std::size_t size) {
  if (p == nullptr) return Alloc(size);
  std::lock_guard<std::mutex> lock(gMemMutex);
  auto it = Blocks().find(p);
  if (it == Blocks().end()) {
    gUnknownFrees.fetch_add(1);
    return nullptr;
  }
  void* q = std::realloc(p, size == 0 ? 1 : size);
  if (q == nullptr) return nullptr;  // the old block stays valid and registered
  Blocks().erase(it);
  Blocks()[q] = size;
  return q;
}

void HandleCreated() {
  gHandles.fetch_add(1);
}
void HandleReleased() {
  gHandles.fetch_sub(1);
}
void CountUnknownFree() {
  gUnknownFrees.fetch_add(1);
}

std::int64_t LiveAllocationCount() {
  std::lock_guard<std::mutex> lock(gMemMutex);
  return static_cast<std::int64_t>(Blocks().size()) + gHandles.load();
}

std::int64_t UnknownFreeCount() {
  return gUnknownFrees.load();
}
void ResetUnknownFrees() {
  gUnknownFrees.store(0);
}

bool PutBlock(TMemBlk* out, const std::string& bytes) {
  return PutBlock(out, bytes.data(), bytes.size());
}

bool PutBlock(TMemBlk* out, const void* data, std::size_t size) {
  if (out == nullptr || size > 0xFFFFFFFFu) return false;
  if (out->buf == nullptr) {
    if (out->len != 0) return false;
    out->buf = BlkDup(data, size);
    if (out->buf == nullptr) return false;
    out->len = static_cast<std::uint32_t>(size);
    return true;
  }
  if (out->len < size) return false;
  if (size > 0) std::memcpy(out->buf, data, size);
  CountCopy(size);
  out->len = static_cast<std::uint32_t>(size);
  return true;
}

}  // namespace pkistub

// The registry of this library, for a separate secure-connection library
// beside it (see Main above).
PKI_EXPORT void PKISTUB_RegisterBlock(void* p, std::size_t size) {
  std::lock_guard<std::mutex> lock(pkistub::gMemMutex);
  pkistub::Blocks()[p] = size;
}

PKI_EXPORT int PKISTUB_UnregisterBlock(void* p) {
  std::lock_guard<std::mutex> lock(pkistub::gMemMutex);
  return pkistub::Blocks().erase(p) != 0 ? 1 : 0;
}
