// Test builds only: the transport calls go to the WinHTTP transport, which
// runs as a Windows program under wine (tests/windows/winhttp_transport_host.cpp,
// started once from the command line in TAVIREL_WINHTTP_HOST). A test of the
// dock then runs the Windows transport with the rest of the dock's code.

#include "https_client.h"
#include "hex_text.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves the declaration of environ to the program. posix_spawn gets it below, so the host
// starts with this process's environment.
extern char **environ;

namespace tavirel::https {

namespace {

using tavirel::hex_text::fromHex;
using tavirel::hex_text::toHex;

// One child process with a pipe in each direction, shared by all calling threads. Each request has
// an id: send() writes its line, the reader thread files each answer under the id it carries, and
// wait() takes out its own. Requests may therefore overlap and be answered in any order.
class Host
{
public:
    Host()
    {
        int toHost[2];
        int fromHost[2];
        if (::pipe(toHost) != 0 || ::pipe(fromHost) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toHost[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromHost[1], 1);
        // The child must not keep the write end of its own input: while it is open, the child
        // would never see that input end.
        posix_spawn_file_actions_addclose(&actions, toHost[1]);
        posix_spawn_file_actions_addclose(&actions, fromHost[0]);
        const char *command = std::getenv("TAVIREL_WINHTTP_HOST");
        std::vector<std::string> words;
        std::istringstream split(command ? command : "");
        // Splits at white space without any quoting, so a path with a blank in it would become two
        // words. An unset variable gives no words and so no start.
        for (std::string word; split >> word;)
            words.push_back(word);
        std::vector<char *> argv;
        // The pointers go into the strings of `words`, which must stay unchanged until posix_spawn
        // has returned.
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const bool started = !words.empty()
                             && posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(toHost[0]);
        ::close(fromHost[1]);
        // `input` stays -1 here, so send() refuses every line and post() reports Failure::start
        // without waiting.
        if (!started) {
            ::close(toHost[1]);
            ::close(fromHost[0]);
            return;
        }
        ::signal(SIGPIPE, SIG_IGN);
        // Plain descriptors, no stdio streams: exit() flushes every stream
        // and would wait for the reader, which never returns.
        input = toHost[1];
        output = fromHost[0];
        reader = std::thread([this] { readAnswers(); });
        reader.detach();
    }

    // Holds the mutex for the whole line, because write() may take only part of it and a second
    // thread's line could otherwise land in the middle.
    bool send(const std::string &line)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (input < 0)
            return false;
        for (size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(input, line.data() + done, line.size() - done);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    // Blocks until the answer is there or the host's output has ended. An answer that came in
    // before the end is still handed out; without one the result is Failure::start.
    Result wait(unsigned long id)
    {
        std::unique_lock<std::mutex> lock(mutex);
        answered.wait(lock, [&] { return answers.count(id) || ended; });
        if (!answers.count(id))
            return Result{Failure::start, 0, 0, {}};
        Result result = std::move(answers[id]);
        answers.erase(id);
        return result;
    }

    unsigned long nextId()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return ++lastId;
    }

private:
    // Runs on the reader thread. A read() may end anywhere in a line, so the unfinished rest waits
    // in `pending` for the next one.
    void readAnswers()
    {
        char buffer[1 << 16];
        std::string pending;
        for (ssize_t n; (n = ::read(output, buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, size_t(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                take(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        // Set under the mutex, so that a thread in wait() cannot miss it between checking and
        // falling asleep.
        const std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        answered.notify_all();
    }

    // The fields are word, id, failure, error code, status and body in hex: "result 4 0 0 200
    // 6f6b" is filed under id 4 with status 200. With an empty body the last field is absent and
    // `body` stays empty.
    void take(const std::string &line)
    {
        {
            std::istringstream words(line);
            std::string word, body;
            unsigned long id = 0;
            int failure = 0;
            Result result;
            words >> word >> id >> failure >> result.errorCode >> result.status >> body;
            if (word != "result")
                return;
            result.failure = Failure(failure);
            result.body = fromHex(body);
            const std::lock_guard<std::mutex> lock(mutex);
            answers[id] = std::move(result);
            answered.notify_all();
        }
    }

    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable answered;
    std::map<unsigned long, Result> answers;
    unsigned long lastId = 0;
    bool ended = false;
};

// Lives until the program ends; the host ends when its input closes.
Host &host()
{
    // Made on the first call and never deleted, since the detached reader thread goes on using it.
    static Host *running = new Host;
    return *running;
}

} // namespace

Result post(const Request &request)
{
    Host &bridge = host();
    const unsigned long id = bridge.nextId();
    // Hex keeps blanks and line ends out of the texts, so the blanks separate the fields and the
    // line end closes the request.
    const std::string line = "post " + std::to_string(id) + ' ' + toHex(request.host) + ' '
                             + std::to_string(request.port) + ' ' + toHex(request.objectName) + ' '
                             + toHex(request.body) + '\n';
    if (!bridge.send(line))
        return Result{Failure::start, 0, 0, {}};
    return bridge.wait(id);
}

// Carries no id and wakes nobody itself: each waiting post() returns when its answer arrives or
// the host ends.
void cancelRunning()
{
    host().send("cancel\n");
}

const char *serverBaseUrl()
{
    const char *url = std::getenv("TAVIREL_TEST_SERVER_BASE_URL");
    return url ? url : "";
}

} // namespace tavirel::https
