/*
 * Keeps the request count and the activation flag; each check and its change happen under one
 * lock, so two threads cannot both take the last place or both start.
 */
#include "httpd/Admission.h"

bool Admission::TryAdmit() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clientNum_ >= kLimit) return false;
    ++clientNum_;
    return true;
}

void Admission::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Call once per successful TryAdmit; the count has no lower bound.
    --clientNum_;
}

bool Admission::IsActivating() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return activating_;
}

bool Admission::StartActivating() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (activating_) return false;
    activating_ = true;
    return true;
}

void Admission::FinishActivating() {
    std::lock_guard<std::mutex> lock(mutex_);
    activating_ = false;
}

int Admission::InFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientNum_;
}
