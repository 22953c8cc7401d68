#include "archive/rotation.h"

namespace velmora::archive {

void RotateIfDue(RotatingFile& log) { (void)log; }

}  // namespace velmora::archive
