// The HTTPS POST with libcurl, where WinHTTP is not available. It keeps to
// what the WinHTTP transport does: the same headers and user agent, TLS
// verified against the system's trust store, the proxy from the system's
// (environment's) settings, HTTP/1.1, redirects to https only, and each
// failure reported at the step where WinHTTP would report it.

#include "https_client.h"
#include "tavirel_server_address.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <strings.h>
#include <string>
#include <string_view>

namespace tavirel::https {

namespace {

using Clock = std::chrono::steady_clock;

// Each cancelRunning() starts a new epoch; a transfer ends once the epoch
// it began in is over.
std::atomic<unsigned> currentEpoch{0};

struct Transfer
{
    CURL *handle = nullptr;
    unsigned epoch = 0;
    Result *result = nullptr; // the body goes straight into it
    // The final response's head has arrived: from here on a failure only
    // shortens the body, as a failed WinHttpReadData does.
    bool headComplete = false;
    bool redirected = false; // the current head has a Location: curl follows it
    bool connected = false;
    bool stalled = false;
    curl_off_t lastSent = 0;
    curl_off_t lastReceived = 0;
    Clock::time_point lastProgress;
};

CURLcode globalInit()
{
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    // Any other count than the one given ends the transfer (CURLE_WRITE_ERROR).
    return appendBody(*transfer->result, data, size * count) ? size * count : 0;
}

size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (line.substr(0, 5) == "HTTP/") {
        transfer->headComplete = false;
        transfer->redirected = false;
    } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
        // Followed unless it leaves https; WinHTTP then hands over the
        // redirection itself, and here the protocol list refuses to go on.
        std::string_view target = line.substr(9);
        target.remove_prefix(std::min(target.find_first_not_of(" \t"), target.size()));
        const bool absolute = target.find("://") != std::string_view::npos;
        transfer->redirected = !absolute || (target.size() >= 8 && strncasecmp(target.data(), "https://", 8) == 0);
    } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &code);
        // A 1xx head is followed by the real one, and so is a redirection,
        // which WinHTTP follows inside WinHttpReceiveResponse.
        if (code >= 200 && !(code < 400 && code >= 300 && transfer->redirected))
            transfer->headComplete = true;
    }
    return length;
}

// libcurl has one time-out for resolving, connecting and the TLS handshake
// together, and none per send or receive. WinHTTP bounds each send and
// receive call; the nearest here is: nothing moved in either direction for
// that long once the connection stands.
int onProgress(void *user, curl_off_t, curl_off_t received, curl_off_t toSend, curl_off_t sent)
{
    auto *transfer = static_cast<Transfer *>(user);
    if (currentEpoch.load() != transfer->epoch)
        return 1;
    curl_off_t connectedAfter = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_APPCONNECT_TIME_T, &connectedAfter);
    if (connectedAfter == 0)
        return 0;
    const Clock::time_point now = Clock::now();
    if (!transfer->connected || sent != transfer->lastSent || received != transfer->lastReceived) {
        transfer->connected = true;
        transfer->lastSent = sent;
        transfer->lastReceived = received;
        transfer->lastProgress = now;
        return 0;
    }
    const int limit = sent < toSend ? sendTimeoutMs : receiveTimeoutMs;
    if (now - transfer->lastProgress >= std::chrono::milliseconds(limit)) {
        transfer->stalled = true;
        return 1;
    }
    return 0;
}

// Like WinHTTP's default escaping of an object name: bytes that cannot stand
// in a request line become %XX; a percent sign stays as it is. "#" is
// escaped too, or the URL parser would take it for a fragment.
std::string urlObjectName(const std::string &objectName)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : objectName) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unsafe = byte <= 0x20 || byte >= 0x7F || std::string_view("\"#<>\\^`{|}").find(c) != std::string_view::npos;
        if (unsafe) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    if (out.empty() || out.front() != '/')
        out.insert(out.begin(), '/');
    return out;
}

std::string requestUrl(const Request &request)
{
    const bool ipv6 = request.host.find(':') != std::string::npos;
    std::string url = "https://";
    url += ipv6 ? "[" + request.host + "]" : request.host;
    url += ':';
    url += std::to_string(request.port);
    url += urlObjectName(request.objectName);
    return url;
}

// Every failure of the exchange itself maps onto the one WinHTTP step that
// would have reported it.
Failure failureOf(CURLcode code)
{
    switch (code) {
    case CURLE_URL_MALFORMAT:
        return Failure::connection;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return Failure::request;
    default:
        return Failure::exchange;
    }
}

// Options of the root handle: user agent, proxy, time-outs, TLS.
CURLcode setSessionOptions(CURL *handle, Transfer &transfer)
{
    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(handle, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, userAgent);
    // No CURLOPT_PROXY: libcurl then takes https_proxy, all_proxy and
    // no_proxy from the environment, the system's proxy settings here.
    set(CURLOPT_CONNECTTIMEOUT_MS, long(resolveTimeoutMs + connectTimeoutMs));
    set(CURLOPT_XFERINFOFUNCTION, &onProgress);
    set(CURLOPT_XFERINFODATA, &transfer);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef TAVIREL_HTTPS_TESTING
    // Test builds only: the loopback test service's own certificate authority
    // takes the place of the system's.
    if (const char *file = std::getenv("TAVIREL_TEST_CA_FILE"); file && *file)
        set(CURLOPT_CAINFO, file);
#endif
    return code;
}

} // namespace

Result post(const Request &request)
{
    Result result;
    Transfer transfer;
    transfer.epoch = currentEpoch.load();
    transfer.result = &result;

    if (const CURLcode code = globalInit(); code != CURLE_OK) {
        result.failure = Failure::start;
        result.errorCode = code;
        return result;
    }
    CURL *handle = curl_easy_init();
    if (!handle) {
        result.failure = Failure::start;
        result.errorCode = CURLE_FAILED_INIT;
        return result;
    }
    transfer.handle = handle;
    curl_slist *headers = nullptr;

    auto fail = [&](Failure failure, CURLcode code) {
        result.failure = failure;
        result.errorCode = code;
    };
    auto finish = [&] {
        curl_slist_free_all(headers);
        curl_easy_cleanup(handle);
        return result;
    };

    if (const CURLcode code = setSessionOptions(handle, transfer); code != CURLE_OK) {
        fail(Failure::start, code);
        return finish();
    }

    const std::string url = requestUrl(request);
    CURLcode code = curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    if (code == CURLE_OK)
        code = curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    if (code != CURLE_OK) {
        fail(Failure::connection, code);
        return finish();
    }

    const std::string_view lines(requestHeaders);
    for (size_t begin = 0; begin < lines.size();) {
        const size_t end = lines.find("\r\n", begin);
        const std::string line(lines.substr(begin, end - begin));
        if (!line.empty() && !(headers = curl_slist_append(headers, line.c_str()))) {
            fail(Failure::request, CURLE_OUT_OF_MEMORY);
            return finish();
        }
        begin = end == std::string_view::npos ? lines.size() : end + 2;
    }
    // WinHTTP sends no "Expect: 100-continue"; neither does this.
    curl_slist *withExpect = curl_slist_append(headers, "Expect:");
    if (!withExpect) {
        fail(Failure::request, CURLE_OUT_OF_MEMORY);
        return finish();
    }
    headers = withExpect;

    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(handle, option, value);
    };
    set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, &transfer);
    if (code != CURLE_OK) {
        fail(Failure::request, code);
        return finish();
    }

    code = curl_easy_perform(handle);
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stalled)
        code = CURLE_OPERATION_TIMEDOUT;
    if (code != CURLE_OK && !transfer.headComplete) {
        fail(failureOf(code), code);
        return finish();
    }
    long status = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
        result.status = int(status);
    return finish();
}

void cancelRunning()
{
    currentEpoch.fetch_add(1);
}

const char *serverBaseUrl()
{
#ifdef TAVIREL_HTTPS_TESTING
    // Test builds only: the address of the loopback test service.
    if (const char *url = std::getenv("TAVIREL_TEST_SERVER_BASE_URL"))
        return url;
#endif
    return TAVIREL_SERVER_BASE_URL;
}

} // namespace tavirel::https
