// The WinHTTP transport as a service for a test on the Linux side, which
// runs it under wine: one request per input line, each on a thread of its
// own, one answer line each, in the order they finish.
//
//   in:  post ID HOST PORT OBJECT_NAME BODY    (texts as hex, "-" for empty)
//        cancel
//   out: result ID FAILURE ERROR_CODE STATUS BODY

#include "https_client.h"
#include "hex_text.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using tavirel::hex_text::fromHex;
using tavirel::hex_text::toHex;

std::mutex outputLock;

void serve(std::string id, tavirel::https::Request request)
{
    const tavirel::https::Result result = tavirel::https::post(request);
    const std::lock_guard<std::mutex> lock(outputLock);
    std::printf("result %s %d %lu %d %s\n", id.c_str(), int(result.failure), result.errorCode, result.status,
                toHex(result.body).c_str());
    std::fflush(stdout);
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "cancel") {
            tavirel::https::cancelRunning();
            continue;
        }
        std::string id, host, objectName, body;
        unsigned port = 0;
        words >> id >> host >> port >> objectName >> body;
        tavirel::https::Request request;
        request.host = fromHex(host);
        request.port = std::uint16_t(port);
        request.objectName = fromHex(objectName);
        request.body = fromHex(body);
        std::thread(serve, id, request).detach();
    }
    // The test is over; transfers still waiting for their time-outs go too.
    std::fflush(stdout);
    std::_Exit(0);
}
