// The control interface every variant of the crypto-library stand-in exports
// beside its "VCERT_" entries. Tests reach it through PkiControl
// (PkiTesting.h), which resolves these names from the loaded library; the
// wrapper never sees them. All functions are thread-safe.
//
// Texts are returned the snprintf way: up to len - 1 bytes and a terminator
// are written to buf (nothing when len is 0), and the full length of the text
// is returned so the caller can grow its buffer.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The nth call (1-based, from now) of the entry fails with status; nth 0 =
// every call. The name may carry the "VCERT_" prefix or not. Returns 0, or -1
// for a name that is not an entry.
using PKISTUB_FailCall_t = int (*)(const char* entry, std::uint32_t nth, std::uint32_t status);
// Error-stack script: cleared by Reset; lines appended newest first.
using PKISTUB_ScriptErrorLine_t = void (*)(const char* file, std::uint32_t line, const char* text,
                                           const char* extra);
using PKISTUB_ScriptEndlessErrorStack_t = void (*)();
using PKISTUB_ScriptOverlongErrorText_t = void (*)();
using PKISTUB_LiveAllocations_t = std::int64_t (*)();
using PKISTUB_UnknownFrees_t = std::int64_t (*)();
using PKISTUB_MaxConcurrentInitialize_t = std::uint32_t (*)();
// 0xFFFFFFFF for a name that is not an entry.
using PKISTUB_CallCount_t = std::uint32_t (*)(const char* entry);
// Entry names separated by "\n".
using PKISTUB_CallTrace_t = std::uint32_t (*)(char* buf, std::uint32_t len);
// 0xFFFFFFFF for a name that is not an entry.
using PKISTUB_LastCall_t = std::uint32_t (*)(const char* entry, char* buf, std::uint32_t len);
using PKISTUB_OpenContexts_t = std::int64_t (*)();
using PKISTUB_ClosedContextCalls_t = std::int64_t (*)();
using PKISTUB_Reset_t = void (*)();
// Verification entries answer as scripted from now until Reset: 0 real
// verification; 1 status 0 with no signer; 2 status 0 with one signer whose
// own status is "not valid" (0xE0700019).
using PKISTUB_ScriptVerification_t = void (*)(std::uint32_t mode);
// Files the entries were handed since Reset, one line each:
// "VCERT_<entry> <mode> <path>", mode the octal permission bits at the call
// ("-" when the file did not exist).
using PKISTUB_FileTrace_t = std::uint32_t (*)(char* buf, std::uint32_t len);
// Decrypt results from now until Reset: 0 real; 1 the sender record carries
// its allocations but no field bits (names nobody); 2 the sender record has
// only the subject bit (no identifier a certificate can be made from).
using PKISTUB_ScriptDecryptSender_t = void (*)(std::uint32_t mode);
// Version-5 encrypted-message information from now until Reset: 0 real; 1
// the sender only (when known), no recipients listed.
using PKISTUB_ScriptEncryptedInfo_t = void (*)(std::uint32_t mode);
// Writes a freshly made signer into the store laid out at base (LayoutStore's
// folders): "<alias>.pem" and "<alias>.key" among the own certificates,
// issued by a fresh authority "<alias>-authority.pem" that goes among the
// trusted authorities unless flags bit 1 (2) is set. Flags bit 0 (1): the
// signer expired (valid 2019-01-01 .. 2020-01-01). Flags bit 2 (4): the
// signer is listed in the store's revoked.txt. Returns 0, or -1 when a file
// cannot be written.
using PKISTUB_WriteSigner_t = int (*)(const char* base, const char* alias, std::uint32_t flags);
// Payload bytes the entry moved from one buffer into another since Reset: a
// result handed over into the caller's block, content pumped into an output.
// The library's own encoding, parsing and cipher work is not counted.
// 0xFFFFFFFFFFFFFFFF for a name that is not an entry.
using PKISTUB_CopiedBytes_t = std::uint64_t (*)(const char* entry);
// Blocks of at least 64 KiB released through VCERT_FreeMem since Reset whose
// bytes were all zero at the release (wiped 1) or not (wiped 0).
using PKISTUB_LargeFrees_t = std::int64_t (*)(std::uint32_t wiped);
// Between variants only: a separate secure-connection library registers
// the blocks it hands out with the main library beside it (the loaded
// variant without the connection entries), so that its VCERT_FreeMem
// releases them. Unregister answers 1 when the block was registered.
using PKISTUB_RegisterBlock_t = void (*)(void* block, std::size_t size);
using PKISTUB_UnregisterBlock_t = int (*)(void* block);

}  // extern "C"
