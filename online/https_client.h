#pragma once

// One blocking HTTPS POST, behind the same small interface on every platform:
// WinHTTP on Windows, libcurl elsewhere. Free of Qt, so that the Windows
// transport can be compiled on its own with a cross compiler.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavirel::https {

inline constexpr const char *userAgent = "Tavirel-OBS-Plugin/0.8.7";
// Exactly these two lines; the transports send nothing else of their own
// choosing that the service could rely on.
inline constexpr const char *requestHeaders = "Content-Type: application/json\r\nAccept: application/json\r\n";
inline constexpr std::uint16_t defaultPort = 443;
inline constexpr int resolveTimeoutMs = 5000;
inline constexpr int connectTimeoutMs = 5000;
inline constexpr int sendTimeoutMs = 8000;
inline constexpr int receiveTimeoutMs = 8000;
// The service answers with a few hundred bytes of JSON: a longer body is
// none of its answers, and nothing past this is read or kept.
inline constexpr std::size_t maxBodyBytes = 1024 * 1024;

struct Request
{
    std::string host;       // UTF-8, decoded, an IPv6 address without brackets
    std::uint16_t port = defaultPort;
    std::string objectName; // UTF-8: the decoded path, then "?" and the query if there is one
    std::string body;
};

// The step that failed; each has its own message for the user.
enum class Failure {
    none,
    start,      // the root handle (session, options) could not be made
    connection, // no connection handle for host and port
    request,    // no request handle that would use TLS
    exchange,   // sending, connecting, TLS or waiting for the response head
};

struct Result
{
    Failure failure = Failure::none;
    unsigned long errorCode = 0; // the transport's own error number when failure is set
    int status = 0;              // response status, 0 when none arrived
    std::string body;            // what was read of the body; read errors only shorten it
    bool bodyTooLarge = false;   // it passed maxBodyBytes: `body` is then empty
};

// Appends a piece of the body as it is read. Once the body would pass
// maxBodyBytes it is dropped, bodyTooLarge is set and the result is false:
// reading stops there, and a cut-off start could still parse, so none of it
// counts.
inline bool appendBody(Result &result, const char *data, std::size_t size)
{
    if (result.bodyTooLarge)
        return false;
    if (size > maxBodyBytes - result.body.size()) {
        result.body = std::string();
        result.bodyTooLarge = true;
        return false;
    }
    result.body.append(data, size);
    return true;
}

// Blocks for the whole transfer; each phase is bounded by its time-out.
Result post(const Request &request);

// Asks the transfers running now to end soon; later ones are not affected.
// Used when the module unloads.
void cancelRunning();

// The maker's web service: scheme and host, no path (a build setting).
const char *serverBaseUrl();

} // namespace tavirel::https
