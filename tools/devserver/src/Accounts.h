// The accounts given on the command line. Passwords and tokens live in memory only; the
// database keeps just the user rows their packages refer to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Catalog.h"
#include "Options.h"

namespace devserver {

struct Account {
    int64_t row = 0;
    UserCredentials credentials;
};

class Accounts {
public:
    // Makes a user row for every account that has none yet. Throws DbError.
    Accounts(Catalog& catalog, const std::vector<UserCredentials>& users);

    // Secrets are compared in constant time. Null when nothing matches.
    const Account* ByToken(const std::string& token) const;
    const Account* ByLogin(const std::string& name, const std::string& password) const;

private:
    std::vector<Account> accounts_;
};

}  // namespace devserver
