// libFuzzer target over the statistics page's request judgement. The input's
// first byte picks a cut; the rest is what a client sent. The page judges a
// request as its bytes come, so whatever a shorter piece was judged must
// hold for the whole, and nothing longer than the head's limit may be left
// waiting.
#include "fuzz_check.h"
#include "http_request_head.h"
#include "http_response.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr quint16 pagePort = 8181;

bool isPageStatus(int status)
{
    switch (status) {
    case 200: case 400: case 404: case 405: case 414: case 421: case 431: case 505:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView received(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const stats::PageRequest whole = stats::judgeRequest(received, pagePort);
    using State = stats::PageRequest::State;

    FUZZ_CHECK(received.size() <= stats::maxRequestHeadBytes || whole.state == State::Answer);
    if (whole.state == State::Incomplete) {
        FUZZ_CHECK(whole.status == 0);
    } else {
        FUZZ_CHECK(isPageStatus(whole.status));
        FUZZ_CHECK((whole.status == 200) == (whole.resource != stats::PageResource::None));
        const QByteArray response = stats::httpResponse(whole.status, {"application/json", "{}", {}}, whole.headOnly);
        FUZZ_CHECK(response.startsWith("HTTP/1.1 " + QByteArray::number(whole.status) + ' '));
        FUZZ_CHECK(response.contains("\r\nConnection: close\r\n\r\n"));
    }

    const qsizetype cut = received.size() * data[0] / 255;
    const stats::PageRequest piece = stats::judgeRequest(received.first(cut), pagePort);
    if (piece.state == State::Answer) {
        FUZZ_CHECK(whole.state == State::Answer);
        FUZZ_CHECK(whole.status == piece.status);
        FUZZ_CHECK(whole.headOnly == piece.headOnly);
    }
    return 0;
}
