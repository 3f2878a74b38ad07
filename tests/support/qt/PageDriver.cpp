#include "PageDriver.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace nrx::test {

// The pause is taken here, not in the page: a script waiting in the page is lost when the page
// navigates (a sign-in moving to the main page), and the browser then reports a time-out. A look
// that fails while the page is between two documents is taken again.
bool PageDriver::WaitUntil(const QString& script, int seconds, const QJsonArray& arguments) {
    for (int attempt = 0; attempt < seconds * 10; ++attempt) {
        try {
            if (Run(script, arguments).toBool()) return true;
        } catch (const std::runtime_error&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace nrx::test
