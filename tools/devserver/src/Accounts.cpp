/*
 * Pairs each configured user with its catalog entry at construction and finds accounts by token or
 * by login, returning pointers into accounts_, or null.
 */
#include "Accounts.h"

#include <openssl/crypto.h>

namespace devserver {

namespace {

// CRYPTO_memcmp takes the same time wherever the bytes differ; the size check first keeps it
// within both strings.
bool SameSecret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Accounts::Accounts(Catalog& catalog, const std::vector<UserCredentials>& users) {
    for (const UserCredentials& user : users) {
        accounts_.push_back({catalog.EnsureUser(user.name), user});
    }
}

const Account* Accounts::ByToken(const std::string& token) const {
    // Otherwise an empty token would match a user configured without one.
    if (token.empty()) return nullptr;
    for (const Account& account : accounts_) {
        if (SameSecret(account.credentials.token, token)) return &account;
    }
    return nullptr;
}

const Account* Accounts::ByLogin(const std::string& name, const std::string& password) const {
    for (const Account& account : accounts_) {
        if (account.credentials.name == name &&
            SameSecret(account.credentials.password, password)) {
            return &account;
        }
    }
    return nullptr;
}

}  // namespace devserver
