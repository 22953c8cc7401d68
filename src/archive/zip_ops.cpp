// SPDX-License-Identifier: MIT
// The table of minizip's writing calls, and minizip's file functions filled
// from the adapter.

#include "archive/zip_ops.h"

#include <cstdio>

namespace velmora::archive {

namespace {

using adapter::KovaFile;

// Connects minizip to the adapter through callbacks that share one ZipFileTarget, handed back to
// them as the opaque pointer. An open in create mode makes the file and keeps a second descriptor
// in the target; an open for reading starts from that descriptor, so it fails until a create has
// succeeded. Reads, writes, seeks and the close act only on the stream their open returned.
ZipOps g_zip{{&zipOpen2_64}, {&zipOpenNewFileInZip4_64}, {&zipWriteInFileInZip}, {&zipCloseFileInZip}, {&zipClose}};

voidpf OpenArchive(voidpf opaque, const void* /*nativePath*/, int mode) {
  auto* target = static_cast<ZipFileTarget*>(opaque);
  if (target == nullptr) return nullptr;
  if ((mode & ZLIB_FILEFUNC_MODE_CREATE) != 0) {
    if (target->written != nullptr) return nullptr;  // one archive per target
    // Only the permission bits carry over: a mode of 0100640 gives 0640.
    const unsigned created = target->like != nullptr ? (target->like->mode & 0777) : 0666;
    KovaFile* file = nullptr;
    {
      // Without a dropLock the guard stays empty and locks nothing. With one, it covers just the
      // flag test and the creation, and is released before owner and mode are copied.
      std::unique_lock<std::mutex> gate;
      if (target->dropLock != nullptr) gate = std::unique_lock<std::mutex>(*target->dropLock);
      if (target->dropped != nullptr && target->dropped->load()) return nullptr;
      file = adapter::KOVA_OpenAt(target->directory, target->name, adapter::OpenHow::kCreateExclusive, created);
    }
    if (file == nullptr) return nullptr;
    if (target->like != nullptr) adapter::KOVA_CopyOwnerAndMode(file, target->like);
    target->written = adapter::KOVA_Dup(file);
    if (target->written == nullptr) {
      // Without the second descriptor the archive could not be read back:
      // it goes again at once.
      adapter::KOVA_UnlinkAt(target->directory, target->name);
      adapter::KOVA_Fclose(file);
      return nullptr;
    }
    return file;
  }
  if (target->written == nullptr) return nullptr;
  KovaFile* file = adapter::KOVA_Dup(target->written);
  if (file != nullptr && adapter::KOVA_Fseek(file, 0, SEEK_SET) != 0) {
    adapter::KOVA_Fclose(file);
    return nullptr;
  }
  return file;
}

uLong ReadArchive(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* file = static_cast<KovaFile*>(stream);
  uLong done = 0;
  // Short reads are joined: for 100 bytes, reads of 60 and 40 return 100, while 60 followed by end
  // of file or an error returns 60.
  while (done < size) {
    const long n = adapter::KOVA_Fread(file, static_cast<char*>(buffer) + done, size - done);
    if (n <= 0) break;
    done += static_cast<uLong>(n);
  }
  return done;
}

uLong WriteArchive(voidpf, voidpf stream, const void* buffer, uLong size) {
  const long n = adapter::KOVA_Fwrite(static_cast<KovaFile*>(stream), buffer, size);
  // A negative result cast to the unsigned uLong would look like a huge count, so a failure is
  // reported as 0 bytes written.
  return n < 0 ? 0 : static_cast<uLong>(n);
}

ZPOS64_T TellArchive(voidpf, voidpf stream) {
  const long position = adapter::KOVA_Ftell(static_cast<KovaFile*>(stream));
  return position < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(position);
}

long SeekArchive(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence = SEEK_SET;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
  if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
  // Any origin other than current or end counts from the start.
  return adapter::KOVA_Fseek(static_cast<KovaFile*>(stream), static_cast<long>(offset), whence) == 0 ? 0 : -1;
}

int CloseArchive(voidpf, voidpf stream) { return adapter::KOVA_Fclose(static_cast<KovaFile*>(stream)); }

// Failures show in the results of the other calls.
int ArchiveError(voidpf, voidpf) { return 0; }

}  // namespace

ZipOps& Zip() { return g_zip; }

ZipFileTarget::~ZipFileTarget() {
  // Closes only the target's own descriptor; the archive stays under its name.
  if (written != nullptr) adapter::KOVA_Fclose(written);
}

zlib_filefunc64_def ZipFileFunctions(ZipFileTarget* target) {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = &OpenArchive;
  functions.zread_file = &ReadArchive;
  functions.zwrite_file = &WriteArchive;
  functions.ztell64_file = &TellArchive;
  functions.zseek64_file = &SeekArchive;
  functions.zclose_file = &CloseArchive;
  functions.zerror_file = &ArchiveError;
  functions.opaque = target;
  return functions;
}

}  // namespace velmora::archive
