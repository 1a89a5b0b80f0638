#include "credential_store_windows.h"

#include <windows.h>
#include <wincred.h>

namespace credential_store {

namespace {

std::wstring widen(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring wide(size_t(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), length);
    return wide;
}

std::string narrow(const wchar_t *wide, size_t count)
{
    if (count == 0)
        return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, int(count), nullptr, 0, nullptr, nullptr);
    std::string utf8(size_t(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide, int(count), utf8.data(), length, nullptr, nullptr);
    return utf8;
}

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
