// The signal file's replace step on Windows (MoveFileExW): a new file takes
// the old one's place, or fails and leaves both as they were; a reader that
// opens the file meanwhile reads a whole document, the old or the new.

#include "file_replace.h"
#include "windows_check.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

using namespace windows_check;
namespace fs = std::filesystem;

namespace {

void writeText(const fs::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// False when the file could not be opened.
bool readText(const fs::path &path, std::string &text)
{
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open())
        return false;
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

std::string readText(const fs::path &path)
{
    std::string text;
    readText(path, text);
    return text;
}

// A folder name outside ASCII, as user profiles have.
fs::path scratch()
{
    fs::path folder = fs::temp_directory_path() / L"Tavirel Grüße \u00e9t\u00e9";
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

void replaces(const fs::path &folder)
{
    const fs::path target = folder / "tavirel-srtla-signal.json";
    const fs::path next = folder / "tavirel-srtla-signal.json.next";

    writeText(next, "first");
    check(file_replace::replace(next, target) && readText(target) == "first" && !fs::exists(next),
          "with no file there yet, the new one takes the place");
    writeText(next, "second, longer than the first");
    check(file_replace::replace(next, target) && readText(target) == "second, longer than the first"
              && !fs::exists(next),
          "an existing file is replaced as a whole");

    // Forward slashes, as Qt writes Windows paths.
    writeText(next, "third");
    check(file_replace::replace(fs::path(next.generic_wstring()), fs::path(target.generic_wstring()))
              && readText(target) == "third",
          "paths with forward slashes");

    const fs::path folderInTheWay = folder / "in-the-way";
    fs::create_directories(folderInTheWay);
    writeText(next, "refused");
    const bool replaced = file_replace::replace(next, folderInTheWay);
    const DWORD error = GetLastError();
    check(!replaced && fs::is_directory(folderInTheWay) && readText(next) == "refused",
          "a folder in the target's place: refused, both stay", long(error));
    fs::remove(next);
}

// A reader that opens and reads the file over and over while it is replaced
// hundreds of times. A replace may fail while the reader holds the file open
// (that is Windows sharing); a read must never see anything but a document.
void readersSeeWholeDocuments(const fs::path &folder)
{
    const fs::path target = folder / "tavirel-srtla-signal.json";
    const std::string shortDocument = "{\"short\":1}";
    const std::string longDocument = "{\"long\":\"" + std::string(6000, 'x') + "\"}";
    writeText(target, shortDocument);

    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, torn{0};
    std::thread reader([&] {
        std::string text;
        while (!done) {
            if (!readText(target, text))
                continue; // not opened while the name moved: no read at all
            ++reads;
            if (text != shortDocument && text != longDocument)
                ++torn;
        }
    });
    long replaced = 0;
    for (int i = 0; i < 400; ++i) {
        const fs::path next = folder / ("tavirel-srtla-signal.json." + std::to_string(i));
        writeText(next, i % 2 ? shortDocument : longDocument);
        if (file_replace::replace(next, target))
            ++replaced;
        else
            fs::remove(next);
    }
    done = true;
    reader.join();
    check(replaced > 0, "the file was replaced while being read", replaced);
    check(reads > 0 && torn == 0, "every read saw a whole document", torn.load());
}

} // namespace

int main()
{
    const fs::path folder = scratch();
    replaces(folder);
    readersSeeWholeDocuments(folder);
    fs::remove_all(folder);
    return finish("file_replace");
}
