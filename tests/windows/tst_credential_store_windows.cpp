// The passphrase's Windows store, Credential Manager, as the dock's
// PassphraseStore uses it: a missing entry, writes, replacing, removing, and
// a store that refuses.

#include "credential_store_windows.h"
#include "windows_check.h"

using namespace windows_check;
using credential_store::Status;

namespace {

const std::string target = "Tavirel SRTLA OBS Plugin/password";

void entries()
{
    credential_store::remove(target);
    credential_store::Reply reply = credential_store::read(target);
    check(reply.status == Status::notFound, "no entry: not found", long(reply.error));

    // A long passphrase, some of it outside ASCII.
    const std::string passphrase = "Grüße aus Köln – passphrase with spaces & symbols #%!?\xF0\x9F\x8E\xA5 0123456789abcdef";
    reply = credential_store::write(target, "password", passphrase);
    check(reply.status == Status::done, "written", long(reply.error));
    reply = credential_store::read(target);
    check(reply.status == Status::done && reply.secret == passphrase, "read back as written", long(reply.secret.size()));

    reply = credential_store::write(target, "password", "second passphrase");
    check(reply.status == Status::done && credential_store::read(target).secret == "second passphrase",
          "a second write replaces the first");

    const std::string other = target + "-other";
    credential_store::write(other, "other", "not mine");
    check(credential_store::read(target).secret == "second passphrase", "another entry leaves this one alone");
    credential_store::remove(other);

    reply = credential_store::remove(target);
    check(reply.status == Status::done, "removed", long(reply.error));
    check(credential_store::read(target).status == Status::notFound, "gone after removal");
    reply = credential_store::remove(target);
    check(reply.status == Status::notFound, "removing again: not found", long(reply.error));
}

// Wine keeps the credentials under this key, encrypted with its
// "EncryptionKey" value, and refuses every call while that value is not
// binary. On Windows a store refuses for example in a logon session without
// credentials (ERROR_NO_SUCH_LOGON_SESSION); here it is the closest way to
// make the real API say no.
bool corruptStore(bool corrupt)
{
    HKEY manager = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Credential Manager", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &manager, nullptr) != ERROR_SUCCESS)
        return false;
    const wchar_t text[] = L"not a key";
    const LSTATUS status = corrupt ? RegSetValueExW(manager, L"EncryptionKey", 0, REG_SZ,
                                                    reinterpret_cast<const BYTE *>(text), sizeof text)
                                   : RegDeleteValueW(manager, L"EncryptionKey");
    RegCloseKey(manager);
    return status == ERROR_SUCCESS;
}

void refusingStore()
{
    credential_store::write(target, "password", "before");
    check(corruptStore(true), "the store made to refuse");
    credential_store::Reply reply = credential_store::write(target, "password", "refused");
    check(reply.status == Status::failed && reply.error != 0, "a refused write fails with the system's code",
          long(reply.error));
    // Not "not found": the dock must tell a refusing store from an empty one.
    reply = credential_store::read(target);
    check(reply.status == Status::failed && reply.secret.empty(), "a refused read fails, and is not 'not found'",
          long(reply.error));
    check(corruptStore(false), "the store repaired");
    credential_store::remove(target);
    reply = credential_store::write(target, "password", "after");
    check(reply.status == Status::done && credential_store::read(target).secret == "after",
          "once it answers again, writes work");
    credential_store::remove(target);
}

} // namespace

int main()
{
    entries();
    refusingStore();
    return finish("credential_store");
}
