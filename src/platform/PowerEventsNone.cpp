// Builds without D-Bus have no system source of sleep and wake notices.
#include "platform/PowerEvents.h"

namespace platform {

std::unique_ptr<PowerEventSource> MakeSystemPowerEventSource() { return nullptr; }

}  // namespace platform
