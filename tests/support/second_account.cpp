#include "support/second_account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "support/child_process.h"

namespace velmora::test {

namespace {

// useradd and userdel lock the account files; tests running at the same
// time wait for each other.
constexpr int kAttempts = 20;

int RunQuietly(const std::vector<std::string>& args) {
  for (int attempt = 0;; ++attempt) {
    const int status = RunChild(args);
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
    name_.clear();
    return;
  }
  const passwd* entry = ::getpwnam(name_.c_str());
  if (entry == nullptr) {
    reason_ = "the account " + name_ + " was made but cannot be found";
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
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const bool done = ::setgroups(0, nullptr) == 0 && ::setgid(gid_) == 0 && ::setuid(uid_) == 0 && action();
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velmora::test
