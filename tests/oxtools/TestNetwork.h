// Gives the test process its own network (loopback only, so fixed ports such as 443 are
// free) and its own /etc/hosts naming the test hosts. Call before any thread starts.
#pragma once

#include <string>

#include "app/LogStore.h"

namespace oxtest {

// 0 on success, else the reason. Needs root (CLONE_NEWNET, CLONE_NEWNS).
std::string EnterTestNetwork(const std::string &hostsText);

// True when the log store holds `text` in any line.
bool LogContains(const std::string &text);

}  // namespace oxtest
