#include "platform/file.h"

namespace platform {

FileOps& fileOps() {
  static FileOps ops = systemFileOps();
  return ops;
}

}  // namespace platform
