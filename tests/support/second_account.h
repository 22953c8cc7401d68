// SPDX-License-Identifier: MIT
// A throwaway system account for the tests where someone else, not the
// process that logs, owns a directory or plants files in it: made with
// useradd under a name unique to this process, removed with userdel when the
// object goes. Only root can make one; elsewhere `reason()` says why there is
// none, for the test to skip with.

#ifndef VELMORA_TESTS_SUPPORT_SECOND_ACCOUNT_H
#define VELMORA_TESTS_SUPPORT_SECOND_ACCOUNT_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace velmora::test {

class SecondAccount {
 public:
  SecondAccount();
  ~SecondAccount();
  SecondAccount(const SecondAccount&) = delete;
  SecondAccount& operator=(const SecondAccount&) = delete;

  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs `action` in a child process as this account (its uid, its group,
  // no supplementary groups); true when the action returned true.
  bool Run(const std::function<bool()>& action) const;

 private:
  bool ok_ = false;
  std::string reason_;
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace velmora::test

#endif
