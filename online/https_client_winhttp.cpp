// The HTTPS POST with the Windows HTTP services, synchronous, on the calling
// thread. Every failure carries the code GetLastError gave right after the
// failing call.

#include "https_client.h"
#include "tavirel_server_address.h"
#include "wide_text_windows.h"

#include <windows.h>
#include <winhttp.h>

#include <atomic>

namespace tavirel::https {

namespace {

using wide_text::widen;

std::atomic<unsigned> currentEpoch{0};

void readBody(HINTERNET request, unsigned epoch, Result &result)
{
    char chunk[16384];
    for (;;) {
        // An unloading module stops reading; the reply goes nowhere then.
        if (currentEpoch.load() != epoch)
            return;
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available) || available == 0)
            return;
        // A failed read ends the body where it was.
        DWORD read = 0;
        if (!WinHttpReadData(request, chunk, available < sizeof chunk ? available : DWORD(sizeof chunk), &read))
            return;
        if (!appendBody(result, chunk, read))
            return;
    }
}

} // namespace

Result post(const Request &request)
{
    Result result;
    const unsigned epoch = currentEpoch.load();

    HINTERNET root = WinHttpOpen(widen(userAgent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!root) {
        result.errorCode = GetLastError();
        result.failure = Failure::start;
        return result;
    }
    WinHttpSetTimeouts(root, resolveTimeoutMs, connectTimeoutMs, sendTimeoutMs, receiveTimeoutMs);

    HINTERNET connection = WinHttpConnect(root, widen(request.host).c_str(), request.port, 0);
    if (!connection) {
        result.errorCode = GetLastError();
        result.failure = Failure::connection;
        WinHttpCloseHandle(root);
        return result;
    }

    HINTERNET handle = WinHttpOpenRequest(connection, L"POST", widen(request.objectName).c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!handle) {
        result.errorCode = GetLastError();
        result.failure = Failure::request;
        WinHttpCloseHandle(connection);
        WinHttpCloseHandle(root);
        return result;
    }

    const std::wstring headers = widen(requestHeaders);
    const auto bodyLength = DWORD(request.body.size());
    void *body = const_cast<char *>(request.body.data());
    if (!WinHttpSendRequest(handle, headers.c_str(), DWORD(-1L), body, bodyLength, bodyLength, 0)
        || !WinHttpReceiveResponse(handle, nullptr)) {
        result.errorCode = GetLastError();
        result.failure = Failure::exchange;
    } else {
        DWORD status = 0;
        DWORD size = sizeof(status);
        if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            status = 0;
        result.status = int(status);
        readBody(handle, epoch, result);
    }

    WinHttpCloseHandle(handle);
    WinHttpCloseHandle(connection);
    WinHttpCloseHandle(root);
    return result;
}

void cancelRunning()
{
    // A synchronous WinHTTP call cannot be interrupted from here; a running
    // transfer ends at its next time-out, or stops reading its body.
    currentEpoch.fetch_add(1);
}

const char *serverBaseUrl()
{
    return TAVIREL_SERVER_BASE_URL;
}

} // namespace tavirel::https
