// SPDX-License-Identifier: MIT
// Rotates a log and returns from main while the archive thread is still held
// in its first write. The archive is complete after the process has ended
// only if unloading waited for that thread.

#include <atomic>
#include <string>
#include <thread>

#include "archive/zip_ops.h"
#include "engine/log_one_impl.h"

namespace {

std::atomic<bool> g_mainReturned{false};

int WriteAfterMain(zipFile zip, const void* data, unsigned size) {
  while (!g_mainReturned.load()) std::this_thread::yield();
  return zipWriteInFileInZip(zip, data, size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  velmora::archive::Zip().write.store(&WriteAfterMain);
  {
    velmora::engine::LogOneImpl writer((std::string(argv[1]) + "/app.log").c_str());
    writer.SetMaxFileSizeKB(64);
    for (unsigned i = 0; writer.PendingLogPath()[0] == '\0'; ++i) {
      writer.Printf("", "main", "unload_helper.cpp", 1, 2, "line %u %08x", i, i * 2654435761u);
    }
  }
  g_mainReturned.store(true);
  return 0;
}
