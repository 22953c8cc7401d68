// SPDX-License-Identifier: MIT
// A throwaway system account for the tests (second_account.h).

#include "support/second_account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "support/child_process.h"

namespace velmora::test {

namespace {

// useradd and userdel lock the account files; tests running at the same
// time wait for each other.
constexpr int kAttempts = 20;

// Retries after any non-zero status, not just a lock conflict, and returns the last one. A command
// that keeps failing runs 20 times with 19 pauses, about 1.9 seconds of waiting.
int RunQuietly(const std::vector<std::string>& args) {
  for (int attempt = 0;; ++attempt) {
    const int status = RunChild(args, DiscardingOutput());
    if (status == 0 || attempt + 1 == kAttempts) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

SecondAccount::SecondAccount() {
  if (::geteuid() != 0) {
    reason_ = "making a second account needs root";
    return;
  }
  std::random_device random;
  name_ = "vlmtest" + std::to_string(::getpid()) + "x" + std::to_string(random() % 100000);
  if (RunQuietly({"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name_}) != 0) {
    reason_ = "useradd could not make the account " + name_;
    // An empty name tells the destructor that there is no account to delete.
    name_.clear();
    return;
  }
  const passwd* entry = ::getpwnam(name_.c_str());
  if (entry == nullptr) {
    reason_ = "the account " + name_ + " was made but cannot be found";
    // name_ stays set here, so the destructor still removes the account although ok_ is false.
    return;
  }
  uid_ = entry->pw_uid;
  gid_ = entry->pw_gid;
  ok_ = true;
}

SecondAccount::~SecondAccount() {
  if (!name_.empty()) RunQuietly({"userdel", name_});
}

bool SecondAccount::Run(const std::function<bool()>& action) const {
  if (!ok_) return false;
  ChildProcess child([this, &action] {
    // The order matters: setgroups and setgid need the root rights that setuid gives up. The
    // action runs only when all three succeeded, so it never runs with root's ids.
    const bool done = ::setgroups(0, nullptr) == 0 && ::setgid(gid_) == 0 && ::setuid(uid_) == 0 && action();
    return done ? 0 : 1;
  });
  return child.Wait() == 0;
}

}  // namespace velmora::test
