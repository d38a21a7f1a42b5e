// The HTTP service: a WinInet-shaped layer over libcurl (OpenSSL back end).
//
// The HTTP client of the toolkit is written against the Windows internet
// service, so this layer offers the same vocabulary: handles, flags, info
// levels, options, and failures reported as the service's error codes
// (12001-12175) through the thread's last error (platform/core/Errors.h).
//
//   HINTERNET inet = InternetOpen("agent", INTERNET_OPEN_TYPE_PRECONFIG, {}, {}, 0);
//   HINTERNET conn = InternetConnect(inet, "example.org", 443, {}, {},
//                                    INTERNET_SERVICE_HTTP, 0, 0);
//   HINTERNET req = HttpOpenRequest(conn, "GET", "/a?b=c", "HTTP/1.1", {}, nullptr,
//                                   INTERNET_FLAG_SECURE, 0);
//   HttpSendRequest(req, {}, nullptr, 0);       // returns once the final headers are in
//   InternetReadFile(req, buf, sizeof buf, n);  // streams the body, n == 0 at its end
//   InternetCloseHandle(req); ...
//
// Handles. A handle is an opaque number that is never reused within the
// process; a closed or unknown handle is refused with ERROR_INVALID_HANDLE, a
// handle of the wrong kind with ERROR_INTERNET_INCORRECT_HANDLE_TYPE, so a
// stale handle is a clear error, never a crash. Options set on an internet or
// connection handle are copied into the handles created from it. Closing a
// parent does not invalidate its children: they keep what they need.
//
// Threads. Every function may be called from any thread. An internet handle
// and a connection handle may be shared by threads. A request handle is used
// by one thread at a time, and a send and the reads of its answer happen on
// the same thread: the transfer runs on the connection pool of the thread that
// sent it, and curl's pools may not be driven by two threads at once. Hooks
// and settings below are process-wide and guarded.
//
// Transfer. A request speaks HTTP/1.1. HttpSendRequest returns when the status
// line and headers of the final answer have arrived (after redirects and
// interim 1xx answers); the body is then read in pieces with InternetReadFile,
// which pulls it from the network as it is asked for: the body is never held
// whole in memory (a bounded read-ahead of 256 KiB at most; until the body is
// first asked for, of one 64 KiB receive buffer), so a reader that reads
// slowly slows the transfer down, and closing the request before the end
// drops the connection (InternetReadFileAppend receives into the reader's
// own string instead). The announced Content-Length never decides an
// allocation. A body that ends before its announced length, a chunked body cut
// off, and a compressed body (with decoding on) that is cut off or corrupt are
// errors of InternetReadFile, never a short success.
//
// Connections. Kept-alive connections, TLS sessions and resolved names are
// pooled per thread (curl cannot share a connection cache between threads
// safely), and within a thread kept apart by security leniency: a request
// with any relaxed certificate check (ignore name, date, revocation, unknown
// authority, client certificate) uses connections and TLS sessions that no
// strict request can reuse, and vice versa. The default for every request is
// strict. Changing the trust (InternetSetTrust) starts new pools.
//
// Certificates. The server certificate is checked against the trusted
// authorities (InternetSetTrust, default: the system's bundle), its dates and
// the host name; revocation is checked when a revocation list is configured.
// Each ignore flag relaxes exactly the check it names and nothing else.
//
// Request targets. Characters that may not appear in a request target (blank,
// control characters, bytes from 0x7F up, "#", and a "%" that does not start a
// "%XX" escape) are percent-encoded; existing "%XX" escapes are kept.
//
// Proxies. INTERNET_OPEN_TYPE_PRECONFIG uses the platform's configuration: the
// variables http_proxy (lower case only), https_proxy, all_proxy and no_proxy
// (either case), as curl reads them.
// INTERNET_OPEN_TYPE_DIRECT uses none; INTERNET_OPEN_TYPE_PROXY uses the list
// given to InternetOpen ("host:port" or "http=host:port https=host:port",
// separated by blanks or ";") and its bypass list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/Handles.h"

namespace tarvo::platform {

// --- handles -------------------------------------------------------------------------

struct InternetHandleTag;
using HINTERNET = InternetHandleTag*;

// --- error codes of the service ---------------------------------------------------------

enum : std::uint32_t {
  INTERNET_ERROR_BASE = 12000,
  ERROR_INTERNET_OUT_OF_HANDLES = 12001,
  ERROR_INTERNET_TIMEOUT = 12002,
  ERROR_INTERNET_EXTENDED_ERROR = 12003,
  ERROR_INTERNET_INTERNAL_ERROR = 12004,
  ERROR_INTERNET_INVALID_URL = 12005,
  ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006,
  ERROR_INTERNET_NAME_NOT_RESOLVED = 12007,
  ERROR_INTERNET_PROTOCOL_NOT_FOUND = 12008,
  ERROR_INTERNET_INVALID_OPTION = 12009,
  ERROR_INTERNET_BAD_OPTION_LENGTH = 12010,
  ERROR_INTERNET_OPTION_NOT_SETTABLE = 12011,
  ERROR_INTERNET_SHUTDOWN = 12012,
  ERROR_INTERNET_INCORRECT_USER_NAME = 12013,
  ERROR_INTERNET_INCORRECT_PASSWORD = 12014,
  ERROR_INTERNET_LOGIN_FAILURE = 12015,
  ERROR_INTERNET_INVALID_OPERATION = 12016,
  ERROR_INTERNET_OPERATION_CANCELLED = 12017,
  ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018,
  ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019,
  ERROR_INTERNET_NOT_PROXY_REQUEST = 12020,
  ERROR_INTERNET_REGISTRY_VALUE_NOT_FOUND = 12021,
  ERROR_INTERNET_BAD_REGISTRY_PARAMETER = 12022,
  ERROR_INTERNET_NO_DIRECT_ACCESS = 12023,
  ERROR_INTERNET_NO_CONTEXT = 12024,
  ERROR_INTERNET_NO_CALLBACK = 12025,
  ERROR_INTERNET_REQUEST_PENDING = 12026,
  ERROR_INTERNET_INCORRECT_FORMAT = 12027,
  ERROR_INTERNET_ITEM_NOT_FOUND = 12028,
  ERROR_INTERNET_CANNOT_CONNECT = 12029,
  ERROR_INTERNET_CONNECTION_ABORTED = 12030,
  ERROR_INTERNET_CONNECTION_RESET = 12031,
  ERROR_INTERNET_FORCE_RETRY = 12032,
  ERROR_INTERNET_INVALID_PROXY_REQUEST = 12033,
  ERROR_INTERNET_NEED_UI = 12034,
  ERROR_INTERNET_HANDLE_EXISTS = 12036,
  ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037,
  ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038,
  ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR = 12039,
  ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR = 12040,
  ERROR_INTERNET_MIXED_SECURITY = 12041,
  ERROR_INTERNET_CHG_POST_IS_NON_SECURE = 12042,
  ERROR_INTERNET_POST_IS_NON_SECURE = 12043,
  ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044,
  ERROR_INTERNET_INVALID_CA = 12045,
  ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP = 12046,
  ERROR_INTERNET_ASYNC_THREAD_FAILED = 12047,
  ERROR_INTERNET_REDIRECT_SCHEME_CHANGE = 12048,
  ERROR_INTERNET_DIALOG_PENDING = 12049,
  ERROR_INTERNET_RETRY_DIALOG = 12050,
  ERROR_INTERNET_HTTPS_HTTP_SUBMIT_REDIR = 12052,
  ERROR_INTERNET_INSERT_CDROM = 12053,
  ERROR_INTERNET_FORTEZZA_LOGIN_NEEDED = 12054,
  ERROR_INTERNET_SEC_CERT_ERRORS = 12055,
  ERROR_INTERNET_SEC_CERT_NO_REV = 12056,
  ERROR_INTERNET_SEC_CERT_REV_FAILED = 12057,
  ERROR_HTTP_HEADER_NOT_FOUND = 12150,
  ERROR_HTTP_DOWNLEVEL_SERVER = 12151,
  ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152,
  ERROR_HTTP_INVALID_HEADER = 12153,
  ERROR_HTTP_INVALID_QUERY_REQUEST = 12154,
  ERROR_HTTP_HEADER_ALREADY_EXISTS = 12155,
  ERROR_HTTP_REDIRECT_FAILED = 12156,
  ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157,
  ERROR_INTERNET_UNABLE_TO_CACHE_FILE = 12158,
  ERROR_INTERNET_TCPIP_NOT_INSTALLED = 12159,
  ERROR_HTTP_NOT_REDIRECTED = 12160,
  ERROR_HTTP_COOKIE_NEEDS_CONFIRMATION = 12161,
  ERROR_HTTP_COOKIE_DECLINED = 12162,
  ERROR_INTERNET_DISCONNECTED = 12163,
  ERROR_INTERNET_SERVER_UNREACHABLE = 12164,
  ERROR_INTERNET_PROXY_SERVER_UNREACHABLE = 12165,
  ERROR_INTERNET_BAD_AUTO_PROXY_SCRIPT = 12166,
  ERROR_INTERNET_UNABLE_TO_DOWNLOAD_SCRIPT = 12167,
  ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION = 12168,
  ERROR_INTERNET_SEC_INVALID_CERT = 12169,
  ERROR_INTERNET_SEC_CERT_REVOKED = 12170,
  ERROR_INTERNET_FAILED_DUETOSECURITYCHECK = 12171,
  ERROR_INTERNET_NOT_INITIALIZED = 12172,
  ERROR_INTERNET_NEED_MSN_SSPI_PKG = 12173,
  ERROR_INTERNET_LOGIN_FAILURE_DISPLAY_ENTITY_BODY = 12174,
  ERROR_INTERNET_DECODING_FAILED = 12175,
  INTERNET_ERROR_LAST = 12175,
};

// The service module's own message for a code of 12001-12175, as the system's
// message formatter gives it: English, ending with "." and a line break
// ("The operation timed out.\r\n"). Empty for a code the module has no message
// for (and for every code outside the range). Thread-safe.
std::string InternetErrorMessage(std::uint32_t code);

// The server's last response that goes with ERROR_INTERNET_EXTENDED_ERROR on
// this thread: for a proxy that refused a tunnel, its status code as error
// and its status line as text, as the proxy sent it (without the line break,
// control characters removed, at most 256 bytes). Every send starts without
// one. Returns false
// (error ERROR_INTERNET_ITEM_NOT_FOUND), with error 0 and an empty text, when
// there is none.
bool InternetGetLastResponseInfo(std::uint32_t& error, std::string& text);

// --- opening ----------------------------------------------------------------------------

enum : std::uint32_t {
  INTERNET_OPEN_TYPE_PRECONFIG = 0,
  INTERNET_OPEN_TYPE_DIRECT = 1,
  INTERNET_OPEN_TYPE_PROXY = 3,
  INTERNET_SERVICE_HTTP = 3,
};
enum : std::uint16_t {
  INTERNET_INVALID_PORT_NUMBER = 0,
  INTERNET_DEFAULT_FTP_PORT = 21,
  INTERNET_DEFAULT_GOPHER_PORT = 70,
  INTERNET_DEFAULT_HTTP_PORT = 80,
  INTERNET_DEFAULT_HTTPS_PORT = 443,
  INTERNET_DEFAULT_SOCKS_PORT = 1080,
};

// Request flags of HttpOpenRequest. There is no cache, so the cache flags
// (RELOAD, NO_CACHE_WRITE) are accepted and change nothing: every request goes
// to the server. PRAGMA_NOCACHE sends "Pragma: no-cache" and "Cache-Control:
// no-cache" (unless the caller sets them). KEEP_CONNECTION is the default.
// NO_UI: the layer never shows anything by itself anyway. NO_COOKIES turns the
// process's automatic cookie handling off for the request. SECURE: TLS.
// NO_AUTO_REDIRECT: a redirect answer is returned as it is. The two
// IGNORE_CERT flags set the security flags of the same name.
enum : std::uint32_t {
  INTERNET_FLAG_RELOAD = 0x80000000,
  INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000,
  INTERNET_FLAG_SECURE = 0x00800000,
  INTERNET_FLAG_KEEP_CONNECTION = 0x00400000,
  INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000,
  INTERNET_FLAG_NO_COOKIES = 0x00080000,
  INTERNET_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000,
  INTERNET_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000,
  INTERNET_FLAG_NO_UI = 0x00000200,
  INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100,
};

// Opens the service. accessType is one of the INTERNET_OPEN_TYPE_* values;
// proxy and bypass are used with INTERNET_OPEN_TYPE_PROXY only. Fails with
// ERROR_INVALID_PARAMETER for another access type, or a proxy type without a
// proxy list.
[[nodiscard]] HINTERNET InternetOpen(std::string_view userAgent, std::uint32_t accessType,
                                     std::string_view proxy, std::string_view bypass,
                                     std::uint32_t flags);

// A connection to one server and port; nothing is sent yet. The server is a
// host name, an IPv4 address or an IPv6 address (with or without brackets);
// port 0 means the default of the request's scheme. Only INTERNET_SERVICE_HTTP
// is offered (else ERROR_INTERNET_INVALID_OPERATION). A server name with
// characters a host cannot have fails with ERROR_INTERNET_INVALID_URL. User
// name and password are kept and sent as basic credentials when not empty.
[[nodiscard]] HINTERNET InternetConnect(HINTERNET internet, std::string_view server,
                                        std::uint16_t port, std::string_view userName,
                                        std::string_view password, std::uint32_t service,
                                        std::uint32_t flags, std::uintptr_t context);

// A request for verb and object (path and query; "" means "/", a missing
// leading "/" is added) with the INTERNET_FLAG_* flags. version must be empty
// or "HTTP/1.1" (ERROR_INVALID_PARAMETER otherwise); referrer, when not empty,
// is sent as "Referer"; acceptTypes is a null-terminated array of texts sent
// as one "Accept" header, or nullptr for none. A verb that is not an HTTP
// token fails with ERROR_INVALID_PARAMETER.
[[nodiscard]] HINTERNET HttpOpenRequest(HINTERNET connect, std::string_view verb,
                                        std::string_view object, std::string_view version,
                                        std::string_view referrer, const char* const* acceptTypes,
                                        std::uint32_t flags, std::uintptr_t context);

// Closes any handle. A request being transferred is aborted and its connection
// dropped. Closing nullptr or a closed handle fails with ERROR_INVALID_HANDLE.
bool InternetCloseHandle(HINTERNET handle);

// --- request headers ---------------------------------------------------------------------

enum : std::uint32_t {
  HTTP_ADDREQ_INDEX_MASK = 0x0000FFFF,
  HTTP_ADDREQ_FLAGS_MASK = 0xFFFF0000,
  HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON = 0x01000000,
  HTTP_ADDREQ_FLAG_ADD_IF_NEW = 0x10000000,
  HTTP_ADDREQ_FLAG_ADD = 0x20000000,
  HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA = 0x40000000,
  HTTP_ADDREQ_FLAG_COALESCE = 0x40000000,
  HTTP_ADDREQ_FLAG_REPLACE = 0x80000000,
};

// Adds header lines ("Name: value", several separated by CR LF) to the
// request's ordered header list. Names compare ignoring ASCII case. Without a
// modifier a header is appended (a second header of the same name is then a
// second line). ADD_IF_NEW: fails with ERROR_HTTP_HEADER_ALREADY_EXISTS when
// the name is present. REPLACE: replaces the value of the first header of that
// name, or removes it when the new value is empty; without ADD it fails with
// ERROR_HTTP_HEADER_NOT_FOUND when the name is absent; with ADD it appends
// then. COALESCE_WITH_COMMA / _SEMICOLON: merges the value into the first
// header of that name ("a, b" / "a; b"), or appends (with ADD) when absent.
// A line without ":", a name that is not an HTTP token, or a value with CR,
// LF or NUL fails with ERROR_HTTP_INVALID_HEADER and changes nothing. The
// layer frames the body itself: "Transfer-Encoding" is refused here, and a
// "Content-Length" that does not match the body fails at send with
// ERROR_HTTP_INVALID_HEADER (one that matches is sent as the layer's own).
[[nodiscard]] bool HttpAddRequestHeaders(HINTERNET request, std::string_view headers,
                                         std::uint32_t modifiers);

// --- sending and reading ---------------------------------------------------------------------

// Sends the request with extra header lines (added as by HttpAddRequestHeaders
// with HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE, for this send only)
// and the body (length bytes at data; a GET or HEAD without a body sends
// none). Returns true once the final answer's headers have arrived; an error
// status (404, 500 ...) is an answer, not a failure. Sending again on the same
// request drops the previous answer first (and the unread rest of its body).
// Failures set the thread's last error to the mapped code (see
// InternetErrorFromCurl); ERROR_INTERNET_DISCONNECTED while the process is
// offline by the user's choice.
[[nodiscard]] bool HttpSendRequest(HINTERNET request, std::string_view headers, const void* data,
                                   std::size_t length);

// Reads up to toRead bytes of the body into buffer. Blocks until at least one
// byte is there or the body has ended; read == 0 with true means the end.
// Waiting longer than the receive time-out for the next bytes fails with
// ERROR_INTERNET_TIMEOUT. After a failure every further read fails again with
// the same code. Fails with ERROR_INTERNET_INCORRECT_HANDLE_STATE before a
// successful send.
[[nodiscard]] bool InternetReadFile(HINTERNET request, void* buffer, std::uint32_t toRead,
                                    std::uint32_t& read);

// Like InternetReadFile, but appends up to toRead bytes to body. When
// nothing is held ahead, the bytes are received straight into body (no copy
// in between), so a reader that sizes body by reserve() beforehand and asks
// for the room left gets the body moved once. With decoding on, the decoded
// bytes are appended at most 64 KiB a call. On failure body keeps what was
// appended before; a string that cannot grow fails the read with
// ERROR_NOT_ENOUGH_MEMORY.
[[nodiscard]] bool InternetReadFileAppend(HINTERNET request, std::string& body,
                                          std::uint32_t toRead, std::uint32_t& read);

// How many body bytes can be read now without waiting, after waiting (as
// InternetReadFile does) until there is at least one or the body has ended.
// Never more than the read-ahead (256 KiB); never taken from Content-Length.
// With decoding on, it counts received bytes that are still compressed, so
// treat it as a hint.
[[nodiscard]] bool InternetQueryDataAvailable(HINTERNET request, std::uint32_t& available);

// --- answer and request headers -------------------------------------------------------------

enum : std::uint32_t {
  HTTP_QUERY_MIME_VERSION = 0,
  HTTP_QUERY_CONTENT_TYPE = 1,
  HTTP_QUERY_CONTENT_TRANSFER_ENCODING = 2,
  HTTP_QUERY_CONTENT_ID = 3,
  HTTP_QUERY_CONTENT_DESCRIPTION = 4,
  HTTP_QUERY_CONTENT_LENGTH = 5,
  HTTP_QUERY_CONTENT_LANGUAGE = 6,
  HTTP_QUERY_ALLOW = 7,
  HTTP_QUERY_PUBLIC = 8,
  HTTP_QUERY_DATE = 9,
  HTTP_QUERY_EXPIRES = 10,
  HTTP_QUERY_LAST_MODIFIED = 11,
  HTTP_QUERY_MESSAGE_ID = 12,
  HTTP_QUERY_URI = 13,
  HTTP_QUERY_DERIVED_FROM = 14,
  HTTP_QUERY_COST = 15,
  HTTP_QUERY_LINK = 16,
  HTTP_QUERY_PRAGMA = 17,
  HTTP_QUERY_VERSION = 18,
  HTTP_QUERY_STATUS_CODE = 19,
  HTTP_QUERY_STATUS_TEXT = 20,
  HTTP_QUERY_RAW_HEADERS = 21,
  HTTP_QUERY_RAW_HEADERS_CRLF = 22,
  HTTP_QUERY_CONNECTION = 23,
  HTTP_QUERY_ACCEPT = 24,
  HTTP_QUERY_ACCEPT_CHARSET = 25,
  HTTP_QUERY_ACCEPT_ENCODING = 26,
  HTTP_QUERY_ACCEPT_LANGUAGE = 27,
  HTTP_QUERY_AUTHORIZATION = 28,
  HTTP_QUERY_CONTENT_ENCODING = 29,
  HTTP_QUERY_FORWARDED = 30,
  HTTP_QUERY_FROM = 31,
  HTTP_QUERY_IF_MODIFIED_SINCE = 32,
  HTTP_QUERY_LOCATION = 33,
  HTTP_QUERY_ORIG_URI = 34,
  HTTP_QUERY_REFERER = 35,
  HTTP_QUERY_RETRY_AFTER = 36,
  HTTP_QUERY_SERVER = 37,
  HTTP_QUERY_TITLE = 38,
  HTTP_QUERY_USER_AGENT = 39,
  HTTP_QUERY_WWW_AUTHENTICATE = 40,
  HTTP_QUERY_PROXY_AUTHENTICATE = 41,
  HTTP_QUERY_ACCEPT_RANGES = 42,
  HTTP_QUERY_SET_COOKIE = 43,
  HTTP_QUERY_COOKIE = 44,
  HTTP_QUERY_REQUEST_METHOD = 45,
  HTTP_QUERY_REFRESH = 46,
  HTTP_QUERY_CONTENT_DISPOSITION = 47,
  HTTP_QUERY_AGE = 48,
  HTTP_QUERY_CACHE_CONTROL = 49,
  HTTP_QUERY_CONTENT_BASE = 50,
  HTTP_QUERY_CONTENT_LOCATION = 51,
  HTTP_QUERY_CONTENT_MD5 = 52,
  HTTP_QUERY_CONTENT_RANGE = 53,
  HTTP_QUERY_ETAG = 54,
  HTTP_QUERY_HOST = 55,
  HTTP_QUERY_IF_MATCH = 56,
  HTTP_QUERY_IF_NONE_MATCH = 57,
  HTTP_QUERY_IF_RANGE = 58,
  HTTP_QUERY_IF_UNMODIFIED_SINCE = 59,
  HTTP_QUERY_MAX_FORWARDS = 60,
  HTTP_QUERY_PROXY_AUTHORIZATION = 61,
  HTTP_QUERY_RANGE = 62,
  HTTP_QUERY_TRANSFER_ENCODING = 63,
  HTTP_QUERY_UPGRADE = 64,
  HTTP_QUERY_VARY = 65,
  HTTP_QUERY_VIA = 66,
  HTTP_QUERY_WARNING = 67,
  HTTP_QUERY_EXPECT = 68,
  HTTP_QUERY_PROXY_CONNECTION = 69,
  HTTP_QUERY_UNLESS_MODIFIED_SINCE = 70,
  HTTP_QUERY_MAX = 78,
  HTTP_QUERY_CUSTOM = 65535,
  HTTP_QUERY_HEADER_MASK = 0x0000FFFF,
  HTTP_QUERY_MODIFIER_FLAGS_MASK = 0xFFFF0000,
  HTTP_QUERY_FLAG_REQUEST_HEADERS = 0x80000000,
  HTTP_QUERY_FLAG_SYSTEMTIME = 0x40000000,
  HTTP_QUERY_FLAG_NUMBER = 0x20000000,
  HTTP_QUERY_FLAG_COALESCE = 0x10000000,
  HTTP_QUERY_FLAG_NUMBER64 = 0x08000000,
};

// The header name an info level stands for ("Date" for HTTP_QUERY_DATE), or
// empty for the levels that are no header (VERSION, STATUS_CODE, STATUS_TEXT,
// RAW_HEADERS, RAW_HEADERS_CRLF, REQUEST_METHOD, CUSTOM) and unknown levels.
std::string_view HttpQueryHeaderName(std::uint32_t level) noexcept;

// Reads one item of the final answer (or, with HTTP_QUERY_FLAG_REQUEST_HEADERS,
// of the request as last sent) into buffer. The item is an info level; with
// HTTP_QUERY_CUSTOM the header name is passed in buffer (bytes up to a NUL or
// bufferLength). *index (when index is not nullptr) selects the occurrence of
// a repeated header, 0 = first, and is advanced on success.
//   text (default): the bytes and a NUL; bufferLength becomes the length
//     without the NUL. Too small a buffer fails with ERROR_INSUFFICIENT_BUFFER
//     and sets bufferLength to the size needed, NUL included.
//   HTTP_QUERY_FLAG_NUMBER: a std::uint32_t (4 bytes); a value that is not a
//     decimal number that fits fails with ERROR_HTTP_INVALID_HEADER.
//   HTTP_QUERY_FLAG_NUMBER64: a std::uint64_t (8 bytes), likewise.
//   HTTP_QUERY_FLAG_SYSTEMTIME: a CivilTime (platform/core/DateTime.h) in UTC,
//     parsed as an HTTP date (RFC 1123, RFC 850 or asctime form); a value that
//     does not parse fails with ERROR_HTTP_INVALID_HEADER.
// RAW_HEADERS_CRLF is the status line and every header line, each ending with
// CR LF, and an empty line; RAW_HEADERS the same lines each ending with NUL
// and a final NUL. A missing header fails with ERROR_HTTP_HEADER_NOT_FOUND;
// answer items before the answer has arrived with
// ERROR_INTERNET_INCORRECT_HANDLE_STATE; an unknown level with
// ERROR_HTTP_INVALID_QUERY_REQUEST.
[[nodiscard]] bool HttpQueryInfo(HINTERNET request, std::uint32_t infoLevel, void* buffer,
                                 std::uint32_t& bufferLength, std::uint32_t* index);

// --- options ---------------------------------------------------------------------------------

enum : std::uint32_t {
  INTERNET_OPTION_CONNECT_TIMEOUT = 2,               // ms, uint32; default 60000
  INTERNET_OPTION_CONNECT_RETRIES = 3,               // uint32; kept, connections are tried once
  INTERNET_OPTION_SEND_TIMEOUT = 5,                  // ms, uint32; default 30000
  INTERNET_OPTION_RECEIVE_TIMEOUT = 6,               // ms, uint32; default 30000
  INTERNET_OPTION_DATA_SEND_TIMEOUT = 7,             // same as SEND_TIMEOUT
  INTERNET_OPTION_DATA_RECEIVE_TIMEOUT = 8,          // same as RECEIVE_TIMEOUT
  INTERNET_OPTION_HANDLE_TYPE = 9,                   // uint32, query only
  INTERNET_OPTION_SECURITY_FLAGS = 31,               // uint32, request handles
  INTERNET_OPTION_URL = 34,                          // text, request handles, query only
  INTERNET_OPTION_USER_AGENT = 41,                   // text, internet handles
  INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT = 47,  // no value: go on without one
  INTERNET_OPTION_CONNECTED_STATE = 50,              // uint32, on nullptr only
  INTERNET_OPTION_HTTP_DECODING = 65,                // uint32 0/1 (BOOL), request handles
};

enum : std::uint32_t {
  INTERNET_HANDLE_TYPE_INTERNET = 1,
  INTERNET_HANDLE_TYPE_CONNECT_HTTP = 3,
  INTERNET_HANDLE_TYPE_HTTP_REQUEST = 13,
};

// Security flags (INTERNET_OPTION_SECURITY_FLAGS). Each IGNORE flag relaxes
// exactly one check. The flags only take effect for the next send.
enum : std::uint32_t {
  SECURITY_FLAG_SECURE = 0x00000001,  // query: the request uses TLS
  SECURITY_FLAG_IGNORE_REVOCATION = 0x00000080,
  SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100,
  SECURITY_FLAG_IGNORE_WRONG_USAGE = 0x00000200,
  SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000,
  SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000,
  SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTPS = 0x00004000,
  SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP = 0x00008000,
};

// Connected state (INTERNET_OPTION_CONNECTED_STATE on nullptr).
enum : std::uint32_t {
  INTERNET_STATE_CONNECTED = 0x00000001,
  INTERNET_STATE_DISCONNECTED = 0x00000002,
  INTERNET_STATE_DISCONNECTED_BY_USER = 0x00000010,
};

// Options take a buffer and its length in bytes: numbers are std::uint32_t
// (length 4, else ERROR_INTERNET_BAD_OPTION_LENGTH), texts are UTF-8 bytes
// without a NUL. An option the layer does not know fails with
// ERROR_INTERNET_INVALID_OPTION; one that does not belong to the handle's kind
// with ERROR_INTERNET_INCORRECT_HANDLE_TYPE; a query-only option with
// ERROR_INTERNET_OPTION_NOT_SETTABLE. Time-outs of 0 mean "never". The
// security flags are kept as given, apart from SECURITY_FLAG_SECURE, which
// only a query reports. INTERNET_OPTION_SECURITY_SELECT_CLIENT_CERT with no
// buffer tells the request to go on without a client certificate when a server
// asks for one. INTERNET_OPTION_CONNECTED_STATE with
// INTERNET_STATE_DISCONNECTED_BY_USER puts the process offline, with
// INTERNET_STATE_CONNECTED back online. INTERNET_OPTION_HTTP_DECODING on:
// "Accept-Encoding: gzip, deflate" is sent (unless the caller set one) and a
// gzip or deflate body is decoded by InternetReadFile; a corrupt or cut-off
// one fails with ERROR_INTERNET_DECODING_FAILED.
[[nodiscard]] bool InternetSetOption(HINTERNET handle, std::uint32_t option, const void* buffer,
                                     std::uint32_t length);
// Query: copies the value; too small a buffer fails with
// ERROR_INSUFFICIENT_BUFFER and sets length to the size needed.
[[nodiscard]] bool InternetQueryOption(HINTERNET handle, std::uint32_t option, void* buffer,
                                       std::uint32_t& length);

// --- URLs ------------------------------------------------------------------------------------

enum InternetScheme : int {
  INTERNET_SCHEME_PARTIAL = -2,
  INTERNET_SCHEME_UNKNOWN = -1,
  INTERNET_SCHEME_DEFAULT = 0,
  INTERNET_SCHEME_FTP = 1,
  INTERNET_SCHEME_GOPHER = 2,
  INTERNET_SCHEME_HTTP = 3,
  INTERNET_SCHEME_HTTPS = 4,
  INTERNET_SCHEME_FILE = 5,
  INTERNET_SCHEME_NEWS = 6,
  INTERNET_SCHEME_MAILTO = 7,
  INTERNET_SCHEME_SOCKS = 8,
};

struct UrlComponents {
  int nScheme = INTERNET_SCHEME_UNKNOWN;
  std::string scheme;       // as written
  std::string hostName;     // IPv6 addresses without brackets
  std::uint16_t nPort = 0;  // as written, else the scheme's default, else 0
  std::string userName;
  std::string password;
  std::string urlPath;    // from the first "/" up to "?" or "#"
  std::string extraInfo;  // "?query#fragment", from the first "?" or "#"
};

// Splits "scheme://user:password@host:port/path?query#fragment". Components
// are returned as written (no percent-decoding). Fails with
// ERROR_INTERNET_INVALID_URL for a text without "://", an empty host where one
// is required (http, https, ftp), a port that is not a number from 0 to 65535
// or an unclosed IPv6 bracket; unknown schemes are cracked with
// INTERNET_SCHEME_UNKNOWN.
[[nodiscard]] bool InternetCrackUrl(std::string_view url, UrlComponents& components);

// --- connected state and hooks ------------------------------------------------------------------

// The interactive error dialogue (InternetErrorDlg). A hook stands in for it;
// it gets the owner window, the request, the error and the FLAGS_ERROR_UI_*
// flags and answers ERROR_SUCCESS (done), ERROR_INTERNET_FORCE_RETRY or
// ERROR_CANCELLED. Without a hook the answer is ERROR_CANCELLED: a certificate
// problem is never accepted without someone choosing to. When the answer is
// done (the user accepted the problem) and FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS
// is given, the layer applies what the dialogue would have changed on the
// request (force retry means "try again as it is" and changes nothing): the
// matching ignore flag for 12037, 12038, 12045, 12057, 12170 and the redirect
// errors 12039/12040, and "go on without a client certificate" for 12044.
// For error 0 with FLAGS_ERROR_UI_FILTER_FOR_ERRORS the dialogue only has
// something to ask about when the answer's status is 401 or 407; otherwise
// the answer is ERROR_SUCCESS without calling the hook.
enum : std::uint32_t {
  FLAGS_ERROR_UI_FILTER_FOR_ERRORS = 0x01,
  FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS = 0x02,
  FLAGS_ERROR_UI_FLAGS_GENERATE_DATA = 0x04,
  FLAGS_ERROR_UI_FLAGS_NO_UI = 0x08,
  FLAGS_ERROR_UI_SERIALIZE_DIALOGS = 0x10,
};
using InternetErrorDialogHook = std::function<std::uint32_t(
    WindowHandle owner, HINTERNET request, std::uint32_t error, std::uint32_t flags)>;
// Installs a hook (an empty function restores the default); returns the
// previous one. The hook is called on the sending thread, without locks held.
InternetErrorDialogHook SetInternetErrorDialogHook(InternetErrorDialogHook hook);
std::uint32_t InternetErrorDlg(WindowHandle owner, HINTERNET request, std::uint32_t error,
                               std::uint32_t flags);

// Going online (InternetGoOnline): asks the hook whether the user agrees to go
// online; without a hook the answer is yes. On yes the process's offline state
// is cleared. Returns the answer.
using InternetGoOnlineHook = std::function<bool(std::string_view url, WindowHandle owner)>;
InternetGoOnlineHook SetInternetGoOnlineHook(InternetGoOnlineHook hook);
bool InternetGoOnline(std::string_view url, WindowHandle owner);

// --- the platform's proxy configuration ----------------------------------------------------

// The proxy settings of the platform in the service's words, read from the
// environment as curl reads it: http_proxy (lower case only, as curl does),
// https_proxy, all_proxy and no_proxy (either case, lower case first).
// proxies is "http=host:port;https=host:port;host:port": the protocol entries
// first, then all_proxy without a prefix ("socks=" when it names a SOCKS
// proxy); a value's scheme, user name, password and path are left out.
// bypass is no_proxy with ";" between the entries. enabled is true when
// proxies is not empty. Thread-safe as long as nobody changes the environment
// at the same time.
struct InternetProxySettings {
  bool enabled = false;
  std::string proxies;
  std::string bypass;
};
InternetProxySettings InternetGetProxySettings();

// --- trust and test settings -----------------------------------------------------------------

// The authorities TLS requests trust and, optionally, a revocation list (PEM
// files). An empty caFile means the system's bundle; an empty crlFile means no
// revocation checking. Applies to sends that start after the call; connections
// made under other settings are not reused.
struct InternetTrust {
  std::string caFile;
  std::string crlFile;
};
void InternetSetTrust(const InternetTrust& trust);
InternetTrust InternetGetTrust();

// Test hook: connections to host:port go to 127.0.0.1:localPort instead, while
// the request keeps the host name (Host header, TLS name check). Lets tests
// reach a local server under a real host name. Process-wide until cleared.
void InternetMapHostToLoopback(std::string_view host, std::uint16_t port, std::uint16_t localPort);
void InternetClearHostMappings();

}  // namespace tarvo::platform
