#include "headless.h"

#include "main.h"

namespace orvex {

int runHeadless(const Config&) {
    fatal("headless mode is not available in this build: the headless session driver is missing");
}

}  // namespace orvex
