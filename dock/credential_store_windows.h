#pragma once

// Generic credentials of the signed-in Windows user, in Credential Manager
// (CredReadW, CredWriteW, CredDeleteW). Free of Qt, so that a test program
// cross-compiled here can run it. Texts are UTF-8; the secret is kept as
// UTF-16, the way Credential Manager shows generic passwords.

#include <string>

namespace credential_store {

enum class Status { done, notFound, failed };

struct Reply
{
    Status status = Status::failed;
    unsigned long error = 0; // GetLastError() when failed
    std::string secret;      // what read() found
};

Reply read(const std::string &target);
// Creates or replaces the entry; `user` is shown next to it.
Reply write(const std::string &target, const std::string &user, const std::string &secret);
// notFound when there was no entry.
Reply remove(const std::string &target);

} // namespace credential_store
