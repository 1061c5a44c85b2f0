/*
 * Cuts the process off from the machine's network and hosts file, and searches the log slots for a
 * text. The set-up stops at its first failing step and returns a string naming that step.
 */
#include "TestNetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/LogStore.h"

namespace oxtest {

std::string EnterTestNetwork(const std::string &hostsText) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
  // Without this, the bind mount below could propagate out of the new mount namespace and replace
  // the machine's own hosts file.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount private: ") + strerror(errno);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // A new network namespace starts with lo down. The flags are read first so that adding IFF_UP
  // keeps the others.
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return std::string("SIOCGIFFLAGS: ") + strerror(errno);
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return std::string("SIOCSIFFLAGS: ") + strerror(errno);
  close(fd);
  char path[] = "/tmp/oxget-hosts-XXXXXX";
  int hfd = mkstemp(path);
  if (hfd < 0) return "mkstemp";
  if (write(hfd, hostsText.data(), hostsText.size()) != static_cast<ssize_t>(hostsText.size())) return "write hosts";
  close(hfd);
  if (mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return std::string("bind hosts: ") + strerror(errno);
  unlink(path);  // the bind mount keeps the file
  return {};
}

bool LogContains(const std::string &text) {
  char line[kLogLineSize];
  for (unsigned slot = 0; slot < static_cast<unsigned>(kLogTabLines); ++slot) {
    LogReadSlot(slot, line);
    if (std::string(line, strnlen(line, kLogLineSize)).find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace oxtest
