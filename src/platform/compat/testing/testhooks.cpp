// The hooks of testing.h, linked only into the test variant of the layer: failing a Create call on
// purpose, counting live objects, and making the tap miss events.
#include "internal.h"
#include "testing.h"

#include <atomic>
#include <string>

namespace {

// Atomic because a test may create and release objects on several threads.
std::atomic<long> liveObjects{0};

bool creationFailing = false;
std::string failingCreation;
uint32_t droppedType = 0;

} // namespace

bool compatCreationFails(const char *function) {
    return creationFailing && failingCreation == function;
}

void compatCountObject(long change) {
    liveObjects.fetch_add(change, std::memory_order_relaxed);
}

bool compatDropsEventType(uint32_t type) {
    return droppedType != 0 && type == droppedType;
}

void compatFailCreation(const char *function) {
    creationFailing = function != nullptr;
    failingCreation = function != nullptr ? function : "";
}

long compatLiveObjects(void) {
    return liveObjects.load(std::memory_order_relaxed);
}

void compatDropEventType(uint32_t type) {
    droppedType = type;
}
