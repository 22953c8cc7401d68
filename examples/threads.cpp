// SPDX-License-Identifier: MIT
// Several threads logging at once: every call may come from any thread, each
// message is one whole line, and the thread id in each line tells the writers
// apart.
//
//   velmora_threads_example [DIR]    (default ./logs)
//
// Prints how many lines each thread of this run wrote, as read back from the
// files.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "velmora/logger.h"

int main(int argc, char** argv) {
  namespace Logger = Velmora::Logger;
  const std::filesystem::path directory = std::filesystem::absolute(argc > 1 ? argv[1] : "logs");
  Logger::LogCategory& log = Logger::LogCategory::GetInstance();
  log.LogInit(directory.string(), 5120, 1, Logger::PRIORITY_DEBUG);

  constexpr int kThreads = 4;
  constexpr int kMessages = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t] {
      for (int n = 0; n < kMessages; ++n) {
        // Stream statements and direct calls mix freely across threads.
        if (n % 2 == 0) {
          VELMORA_INFO << "worker " << t << " message " << n;
        } else {
          Logger::LogCategory::GetInstance().LogPrintApi(Logger::PRIORITY_INFO,
                                                         "worker " + std::to_string(t) + " call " + std::to_string(n),
                                                         "Worker", __FILE__, __LINE__);
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  log.LogUnit();

  // Count this process's lines per thread id ("[P=<pid>, T=<tid>]"); the
  // files may hold lines of earlier runs too.
  const std::string ids = "[P=" + std::to_string(::getpid()) + ", T=";
  for (const char* name : {"velmora_sdk.log", "velmora_api.log"}) {
    std::map<std::string, int> perThread;
    std::ifstream in(directory / name, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find(ids);
      if (at == std::string::npos) continue;
      const std::size_t tid = at + ids.size();
      ++perThread[line.substr(tid, line.find(']', tid) - tid)];
    }
    std::cout << name << ":\n";
    for (const auto& [tid, count] : perThread) std::cout << "  thread " << tid << ": " << count << " lines\n";
  }
  return 0;
}
