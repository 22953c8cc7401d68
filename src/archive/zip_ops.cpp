#include "archive/zip_ops.h"

namespace velmora::archive {

namespace {
ZipOps g_zip{{&zipOpen2_64}, {&zipOpenNewFileInZip4_64}, {&zipWriteInFileInZip}, {&zipCloseFileInZip}, {&zipClose}};
}  // namespace

ZipOps& Zip() { return g_zip; }

}  // namespace velmora::archive
