#include "credential_store_windows.h"
#include "wide_text_windows.h"

#include <windows.h>
#include <wincred.h>

namespace credential_store {

namespace {

using wide_text::narrow;
using wide_text::widen;

Reply failure()
{
    Reply reply;
    reply.error = GetLastError();
    reply.status = reply.error == ERROR_NOT_FOUND ? Status::notFound : Status::failed;
    return reply;
}

} // namespace

Reply read(const std::string &target)
{
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(widen(target).c_str(), CRED_TYPE_GENERIC, 0, &credential))
        return failure();
    Reply reply;
    reply.status = Status::done;
    reply.secret = narrow(reinterpret_cast<const wchar_t *>(credential->CredentialBlob),
                          credential->CredentialBlobSize / sizeof(wchar_t));
    // The blob is the secret in clear: wipe it before it goes back to the heap.
    SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    return reply;
}

Reply write(const std::string &target, const std::string &user, const std::string &secret)
{
    std::wstring wideTarget = widen(target);
    std::wstring wideUser = widen(user);
    std::wstring wideSecret = widen(secret);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = wideTarget.data();
    credential.UserName = wideUser.data();
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(wideSecret.data());
    credential.CredentialBlobSize = DWORD(wideSecret.size() * sizeof(wchar_t));
    // This user on this computer; not carried to others by a roaming profile.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const bool written = CredWriteW(&credential, 0);
    Reply reply = written ? Reply{Status::done, 0, {}} : failure();
    SecureZeroMemory(wideSecret.data(), wideSecret.size() * sizeof(wchar_t));
    return reply;
}

Reply remove(const std::string &target)
{
    if (!CredDeleteW(widen(target).c_str(), CRED_TYPE_GENERIC, 0))
        return failure();
    return {Status::done, 0, {}};
}

} // namespace credential_store
